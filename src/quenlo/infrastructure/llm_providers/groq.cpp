// quenlo.infrastructure.llm_providers.groq: Groq's hosted models through its OpenAI-compatible
// endpoint.
#include "quenlo/infrastructure/llm_providers/openai_compatible.hpp"

namespace quenlo::infrastructure::llm_providers {

// Defines GroqProvider on OpenAICompatibleProvider, with its default model, base URL and key
// variable as class constants, and registers it among the LLM adapters under "groq".
QUENLO_MODULE("quenlo.infrastructure.llm_providers.groq", [](rt::Module& m) {
    // With no api_key passed, the constructor reads GROQ_API_KEY; if that is unset too,
    // construction raises before any client exists.
    define_hosted_vendor(m, {"GroqProvider",
                             "Adapter for Groq's OpenAI-compatible endpoint. Pattern: Adapter.",
                             "llama-3.3-70b-versatile", "https://api.groq.com/openai/v1",
                             "GROQ_API_KEY", "groq"});
});

}  // namespace quenlo::infrastructure::llm_providers
