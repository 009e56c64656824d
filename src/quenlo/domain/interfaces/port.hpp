// Bodies of the ports' own operations. A port fixes names, parameters and documentation only:
// reached through super() (or through the port class), an operation ignores its arguments and
// gives None, awaited or returned.
#pragma once

#include "runtime/runtime.hpp"

namespace quenlo::domain {
namespace py = nanobind;

// A coroutine that completes at once with None, for an operation taking these parameters.
template <class... A>
rt::Task<py::object> resolves_to_none(A...) {
    co_return py::none();
}

template <class... A>
py::object returns_none(A...) {
    return py::none();
}

}  // namespace quenlo::domain
