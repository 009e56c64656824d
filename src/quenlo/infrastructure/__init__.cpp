// quenlo.infrastructure: the package of the adapter packages. Importing it alone imports no
// adapter and registers nothing.
#include "runtime/runtime.hpp"

namespace quenlo::infrastructure {
namespace py = nanobind;

QUENLO_PACKAGE("quenlo.infrastructure", [](rt::Module& m) {
    m.set("__doc__", py::str("Infrastructure layer \xe2\x80\x94 concrete adapters for all external dependencies."));
});

}  // namespace quenlo::infrastructure
