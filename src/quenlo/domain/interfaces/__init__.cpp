// quenlo.domain.interfaces: the ports, gathered from their modules. The order of the imports is
// the order in which the port modules load.
#include "runtime/runtime.hpp"

namespace quenlo::domain {

QUENLO_PACKAGE("quenlo.domain.interfaces", [](rt::Module& m) {
    m.from("quenlo.domain.interfaces.prompt_registry", {"BasePromptRegistry"});
    m.from("quenlo.domain.interfaces.graph", {"BaseNode", "BaseRouter", "BaseCheckpointer"});
    m.all({"BasePromptRegistry", "BaseNode", "BaseRouter", "BaseCheckpointer"});
});

}  // namespace quenlo::domain
