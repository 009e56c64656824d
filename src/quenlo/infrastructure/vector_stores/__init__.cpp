// quenlo.infrastructure.vector_stores: the store classes; importing a store module registers its key.
#include "runtime/runtime.hpp"

namespace quenlo::infrastructure {

QUENLO_PACKAGE("quenlo.infrastructure.vector_stores", [](rt::Module& m) {
    m.from("quenlo.infrastructure.vector_stores.in_memory", {"InMemoryVectorStore"});
    m.all({"InMemoryVectorStore"});
});

}  // namespace quenlo::infrastructure
