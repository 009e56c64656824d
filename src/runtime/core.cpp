/*
 * Implements the runtime helpers: raising and translating errors, imports and interned names,
 * calls with keyword, *iterable and **mapping pieces, attribute and mapping lookups, environment
 * reads and optional libraries. Each failing helper leaves the Python error set and throws
 * py::python_error, and translate_current_exception turns any C++ exception back into a pending
 * Python error at the boundary. call_pieces rebuilds one call expression's positional list and
 * keyword dict piece by piece through extend_positional, add_keyword and merge_mapping, which name
 * the callee with function_str in the interpreter's own error texts. Library::load imports through
 * the host's import, and fail chains a reworded ImportError to the original.
 */
#include "runtime/core.hpp"
#include "runtime/compat.hpp"

#include <cstdarg>
#include <new>
#include <stdexcept>

namespace quenlo::rt {

void raise(PyObject* type, const char* fmt, ...) {
    va_list args;
    va_start(args, fmt);
    PyErr_FormatV(type, fmt, args);
    va_end(args);
    // PyErr_FormatV has set the error; the python_error constructor captures it from the thread so
    // unwinding carries it to the boundary.
    throw py::python_error();
}

void raise_object(py::handle exc) {
    // A class is raised with no value, leaving the interpreter to instantiate it; an instance is
    // raised with its own type as the error type.
    if (PyExceptionClass_Check(exc.ptr()))
        PyErr_SetNone(exc.ptr());
    else
        PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(exc.ptr())), exc.ptr());
    throw py::python_error();
}

