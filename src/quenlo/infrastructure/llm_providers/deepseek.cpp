// quenlo.infrastructure.llm_providers.deepseek: DeepSeek's hosted models through its
// OpenAI-compatible endpoint.
#include "quenlo/infrastructure/llm_providers/openai_compatible.hpp"

namespace quenlo::infrastructure::llm_providers {

// The module's whole class comes from define_hosted_vendor; this file supplies only the record of
// texts below.
QUENLO_MODULE("quenlo.infrastructure.llm_providers.deepseek", [](rt::Module& m) {
    // Record order: class name, docstring, model name, endpoint URL, API-key variable name and
    // short vendor name.
    define_hosted_vendor(m, {"DeepSeekProvider",
                             "Adapter for DeepSeek's OpenAI-compatible endpoint. Pattern: Adapter.",
                             "deepseek-chat", "https://api.deepseek.com/v1",
                             "DEEPSEEK_API_KEY", "deepseek"});
});

}  // namespace quenlo::infrastructure::llm_providers
