// rt::deep_copy and rt::deep_copy_by behind functions the tests call beside copy.deepcopy.
#include "runtime/deep_copy.hpp"
#include "runtime/runtime.hpp"

namespace testing_ext {
namespace py = nanobind;
namespace rt = quenlo::rt;

namespace {

py::object deep_copy(py::object x, py::object memo) { return memo.is_none() ? rt::deep_copy(x) : rt::deep_copy(x, memo); }
py::object deep_copy_by(py::object deepcopy, py::object x) { return rt::deep_copy_by(deepcopy, x); }

}  // namespace

QUENLO_MODULE("_quenlo_testing.deep_copy", [](rt::Module& m) {
    m.def("deep_copy", "(x, memo=None)", rt::bind(deep_copy));
    m.def("deep_copy_by", "(deepcopy, x)", rt::bind(deep_copy_by));
});

}  // namespace testing_ext
