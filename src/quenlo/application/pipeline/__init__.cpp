// quenlo.application.pipeline: the linear pipeline builder.
#include "runtime/runtime.hpp"

namespace quenlo::application {

QUENLO_PACKAGE("quenlo.application.pipeline", [](rt::Module& m) {
    m.from("quenlo.application.pipeline.builder", {"PipelineBuilder"});
    m.all({"PipelineBuilder"});
});

}  // namespace quenlo::application
