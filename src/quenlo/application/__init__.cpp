// quenlo.application: the application layer as one import. Its body only gathers the public names
// of the agent, pipeline, stage, routing, factory and indexing modules, in that import order;
// importing any module below it runs this body first, so the whole layer is loaded together.
// reranker_helper is left out: the inline rerank function is reached only by its own module.
#include "runtime/runtime.hpp"

namespace quenlo::application {

QUENLO_PACKAGE("quenlo.application", [](rt::Module& m) {
    m.reexport(
        {
            {"quenlo.application.agents", {"RAGAgent", "RAGAgentBuilder"}},
            {"quenlo.application.indexer", {"Indexer"}},
            {"quenlo.application.pipeline", {"PipelineBuilder"}},
            {"quenlo.application.stages",
             {"RetrieverStage", "RerankerStage", "GeneratorStage", "PromptLoaderStage", "ParallelStage",
              "AggregatorStage"}},
            {"quenlo.application.routing", {"BaseRouter", "LLMRouter"}},
            {"quenlo.application.factories",
             {"LLMFactory", "EmbedderFactory", "VectorStoreFactory", "RerankerFactory", "ChunkerFactory"}},
        },
        {"RAGAgent", "RAGAgentBuilder", "PipelineBuilder", "RetrieverStage", "RerankerStage", "GeneratorStage",
         "PromptLoaderStage", "ParallelStage", "AggregatorStage", "BaseRouter", "LLMRouter", "LLMFactory",
         "EmbedderFactory", "VectorStoreFactory", "RerankerFactory", "ChunkerFactory", "Indexer"});
});

}  // namespace quenlo::application
