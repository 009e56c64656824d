// C++20 coroutines that the host's asyncio takes for its own.
//
// `Task<T>` is a coroutine whose Python face is a coroutine object (send/throw/close, the fast
// send slot, registered as a collections.abc.Coroutine); `AsyncGen<T>` is one whose Python face
// is an asynchronous generator. Inside either, `co_await` accepts any Python awaitable (with
// yield-from semantics: futures travel up to the event loop, results and exceptions come back)
// and another Task, which runs in the same driver without a Python round trip.
//
// One Driver per Python-visible object steps the whole chain of C++ frames. A frame that awaits
// an inner Task resumes it from await_suspend and suspends only if the inner one did: the chain
// never nests on the machine stack across suspensions, and completion is handed back by the
// driver loop rather than by symmetric transfer (which overflows the stack at -O0 under ASan).
//
// Rules for coroutine bodies: parameters by value; lambdas capture nothing; never keep the GIL
// released across a co_await; keep strong Python references (py::object), not raw pointers,
// across a co_await; a CancelledError that reaches C++ may clean up but must be re-raised.
#pragma once

#include "runtime/core.hpp"

#include <coroutine>
#include <exception>
#include <optional>
#include <type_traits>

namespace quenlo::rt {

struct Driver;

// Frames are small and short-lived; a size-bucketed free list (touched only under the GIL)
// keeps a C++-to-C++ await free of malloc.
void* frame_alloc(std::size_t size);
void frame_free(void* p, std::size_t size) noexcept;

struct PromiseBase {
    Driver* root = nullptr;          // the driver stepping this frame
    PromiseBase* parent = nullptr;   // the C++ frame awaiting this one, if any
    std::coroutine_handle<> handle;  // this frame
    std::exception_ptr exception;    // what escaped the body
    PyObject* (*to_python)(PromiseBase*) = nullptr;  // new reference to the result, or null + error

    static void* operator new(std::size_t size) { return frame_alloc(size); }
    static void operator delete(void* p, std::size_t size) noexcept { frame_free(p, size); }
};

// Outcome of stepping a driver.
enum class Step { Next, Yield, Return, Error };

struct Driver {
    enum class State : unsigned char { Created, Suspended, Finished };
    State state = State::Created;
    bool running = false;
    bool is_agen = false;
    PromiseBase* root_promise = nullptr;
    PromiseBase* current = nullptr;   // the frame to resume next
    PyObject* delegate = nullptr;     // Python iterator being awaited (strong)
    PyObject* out = nullptr;          // value yielded up by a suspension (strong)
    PyObject* resume_value = nullptr; // handed back into the waiting frame (strong)
    PyObject* resume_exc = nullptr;   // raised at the waiting frame's suspension point (strong)
    bool suspended_on_python = false;
    bool agen_yielded = false;

    Driver() = default;
    Driver(const Driver&) = delete;
    ~Driver();

    void attach(PromiseBase* root);
    // Steps: value==nullptr means None.
    Step send(PyObject* value, PyObject** result);
    Step throw_(PyObject* exc, PyObject** result);  // exc: an exception instance
    // Throws GeneratorExit in; returns true when the frame(s) finished cleanly.
    Step close_step(PyObject** result);
    void destroy() noexcept;  // destroys the frame chain (runs C++ destructors)
    const char* kind_name() const { return is_agen ? "async generator" : "coroutine"; }

    Step run(PyObject** result);
    Step finish(PyObject** result);
};

// ---- awaiting from C++ --------------------------------------------------------------------

// Awaiter for a Python awaitable. Tries the first step synchronously, so awaiting something
// that completes without suspending costs no trip through the event loop. A not-yet-started
// C++ coroutine object is adopted and run as an inner frame of this driver.
struct PyAwait {
    py::object awaitable;
    py::object result;
    std::optional<py::python_error> error;
    std::coroutine_handle<> adopted;
    PromiseBase* adopted_promise = nullptr;
    Driver* driver = nullptr;

    PyAwait(Driver* d, py::object a) : awaitable(std::move(a)), driver(d) {}
    PyAwait(PyAwait&&) = default;
    ~PyAwait();
    bool await_ready();
    template <class P>
    bool await_suspend(std::coroutine_handle<P> h) {
        return suspend(&h.promise());
    }
    py::object await_resume();

private:
    bool suspend(PromiseBase* self);
};

// Raises what the driver was handed for the waiting frame, if anything; returns the value.
py::object take_resumption(Driver* d);

template <class T>
class Task;

template <class T>
struct TaskAwait {
    Task<T> task;
    Driver* driver;
    bool await_ready() const noexcept { return false; }
    template <class P>
    bool await_suspend(std::coroutine_handle<P> h) {
        auto& inner = task.promise();
        inner.root = driver;
        inner.parent = &h.promise();
        driver->current = &inner;
        inner.handle.resume();
        if (inner.handle.done()) {
            driver->current = &h.promise();
            return false;
        }
        return true;
    }
    T await_resume() { return task.take_result(); }
};

// Maps what a body co_awaits onto an awaiter bound to the body's driver.
template <class P, class A>
auto transform_await(P& promise, A&& a) {
    using X = std::remove_cvref_t<A>;
    if constexpr (std::is_convertible_v<X, py::handle>) {
        return PyAwait(promise.root, py::borrow(py::handle(a)));
    } else if constexpr (requires { typename X::is_quenlo_task; }) {
        return TaskAwait<typename X::value_type>{std::move(a), promise.root};
    } else {
        return std::forward<A>(a);
    }
}

struct FinalAwait {
    bool await_ready() const noexcept { return false; }
    void await_suspend(std::coroutine_handle<>) const noexcept {}
    void await_resume() const noexcept {}
};

template <class T>
PyObject* result_to_python(PromiseBase* p);

template <class T = py::object>
class [[nodiscard]] Task {
public:
    using is_quenlo_task = void;
    using value_type = T;

