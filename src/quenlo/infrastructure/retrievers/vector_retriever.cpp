// quenlo.infrastructure.retrievers.vector_retriever: dense retrieval, one embedder and one store
// behind the retriever port.
#include "quenlo/shared/result.hpp"

namespace quenlo::infrastructure {
namespace py = nanobind;

namespace {

// A port that answers with something other than Ok or Err broke its contract; say so rather
// than fail on a missing attribute further down.
py::object not_a_result(const char* prefix, const char* operation, py::handle value) {
    // The message names the operation and the type actually returned; for example, a dict from
    // embed_query gives "Embedding failed: embed_query returned dict, not Ok or Err".
    py::object text = rt::steal_or_throw(PyUnicode_FromFormat("%s%s returned %s, not Ok or Err", prefix, operation,
                                                              Py_TYPE(value.ptr())->tp_name));
    return shared::RetrievalError.err(text);
}

// Embedder and store are stored unchecked; aretrieve reads both attributes on every call, so
// replacing either after construction affects later retrievals.
py::object retriever_init(py::object self, py::object embedder, py::object store) {
    self.attr("_embedder"_n) = embedder;
    self.attr("_store"_n) = store;
    return py::none();
}

// Two awaited steps run in a fixed order: embed the query, then search the store with that
// embedding. A failure at either step stops the call and returns a RetrievalError, and the search
// never runs when embedding fails.
rt::Task<py::object> aretrieve(py::object self, py::object query, py::object top_k, py::object metadata_filter) {
    py::object embedded = co_await self.attr("_embedder"_n).attr("embed_query"_n)(query);
    // Err is tested before Ok, and anything that is neither falls to not_a_result below.
    if (shared::is_err(embedded)) co_return shared::RetrievalError.err("Embedding failed: ", embedded.attr("error"_n));
    if (!shared::is_ok(embedded)) co_return not_a_result("Embedding failed: ", "embed_query", embedded);

    // The store is called by keyword, so its method must accept parameters named embedding, top_k
    // and metadata_filter. The caller's top_k and filter are passed on unchanged.
    py::object found = co_await rt::call(self.attr("_store"_n).attr("asimilarity_search"_n),
                                          rt::kw("embedding", embedded.attr("value"_n)), rt::kw("top_k", top_k),
                                          rt::kw("metadata_filter", metadata_filter));
    // The store's own list, in its order and with its scores: nothing is re-ranked here.
    if (shared::is_ok(found)) co_return shared::Ok(found.attr("value"_n));
    if (shared::is_err(found)) co_return shared::RetrievalError.err("Vector search failed: ", found.attr("error"_n));
    // Reached only when the store's answer is neither Ok nor Err.
    co_return not_a_result("Vector search failed: ", "asimilarity_search", found);
}

}  // namespace

// This module registers no adapter key. VectorRetriever is reached by importing the module or
// through the retrievers package re-export.
QUENLO_MODULE("quenlo.infrastructure.retrievers.vector_retriever", [](rt::Module& m) {
    m.future_annotations();
    m.from("typing", {"Optional"});
    m.from("quenlo.domain.entities.chunk", {"Chunk"});
    m.from("quenlo.domain.entities.query", {"MetadataFilter"});
    m.from("quenlo.domain.interfaces.embedder", {"BaseEmbedder"});
    m.from("quenlo.domain.interfaces.retriever", {"BaseRetriever"});
    m.from("quenlo.domain.interfaces.vector_store", {"VectorStoreAdapter"});
    m.from("quenlo.shared.errors", {"RetrievalError"});
    m.from("quenlo.shared.result", {"Err", "Ok", "Result"});

    m.klass("VectorRetriever")
        .base(m.get("BaseRetriever"))
        .doc("Retrieves chunks via dense vector search.\n"
             "SRP: embed query + similarity search. Does NOT rerank.\n"
             "Pattern: Facade over embedder + vector store.")
        .def("__init__", "(self, embedder: BaseEmbedder, store: VectorStoreAdapter) -> None", rt::bind(retriever_init))
        .def("aretrieve",
             "(self, query: str, top_k: int = 20, metadata_filter: Optional[MetadataFilter] = None)"
             " -> Result[list[Chunk], RetrievalError]",
             rt::bind(aretrieve))
        .build();
});

}  // namespace quenlo::infrastructure
