// quenlo.infrastructure.embedders.openai_embedder: OpenAI's embedding models behind the embedder
// port, through the openai library's AsyncOpenAI; registered as "openai", the default embedder.
//
// One request per call: a query as a one-element input, a batch as the caller's list in one
// request (batching is the caller's matter). The openai library is imported by the constructor,
// never by the module, so the key registers without it.
#include "quenlo/infrastructure/adapter_support.hpp"

namespace quenlo::infrastructure {
namespace py = nanobind;

namespace {

const rt::Library openai{"openai", "openai", "OpenAIEmbedder"};

py::object embedder_init(py::object self, py::object model, py::object api_key, py::dict kwargs) {
    py::object library = openai.load();
    self.attr("_model"_n) = adapters::model_or_default(self, model);
    // An empty key is no key, so the library's own key source applies. Of the extra keywords only
    // a base URL is used (an OpenAI-compatible server, a proxy); the rest are accepted and dropped.
    py::object key = adapters::or_none(api_key);
    py::object base_url = rt::mapping_get(kwargs, "base_url"_n);
    py::object client_class = library.attr("AsyncOpenAI"_n);
    self.attr("_client"_n) = rt::truthy(base_url)
                                 ? rt::call(client_class, rt::kw("api_key", key), rt::kw("base_url", base_url))
                                 : rt::call(client_class, rt::kw("api_key", key));
    return py::none();
}

// await self._client.embeddings.create(model=self._model, input=input)
rt::Task<py::object> create(py::object self, py::object input) {
    py::object create = self.attr("_client"_n).attr("embeddings"_n).attr("create"_n);
    co_return co_await rt::call(create, rt::kw("model", self.attr("_model"_n)), rt::kw("input", input));
}

// The request and the reading of its answer are one step: a failure of either is the call's Err.
rt::Task<py::object> query_vector(py::object self, py::object text) {
    py::list input;
    input.append(text);
    py::object response = co_await create(self, input);
    co_return rt::subscript(response.attr("data"_n), py::int_(0)).attr("embedding"_n);
}

// The embedding of every item of `data`, in the order of `data` (the items' own index fields are
// not consulted).
rt::Task<py::object> document_vectors(py::object self, py::object texts) {
    py::object response = co_await create(self, texts);
    py::list vectors;
    for (py::handle item : response.attr("data"_n)) vectors.append(item.attr("embedding"_n));
    co_return vectors;
}

rt::Task<py::object> embed_query(py::object self, py::object text) {
    co_return co_await shared::result_of(shared::EmbeddingError, query_vector(self, text));
}

rt::Task<py::object> embed_documents(py::object self, py::object texts) {
    co_return co_await shared::result_of(shared::EmbeddingError, document_vectors(self, texts));
}

}  // namespace

QUENLO_MODULE("quenlo.infrastructure.embedders.openai_embedder", [](rt::Module& m) {
    m.future_annotations();
    m.from("typing", {"Any"});
    m.from("quenlo.domain.interfaces.embedder", {"BaseEmbedder"});
    m.from("quenlo.shared.errors", {"EmbeddingError"});
    m.from("quenlo.shared.result", {"Err", "Ok", "Result"});

    m.klass("OpenAIEmbedder")
        .base(m.get("BaseEmbedder"))
        .doc("Embedder using OpenAI's text-embedding models. Pattern: Adapter.")
        .attr("DEFAULT_MODEL", py::str("text-embedding-3-small"))
        .def("__init__", "(self, model: str = '', api_key: str = '', **kwargs: Any) -> None", rt::bind(embedder_init))
        .def("embed_query", "(self, text: str) -> Result[list[float], EmbeddingError]", rt::bind(embed_query))
        .def("embed_documents", "(self, texts: list[str]) -> Result[list[list[float]], EmbeddingError]",
             rt::bind(embed_documents))
        .build();

    shared::register_adapter(m, shared::Category::embedder, "openai", m.get("OpenAIEmbedder"));
});

}  // namespace quenlo::infrastructure
