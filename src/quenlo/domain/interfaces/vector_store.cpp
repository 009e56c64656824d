// quenlo.domain.interfaces.vector_store: chunks stored with their vectors, searched by vector and
// deleted by id.
#include "runtime/runtime.hpp"

namespace quenlo::domain {
namespace py = nanobind;

QUENLO_MODULE("quenlo.domain.interfaces.vector_store", [](rt::Module& m) {
    m.future_annotations();
    m.from("abc", {"ABC", "abstractmethod"});
    m.from("typing", {"Optional"});
    m.from("quenlo.domain.entities.chunk", {"Chunk"});
    m.from("quenlo.domain.entities.query", {"MetadataFilter"});
    m.from("quenlo.shared.result", {"Result"});
    m.from("quenlo.shared.errors", {"VectorStoreError"});
    // The vector retriever passes embedding, top_k and metadata_filter by keyword; the indexer
    // passes chunks and embeddings by position, paired index by index.
    m.klass("VectorStoreAdapter")
        .base(m.get("ABC"))
        .doc("Contract for all vector stores.\n"
             "SRP: store and retrieve dense-vector-indexed chunks. Does NOT embed or rerank.\n"
             "Pattern: Adapter.")
        .abstract_async("asimilarity_search",
                        "(self, embedding: list[float], top_k: int = 20,"
                        " metadata_filter: Optional[MetadataFilter] = None) -> Result[list[Chunk], VectorStoreError]",
                        "Return up to top_k chunks closest to the query embedding.")
        .abstract_async("aadd_chunks",
                        "(self, chunks: list[Chunk], embeddings: list[list[float]])"
                        " -> Result[list[str], VectorStoreError]",
                        "Upsert chunks with pre-computed embeddings. Returns stored IDs.")
        .abstract_async("adelete", "(self, ids: list[str]) -> Result[None, VectorStoreError]", "Remove chunks by ID.")
        .build();
});

}  // namespace quenlo::domain
