// quenlo.domain.interfaces.prompt_registry: resolving a prompt name to its template.
#include "quenlo/domain/interfaces/port.hpp"

namespace quenlo::domain {
namespace py = nanobind;

namespace {
using O = py::object;
}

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
        .def("get", "(self, name: str) -> Result[PromptTemplate, PromptError]", rt::bind(&returns_none<O, O>))
        .def("register", "(self, template: PromptTemplate) -> None", rt::bind(&returns_none<O, O>))
        .build();
    m.set("BasePromptRegistry", m.get("runtime_checkable")(registry));
});

}  // namespace quenlo::domain
