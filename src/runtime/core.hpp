// The CPython plumbing every module file leans on: the binding alias, raising and translating
// errors, interned names, calls (with keyword and **mapping arguments), environment variables,
// optional libraries. Nothing in src/runtime knows about retrieval or graphs.
//
//     using namespace quenlo::rt::literals;              // (module files in namespace quenlo have it)
//     chunk.attr("score"_n)                                // "score" interned once for the process
//     rt::call(create, rt::kw("model", model), rt::kwargs(self_kwargs), rt::kwargs(extra))
//                                                          // create(model=model, **self_kwargs, **extra)
//     py::object url = rt::env("QDRANT_URL");             // os.environ.get(...): invalid when unset
//     const rt::Library redis{"redis", "redis", "RedisCheckpointer"};
//     py::object client_module = redis.load();            // ImportError "Install 'redis' to use ..."
//
// Cached or live: a `"..."_n` name and an rt::Kept value are made once and kept for the process;
// everything else (module globals through rt::Globals, attributes, os.environ, imports through
// rt::Library) is read afresh at each use, as Python code would.
//
//     static rt::Kept by_score;                            // a function-local static, no C++ lock
//     py::handle key = by_score.get([] { return rt::import_attr("operator", "attrgetter")("score"); });
#pragma once

#include <nanobind/nanobind.h>

#include <algorithm>
#include <cstddef>
#include <initializer_list>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

