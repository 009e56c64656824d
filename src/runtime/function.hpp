// Python functions whose bodies are C++.
//
// A function is declared with its Python signature text, "(self, embedding, top_k=20, *, x=None)".
// Calls bind arguments by the host's rules and messages; the object binds as a method when stored
// in a class, like a Python function. A C++ body taking N parameters receives the N bound
// arguments in order (a *args parameter as a tuple, **kwargs as a dict); a mismatch between N and
// the signature fails when the function is made (at import). A body that returns rt::Task or
// rt::AsyncGen makes it a coroutine function / async generator function.
//
// The signature text is read here for the binder (names, kinds, literal defaults: None, True,
// False, numbers, plain strings). The host compiles it (as `def f<signature>: pass`, under
// `from __future__ import annotations`) only when something asks for __signature__,
// __annotations__, __defaults__ or __kwdefaults__ (inspect.signature, typing.get_type_hints), so
// a module's import does not pay for it; the host's reading is then checked against this one. A
// default that is not such a literal is evaluated by the host when the function is made.
//
// Bindings:
//     rt::bind(fn)                   a plain function or captureless lambda
//     rt::bind(fn, data)             fn's first parameter is rt::Data: the object given here, one
//                                    body serving several methods (e.g. one per registry category)
//     rt::no_body(), no_body_async() any arguments; gives None / a coroutine resolving to None
#pragma once

#include "runtime/coro.hpp"

#include <string>
#include <type_traits>
#include <utility>
#include <vector>

namespace quenlo::rt {

struct FunctionData;
using Trampoline = PyObject* (*)(FunctionData*, PyObject* const*);

struct Binding {
    static constexpr std::size_t any_arity = static_cast<std::size_t>(-1);
    Trampoline trampoline = nullptr;
    void* target = nullptr;
    std::size_t arity = 0;  // parameters the body takes from the call (not counting rt::Data)
    bool is_async = false;
    py::object data;        // what rt::bind(fn, data) carries
};

// The object a binding carries, handed to the body as its first parameter.
struct Data : py::handle {
    explicit Data(py::handle h) : py::handle(h) {}
};

namespace detail {

template <class A>
A arg_from(PyObject* o) {
    using X = std::remove_cvref_t<A>;
    if constexpr (std::is_same_v<X, py::handle>) {
        return py::handle(o);
    } else if constexpr (std::is_same_v<X, py::object>) {
        return py::borrow(o);
    } else if constexpr (std::is_base_of_v<py::object, X>) {
        return py::borrow<X>(o);  // tuple for *args, dict for **kwargs: the binder made them
    } else {
        return py::cast<X>(py::handle(o));
    }
}

PyObject* qualname_of(FunctionData* f);
PyObject* data_of(FunctionData* f);  // borrowed; None when the binding carries nothing

template <class R>
PyObject* result_from(FunctionData* f, R&& r) {
    using X = std::remove_cvref_t<R>;
    if constexpr (std::is_base_of_v<py::handle, X>) {
        if constexpr (std::is_same_v<X, py::handle>)
            return Py_NewRef(r.ptr());
        else
            return r.release().ptr();
    } else if constexpr (requires { typename X::is_quenlo_task; }) {
        return to_python(std::move(r), py::handle(qualname_of(f))).release().ptr();
    } else if constexpr (requires { r.release().promise(); }) {
        return to_python(std::move(r), py::handle(qualname_of(f))).release().ptr();
    } else {
        return py::cast(std::forward<R>(r)).release().ptr();
    }
}

template <class R, class... A, std::size_t... I>
PyObject* invoke(FunctionData* f, R (*fn)(A...), PyObject* const* args, std::index_sequence<I...>) {
    if constexpr (std::is_void_v<R>) {
        fn(arg_from<A>(args[I])...);
        Py_RETURN_NONE;
    } else {
        return result_from(f, fn(arg_from<A>(args[I])...));
    }
}

template <class R, class... A, std::size_t... I>
PyObject* invoke_with_data(FunctionData* f, R (*fn)(Data, A...), PyObject* const* args, std::index_sequence<I...>) {
    Data data(data_of(f));
    if constexpr (std::is_void_v<R>) {
        fn(data, arg_from<A>(args[I])...);
        Py_RETURN_NONE;
    } else {
        return result_from(f, fn(data, arg_from<A>(args[I])...));
    }
}

void* target_of(FunctionData* f);

template <class R, class... A>
PyObject* trampoline(FunctionData* f, PyObject* const* args) {
    auto fn = reinterpret_cast<R (*)(A...)>(target_of(f));
    try {
        return invoke(f, fn, args, std::index_sequence_for<A...>{});
    } catch (...) {
        translate_current_exception();
        return nullptr;
    }
}

template <class R, class... A>
PyObject* trampoline_with_data(FunctionData* f, PyObject* const* args) {
    auto fn = reinterpret_cast<R (*)(Data, A...)>(target_of(f));
    try {
        return invoke_with_data(f, fn, args, std::index_sequence_for<A...>{});
    } catch (...) {
        translate_current_exception();
        return nullptr;
    }
}

template <class R>
constexpr bool is_async_result() {
    using X = std::remove_cvref_t<R>;
    if constexpr (requires { typename X::is_quenlo_task; })
        return true;
    else
        return false;
}

}  // namespace detail

// Wraps a plain function (or a captureless lambda) as a binding.
template <class R, class... A>
Binding bind(R (*fn)(A...)) {
    return Binding{&detail::trampoline<R, A...>, reinterpret_cast<void*>(fn), sizeof...(A),
                   detail::is_async_result<R>(), py::object()};
}
template <class F, class = std::enable_if_t<!std::is_pointer_v<std::remove_cvref_t<F>>>>
Binding bind(F f) {
    return bind(+f);
}
// The same, carrying `data` to the body's first parameter (rt::Data).
template <class R, class... A>
Binding bind(R (*fn)(Data, A...), py::handle data) {
    return Binding{&detail::trampoline_with_data<R, A...>, reinterpret_cast<void*>(fn), sizeof...(A),
                   detail::is_async_result<R>(), py::borrow(data)};
}
template <class F, class = std::enable_if_t<!std::is_pointer_v<std::remove_cvref_t<F>>>>
Binding bind(F f, py::handle data) {
    return bind(+f, data);
}

// Bodies for operations that only have a name and a signature.
Binding no_body();
Binding no_body_async();

struct FunctionOptions {
    const char* name;
    std::string qualname;    // defaults to name
    py::handle module_name;  // __module__
    const char* signature;   // "(a, b=1)", optionally followed by " -> annotation"
    const char* doc = nullptr;
    py::handle globals;      // where defaults are evaluated and annotation names live
};

// Creates a function object.
py::object make_function(const FunctionOptions& opts, Binding binding);

// Marks a function as abstract for abc (its body still runs when reached through super()).
void mark_abstract(py::handle fn);

bool is_function(py::handle o);

void init_function_type();

}  // namespace quenlo::rt
