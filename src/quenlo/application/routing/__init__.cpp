#include "runtime/runtime.hpp"

namespace quenlo::application {

// quenlo.application.routing: the LLM router and the router port. The port's re-export module
// (routing.base) is not imported here: it loads only when imported by name.
QUENLO_PACKAGE("quenlo.application.routing", [](rt::Module& m) {
    m.from("quenlo.application.routing.llm_router", {"LLMRouter"});
    m.from("quenlo.domain.interfaces.graph", {"BaseRouter"});
    m.all({"BaseRouter", "LLMRouter"});
});

}  // namespace quenlo::application
