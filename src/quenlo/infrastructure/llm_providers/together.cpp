// quenlo.infrastructure.llm_providers.together: Together AI's hosted models through its
// OpenAI-compatible endpoint.
#include "quenlo/infrastructure/llm_providers/openai_compatible.hpp"

namespace quenlo::infrastructure::llm_providers {

// Same shape as the other hosted vendors: the module holds only what define_hosted_vendor adds to
// m when this module is first imported.
QUENLO_MODULE("quenlo.infrastructure.llm_providers.together", [](rt::Module& m) {
    // The default model id is the full "meta-llama/…-Turbo" path as Together names it; the base
    // URL ends in /v1, followed by TOGETHER_API_KEY and the tag "together".
    define_hosted_vendor(m, {"TogetherProvider",
                             "Adapter for Together AI's OpenAI-compatible endpoint. Pattern: Adapter.",
                             "meta-llama/Llama-3.3-70B-Instruct-Turbo", "https://api.together.xyz/v1",
                             "TOGETHER_API_KEY", "together"});
});

}  // namespace quenlo::infrastructure::llm_providers
