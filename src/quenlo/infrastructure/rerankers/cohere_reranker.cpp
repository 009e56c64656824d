// quenlo.infrastructure.rerankers.cohere_reranker: chunks re-scored by Cohere's hosted rerank
// service through the cohere library's asynchronous client; registered as "cohere".
//
// The service ranks and cuts; the reranker only sends the texts, drops the hits below the
// threshold and maps each remaining hit back to a copy of its chunk carrying the service's score,
// in the service's order. The library is imported by the constructor, never by the module body.
#include "quenlo/infrastructure/adapter_support.hpp"

namespace quenlo::infrastructure {
namespace py = nanobind;

namespace {

const rt::Library cohere{"cohere", "cohere", "CohereReranker"};

py::object reranker_init(py::object self, py::object model, py::object api_key, py::dict /*ignored*/) {
    py::object library = cohere.load();
    // Looked up on the instance, so a subclass's DEFAULT_MODEL is the fallback there.
    self.attr("_model"_n) = adapters::model_or_default(self, model);
    // An empty key is no key at all: the library's own credential lookup applies.
    py::object key = adapters::or_none(api_key);
    self.attr("_client"_n) = rt::call(library.attr("AsyncClientV2"_n), rt::kw("api_key", key));
    return py::none();
}

// rerank(query=..., documents=[every chunk's content, in order], model=..., top_n=...): the
// awaitable of the one request. (Its own function, so that nothing but the awaitable outlives it.)
py::object start_request(py::handle self, py::handle query, py::handle chunks, py::handle top_n) {
    py::list documents;
    py::object it = rt::steal_or_throw(PyObject_GetIter(chunks.ptr()));
    while (PyObject* raw = PyIter_Next(it.ptr())) {
        py::object chunk = py::steal(raw);
        documents.append(chunk.attr("content"_n));
    }
    if (PyErr_Occurred()) throw py::python_error();
    py::object rerank = self.attr("_client"_n).attr("rerank"_n);
    return rt::call(rerank, rt::kw("query", query), rt::kw("documents", documents),
                    rt::kw("model", self.attr("_model"_n)), rt::kw("top_n", top_n));
}

// The service's hits in its own order, those below the threshold left out (an equal score
// passes; the hit's score is the left operand).
rt::Task<py::object> ranked_hits(py::object self, py::object query, py::object chunks, py::object top_n,
                                 py::object score_threshold) {
    py::object response = co_await start_request(self, query, chunks, top_n);
    py::list kept;
    py::object hits = rt::steal_or_throw(PyObject_GetIter(response.attr("results"_n).ptr()));
    while (PyObject* raw = PyIter_Next(hits.ptr())) {
        py::object hit = py::steal(raw);
        py::object score = hit.attr("relevance_score"_n);
        if (!rt::truthy(rt::steal_or_throw(PyObject_RichCompare(score.ptr(), score_threshold.ptr(), Py_GE))))
            continue;
        py::object chunk = rt::steal_or_throw(PyObject_GetItem(chunks.ptr(), hit.attr("index"_n).ptr()));
        kept.append(chunk.attr("with_score"_n)(score));
    }
    if (PyErr_Occurred()) throw py::python_error();
    co_return shared::Ok(kept);
}

rt::Task<py::object> arerank(py::object self, py::object query, py::object chunks, py::object top_n,
                             py::object score_threshold) {
    // Every ordinary failure, from reading the chunks to an index the list does not have, is an
    // Err carrying the exception's own text; cancellation goes on as it is.
    rt::Outcome done = co_await rt::attempt(ranked_hits(self, query, chunks, top_n, score_threshold));
    if (done.failed()) co_return shared::RerankError.err(done.error());
    co_return done.value();
}

}  // namespace

QUENLO_MODULE("quenlo.infrastructure.rerankers.cohere_reranker", [](rt::Module& m) {
    m.future_annotations();
    m.from("typing", {"Any"});
    m.from("quenlo.domain.entities.chunk", {"Chunk"});
    m.from("quenlo.domain.interfaces.reranker", {"BaseReranker"});
    m.from("quenlo.shared.errors", {"RerankError"});
    m.from("quenlo.shared.result", {"Err", "Ok", "Result"});

    m.klass("CohereReranker")
        .base(m.get("BaseReranker"))
        .doc("Reranker adapter for Cohere's hosted rerank API.\n"
             "SRP: wraps cohere.AsyncClientV2.rerank into BaseReranker. Does NOT sort or cut itself.\n"
             "Pattern: Adapter.")
        .attr("DEFAULT_MODEL", py::str("rerank-english-v3.0"))
        .def("__init__", "(self, model: str = '', api_key: str = '', **kwargs: Any) -> None", rt::bind(reranker_init))
        .def("arerank",
             "(self, query: str, chunks: list[Chunk], top_n: int, score_threshold: float = 0.0)"
             " -> Result[list[Chunk], RerankError]",
             rt::bind(arerank))
        .build();

    shared::register_adapter(m, shared::Category::reranker, "cohere", m.get("CohereReranker"));
});

}  // namespace quenlo::infrastructure
