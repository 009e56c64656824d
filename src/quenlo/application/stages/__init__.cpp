// quenlo.application.stages: the six stages under one import path.
#include "runtime/runtime.hpp"

namespace quenlo::application {

QUENLO_PACKAGE("quenlo.application.stages", [](rt::Module& m) {
    m.from("quenlo.application.stages.retriever", {"RetrieverStage"});
    m.from("quenlo.application.stages.reranker", {"RerankerStage"});
    m.from("quenlo.application.stages.generator", {"GeneratorStage"});
    m.from("quenlo.application.stages.prompt_loader", {"PromptLoaderStage"});
    m.from("quenlo.application.stages.parallel", {"ParallelStage"});
    m.from("quenlo.application.stages.aggregator", {"AggregatorStage", "DefaultMerger"});
    m.all({"RetrieverStage", "RerankerStage", "GeneratorStage", "PromptLoaderStage", "ParallelStage",
           "AggregatorStage", "DefaultMerger"});
});

}  // namespace quenlo::application
