// quenlo.infrastructure.llm_providers.xai: xAI's Grok models through its OpenAI-compatible
// endpoint.
#include "quenlo/infrastructure/llm_providers/openai_compatible.hpp"

namespace quenlo::infrastructure::llm_providers {

// The body consists only of one define_hosted_vendor call, run on the module object m at first
// import.
QUENLO_MODULE("quenlo.infrastructure.llm_providers.xai", [](rt::Module& m) {
    define_hosted_vendor(m, {"XAIProvider",
                             "Adapter for xAI's Grok via OpenAI-compatible endpoint. Pattern: Adapter.",
                             "grok-2", "https://api.x.ai/v1",
                             "XAI_API_KEY", "xai"});
});

}  // namespace quenlo::infrastructure::llm_providers
