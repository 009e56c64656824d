// quenlo.infrastructure.llm_providers: the twenty LLM provider classes under one name space.
// Importing the package imports each provider module in turn, and a module with a registry key
// registers its class in the LLM registry as its body ends; the package itself registers the
// OpenAI provider under "openai" once every module is in. No client library is imported and no
// client is made: each provider imports its library when it is constructed or first used.
#include "quenlo/shared/result.hpp"

namespace quenlo::infrastructure {

QUENLO_PACKAGE("quenlo.infrastructure.llm_providers", [](rt::Module& m) {
    // One import after another, in this order (an exception stops the import there, leaving the
    // keys registered before it).
    m.from("quenlo.infrastructure.llm_providers.openai_provider", {"OpenAIProvider"});
    m.from("quenlo.infrastructure.llm_providers.openai_compatible", {"OpenAICompatibleProvider"});
    m.from("quenlo.infrastructure.llm_providers.anthropic_provider", {"AnthropicProvider"});
    m.from("quenlo.infrastructure.llm_providers.gemini", {"GeminiProvider"});
    m.from("quenlo.infrastructure.llm_providers.azure", {"AzureOpenAIProvider"});
    m.from("quenlo.infrastructure.llm_providers.bedrock", {"BedrockProvider"});
    m.from("quenlo.infrastructure.llm_providers.groq", {"GroqProvider"});
    m.from("quenlo.infrastructure.llm_providers.together", {"TogetherProvider"});
    m.from("quenlo.infrastructure.llm_providers.deepseek", {"DeepSeekProvider"});
    m.from("quenlo.infrastructure.llm_providers.mistral", {"MistralProvider"});
    m.from("quenlo.infrastructure.llm_providers.fireworks", {"FireworksProvider"});
    m.from("quenlo.infrastructure.llm_providers.perplexity", {"PerplexityProvider"});
    m.from("quenlo.infrastructure.llm_providers.openrouter", {"OpenRouterProvider"});
    m.from("quenlo.infrastructure.llm_providers.xai", {"XAIProvider"});
    m.from("quenlo.infrastructure.llm_providers.ollama", {"OllamaProvider"});
    m.from("quenlo.infrastructure.llm_providers.vllm", {"VLLMProvider"});
    m.from("quenlo.infrastructure.llm_providers.lmstudio", {"LMStudioProvider"});
    m.from("quenlo.infrastructure.llm_providers.llama_cpp", {"LlamaCppProvider"});
    m.from("quenlo.infrastructure.llm_providers.hf_pipeline", {"HuggingFacePipelineProvider"});
    m.from("quenlo.infrastructure.llm_providers.fallback", {"FallbackChain"});

    // `from quenlo.shared.registry import AdapterRegistry` (bound here, not exported), then the
    // package's one registration.
    shared::register_adapter(m, shared::Category::llm, "openai", m.get("OpenAIProvider"));

    m.all({"OpenAIProvider", "OpenAICompatibleProvider", "AnthropicProvider", "GeminiProvider", "AzureOpenAIProvider",
           "BedrockProvider", "GroqProvider", "TogetherProvider", "DeepSeekProvider", "MistralProvider",
           "FireworksProvider", "PerplexityProvider", "OpenRouterProvider", "XAIProvider", "OllamaProvider",
           "VLLMProvider", "LMStudioProvider", "LlamaCppProvider", "HuggingFacePipelineProvider", "FallbackChain"});
});

}  // namespace quenlo::infrastructure
