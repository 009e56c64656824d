// quenlo.infrastructure.llm_providers: the LLM provider classes. Importing the package imports
// each provider module, whose body registers its class in the LLM registry when it has a key; the
// package itself registers the OpenAI provider under "openai" once every module is in. Providers
// that have not landed yet take their places in this order: OpenAI, OpenAI-compatible, Anthropic,
// Gemini, Azure, Bedrock, the hosted vendors, the local servers, llama.cpp, Hugging Face
// pipelines, the fallback chain.
#include "runtime/runtime.hpp"

namespace quenlo::infrastructure {

QUENLO_PACKAGE("quenlo.infrastructure.llm_providers", [](rt::Module& m) {
    m.reexport({{"quenlo.infrastructure.llm_providers.llama_cpp", {"LlamaCppProvider"}}});
    m.from("quenlo.shared.registry", {"AdapterRegistry"});  // bound here, not exported
});

}  // namespace quenlo::infrastructure
