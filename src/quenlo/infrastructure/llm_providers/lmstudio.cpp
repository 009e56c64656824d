// quenlo.infrastructure.llm_providers.lmstudio: models served by LM Studio's local server, through
// its OpenAI-compatible endpoint.
#include "quenlo/infrastructure/llm_providers/openai_compatible.hpp"

namespace quenlo::infrastructure::llm_providers {

QUENLO_MODULE("quenlo.infrastructure.llm_providers.lmstudio", [](rt::Module& m) {
    define_local_server(m, {"LMStudioProvider",
                            "Adapter for LM Studio's local server (OpenAI-compatible endpoint).\n"
                            "Pattern: Adapter.",
                            "local-model", "http://localhost:1234/v1", "lm-studio", "lmstudio"});
});

}  // namespace quenlo::infrastructure::llm_providers