void translate_current_exception() noexcept {
    try {
        // Rethrows the exception in flight so the handlers below sort it by type; outside a catch
        // block this rethrow calls std::terminate.
        throw;
    } catch (py::python_error& e) {
        // The captured Python error is handed back to the interpreter unchanged.
        e.restore();
    } catch (py::builtin_exception& e) {
        // Binding exception kinds not listed in the switch fall back to RuntimeError.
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
        // A C++ length overflow (a container asked to grow too large) is reported as MemoryError.
        PyErr_SetString(PyExc_MemoryError, e.what());
    } catch (std::out_of_range& e) {
        PyErr_SetString(PyExc_IndexError, e.what());
    } catch (std::invalid_argument& e) {
        PyErr_SetString(PyExc_ValueError, e.what());
    } catch (std::exception& e) {
        // Reached only by standard exceptions not matched by the more specific handlers above,
        // since handlers are tried in order.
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
    // Without keywords the handles go straight to vectorcall; otherwise the keyword values follow
    // the positional ones and their names form a tuple, e.g. f(a, b, x=v) sends [a, b, v] with
    // nargs 2 and names ("x",).
    if (kws.empty()) return steal_or_throw(PyObject_Vectorcall(f.ptr(), args, nargs, nullptr));
    std::vector<PyObject*> all(args, args + nargs);
    py::object names = steal_or_throw(PyTuple_New(static_cast<Py_ssize_t>(kws.size())));
    for (size_t i = 0; i < kws.size(); ++i) {
        PyObject* name = PyUnicode_InternFromString(kws[i].name);
        if (!name) throw py::python_error();
        // The tuple takes over the new reference to the interned name.
        PyTuple_SET_ITEM(names.ptr(), i, name);
        all.push_back(kws[i].value.ptr());
    }
    return steal_or_throw(PyObject_Vectorcall(f.ptr(), all.data(), nargs, names.ptr()));
}

py::object function_str(py::handle f) {
    // Without __qualname__ the callable's str() is used; a __module__ of None or "builtins" is
    // left out, so a builtin len gives "len()" and method f of class C in module m gives
    // "m.C.f()".
    py::object qualname = optional_attr(f, interned<"__qualname__">());
    if (!qualname.is_valid()) return steal_or_throw(PyObject_Str(f.ptr()));
    py::object module = optional_attr(f, interned<"__module__">());
    if (module.is_valid() && !module.is_none()) {
        int is_builtins = PyObject_RichCompareBool(module.ptr(), interned<"builtins">().ptr(), Py_EQ);
        if (is_builtins < 0) throw py::python_error();
        if (!is_builtins) return steal_or_throw(PyUnicode_FromFormat("%S.%S()", module.ptr(), qualname.ptr()));
    }
    return steal_or_throw(PyUnicode_FromFormat("%S()", qualname.ptr()));
}

namespace {

// Who is being called, for the host's call error messages: a callable, named as the
// interpreter names it.
struct Callee {
    py::handle f;
    // The name is built only when an error is about to be raised, so successful calls never pay
    // for it.
    py::object text() const { return function_str(f); }
};

[[noreturn]] void multiple_values(const Callee& callee, PyObject* key) {
    py::object name = callee.text();
    raise(PyExc_TypeError, "%U got multiple values for keyword argument '%S'", name.ptr(), key);
}

void add_keyword(py::handle out, py::handle key, py::handle value, const Callee& callee) {
    // The duplicate check is a dict lookup, so a key's __hash__ and __eq__ run here and their
    // errors propagate.
    int has = PyDict_Contains(out.ptr(), key.ptr());
    if (has < 0) throw py::python_error();
    if (has) multiple_values(callee, key.ptr());
    if (PyDict_SetItem(out.ptr(), key.ptr(), value.ptr()) < 0) throw py::python_error();
}

// `**mapping` into `out` as the interpreter merges it: a dict's items, or keys() then [key] for any
// other object with keys(); a key already present is an error. Keys and values are held while
// the host compares keys (a key's __eq__ may change either mapping).
void merge_mapping(py::handle out, py::handle mapping, const Callee& callee) {
    PyObject* m = mapping.ptr();
    // Only an exact dict takes the items route; a dict subclass goes through keys() and [key], so
    // its overridden methods are honoured.
    if (PyDict_CheckExact(m)) {
        py::object items = steal_or_throw(PyDict_Items(m));
        for (py::handle item : items)
            add_keyword(out, PyTuple_GET_ITEM(item.ptr(), 0), PyTuple_GET_ITEM(item.ptr(), 1), callee);
        return;
    }
    PyObject* keys = PyMapping_Keys(m);
    if (!keys) {
        // An AttributeError may come from inside an existing keys(); the lookup below tells that
        // apart from an object that has no keys attribute at all.
        if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw py::python_error();
        py::python_error failure;  // taken off the thread while keys is looked up again
        PyObject* found = nullptr;
        int has_keys = compat::lookup_attr(m, interned<"keys">().ptr(), &found);
        Py_XDECREF(found);
        if (has_keys < 0) throw py::python_error();
        // keys exists, so the AttributeError raised from within it propagates as it was.
        if (has_keys) throw failure;
        py::object name = callee.text();
        raise(PyExc_TypeError, "%U argument after ** must be a mapping, not %.200s", name.ptr(), Py_TYPE(m)->tp_name);
    }
    py::object key_list = py::steal(keys);
    py::object it = steal_or_throw(PyObject_GetIter(key_list.ptr()));
    // PyIter_Next returns null both at the end and on error; the PyErr_Occurred check after the
    // loop tells the two apart.
    while (PyObject* raw = PyIter_Next(it.ptr())) {
        py::object key = py::steal(raw);
        // Each value is read with mapping[key], as the interpreter does for a non-dict mapping.
        py::object value = steal_or_throw(PyObject_GetItem(m, key.ptr()));
        add_keyword(out, key, value, callee);
    }
    if (PyErr_Occurred()) throw py::python_error();
}

void extend_positional(py::handle out, py::handle iterable, const Callee& callee) {
    PyObject* o = iterable.ptr();
    PyObject* items = PySequence_Tuple(o);
    if (!items) {
        // Only a TypeError from an object that is neither iterable nor a sequence becomes the
        // "argument after * must be an iterable" message; a TypeError raised inside a real
        // iterator passes unchanged.
        if (PyErr_ExceptionMatches(PyExc_TypeError) && Py_TYPE(o)->tp_iter == nullptr && !PySequence_Check(o)) {
            PyErr_Clear();
            py::object name = callee.text();
            raise(PyExc_TypeError, "%U argument after * must be an iterable, not %.200s", name.ptr(),
                  Py_TYPE(o)->tp_name);
        }
        throw py::python_error();
    }
    py::object hold = py::steal(items);
    // The whole iterable is consumed into a tuple before anything is appended, so a failing
    // iterator leaves no partial items behind.
    for (py::handle item : hold)
        if (PyList_Append(out.ptr(), item.ptr()) < 0) throw py::python_error();
}

}  // namespace

// Positional values and Star items gather in one list and keywords in one dict, in piece order,
// before one PyObject_Call; f(1, *[2, 3], x=4, **{"y": 5}) gives args (1, 2, 3) and {"x": 4, "y":
// 5}.
py::object call_pieces(py::handle f, const CallPiece* pieces, size_t n) {
    py::list positional;
    py::dict keywords;
    for (size_t i = 0; i < n; ++i) {
        const CallPiece& p = pieces[i];
        switch (p.kind) {
            case CallPiece::Positional:
                if (PyList_Append(positional.ptr(), p.value) < 0) throw py::python_error();
                break;
            case CallPiece::StarArgs:
                extend_positional(positional, py::handle(p.value), Callee{f});
                break;
            case CallPiece::Keyword:
                add_keyword(keywords, intern(p.name), py::handle(p.value), Callee{f});
                break;
            case CallPiece::StarStar:
                // A null or None mapping stands for an absent ** argument and is skipped.
                if (p.value && p.value != Py_None) merge_mapping(keywords, py::handle(p.value), Callee{f});
                break;
        }
    }
    py::object args = steal_or_throw(PyList_AsTuple(positional.ptr()));
    return steal_or_throw(PyObject_Call(f.ptr(), args.ptr(), keywords.ptr()));
}

py::object ordinary_exception() {
    try {
        throw;
    } catch (py::python_error& e) {
        // A BaseException that is not an Exception, such as KeyboardInterrupt, is rethrown
        // untouched.
        if (!e.matches(PyExc_Exception)) throw;
        return py::borrow(e.value());
    } catch (...) {
        // A C++ exception is first made a pending Python error, then captured as python_error so
        // it is matched and returned like a Python one; a std::bad_alloc becomes a MemoryError
        // instance.
        translate_current_exception();
        py::python_error e;
        if (!e.matches(PyExc_Exception)) throw e;
        return py::borrow(e.value());
    }
}

py::object mapping_get(py::handle mapping, py::handle key) {
    // A borrowed value; null without an error means the key is absent, returned as None as
    // dict.get does.
    if (PyDict_CheckExact(mapping.ptr())) {
        PyObject* v = PyDict_GetItemWithError(mapping.ptr(), key.ptr());
        if (v) return py::borrow(v);
        if (PyErr_Occurred()) throw py::python_error();
        return py::none();
    }
    // Other mappings answer through their own get method, so an override is honoured.
    return steal_or_throw(PyObject_CallMethodOneArg(mapping.ptr(), interned<"get">().ptr(), key.ptr()));
}

py::object optional_attr(py::handle o, py::handle name) {
    PyObject* v = nullptr;
    int r = compat::lookup_attr(o.ptr(), name.ptr(), &v);
    if (r < 0) throw py::python_error();
    // A result of 0 means absent with AttributeError already cleared; an invalid object marks it,
    // so an attribute set to None stays distinguishable.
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
    // Owns the new reference from PyObject_Str or PyObject_Repr, throwing when that call returned
    // null.
    py::object s = steal_or_throw(text);
    Py_ssize_t n = 0;
    // The buffer belongs to s, so it is copied into the std::string before s is released; the
    // explicit length keeps embedded NUL characters.
    const char* u = PyUnicode_AsUTF8AndSize(s.ptr(), &n);
    if (!u) throw py::python_error();
    return std::string(u, static_cast<size_t>(n));
}

std::string str_of(py::handle o) { return utf8_of(PyObject_Str(o.ptr())); }
std::string repr_of(py::handle o) { return utf8_of(PyObject_Repr(o.ptr())); }

py::object env(const char* name) {
    py::object environ = import_attr("os", "environ");
    py::object key = steal_or_throw(PyUnicode_FromString(name));
    py::object value = mapping_get(environ, key);
    // Only the None that get returns for an unset name becomes invalid; a variable set to the
    // empty text stays a valid value.
    return value.is_none() ? py::object() : value;
}

py::object env(const char* name, py::handle default_) {
    py::object value = env(name);
    return value.is_valid() ? value : py::borrow(default_);
}

void Library::fail() const {
    // Only an ImportError in flight is reworded; any other error is rethrown as it is.
    if (!PyErr_ExceptionMatches(PyExc_ImportError)) throw py::python_error();
    // The original error is taken off the thread so new objects can be made while it is held.
    py::python_error original;
    py::object text = message ? steal_or_throw(PyUnicode_FromString(message))
                              : steal_or_throw(PyUnicode_FromFormat("Install '%s' to use %s.", package, user));
    py::object err = steal_or_throw(PyObject_CallOneArg(PyExc_ImportError, text.ptr()));
    // `raise ImportError(...) from exc`: the cause is set (which suppresses the context) and the
    // context is the original too, as the host sets it for an exception raised in a handler.
    PyException_SetCause(err.ptr(), py::borrow(original.value()).release().ptr());
    // PyException_SetCause and PyException_SetContext each steal a reference, hence a fresh strong
    // reference for each call.
    PyException_SetContext(err.ptr(), py::borrow(original.value()).release().ptr());
    raise_object(err);
}

py::object Library::load() const {
    py::object name = steal_or_throw(PyUnicode_FromString(module));
    // `import a.b` through the host's __import__ (honouring a replaced builtins.__import__ and a
    // None in sys.modules), then the module a.b itself.
    PyObject* m = PyImport_Import(name.ptr());
    // fail never returns, so m is non-null past this check.
    if (!m) fail();
    return py::steal(m);
}

py::object Library::load(const char* attr) const {
    py::object m = load();
    PyObject* v = PyObject_GetAttrString(m.ptr(), attr);
    if (v) return py::steal(v);
    // A lookup error other than AttributeError propagates unchanged.
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw py::python_error();
    // `from a import name` of a name the module lacks is an ImportError, as the host words it.
    PyErr_Clear();
    // A fresh ImportError is set so that fail, which rewords only an ImportError, chains its
    // install message to it.
    PyErr_Format(PyExc_ImportError, "cannot import name '%s' from '%s'", attr, module);
    fail();
}

}  // namespace quenlo::rt
