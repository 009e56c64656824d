#include "runtime/runtime.hpp"

namespace quenlo::application {

// quenlo.application.routing: the LLM router and the router port. The port's re-export module
// (routing.base) is not imported here: it loads only when imported by name.
QUENLO_PACKAGE("quenlo.application.routing", [](rt::Module& m) {
    m.reexport({{"quenlo.application.routing.llm_router", {"LLMRouter"}},
                {"quenlo.domain.interfaces.graph", {"BaseRouter"}}},
               {"BaseRouter", "LLMRouter"});
});

}  // namespace quenlo::application
