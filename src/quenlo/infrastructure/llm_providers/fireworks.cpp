// quenlo.infrastructure.llm_providers.fireworks: Fireworks AI's hosted models through its
// OpenAI-compatible endpoint.
#include "quenlo/infrastructure/llm_providers/openai_compatible.hpp"

namespace quenlo::infrastructure::llm_providers {

// As with the other hosted vendors, the module defines no code of its own: define_hosted_vendor
// builds the class from the one record below.
QUENLO_MODULE("quenlo.infrastructure.llm_providers.fireworks", [](rt::Module& m) {
    // Record order: class name, docstring, model name (the full path-like identifier), endpoint
    // URL, API-key variable name and short vendor name.
    define_hosted_vendor(m, {"FireworksProvider",
                             "Adapter for Fireworks AI's OpenAI-compatible endpoint. Pattern: Adapter.",
                             "accounts/fireworks/models/llama-v3p3-70b-instruct", "https://api.fireworks.ai/inference/v1",
                             "FIREWORKS_API_KEY", "fireworks"});
});

}  // namespace quenlo::infrastructure::llm_providers
