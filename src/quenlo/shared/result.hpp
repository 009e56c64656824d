// Ok / Err for the C++ side of the package, and the guard that turns an ordinary failure into
// Err(<PortError>(str(exc))).
#pragma once

#include "runtime/runtime.hpp"

namespace quenlo::shared {
namespace py = nanobind;

py::object Ok(py::handle value);
py::object Err(py::handle error);
bool is_ok(py::handle result);
bool is_err(py::handle result);

// An error class of quenlo.shared.errors by name ("VectorStoreError", ...).
py::handle error_class(const char* name);

// Err(error_class(str(exc))).
py::object err_from(const char* error_class_name, py::handle exc);

// Runs `body` (returning py::object); an ordinary failure becomes Err(<error class>(str(exc))).
// Cancellation, KeyboardInterrupt and SystemExit pass through.
template <class F>
py::object guard(const char* error_class_name, F&& body) {
    return rt::catch_exception(std::forward<F>(body),
                               [&](py::handle exc) { return err_from(error_class_name, exc); });
}

}  // namespace quenlo::shared
