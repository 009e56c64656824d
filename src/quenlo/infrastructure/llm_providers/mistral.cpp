// quenlo.infrastructure.llm_providers.mistral: Mistral AI's hosted models through its
// OpenAI-compatible endpoint.
#include "quenlo/infrastructure/llm_providers/openai_compatible.hpp"

namespace quenlo::infrastructure::llm_providers {

// Defines MistralProvider on OpenAICompatibleProvider and registers it under "mistral"; requests
// and streaming are inherited from OpenAIProvider.
QUENLO_MODULE("quenlo.infrastructure.llm_providers.mistral", [](rt::Module& m) {
    // An empty model falls back to mistral-large-latest; since BASE_URL is set, the OPENAI
    // organization and project are dropped, unless an organization is passed explicitly.
    define_hosted_vendor(m, {"MistralProvider",
                             "Adapter for Mistral AI's OpenAI-compatible endpoint. Pattern: Adapter.",
                             "mistral-large-latest", "https://api.mistral.ai/v1",
                             "MISTRAL_API_KEY", "mistral"});
});

}  // namespace quenlo::infrastructure::llm_providers
