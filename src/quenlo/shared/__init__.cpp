// quenlo.shared: the public names of the shared kernel, gathered from their modules.
#include "runtime/runtime.hpp"

namespace quenlo::shared {

// The package body runs when quenlo.shared is imported, so callers can take errors, events, Ok and
// Err, and the registries from the package itself instead of from each module.
QUENLO_PACKAGE("quenlo.shared", [](rt::Module& m) {
    // Four modules supply the names: StageStarted and StageCompleted are listed like classes, but
    // events.cpp binds them as second names of NodeStarted and NodeCompleted.
    m.reexport({
        {"quenlo.shared.errors",
         {"QuenloError", "ConfigError", "GraphConfigError", "GraphError", "GraphRecursionError", "PipelineError",
          "RetrievalError", "GenerationError", "EmbeddingError", "VectorStoreError", "RerankError", "ChunkingError",
          "PromptError", "RouterError", "CheckpointError", "RegistryError"}},
        {"quenlo.shared.events",
         {"PipelineEventBus", "NodeStarted", "NodeCompleted", "StageStarted", "StageCompleted",
          "ConditionalRouteSelected", "GraphCompleted", "CheckpointSaveFailedWarning", "LLMFallbackEvent",
          "RetrievalCompleted", "RerankCompleted", "GenerationCompleted", "PipelineWarning"}},
        {"quenlo.shared.result", {"Ok", "Err", "Result"}},
        {"quenlo.shared.registry", {"TypedRegistry", "AdapterRegistry"}},
    });
});

}  // namespace quenlo::shared
