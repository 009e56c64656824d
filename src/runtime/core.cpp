#include "runtime/core.hpp"

#include <cstdarg>
#include <new>
#include <stdexcept>

namespace quenlo::rt {

void raise(PyObject* type, const char* fmt, ...) {
    va_list args;
    va_start(args, fmt);
    PyErr_FormatV(type, fmt, args);
    va_end(args);
    throw py::python_error();
}

void raise_object(py::handle exc) {
    if (PyExceptionClass_Check(exc.ptr()))
        PyErr_SetNone(exc.ptr());
    else
        PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(exc.ptr())), exc.ptr());
    throw py::python_error();
}

void translate_current_exception() noexcept {
    try {
        throw;
    } catch (py::python_error& e) {
        e.restore();
    } catch (py::builtin_exception& e) {
        PyObject* type = PyExc_RuntimeError;
        switch (e.type()) {
            case py::exception_type::stop_iteration: type = PyExc_StopIteration; break;
            case py::exception_type::index_error: type = PyExc_IndexError; break;
            case py::exception_type::key_error: type = PyExc_KeyError; break;
            case py::exception_type::value_error: type = PyExc_ValueError; break;
            case py::exception_type::type_error: type = PyExc_TypeError; break;
            case py::exception_type::buffer_error: type = PyExc_BufferError; break;
            case py::exception_type::import_error: type = PyExc_ImportError; break;
            case py::exception_type::attribute_error: type = PyExc_AttributeError; break;
            default: break;
        }
        PyErr_SetString(type, e.what());
    } catch (std::bad_alloc&) {
        PyErr_NoMemory();
    } catch (std::bad_cast& e) {
        PyErr_SetString(PyExc_TypeError, e.what());
    } catch (std::length_error& e) {
        PyErr_SetString(PyExc_MemoryError, e.what());
    } catch (std::out_of_range& e) {
        PyErr_SetString(PyExc_IndexError, e.what());
    } catch (std::invalid_argument& e) {
        PyErr_SetString(PyExc_ValueError, e.what());
    } catch (std::exception& e) {
        PyErr_SetString(PyExc_RuntimeError, e.what());
    } catch (...) {
        PyErr_SetString(PyExc_RuntimeError, "unknown C++ exception");
    }
}

py::object import(const char* module) { return steal_or_throw(PyImport_ImportModule(module)); }

py::object import_attr(const char* module, const char* name) {
    py::object m = import(module);
    return steal_or_throw(PyObject_GetAttrString(m.ptr(), name));
}

py::str intern(const char* s) {
    PyObject* o = PyUnicode_InternFromString(s);
    if (!o) throw py::python_error();
    return py::steal<py::str>(o);
}

py::object vcall(py::handle f, PyObject* const* args, size_t nargs, const std::vector<Kw>& kws) {
    if (kws.empty()) return steal_or_throw(PyObject_Vectorcall(f.ptr(), args, nargs, nullptr));
    std::vector<PyObject*> all(args, args + nargs);
    py::object names = steal_or_throw(PyTuple_New(static_cast<Py_ssize_t>(kws.size())));
    for (size_t i = 0; i < kws.size(); ++i) {
        PyTuple_SET_ITEM(names.ptr(), i, PyUnicode_InternFromString(kws[i].name));
        all.push_back(kws[i].value.ptr());
    }
    return steal_or_throw(PyObject_Vectorcall(f.ptr(), all.data(), nargs, names.ptr()));
}

py::object ordinary_exception() {
    try {
        throw;
    } catch (py::python_error& e) {
        if (!e.matches(PyExc_Exception)) throw;
        return py::borrow(e.value());
    } catch (...) {
        translate_current_exception();
        py::python_error e;
        if (!e.matches(PyExc_Exception)) throw e;
        return py::borrow(e.value());
    }
}

