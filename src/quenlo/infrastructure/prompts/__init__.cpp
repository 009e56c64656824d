// quenlo.infrastructure.prompts: the prompt registries reached by package. Importing any of its
// modules runs this body first, so all of them are imported together, in this order.
#include "runtime/runtime.hpp"

namespace quenlo::infrastructure {

QUENLO_PACKAGE("quenlo.infrastructure.prompts", [](rt::Module& m) {
    m.from("quenlo.infrastructure.prompts.in_memory_registry", {"InMemoryPromptRegistry"});
    m.from("quenlo.infrastructure.prompts.file_registry", {"FilePromptRegistry"});
    m.all({"InMemoryPromptRegistry", "FilePromptRegistry"});
});

}  // namespace quenlo::infrastructure
