// quenlo.domain.interfaces.reranker: re-ordering retrieved chunks by relevance to a query.
#include "runtime/runtime.hpp"

namespace quenlo::domain {
namespace py = nanobind;

QUENLO_MODULE("quenlo.domain.interfaces.reranker", [](rt::Module& m) {
    m.future_annotations();
    m.from("abc", {"ABC", "abstractmethod"});
    m.from("quenlo.domain.entities.chunk", {"Chunk"});
    m.from("quenlo.shared.result", {"Result"});
    m.from("quenlo.shared.errors", {"RerankError"});
    // Callers pass all four arguments by keyword, so implementations keep these names.
    m.klass("BaseReranker")
        .base(m.get("ABC"))
        .doc("Contract for reranking providers.\n"
             "SRP: score and re-order chunks by relevance to a query. Does NOT retrieve.\n"
             "Pattern: Strategy.")
        .abstract_async("arerank",
                        "(self, query: str, chunks: list[Chunk], top_n: int, score_threshold: float = 0.0)"
                        " -> Result[list[Chunk], RerankError]",
                        "Return up to top_n chunks, filtered by score_threshold, best-first.")
        .build();
});

}  // namespace quenlo::domain
