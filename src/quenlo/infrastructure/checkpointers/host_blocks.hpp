// `with cm as value: ...` and `try: ... finally: obj.close()`, as the host runs them, for module
// files that drive the host's context managers and resources from C++.
#pragma once

#include "runtime/runtime.hpp"

namespace quenlo::infrastructure {
namespace py = nanobind;

// Inside a catch handler: the exception in flight as a python_error (a C++ exception is
// translated first, as the runtime's boundary would translate it).
inline py::python_error error_in_flight() {
    try {
        throw;
    } catch (py::python_error& e) {
        return e;
    } catch (...) {
        rt::translate_current_exception();
        return py::python_error();
    }
}

// with cm as value: return body(value)
// __exit__ gets the failure's type, value and traceback and may suppress it (the block then
// gives None); an error raised by __exit__ itself replaces the failure and keeps it as its
// __context__, as in the host.
template <class F>
py::object with_block(py::handle cm, F&& body) {
    py::object enter = cm.attr("__enter__");
    py::object exit = cm.attr("__exit__");
    py::object value = enter();
    py::object result;
    try {
        result = body(value);
    } catch (...) {
        py::python_error failure = error_in_flight();
        py::object tb = failure.traceback();
        py::object suppress;
        try {
            suppress = exit(failure.type(), failure.value(), tb.is_valid() ? tb : py::none());
        } catch (py::python_error& raised) {
            if (!raised.value().is(failure.value()))
                PyException_SetContext(raised.value().ptr(), py::borrow(failure.value()).release().ptr());
            throw;
        }
        if (rt::truthy(suppress)) return py::none();
        throw failure;
    }
    exit(py::none(), py::none(), py::none());
    return result;
}

// try: return body() finally: resource.close()
// When the body failed, that failure is what the caller sees: an error from close() then is
// dropped rather than hiding the reason the block ended.
template <class F>
py::object closing(py::handle resource, F&& body) {
    py::object result;
    try {
        result = body();
    } catch (...) {
        py::python_error failure = error_in_flight();
        try {
            resource.attr("close")();
        } catch (py::python_error&) {
        }
        throw failure;
    }
    resource.attr("close")();
    return result;
}

}  // namespace quenlo::infrastructure