    struct promise_type : PromiseBase {
        std::optional<T> value;
        promise_type() {
            handle = std::coroutine_handle<promise_type>::from_promise(*this);
            to_python = &result_to_python<T>;
        }
        Task get_return_object() { return Task(std::coroutine_handle<promise_type>::from_promise(*this)); }
        std::suspend_always initial_suspend() noexcept { return {}; }
        FinalAwait final_suspend() noexcept { return {}; }
        template <class U>
        void return_value(U&& v) {
            value.emplace(std::forward<U>(v));
        }
        void unhandled_exception() noexcept { exception = std::current_exception(); }
        template <class A>
        auto await_transform(A&& a) {
            return transform_await(*this, std::forward<A>(a));
        }
    };

    Task() = default;
    explicit Task(std::coroutine_handle<promise_type> h) : h_(h) {}
    Task(Task&& o) noexcept : h_(std::exchange(o.h_, {})) {}
    Task& operator=(Task&& o) noexcept {
        if (this != &o) {
            reset();
            h_ = std::exchange(o.h_, {});
        }
        return *this;
    }
    Task(const Task&) = delete;
    ~Task() { reset(); }

    promise_type& promise() { return h_.promise(); }
    std::coroutine_handle<promise_type> release() { return std::exchange(h_, {}); }
    T take_result() {
        auto& p = h_.promise();
        if (p.exception) std::rethrow_exception(p.exception);
        return std::move(*p.value);
    }

private:
    void reset() {
        if (h_) h_.destroy();
        h_ = {};
    }
    std::coroutine_handle<promise_type> h_;
};

template <class T>
PyObject* result_to_python(PromiseBase* p) {
    auto* tp = static_cast<typename Task<T>::promise_type*>(p);
    try {
        if constexpr (std::is_same_v<T, py::object>) {
            return tp->value->release().ptr();
        } else {
            return py::cast(std::move(*tp->value)).release().ptr();
        }
    } catch (...) {
        translate_current_exception();
        return nullptr;
    }
}

// ---- async generators ---------------------------------------------------------------------

struct YieldAwait {
    Driver* driver;
    bool await_ready() const noexcept { return false; }
    template <class P>
    void await_suspend(std::coroutine_handle<P> h) noexcept {
        driver->current = &h.promise();
        driver->agen_yielded = true;
    }
    py::object await_resume() { return take_resumption(driver); }
};

template <class T = py::object>
class [[nodiscard]] AsyncGen {
public:
    struct promise_type : PromiseBase {
        promise_type() { handle = std::coroutine_handle<promise_type>::from_promise(*this); }
        AsyncGen get_return_object() { return AsyncGen(std::coroutine_handle<promise_type>::from_promise(*this)); }
        std::suspend_always initial_suspend() noexcept { return {}; }
        FinalAwait final_suspend() noexcept { return {}; }
        void return_void() noexcept {}
        void unhandled_exception() noexcept { exception = std::current_exception(); }
        template <class U>
        YieldAwait yield_value(U&& v) {
            if constexpr (std::is_convertible_v<std::remove_cvref_t<U>, py::handle>)
                root->out = py::borrow(py::handle(v)).release().ptr();
            else
                root->out = py::cast(std::forward<U>(v)).release().ptr();
            return YieldAwait{root};
        }
        template <class A>
        auto await_transform(A&& a) {
            return transform_await(*this, std::forward<A>(a));
        }
    };

    explicit AsyncGen(std::coroutine_handle<promise_type> h) : h_(h) {}
    AsyncGen(AsyncGen&& o) noexcept : h_(std::exchange(o.h_, {})) {}
    AsyncGen(const AsyncGen&) = delete;
    ~AsyncGen() {
        if (h_) h_.destroy();
    }
    std::coroutine_handle<promise_type> release() { return std::exchange(h_, {}); }

private:
    std::coroutine_handle<promise_type> h_;
};

// ---- Python faces ---------------------------------------------------------------------------

// Wraps a started-never C++ coroutine frame into a Python coroutine / async generator object.
// `qualname` names it in reprs and in the "was never awaited" warning.
py::object wrap_coroutine(PromiseBase* frame, py::handle qualname);
py::object wrap_async_gen(PromiseBase* frame, py::handle qualname);

template <class T>
py::object to_python(Task<T>&& t, py::handle qualname) {
    auto h = t.release();
    return wrap_coroutine(&h.promise(), qualname);
}
template <class T>
py::object to_python(AsyncGen<T>&& g, py::handle qualname) {
    auto h = g.release();
    return wrap_async_gen(&h.promise(), qualname);
}

bool is_cpp_coroutine(py::handle o);
bool is_cpp_async_gen(py::handle o);
// asyncio.iscoroutine, with a fast path for the common exact types.
bool is_coroutine(py::handle o);

// Called once by the module exec step: readies the types and registers them with
// collections.abc.
void init_coroutine_types();

}  // namespace quenlo::rt
