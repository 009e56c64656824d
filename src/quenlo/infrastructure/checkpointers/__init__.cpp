// quenlo.infrastructure.checkpointers: the checkpointers reached by package. Importing any of its
// modules runs this body first, so all of them are imported together, in this order. None of the
// modules imports a client library, so the package imports without the Redis client installed.
#include "runtime/runtime.hpp"

namespace quenlo::infrastructure {

QUENLO_PACKAGE("quenlo.infrastructure.checkpointers", [](rt::Module& m) {
    m.reexport({{"quenlo.infrastructure.checkpointers.memory", {"InMemoryCheckpointer"}},
                {"quenlo.infrastructure.checkpointers.sqlite", {"SqliteCheckpointer"}},
                {"quenlo.infrastructure.checkpointers.redis", {"RedisCheckpointer"}}});
});

}  // namespace quenlo::infrastructure