namespace quenlo::rt {

namespace py = nanobind;

// ---- raising ---------------------------------------------------------------------------

// Sets a Python error of `type` (printf-style through PyErr_FormatV) and throws it as the
// binding's python_error, so C++ unwinds and the boundary restores it unchanged.
[[noreturn]] void raise(PyObject* type, const char* fmt, ...);
[[noreturn]] void raise_object(py::handle exc);  // raise an exception instance or class

// Any C++ exception in flight becomes the matching Python error (python_error restored as is).
// Called in every catch(...) at a boundary into the interpreter.
void translate_current_exception() noexcept;

// ---- small object helpers ----------------------------------------------------------------

inline py::object steal_or_throw(PyObject* o) {
    if (!o) throw py::python_error();
    return py::steal(o);
}
py::object import(const char* module);
// str(o): the object's text, through its __str__. Write this, not py::str(x), where x may be an
// attribute or item accessor: the binding then takes the accessor's object as a str as it is,
// without converting it, so an int or a UUID would pass on as if it were text.
inline py::str to_str(py::handle o) {
    PyObject* text = PyObject_Str(o.ptr());
    if (!text) throw py::python_error();
    return py::steal<py::str>(text);
}
// Keeps a reference for the life of the process (module-level caches: a static py::object would
// be released by C++ static destructors after the interpreter is gone).
inline py::handle keep(py::object o) { return o.release(); }

// A value made at its first use and kept for the process. Use it instead of a function-local
// static initialised by calling Python: C++ guards such an initialisation with a lock, and code
// that imports or calls Python may hand the GIL to another thread, which then waits on that lock
// while holding the GIL (a deadlock). Here the GIL alone orders the threads; if two race, both
// make the value and the first one kept wins.
class Kept {
public:
    constexpr Kept() = default;
    template <class F>
    py::handle get(F&& make) {
        if (!value_) {
            py::object made = make();
            if (!value_) value_ = made.release().ptr();
        }
        return value_;
    }

private:
    PyObject* value_ = nullptr;
};
py::object import_attr(const char* module, const char* name);
py::str intern(const char* s);

// ---- interned names ----------------------------------------------------------------------

template <std::size_t N>
struct Literal {
    char text[N];
    constexpr Literal(const char (&s)[N]) { std::copy_n(s, N, text); }
};

// The interned str of a literal, made at its first use and kept for the process. (Interning runs
// no Python code and never releases the GIL, so a C++ static may hold it.)
template <Literal S>
py::handle interned() {
    static PyObject* const s = [] {
        PyObject* o = PyUnicode_InternFromString(S.text);
        if (!o) throw py::python_error();
        return o;
    }();
    return s;
}

namespace literals {
// "name"_n: an attribute, key or global name, interned once (see interned()).
template <Literal S>
py::handle operator""_n() {
    return interned<S>();
}
}  // namespace literals

// ---- calls ----------------------------------------------------------------------------------

// Keyword argument for call(): call(f, a, b, kw("x", v)).
struct Kw {
    const char* name;
    py::object value;
};
inline Kw kw(const char* name, py::handle value) { return Kw{name, py::borrow(value)}; }
// **mapping for call(): merged after the keywords before it, in order, with the host's errors
// ("f() got multiple values for keyword argument 'x'", "... argument after ** must be a mapping").
// A None or invalid handle stands for no mapping (handy for optional keyword dictionaries).
struct Kwargs {
    py::object mapping;
};
inline Kwargs kwargs(py::handle mapping) { return Kwargs{py::borrow(mapping)}; }
// *iterable for call(): its items follow the positional arguments before it.
struct Star {
    py::object iterable;
};
inline Star star(py::handle iterable) { return Star{py::borrow(iterable)}; }

// Vectorcall with positional handles and trailing Kw items.
py::object vcall(py::handle f, PyObject* const* args, size_t nargs, const std::vector<Kw>& kws = {});

// f(*args, **kwargs) as the host's CALL_FUNCTION_EX builds it from the pieces of one call
// expression, in order: positional handles, Star items, Kw items, Kwargs items.
struct CallPiece {
    enum Kind : unsigned char { Positional, Keyword, StarArgs, StarStar } kind;
    PyObject* value;
    const char* name = nullptr;
};
py::object call_pieces(py::handle f, const CallPiece* pieces, size_t n);

// The host's name of a callable in call errors: "module.Qual.name()" (no module for builtins).
py::object function_str(py::handle f);

template <class... A>
py::object call(py::handle f, A&&... a) {
    constexpr bool expanded = (std::is_same_v<std::decay_t<A>, Kwargs> || ...) ||
                              (std::is_same_v<std::decay_t<A>, Star> || ...);
    std::vector<py::object> keep;
    keep.reserve(sizeof...(A));
    if constexpr (expanded) {
        CallPiece pieces[sizeof...(A)];
        size_t i = 0;
        auto add = [&](auto&& x) {
            using X = std::decay_t<decltype(x)>;
            if constexpr (std::is_same_v<X, Kw>) {
                pieces[i++] = {CallPiece::Keyword, x.value.ptr(), x.name};
            } else if constexpr (std::is_same_v<X, Kwargs>) {
                pieces[i++] = {CallPiece::StarStar, x.mapping.ptr()};
            } else if constexpr (std::is_same_v<X, Star>) {
                pieces[i++] = {CallPiece::StarArgs, x.iterable.ptr()};
            } else if constexpr (std::is_convertible_v<X, py::handle>) {
                pieces[i++] = {CallPiece::Positional, py::handle(x).ptr()};
            } else {
                keep.push_back(py::cast(x));
                pieces[i++] = {CallPiece::Positional, keep.back().ptr()};
            }
        };
        (add(std::forward<A>(a)), ...);
        return call_pieces(f, pieces, i);
    } else {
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
}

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

// ---- environment and optional libraries -----------------------------------------------------

// os.environ.get(name), read through the os module's current `environ`, so a test's
// monkeypatch.setenv / delenv (or a replaced os.environ) is honoured. The first form gives an
// invalid object when the variable is unset (set to the empty text is set); the second `default_`.
py::object env(const char* name);
py::object env(const char* name, py::handle default_);

// An optional client library. Declare it once at namespace scope and load it in the constructor
// or the operation that needs it, never in a module body:
//
//     const rt::Library openai{"openai", "openai", "OpenAIProvider"};
//     py::object module = openai.load();               // import openai
//     py::object cls = openai.load("AsyncOpenAI");     // from openai import AsyncOpenAI
//
// An ImportError of the import (a missing module, a None in sys.modules, a missing name of a
// from-import) becomes ImportError("Install '<package>' to use <user>.") whose __cause__ is the
// original; `message` replaces that text where one library is not the whole story. Any other
// exception of the import passes unchanged. Each load goes through the host's import (a
// sys.modules hit once loaded), so a test that hides or replaces the library is honoured, and a
// failed import is tried again at the next load. An operation that returns a Result turns the
// ImportError into its port's Err with shared::guard, like any other failure.
struct Library {
    const char* module;
    const char* package;
    const char* user;
    const char* message = nullptr;

    py::object load() const;
    py::object load(const char* name) const;
    [[noreturn]] void fail() const;  // raises the chained ImportError for the error in flight
};

}  // namespace quenlo::rt

namespace quenlo {
// Module files live in namespace quenlo: the name literals are at hand there.
using namespace rt::literals;
}  // namespace quenlo
