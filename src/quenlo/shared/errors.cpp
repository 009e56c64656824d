// quenlo.shared.errors: the package's exception tree. Each class carries only a message.
#include "runtime/runtime.hpp"

namespace quenlo::shared {
namespace py = nanobind;

QUENLO_MODULE("quenlo.shared.errors", [](rt::Module& m) {
    struct Def {
        const char* name;
        const char* base;
        const char* doc;
    };
    static const Def defs[] = {
        {"QuenloError", nullptr, "Base error for all quenlo failures."},
        {"ConfigError", "QuenloError", "Invalid configuration."},
        {"GraphConfigError", "ConfigError", "Invalid graph structure detected at compile time."},
        {"GraphError", "QuenloError", "Graph execution failed."},
        {"GraphRecursionError", "GraphError", "Graph exceeded max_steps without reaching END."},
        {"PipelineError", "QuenloError", "Generic pipeline execution failure."},
        {"RetrievalError", "QuenloError", "Retrieval stage failure."},
        {"GenerationError", "QuenloError", "LLM generation failure."},
        {"EmbeddingError", "QuenloError", "Embedder failure."},
        {"VectorStoreError", "QuenloError", "Vector store operation failure."},
        {"RerankError", "QuenloError", "Reranker failure."},
        {"ChunkingError", "QuenloError", "Chunker failure."},
        {"PromptError", "QuenloError", "Prompt registry lookup failure."},
        {"RouterError", "QuenloError", "Router failure."},
        {"CheckpointError", "QuenloError", "Checkpointer I/O failure."},
        {"RegistryError", "QuenloError", "Unknown name in a TypedRegistry lookup."},
    };
    for (const Def& d : defs) {
        py::handle base = d.base ? m.get(d.base) : py::handle(PyExc_Exception);
        m.klass(d.name).base(base).doc(d.doc).build();
    }
});

}  // namespace quenlo::shared
