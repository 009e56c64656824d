// What the stages and the router share: writing a PipelineWarning into the state, calling a port
// by keyword in one vectorcall, and telling a class's own hook from a subclass's override.
#pragma once

#include "quenlo/shared/result.hpp"
#include "runtime/compat.hpp"

namespace quenlo::application {
namespace py = nanobind;

inline py::object get_attr(py::handle o, py::handle name) {
    return rt::steal_or_throw(PyObject_GetAttr(o.ptr(), name.ptr()));
}

inline void set_attr(py::handle o, py::handle name, py::handle value) {
    if (PyObject_SetAttr(o.ptr(), name.ptr(), value.ptr()) < 0) throw py::python_error();
}

// prefix + str(error): the message of a warning about a failure.
inline py::object failure_text(const char* prefix, py::handle error) {
    return rt::steal_or_throw(PyUnicode_FromFormat("%s%S", prefix, error.ptr()));
}

// warnings.append(PipelineWarning(message=message, stage=stage)), with the record class read
// from the stage module's globals at the time of the call.
inline void append_warning(const rt::Globals& globals, py::handle warnings, py::handle message, const char* stage) {
    py::object record = rt::call(globals["PipelineWarning"_n], rt::kw("message", message), rt::kw("stage", py::str(stage)));
    if (PyList_CheckExact(warnings.ptr())) {
        if (PyList_Append(warnings.ptr(), record.ptr()) < 0) throw py::python_error();
        return;
    }
    rt::steal_or_throw(PyObject_CallMethodOneArg(warnings.ptr(), "append"_n.ptr(), record.ptr()));
}

// The same, into state.warnings.
inline void add_warning(const rt::Globals& globals, py::handle state, py::handle message, const char* stage) {
    append_warning(globals, get_attr(state, "warnings"_n), message, stage);
}

// o.method(name_1=values[0], ...) in one vectorcall, without a bound-method object. `names` is a
// tuple of interned keyword names, one per value, kept by the call site:
//     static rt::Kept names;
//     call_method_kw(o, "aretrieve"_n, names.get([] { return py::make_tuple("query"_n, ...); }), {...});
inline py::object call_method_kw(py::handle o, py::handle method, py::handle names,
                                 std::initializer_list<py::handle> values) {
    PyObject* args[8];
    args[0] = o.ptr();
    std::size_t n = 1;
    for (py::handle v : values) args[n++] = v.ptr();
    return rt::steal_or_throw(
        PyObject_VectorcallMethod(method.ptr(), args, 1 | PY_VECTORCALL_ARGUMENTS_OFFSET, names.ptr()));
}

// True when `self` would call the class's own `original` for `name`: neither a subclass nor the
// instance replaced it. A stage then calls its own hook in C++, with what only that version
// accepts; an override is called through the attribute with the documented arguments.
inline bool is_own_method(py::handle self, py::handle name, py::handle original) {
    if (rt::compat::type_lookup(Py_TYPE(self.ptr()), name.ptr()) != original.ptr()) return false;
    PyObject** dict = rt::compat::instance_dict_ptr(self.ptr());
    if (dict && *dict) {
        int has = PyDict_Contains(*dict, name.ptr());
        if (has < 0) throw py::python_error();
        if (has) return false;
    }
    return true;
}

}  // namespace quenlo::application
