// quenlo.application.pipeline: the linear pipeline builder.
#include "runtime/runtime.hpp"

namespace quenlo::application {

QUENLO_PACKAGE("quenlo.application.pipeline", [](rt::Module& m) {
    m.reexport({{"quenlo.application.pipeline.builder", {"PipelineBuilder"}}});
});

}  // namespace quenlo::application
