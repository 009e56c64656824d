// quenlo.infrastructure.retrievers.tavily_retriever: the retriever port answered from web search
// through the tavily library's asynchronous client, each search result made into a chunk that
// says where it came from. Registered as "tavily" when this module is imported; its package does
// not import it.
//
// One client per API key for the whole process, held by a process-wide manager: building many
// retrievers for one key builds one client. The library is imported with the first client.
#include "quenlo/shared/result.hpp"

namespace quenlo::infrastructure {
namespace py = nanobind;

namespace {

rt::Globals globals;
const rt::Library tavily{"tavily", "tavily-python", "TavilyRetriever"};

// The client for `api_key`, built and kept on the first request for it. Nothing is stored when
// the import or the construction fails, so a later request tries again.
py::object manager_get(py::object self, py::object api_key) {
    py::object clients = self.attr("_clients"_n);
    const int known = PySequence_Contains(clients.ptr(), api_key.ptr());
    if (known < 0) throw py::python_error();
    if (!known) {
        py::object client_class = tavily.load("AsyncTavilyClient");
        // The empty key reaches the library as no key at all.
        py::object key = rt::truthy(api_key) ? api_key : py::none();
        py::object client = rt::call(client_class, rt::kw("api_key", key));
        if (PyObject_SetItem(clients.ptr(), api_key.ptr(), client.ptr()) < 0) throw py::python_error();
    }
    return rt::steal_or_throw(PyObject_GetItem(clients.ptr(), api_key.ptr()));
}

py::object retriever_init(py::object self, py::object api_key, py::object search_depth, py::object include_domains,
                          py::dict /*ignored*/) {
    // The environment is read once, here: a key set later does not reach this retriever.
    py::object key = rt::truthy(api_key) ? api_key : rt::env("TAVILY_API_KEY", py::str(""));
    if (!rt::truthy(key)) key = py::str("");
    py::object manager = globals["_TavilyClientManager"_n]();
    self.attr("_client"_n) = manager.attr("get"_n)(key);
    self.attr("_search_depth"_n) = search_depth;
    self.attr("_include_domains"_n) = include_domains;
    return py::none();
}

// mapping.get(key, default): a default only for a missing entry; a present None stays None.
py::object entry(py::handle mapping, py::handle key, py::handle default_) {
    return rt::steal_or_throw(
        PyObject_CallMethodObjArgs(mapping.ptr(), "get"_n.ptr(), key.ptr(), default_.ptr(), nullptr));
}

py::object result_chunk(py::handle result) {
    static rt::Kept zero;
    py::handle no_score = zero.get([] { return py::float_(0.0); });
    py::str empty("");
    py::object url = entry(result, "url"_n, empty);
    // float(): a number, or a number written as text; None or other text fails the whole call.
    py::object score = rt::steal_or_throw(PyNumber_Float(entry(result, "score"_n, no_score).ptr()));
    py::dict metadata;
    metadata["title"_n] = entry(result, "title"_n, empty);
    metadata["url"_n] = url;
    metadata["source"_n] = py::str("web");
    py::object id = py::str(globals["uuid"_n].attr("uuid4"_n)());
    return rt::call(globals["Chunk"_n], rt::kw("id", id), rt::kw("content", entry(result, "content"_n, empty)),
                    rt::kw("document_id", url), rt::kw("score", score), rt::kw("metadata", metadata));
}

// One search, every result in the service's order: not cut, sorted or filtered here.
rt::Task<py::object> search_chunks(py::object self, py::object query, py::object top_k) {
    py::object response = co_await rt::call(self.attr("_client"_n).attr("search"_n), query,
                                            rt::kw("max_results", top_k),
                                            rt::kw("search_depth", self.attr("_search_depth"_n)),
                                            rt::kw("include_domains", self.attr("_include_domains"_n)));
    py::object results = entry(response, "results"_n, py::list());
    py::list chunks;
    py::object it = rt::steal_or_throw(PyObject_GetIter(results.ptr()));
    while (PyObject* raw = PyIter_Next(it.ptr())) {
        py::object result = py::steal(raw);
        chunks.append(result_chunk(result));
    }
    if (PyErr_Occurred()) throw py::python_error();
    co_return shared::Ok(chunks);
}

// The metadata filter is taken for the port's sake and not used: web results carry none of the
// store's metadata to filter on.
rt::Task<py::object> aretrieve(py::object self, py::object query, py::object top_k, py::object /*metadata_filter*/) {
    rt::Outcome done = co_await rt::attempt(search_chunks(self, query, top_k));
    if (done.failed()) co_return shared::RetrievalError.err("Tavily search failed: ", done.error());
    co_return done.value();
}

}  // namespace

QUENLO_MODULE("quenlo.infrastructure.retrievers.tavily_retriever", globals, [](rt::Module& m) {
    m.future_annotations();
    m.import_module("uuid");
    m.from("typing", {"Any", "Optional"});
    m.from("quenlo.domain.entities.chunk", {"Chunk"});
    m.from("quenlo.domain.interfaces.retriever", {"BaseRetriever"});
    m.from("quenlo.domain.entities.query", {"MetadataFilter"});
    m.from("quenlo.shared.errors", {"RetrievalError"});
    m.from("quenlo.shared.result", {"Err", "Ok", "Result"});
    m.from("quenlo.shared.singleton", {"SingletonMeta"});

    m.klass("_TavilyClientManager")
        .meta(m.get("SingletonMeta"))
        .doc("One Tavily client per API key for the whole process.")
        .attr("_clients", py::dict())
        .def("get", "(self, api_key: str) -> Any", rt::bind(manager_get))
        .build();

    m.klass("TavilyRetriever")
        .base(m.get("BaseRetriever"))
        .doc("Retriever over Tavily web search: each search result becomes a Chunk.\n"
             "SRP: web search to a chunk list. Does NOT embed or rerank.\n"
             "Pattern: Adapter + Strategy.")
        .def("__init__",
             "(self, api_key: str = '', search_depth: str = 'basic', include_domains: Optional[list[str]] = None,"
             " **kwargs: Any) -> None",
             rt::bind(retriever_init))
        .def("aretrieve",
             "(self, query: str, top_k: int = 20, metadata_filter: Optional[MetadataFilter] = None)"
             " -> Result[list[Chunk], RetrievalError]",
             rt::bind(aretrieve))
        .build();

    shared::register_adapter(m, shared::Category::retriever, "tavily", m.get("TavilyRetriever"));
});

}  // namespace quenlo::infrastructure
