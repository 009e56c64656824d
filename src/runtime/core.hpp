// The CPython plumbing every module file leans on: the binding alias, raising and translating
// errors, small call helpers. Nothing in src/runtime knows about retrieval or graphs.
#pragma once

#include <nanobind/nanobind.h>

#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quenlo::rt {

namespace py = nanobind;

// ---- raising ---------------------------------------------------------------------------

// Sets a Python error of `type` (printf-style through PyErr_FormatV) and throws it as the
// binding's python_error, so C++ unwinds and the boundary restores it unchanged.
[[noreturn]] void raise(PyObject* type, const char* fmt, ...);
[[noreturn]] void raise_object(py::handle exc);  // raise an exception instance or class
[[noreturn]] inline void throw_error_already_set() { throw py::python_error(); }

// Any C++ exception in flight becomes the matching Python error (python_error restored as is).
// Called in every catch(...) at a boundary into the interpreter.
void translate_current_exception() noexcept;

// Runs `f` and turns any C++ exception into a set Python error; returns `fallback` then.
template <class F, class R>
R guarded(F&& f, R fallback) noexcept {
    try {
        return f();
    } catch (...) {
        translate_current_exception();
        return fallback;
    }
}

// ---- small object helpers ----------------------------------------------------------------

inline py::object none() { return py::none(); }
inline py::object steal_or_throw(PyObject* o) {
    if (!o) throw py::python_error();
    return py::steal(o);
}
py::object import(const char* module);
// Keeps a reference for the life of the process (module-level caches: a static py::object would
// be released by C++ static destructors after the interpreter is gone).
inline py::handle keep(py::object o) { return o.release(); }
py::object import_attr(const char* module, const char* name);
py::str intern(const char* s);

// Keyword argument for call(): call(f, a, b, kw("x", v)).
struct Kw {
    const char* name;
    py::object value;
};
inline Kw kw(const char* name, py::handle value) { return Kw{name, py::borrow(value)}; }

// Vectorcall with positional handles and trailing Kw items.
py::object vcall(py::handle f, PyObject* const* args, size_t nargs, const std::vector<Kw>& kws = {});
template <class... A>
py::object call(py::handle f, A&&... a) {
    std::vector<py::object> keep;
    std::vector<PyObject*> pos;
    std::vector<Kw> kws;
    auto add = [&](auto&& x) {
        using X = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<X, Kw>) {
            kws.push_back(x);
        } else if constexpr (std::is_convertible_v<X, py::handle>) {
            pos.push_back(py::handle(x).ptr());
        } else {
            keep.push_back(py::cast(x));
            pos.push_back(keep.back().ptr());
        }
    };
    (add(std::forward<A>(a)), ...);
    return vcall(f, pos.data(), pos.size(), kws);
}

// A module-level name read afresh, as a function body reads a global (so a caller who rebinds
// it is honoured): NameError when the module's namespace does not bind it.
py::object module_global(py::handle ns, py::handle name);
py::object module_global(py::handle ns, const char* name);

// mapping.get(key): one lookup for a plain dict, the mapping's own `get` otherwise.
py::object mapping_get(py::handle mapping, py::handle key);

// getattr(o, name, <absent>): an invalid object when o has no such attribute; other errors raise.
py::object optional_attr(py::handle o, py::handle name);

// The host's truth test; raises what __bool__ raises.
bool truthy(py::handle o);
// The host's ==, raising what __eq__ raises.
bool equal(py::handle a, py::handle b);
// str(o) as UTF-8
std::string str_of(py::handle o);
std::string repr_of(py::handle o);

// ---- error helpers shared by the adapters -----------------------------------------------

// Inside a catch handler: the exception in flight as a Python exception object when it is an
// ordinary failure (a Python Exception, or a C++ exception, which stands for one); anything else
// (cancellation, KeyboardInterrupt, SystemExit) is rethrown. Usable in coroutine bodies, where the
// failure is often kept and acted on after the handler.
py::object ordinary_exception();

// Runs `body`; an ordinary failure (a Python Exception, or a C++ exception, which stands for
// one) is handed to `on_error` as the Python exception object and its result returned.
// BaseException that is not an Exception (cancellation, KeyboardInterrupt, SystemExit)
// propagates untouched.
template <class F, class G>
py::object catch_exception(F&& body, G&& on_error) {
    try {
        return body();
    } catch (...) {
        return on_error(ordinary_exception());
    }
}

// Imports an optional client library. On ImportError raises
// ImportError("Install '<package>' to use <user>.") chained to the original (__cause__).
py::object require(const char* module, const char* package, const char* user);

// Merges keyword sources the way f(a=..., **extra) does: a key given twice raises the host's
// "got multiple values for keyword argument" TypeError naming `callee`.
py::dict merge_kwargs(const char* callee, std::initializer_list<py::handle> sources);

}  // namespace quenlo::rt
