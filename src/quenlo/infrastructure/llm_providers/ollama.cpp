// quenlo.infrastructure.llm_providers.ollama: models served by a local Ollama server, through its
// OpenAI-compatible endpoint.
#include "quenlo/infrastructure/llm_providers/openai_compatible.hpp"

namespace quenlo::infrastructure::llm_providers {

QUENLO_MODULE("quenlo.infrastructure.llm_providers.ollama", [](rt::Module& m) {
    define_local_server(m, {"OllamaProvider",
                            "Adapter for a local Ollama server (OpenAI-compatible endpoint).\n"
                            "SRP: points the OpenAI client at the local Ollama URL. Does NOT manage the Ollama process.\n"
                            "Pattern: Adapter.",
                            "llama3.1", "http://localhost:11434/v1", "ollama", "ollama"});
});

}  // namespace quenlo::infrastructure::llm_providers
