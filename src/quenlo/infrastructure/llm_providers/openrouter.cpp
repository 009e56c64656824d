// quenlo.infrastructure.llm_providers.openrouter: the models OpenRouter routes to, through its
// OpenAI-compatible endpoint.
#include "quenlo/infrastructure/llm_providers/openai_compatible.hpp"

namespace quenlo::infrastructure::llm_providers {

// The module body runs once, at the first import of this module, and defines everything through
// the single define_hosted_vendor call on the module object m.
QUENLO_MODULE("quenlo.infrastructure.llm_providers.openrouter", [](rt::Module& m) {
    // Fields in order: the class name, its docstring, the default model id "openai/gpt-4o", the
    // base URL with its /api/v1 path, then OPENROUTER_API_KEY and the lower-case tag "openrouter".
    define_hosted_vendor(m, {"OpenRouterProvider",
                             "Adapter for OpenRouter's OpenAI-compatible endpoint. Pattern: Adapter.",
                             "openai/gpt-4o", "https://openrouter.ai/api/v1",
                             "OPENROUTER_API_KEY", "openrouter"});
});

}  // namespace quenlo::infrastructure::llm_providers
