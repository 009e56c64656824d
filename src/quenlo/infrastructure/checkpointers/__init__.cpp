// quenlo.infrastructure.checkpointers: the checkpointers reached by package. Importing any of its
// modules runs this body first, so all of them are imported together, in this order.
#include "runtime/runtime.hpp"

namespace quenlo::infrastructure {

QUENLO_PACKAGE("quenlo.infrastructure.checkpointers", [](rt::Module& m) {
    m.from("quenlo.infrastructure.checkpointers.memory", {"InMemoryCheckpointer"});
    m.from("quenlo.infrastructure.checkpointers.sqlite", {"SqliteCheckpointer"});
    m.all({"InMemoryCheckpointer", "SqliteCheckpointer"});
});

}  // namespace quenlo::infrastructure
