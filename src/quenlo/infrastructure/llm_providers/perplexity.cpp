// quenlo.infrastructure.llm_providers.perplexity: Perplexity's hosted models through its
// OpenAI-compatible endpoint (served at the host's root).
#include "quenlo/infrastructure/llm_providers/openai_compatible.hpp"

namespace quenlo::infrastructure::llm_providers {

QUENLO_MODULE("quenlo.infrastructure.llm_providers.perplexity", [](rt::Module& m) {
    define_hosted_vendor(m, {"PerplexityProvider",
                             "Adapter for Perplexity's OpenAI-compatible endpoint. Pattern: Adapter.",
                             "sonar", "https://api.perplexity.ai",
                             "PERPLEXITY_API_KEY", "perplexity"});
});

}  // namespace quenlo::infrastructure::llm_providers
