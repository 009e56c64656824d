// quenlo.application.stages: the six stages under one import path.
#include "runtime/runtime.hpp"

namespace quenlo::application {

// Registers the stages package, whose names come from other modules rather than from code of its
// own.
QUENLO_PACKAGE("quenlo.application.stages", [](rt::Module& m) {
    // Each pair names a source module and the classes taken from it; the aggregator module gives
    // two, so seven names are re-exported.
    m.reexport({{"quenlo.application.stages.retriever", {"RetrieverStage"}},
                {"quenlo.application.stages.reranker", {"RerankerStage"}},
                {"quenlo.application.stages.generator", {"GeneratorStage"}},
                {"quenlo.application.stages.prompt_loader", {"PromptLoaderStage"}},
                {"quenlo.application.stages.parallel", {"ParallelStage"}},
                {"quenlo.application.stages.aggregator", {"AggregatorStage", "DefaultMerger"}}});
});

}  // namespace quenlo::application
