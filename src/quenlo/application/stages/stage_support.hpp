// What the stages, the router and the rerank helper share: telling the variants of a port's
// Result apart, writing a PipelineWarning into the state, keeping an ordinary failure as a value,
// and telling a class's own hook from a subclass's override.
#pragma once

#include "quenlo/shared/result.hpp"

namespace quenlo::application {
namespace py = nanobind;

enum class Variant { Ok, Err, Other };

// Which variant a port handed back: an isinstance test, as a class pattern makes it. Unlike a
// bare truth of PyObject_IsInstance, an error raised by the test itself (a `__class__` that
// raises) propagates instead of being left pending.
inline Variant variant_of(py::handle result) {
    static py::handle ok = rt::keep(rt::import_attr("quenlo.shared.result", "Ok"));
    static py::handle err = rt::keep(rt::import_attr("quenlo.shared.result", "Err"));
    PyTypeObject* type = Py_TYPE(result.ptr());
    if (type == reinterpret_cast<PyTypeObject*>(ok.ptr())) return Variant::Ok;
    if (type == reinterpret_cast<PyTypeObject*>(err.ptr())) return Variant::Err;
    int r = PyObject_IsInstance(result.ptr(), ok.ptr());
    if (r < 0) throw py::python_error();
    if (r) return Variant::Ok;
    r = PyObject_IsInstance(result.ptr(), err.ptr());
    if (r < 0) throw py::python_error();
    return r ? Variant::Err : Variant::Other;
}

inline py::object get_attr(py::handle o, py::handle name) {
    return rt::steal_or_throw(PyObject_GetAttr(o.ptr(), name.ptr()));
}

inline void set_attr(py::handle o, py::handle name, py::handle value) {
    if (PyObject_SetAttr(o.ptr(), name.ptr(), value.ptr()) < 0) throw py::python_error();
}

// A tuple of interned keyword names, made once per call site: kwnames("query", "top_k").
template <class... N>
py::handle kwnames(N... names) {
    return rt::keep(py::make_tuple(rt::intern(names)...));
}

// o.method(name_1=values[0], ...) in one vectorcall, without a bound-method object; `names` is a
// tuple made by kwnames() with one entry per value.
inline py::object call_method_kw(py::handle o, py::handle method, py::handle names,
                                 std::initializer_list<py::handle> values) {
    PyObject* args[8];
    args[0] = o.ptr();
    std::size_t n = 1;
    for (py::handle v : values) args[n++] = v.ptr();
    return rt::steal_or_throw(PyObject_VectorcallMethod(method.ptr(), args, 1 | PY_VECTORCALL_ARGUMENTS_OFFSET,
                                                        names.ptr()));
}

// The payload of an Ok (`value`) or an Err (`error`).
inline py::object ok_value(py::handle result) {
    static py::handle k_value = rt::keep(rt::intern("value"));
    return get_attr(result, k_value);
}
inline py::object err_error(py::handle result) {
    static py::handle k_error = rt::keep(rt::intern("error"));
    return get_attr(result, k_error);
}

inline py::object concat(py::handle a, py::handle b) { return rt::steal_or_throw(PyUnicode_Concat(a.ptr(), b.ptr())); }

// prefix + str(error): the message of a warning about a port's failure.
inline py::object failure_text(const char* prefix, py::handle error) {
    return rt::steal_or_throw(PyUnicode_FromFormat("%s%S", prefix, error.ptr()));
}

// warnings.append(PipelineWarning(message=message, stage=stage)), with the record class read from
// the stage module's namespace at the time of the call.
inline void append_warning(py::handle ns, py::handle warnings, py::handle message, const char* stage) {
    static py::handle k_append = rt::keep(rt::intern("append"));
    py::object record = rt::call(rt::module_global(ns, "PipelineWarning"), rt::kw("message", message),
                                 rt::kw("stage", py::str(stage)));
    if (PyList_CheckExact(warnings.ptr())) {
        if (PyList_Append(warnings.ptr(), record.ptr()) < 0) throw py::python_error();
        return;
    }
    rt::steal_or_throw(PyObject_CallMethodOneArg(warnings.ptr(), k_append.ptr(), record.ptr()));
}

// The same, into state.warnings.
inline void add_warning(py::handle ns, py::handle state, py::handle message, const char* stage) {
    static py::handle k_warnings = rt::keep(rt::intern("warnings"));
    append_warning(ns, get_attr(state, k_warnings), message, stage);
}

// Inside a catch handler: the exception in flight as a normalised exception object carrying its
// traceback, when it is an ordinary failure (Exception, or a C++ exception, which stands for one);
// cancellation, KeyboardInterrupt and SystemExit are rethrown. Callers keep the object and act on
// it after the handler (a coroutine cannot co_await inside one).
inline py::object caught_exception() {
    try {
        throw;
    } catch (py::python_error& e) {
        if (!e.matches(PyExc_Exception)) throw;
        e.restore();
    } catch (...) {
        return rt::ordinary_exception();
    }
#if PY_VERSION_HEX >= 0x030C0000
    return py::steal(PyErr_GetRaisedException());
#else
    PyObject *type, *value, *tb;
    PyErr_Fetch(&type, &value, &tb);
    PyErr_NormalizeException(&type, &value, &tb);
    if (tb && PyException_SetTraceback(value, tb) < 0) PyErr_Clear();
    Py_XDECREF(type);
    Py_XDECREF(tb);
    return py::steal(value);
#endif
}

// True when `self` would call the class's own `original` for `name`: neither a subclass nor the
// instance replaced it. The stages then call their own hook in C++, with what only that version
// accepts; an override is called through the attribute with the documented arguments.
inline bool is_own_method(py::handle self, py::handle name, py::handle original) {
    if (_PyType_Lookup(Py_TYPE(self.ptr()), name.ptr()) != original.ptr()) return false;
    PyObject** dict = _PyObject_GetDictPtr(self.ptr());
    if (dict && *dict) {
        int has = PyDict_Contains(*dict, name.ptr());
        if (has < 0) throw py::python_error();
        if (has) return false;
    }
    return true;
}

}  // namespace quenlo::application
