// quenlo.infrastructure.prompts: the prompt registries reached by package. Importing any of its
// modules runs this body first, so all of them are imported together, in this order. PyYAML and
// the LangSmith client are imported by the registries when used, never here.
#include "runtime/runtime.hpp"

namespace quenlo::infrastructure {

QUENLO_PACKAGE("quenlo.infrastructure.prompts", [](rt::Module& m) {
    m.reexport({{"quenlo.infrastructure.prompts.in_memory_registry", {"InMemoryPromptRegistry"}},
                {"quenlo.infrastructure.prompts.file_registry", {"FilePromptRegistry"}},
                {"quenlo.infrastructure.prompts.langsmith_registry", {"LangSmithPromptRegistry"}}});
});

}  // namespace quenlo::infrastructure
