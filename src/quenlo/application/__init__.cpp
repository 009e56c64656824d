// quenlo.application: the application layer's package. Its sub-packages (the graph engine, and
// later the pipeline, stages, agents and factories) are imported by their own paths; the public
// names of the layer are gathered here as their modules land.
#include "runtime/runtime.hpp"

namespace quenlo::application {

QUENLO_PACKAGE("quenlo.application", [](rt::Module&) {});

}  // namespace quenlo::application
