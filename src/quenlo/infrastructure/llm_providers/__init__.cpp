// quenlo.infrastructure.llm_providers: the LLM provider classes. Importing the package imports
// each provider module, whose body registers its class in the LLM registry when it has a key; the
// package itself registers the OpenAI provider under "openai" once every module is in. Providers
// that have not landed yet take their places in this order: after OpenAICompatibleProvider the
// Anthropic and Gemini providers, after Azure the Bedrock one, and at the end, after llama.cpp,
// the Hugging Face pipeline provider and the fallback chain.
#include "quenlo/shared/result.hpp"

namespace quenlo::infrastructure {

QUENLO_PACKAGE("quenlo.infrastructure.llm_providers", [](rt::Module& m) {
    m.reexport({
        {"quenlo.infrastructure.llm_providers.openai_provider", {"OpenAIProvider"}},
        {"quenlo.infrastructure.llm_providers.openai_compatible", {"OpenAICompatibleProvider"}},
        {"quenlo.infrastructure.llm_providers.azure", {"AzureOpenAIProvider"}},
        {"quenlo.infrastructure.llm_providers.groq", {"GroqProvider"}},
        {"quenlo.infrastructure.llm_providers.together", {"TogetherProvider"}},
        {"quenlo.infrastructure.llm_providers.deepseek", {"DeepSeekProvider"}},
        {"quenlo.infrastructure.llm_providers.mistral", {"MistralProvider"}},
        {"quenlo.infrastructure.llm_providers.fireworks", {"FireworksProvider"}},
        {"quenlo.infrastructure.llm_providers.perplexity", {"PerplexityProvider"}},
        {"quenlo.infrastructure.llm_providers.openrouter", {"OpenRouterProvider"}},
        {"quenlo.infrastructure.llm_providers.xai", {"XAIProvider"}},
        {"quenlo.infrastructure.llm_providers.ollama", {"OllamaProvider"}},
        {"quenlo.infrastructure.llm_providers.vllm", {"VLLMProvider"}},
        {"quenlo.infrastructure.llm_providers.lmstudio", {"LMStudioProvider"}},
        {"quenlo.infrastructure.llm_providers.llama_cpp", {"LlamaCppProvider"}},
    });
    // AdapterRegistry is bound in the package but not exported.
    shared::register_adapter(m, shared::Category::llm, "openai", m.get("OpenAIProvider"));
});

}  // namespace quenlo::infrastructure