py::object module_global(py::handle ns, py::handle name) {
    PyObject* v = PyDict_GetItemWithError(ns.ptr(), name.ptr());
    if (v) return py::borrow(v);
    if (!PyErr_Occurred()) PyErr_Format(PyExc_NameError, "name '%U' is not defined", name.ptr());
    throw py::python_error();
}

py::object module_global(py::handle ns, const char* name) { return module_global(ns, intern(name)); }

py::object mapping_get(py::handle mapping, py::handle key) {
    if (PyDict_CheckExact(mapping.ptr())) {
        PyObject* v = PyDict_GetItemWithError(mapping.ptr(), key.ptr());
        if (v) return py::borrow(v);
        if (PyErr_Occurred()) throw py::python_error();
        return py::none();
    }
    static py::handle get_name = keep(intern("get"));
    return steal_or_throw(PyObject_CallMethodOneArg(mapping.ptr(), get_name.ptr(), key.ptr()));
}

py::object optional_attr(py::handle o, py::handle name) {
    PyObject* v = nullptr;
#if PY_VERSION_HEX >= 0x030D0000
    int r = PyObject_GetOptionalAttr(o.ptr(), name.ptr(), &v);
#else
    int r = _PyObject_LookupAttr(o.ptr(), name.ptr(), &v);
#endif
    if (r < 0) throw py::python_error();
    return r == 0 ? py::object() : py::steal(v);
}

bool truthy(py::handle o) {
    int r = PyObject_IsTrue(o.ptr());
    if (r < 0) throw py::python_error();
    return r != 0;
}

bool equal(py::handle a, py::handle b) {
    int r = PyObject_RichCompareBool(a.ptr(), b.ptr(), Py_EQ);
    if (r < 0) throw py::python_error();
    return r != 0;
}

static std::string utf8_of(PyObject* text) {
    py::object s = steal_or_throw(text);
    Py_ssize_t n = 0;
    const char* u = PyUnicode_AsUTF8AndSize(s.ptr(), &n);
    if (!u) throw py::python_error();
    return std::string(u, static_cast<size_t>(n));
}

std::string str_of(py::handle o) { return utf8_of(PyObject_Str(o.ptr())); }
std::string repr_of(py::handle o) { return utf8_of(PyObject_Repr(o.ptr())); }

py::object require(const char* module, const char* package, const char* user) {
    PyObject* m = PyImport_ImportModule(module);
    if (m) return py::steal(m);
    if (!PyErr_ExceptionMatches(PyExc_ImportError)) throw py::python_error();
    py::python_error original;
    py::object err = steal_or_throw(PyObject_CallFunction(
        PyExc_ImportError, "s", ("Install '" + std::string(package) + "' to use " + user + ".").c_str()));
    // `raise ImportError(...) from exc`: the cause is set and the context suppressed.
    PyException_SetCause(err.ptr(), py::borrow(original.value()).release().ptr());
    PyException_SetContext(err.ptr(), py::borrow(original.value()).release().ptr());
    raise_object(err);
}

py::dict merge_kwargs(const char* callee, std::initializer_list<py::handle> sources) {
    py::dict out;
    for (py::handle src : sources) {
        if (!src.is_valid() || src.is_none()) continue;
        PyObject *key, *value;
        Py_ssize_t pos = 0;
        py::object as_dict = PyDict_Check(src.ptr()) ? py::borrow(src) : steal_or_throw(PyObject_CallOneArg(
                                                                             reinterpret_cast<PyObject*>(&PyDict_Type), src.ptr()));
        while (PyDict_Next(as_dict.ptr(), &pos, &key, &value)) {
            int has = PyDict_Contains(out.ptr(), key);
            if (has < 0) throw py::python_error();
            if (has) raise(PyExc_TypeError, "%s() got multiple values for keyword argument '%U'", callee, key);
            if (PyDict_SetItem(out.ptr(), key, value) < 0) throw py::python_error();
        }
    }
    return out;
}

}  // namespace quenlo::rt
