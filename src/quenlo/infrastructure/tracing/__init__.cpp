// quenlo.infrastructure.tracing: the tracer reached by package. Nothing in quenlo imports this
// package; a caller who wants the tracer imports it. It imports without the LangSmith client.
#include "runtime/runtime.hpp"

namespace quenlo::infrastructure {

QUENLO_PACKAGE("quenlo.infrastructure.tracing", [](rt::Module& m) {
    m.reexport({{"quenlo.infrastructure.tracing.langsmith_tracer", {"LangSmithTracer"}}});
});

}  // namespace quenlo::infrastructure
