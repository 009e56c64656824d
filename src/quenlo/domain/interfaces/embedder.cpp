// quenlo.domain.interfaces.embedder: texts to dense vectors.
#include "runtime/runtime.hpp"

namespace quenlo::domain {
namespace py = nanobind;

QUENLO_MODULE("quenlo.domain.interfaces.embedder", [](rt::Module& m) {
    m.future_annotations();
    m.from("abc", {"ABC", "abstractmethod"});
    m.from("quenlo.shared.result", {"Result"});
    // Result and EmbeddingError appear only in the annotations, which stay strings under future
    // annotations.
    m.from("quenlo.shared.errors", {"EmbeddingError"});
    // Both operations are abstract coroutines, so a subclass must define embed_query and
    // embed_documents before it can be instantiated; each resolves to a Result holding a vector (a
    // list of vectors for the batch) or an EmbeddingError.
    m.klass("BaseEmbedder")
        .base(m.get("ABC"))
        .doc("Contract for all embedding providers.\n"
             "SRP: converts text to dense vectors. Does NOT store or retrieve.\n"
             "Pattern: Strategy.")
        .abstract_async("embed_query", "(self, text: str) -> Result[list[float], EmbeddingError]",
                        "Embed a single query string.")
        .abstract_async("embed_documents", "(self, texts: list[str]) -> Result[list[list[float]], EmbeddingError]",
                        "Embed a batch of document strings.")
        .build();
});

}  // namespace quenlo::domain
