// quenlo.infrastructure.vector_stores: the store classes; importing a store module registers its key.
#include "runtime/runtime.hpp"

namespace quenlo::infrastructure {

QUENLO_PACKAGE("quenlo.infrastructure.vector_stores", [](rt::Module& m) {
    m.reexport({{"quenlo.infrastructure.vector_stores.in_memory", {"InMemoryVectorStore"}}});
});

}  // namespace quenlo::infrastructure
