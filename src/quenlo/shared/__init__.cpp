// quenlo.shared: the public names of the shared kernel, gathered from their modules.
#include "runtime/runtime.hpp"

namespace quenlo::shared {

QUENLO_PACKAGE("quenlo.shared", [](rt::Module& m) {
    m.from("quenlo.shared.errors",
           {"QuenloError", "ConfigError", "GraphConfigError", "GraphError", "GraphRecursionError", "PipelineError",
            "RetrievalError", "GenerationError", "EmbeddingError", "VectorStoreError", "RerankError", "ChunkingError",
            "PromptError", "RouterError", "CheckpointError", "RegistryError"});
    m.from("quenlo.shared.events",
           {"PipelineEventBus", "NodeStarted", "NodeCompleted", "StageStarted", "StageCompleted",
            "ConditionalRouteSelected", "GraphCompleted", "CheckpointSaveFailedWarning", "LLMFallbackEvent",
            "RetrievalCompleted", "RerankCompleted", "GenerationCompleted", "PipelineWarning"});
    m.from("quenlo.shared.result", {"Ok", "Err", "Result"});
    m.from("quenlo.shared.registry", {"TypedRegistry", "AdapterRegistry"});
    m.all({"QuenloError", "ConfigError", "GraphConfigError", "GraphError", "GraphRecursionError", "PipelineError",
           "RetrievalError", "GenerationError", "EmbeddingError", "VectorStoreError", "RerankError", "ChunkingError",
           "PromptError", "RouterError", "CheckpointError", "RegistryError", "PipelineEventBus", "NodeStarted",
           "NodeCompleted", "StageStarted", "StageCompleted", "ConditionalRouteSelected", "GraphCompleted",
           "CheckpointSaveFailedWarning", "LLMFallbackEvent", "RetrievalCompleted", "RerankCompleted",
           "GenerationCompleted", "PipelineWarning", "Ok", "Err", "Result", "TypedRegistry", "AdapterRegistry"});
});

}  // namespace quenlo::shared
