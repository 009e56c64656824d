// quenlo.infrastructure.embedders.cohere_embedder: Cohere's embed API behind the embedder port,
// through the cohere library's AsyncClientV2; registered as "cohere" (in the embedder registry:
// the reranker of the same name lives in another).
//
// A batch is one embed request; a query is a batch of one through the instance's own
// embed_documents. Queries and documents are embedded alike, as "search_document". The cohere
// library is imported by the constructor, never by the module.
#include "quenlo/infrastructure/adapter_support.hpp"

namespace quenlo::infrastructure {
namespace py = nanobind;

namespace {

const rt::Library cohere{"cohere", "cohere", "CohereEmbedder"};

py::object embedder_init(py::object self, py::object model, py::object api_key, py::dict kwargs) {
    py::object library = cohere.load();
    self.attr("_model"_n) = adapters::model_or_default(self, model);
    // An empty key is no key: the library then looks for its own (CO_API_KEY).
    py::object key = adapters::or_none(api_key);
    self.attr("_client"_n) = rt::call(library.attr("AsyncClientV2"_n), rt::kw("api_key", key));
    return py::none();
}

// The float vectors of an embed answer. The service's member is "float"; the library's response
// model keeps it as `float_` (a Python keyword's neighbour), while a client of the caller's own may
// hand back an object with `float` itself: whichever it has.
py::object float_vectors(py::handle embeddings) {
    py::object vectors = rt::optional_attr(embeddings, "float"_n);
    return vectors.is_valid() ? vectors : embeddings.attr("float_"_n);
}

// await self._client.embed(texts=texts, model=self._model, input_type="search_document"), and the
// answer's vectors: a failure of either is the call's Err.
rt::Task<py::object> embed(py::object self, py::object texts) {
    py::object call = rt::call(self.attr("_client"_n).attr("embed"_n), rt::kw("texts", texts),
                               rt::kw("model", self.attr("_model"_n)), rt::kw("input_type", "search_document"_n));
    py::object response = co_await call;
    co_return float_vectors(response.attr("embeddings"_n));
}

rt::Task<py::object> embed_documents(py::object self, py::object texts) {
    co_return co_await shared::result_of(shared::EmbeddingError, embed(self, texts));
}

// An Err comes back as the very object embed_documents gave. An answer without a vector for the
// query (an empty list) is an Err too, not an exception.
rt::Task<py::object> embed_query(py::object self, py::object text) {
    py::list batch;
    batch.append(text);
    py::object result = co_await self.attr("embed_documents"_n)(batch);
    if (!shared::is_ok(result)) co_return result;
    py::object first = rt::catch_exception([&] { return rt::subscript(result.attr("value"_n), py::int_(0)); },
                                           [](py::handle exc) { return py::object(); });
    if (!first.is_valid()) co_return shared::EmbeddingError.err("Cohere returned no embedding for the query.");
    co_return shared::Ok(first);
}

}  // namespace

QUENLO_MODULE("quenlo.infrastructure.embedders.cohere_embedder", [](rt::Module& m) {
    m.future_annotations();
    m.from("typing", {"Any"});
    m.from("quenlo.domain.interfaces.embedder", {"BaseEmbedder"});
    m.from("quenlo.shared.errors", {"EmbeddingError"});
    m.from("quenlo.shared.result", {"Err", "Ok", "Result"});

    m.klass("CohereEmbedder")
        .base(m.get("BaseEmbedder"))
        .doc("Embedder using Cohere's embed API. Pattern: Adapter.")
        .attr("DEFAULT_MODEL", py::str("embed-english-v3.0"))
        .def("__init__", "(self, model: str = '', api_key: str = '', **kwargs: Any) -> None", rt::bind(embedder_init))
        .def("embed_query", "(self, text: str) -> Result[list[float], EmbeddingError]", rt::bind(embed_query))
        .def("embed_documents", "(self, texts: list[str]) -> Result[list[list[float]], EmbeddingError]",
             rt::bind(embed_documents))
        .build();

    shared::register_adapter(m, shared::Category::embedder, "cohere", m.get("CohereEmbedder"));
});

}  // namespace quenlo::infrastructure
