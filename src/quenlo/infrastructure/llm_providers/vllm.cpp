// quenlo.infrastructure.llm_providers.vllm: models served by a local vLLM server, through its
// OpenAI-compatible endpoint.
#include "quenlo/infrastructure/llm_providers/openai_compatible.hpp"

namespace quenlo::infrastructure::llm_providers {

// define_local_server is used here instead of define_hosted_vendor, with the same field order; the
// docstring states that only the client's URL is set and no vLLM process is started or stopped.
QUENLO_MODULE("quenlo.infrastructure.llm_providers.vllm", [](rt::Module& m) {
    // The base URL is plain http on localhost port 8000 with /v1; in the last two places, where
    // hosted vendors give a KEY name and a tag, this gives "vllm" twice.
    define_local_server(m, {"VLLMProvider",
                            "Adapter for a local vLLM server (OpenAI-compatible endpoint).\n"
                            "SRP: points the OpenAI client at the local vLLM URL. Does NOT manage the vLLM process.\n"
                            "Pattern: Adapter.",
                            "meta-llama/Llama-3.1-8B-Instruct", "http://localhost:8000/v1", "vllm", "vllm"});
});

}  // namespace quenlo::infrastructure::llm_providers
