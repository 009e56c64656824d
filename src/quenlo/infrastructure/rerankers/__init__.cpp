// quenlo.infrastructure.rerankers: the model-backed rerankers reached by package. The
// pass-through reranker is left out on purpose: "noop" exists only once a caller imports
// quenlo.infrastructure.rerankers.noop_reranker.
#include "runtime/runtime.hpp"

namespace quenlo::infrastructure {

QUENLO_PACKAGE("quenlo.infrastructure.rerankers", [](rt::Module& m) {
    m.reexport({});
});

}  // namespace quenlo::infrastructure
