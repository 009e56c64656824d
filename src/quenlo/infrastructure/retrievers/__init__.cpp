// quenlo.infrastructure.retrievers: the retrievers reached by package. The web-search retriever
// is left out on purpose: its key exists only once a caller imports its module.
#include "runtime/runtime.hpp"

namespace quenlo::infrastructure {

QUENLO_PACKAGE("quenlo.infrastructure.retrievers", [](rt::Module& m) {
    m.reexport({{"quenlo.infrastructure.retrievers.vector_retriever", {"VectorRetriever"}},
                {"quenlo.infrastructure.retrievers.hybrid_retriever", {"HybridRetriever"}}});
});

}  // namespace quenlo::infrastructure
