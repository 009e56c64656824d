// quenlo.domain.interfaces.prompt_registry: resolving a prompt name to its template.
#include "runtime/runtime.hpp"

namespace quenlo::domain {
namespace py = nanobind;

QUENLO_MODULE("quenlo.domain.interfaces.prompt_registry", [](rt::Module& m) {
    m.future_annotations();
    m.from("typing", {"Protocol", "runtime_checkable"});
    m.from("quenlo.domain.entities.prompt", {"PromptTemplate"});
    m.from("quenlo.shared.result", {"Result"});
    m.from("quenlo.shared.errors", {"PromptError"});
    // Structural: the registries derive from nothing; the prompt cache derives from it.
    py::object registry = m.klass("BasePromptRegistry")
        .base(m.get("Protocol"))
        .doc("Contract for prompt registries.\n"
             "SRP: resolve a name to a PromptTemplate. Source is implementation detail.\n"
             "Pattern: Strategy (switchable: in-memory, file, LangSmith).")
        .declare("get", "(self, name: str) -> Result[PromptTemplate, PromptError]")
        .declare("register", "(self, template: PromptTemplate) -> None")
        .build();
    m.set("BasePromptRegistry", m.get("runtime_checkable")(registry));
});

}  // namespace quenlo::domain
