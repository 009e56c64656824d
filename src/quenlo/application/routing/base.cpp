#include "runtime/runtime.hpp"

namespace quenlo::application {

// quenlo.application.routing.base: the router port under the routing package's path (the port
// class itself, not a subclass).
QUENLO_MODULE("quenlo.application.routing.base", [](rt::Module& m) {
    m.reexport({{"quenlo.domain.interfaces.graph", {"BaseRouter"}}});
});

}  // namespace quenlo::application
