// Awaiting from C++ coroutine bodies (rt::Task, rt::AsyncGen) the way `async def` code does:
// an await whose failure comes back as a value, `async for` and `async with`.
//
// ---- rt::attempt: the value or the ordinary failure, as a value ----------------------------------
//
//     rt::Outcome r = co_await rt::attempt(client.attr("fetch")(url));   // any Python awaitable
//     if (r.failed()) co_return err(r.error());      // r.error(): the exception instance
//     use(r.value());
//
//     rt::Outcome<py::object> s = co_await rt::attempt(step(state));     // a C++ Task<T>: Outcome<T>,
//                                                                         // no Python round trip
//
// An ordinary failure is a Python Exception (or a C++ exception, which stands for one and is
// translated as at the boundary). Cancellation and the other BaseExceptions (KeyboardInterrupt,
// SystemExit, GeneratorExit) are not failures of the awaited thing but orders to the coroutine:
// they propagate out of the co_await as before. This replaces keeping a failure in a variable
// set in a catch handler around the co_await (C++ cannot co_await inside a handler).
//
// ---- rt::async_for and rt::async_with -----------------------------------------------------------
//
// C++ cannot co_await in a catch handler or a destructor, so the block's failure is kept in a
// std::exception_ptr and handed to the closing await, which then re-raises it (or, for a context
// manager whose __aexit__ returns true, drops it, as `async with` does). The Python lines in the
// comments are what each C++ block does:
//
//     // async with client.stream(request) as stream:
//     //     async for chunk in aclosing(stream):
//     //         yield chunk.text
//     rt::AsyncGen<py::object> stream_text(py::object client, py::object request) {
//         rt::AsyncWith stream = co_await rt::async_with(client.attr("stream")(request));
//         std::exception_ptr failure;
//         try {
//             rt::AsyncFor chunks = co_await rt::async_for(stream.value());
//             std::exception_ptr loop_failure;
//             try {
//                 while (co_await chunks.next()) co_yield chunks.value().attr("text");
//             } catch (...) {
//                 loop_failure = std::current_exception();
//             }
//             co_await chunks.close(loop_failure);  // aclose() unless exhausted; re-raises
//         } catch (...) {
//             failure = std::current_exception();
//         }
//         co_await stream.exit(failure);  // __aexit__(type, exc, tb) or (None, None, None)
//     }
//
// The same lines work in a Task body (without the co_yield). Every way out of the block goes
// through the handler: a failure of the iterator or of the body, a `break` (the loop ends and
// close() finds the iterator not exhausted), a consumer closing the generator (GeneratorExit at
// the co_yield) and cancellation (CancelledError at any co_await): each reaches close()/exit(),
// which await the iterator's aclose() / the manager's __aexit__ before the exception goes on.
// An exception raised by aclose() or __aexit__ replaces the block's, with it as __context__.
//
// Differences from the statements: `async for` over a Python iterator does not close it when
// the loop ends early; AsyncFor does when it has an aclose() (contextlib.aclosing's rule), so an
// abandoned stream is closed in line rather than when the collector finds it. An AsyncFor or
// AsyncWith dropped without close()/exit() (a body that left the pattern above) issues a
// ResourceWarning and leaves the object to its own finalizer.
//
// The iterator, the current item, the manager's __aexit__ and the value __aenter__ returned are
// held where the garbage collector sees them (rt::Local), like a Python frame's. So an AsyncFor
// or AsyncWith belongs to the frame that made it: keep it a local of that frame (inner frames
// may be handed a pointer to it), never return it from the frame or store it elsewhere.
#pragma once

#include "runtime/coro.hpp"

#include <exception>
#include <optional>
#include <utility>

namespace quenlo::rt {

// Raises `exc` (an exception instance) as it is, keeping its traceback.
[[noreturn]] void raise_exception(py::handle exc);

// ---- Outcome / attempt ---------------------------------------------------------------------------

template <class T = py::object>
class Outcome {
public:
    static Outcome success(T value) {
        Outcome o;
        o.value_.emplace(std::move(value));
        return o;
    }
    static Outcome failure(py::object exception) {
        Outcome o;
        o.error_ = std::move(exception);
        return o;
    }

    bool failed() const noexcept { return error_.is_valid(); }
    explicit operator bool() const noexcept { return !failed(); }

    // The value; raises the failure when there is no value.
    T& value() & {
        if (failed()) raise();
        return *value_;
    }
    T value() && {
        if (failed()) raise();
        return std::move(*value_);
    }
    // The exception instance (traceback attached); an invalid handle when it succeeded.
    py::handle error() const noexcept { return error_; }
    // Raises the failure as it was raised.
    [[noreturn]] void raise() const { raise_exception(error_); }

private:
    std::optional<T> value_;
    py::object error_;
};

namespace detail {
// Inside a catch handler: the exception in flight as an Outcome's failure when it is ordinary;
// anything else is rethrown.
py::object ordinary_failure();
}  // namespace detail

template <class T, class Inner>
struct AttemptAwait {
    Inner inner;
    py::object early;  // an ordinary failure before the first step

    bool await_ready() {
        try {
            return inner.await_ready();
        } catch (...) {
            early = detail::ordinary_failure();
            return true;
        }
    }
    template <class P>
    bool await_suspend(std::coroutine_handle<P> h) {
        return inner.await_suspend(h);
    }
    Outcome<T> await_resume() {
        if (early.is_valid()) return Outcome<T>::failure(std::move(early));
        try {
            return Outcome<T>::success(inner.await_resume());
        } catch (...) {
            return Outcome<T>::failure(detail::ordinary_failure());
        }
    }
};

template <class A>
struct Attempt;

// A Python awaitable.
template <>
struct Attempt<py::object> {
    py::object awaitable;
    auto await_in(PromiseBase& frame) && {
        return AttemptAwait<py::object, PyAwait>{PyAwait(frame.root, std::move(awaitable)), {}};
    }
};

// A C++ Task, run in the awaiting driver as a plain co_await would.
template <class T>
struct Attempt<Task<T>> {
    Task<T> task;
    auto await_in(PromiseBase& frame) & {
        return AttemptAwait<T, TaskAwait<T>>{TaskAwait<T>{task, frame.root}, {}};
    }
    auto await_in(PromiseBase& frame) && { return static_cast<Attempt&>(*this).await_in(frame); }
};

template <class T>
Attempt<Task<T>> attempt(Task<T>&& task) {
    return Attempt<Task<T>>{std::move(task)};
}
inline Attempt<py::object> attempt(py::object awaitable) { return Attempt<py::object>{std::move(awaitable)}; }

// ---- async for --------------------------------------------------------------------------------------

class AsyncFor;

struct AsyncForNext {
    AsyncFor* loop;
    std::optional<PyAwait> step;
    bool await_ready();
    template <class P>
    bool await_suspend(std::coroutine_handle<P> h) {
        return step->await_suspend(h);
    }
    bool await_resume();
};

struct AsyncForClose {
    AsyncFor* loop;
    std::exception_ptr failure;
    std::optional<PyAwait> step;
    std::exception_ptr close_failure;
    bool await_ready();
    template <class P>
    bool await_suspend(std::coroutine_handle<P> h) {
        return step->await_suspend(h);
    }
    void await_resume();
};

class AsyncFor {
public:
    AsyncFor(PromiseBase& frame, py::object iterator);
    AsyncFor(AsyncFor&& o) noexcept;
    AsyncFor(const AsyncFor&) = delete;
    AsyncFor& operator=(const AsyncFor&) = delete;
    AsyncFor& operator=(AsyncFor&&) = delete;
    ~AsyncFor();

    // co_await next(): true with the next item in value(); false once the iterator is exhausted.
    AsyncForNext next() { return AsyncForNext{this, {}}; }
    py::object& value() noexcept { return *item_; }
    py::handle iterator() const noexcept { return iterator_.get(); }
    bool exhausted() const noexcept { return state_ == State::Exhausted; }

    // co_await close(failure): awaits the iterator's aclose() (when it has one) unless the loop
    // ran to the end, then re-raises `failure` if it holds an exception.
    AsyncForClose close(std::exception_ptr failure = nullptr) { return AsyncForClose{this, std::move(failure), {}, {}}; }

private:
    friend struct AsyncForNext;
    friend struct AsyncForClose;
    enum class State : unsigned char { Open, Exhausted, Closed };
    PromiseBase* frame_;
    Local iterator_;
    Local item_;
    State state_ = State::Open;
};

struct AsyncForStart {
    PromiseBase* frame;
    py::object iterable;
    bool await_ready() const noexcept { return true; }
    void await_suspend(std::coroutine_handle<>) const noexcept {}
    AsyncFor await_resume();  // calls __aiter__, by the host's rules and messages
};

struct AsyncForRequest {
    py::object iterable;
    AsyncForStart await_in(PromiseBase& frame) && { return AsyncForStart{&frame, std::move(iterable)}; }
};

// `rt::AsyncFor it = co_await rt::async_for(iterable);` begins iterating (see the top of the file).
inline AsyncForRequest async_for(py::object iterable) { return AsyncForRequest{std::move(iterable)}; }

// ---- async with -------------------------------------------------------------------------------------

class AsyncWith;

struct AsyncWithExit {
    AsyncWith* block;
    std::exception_ptr failure;
    std::optional<PyAwait> step;
    py::object exception;  // the failure as a Python exception instance
    bool await_ready();
    template <class P>
    bool await_suspend(std::coroutine_handle<P> h) {
        return step->await_suspend(h);
    }
    void await_resume();
};

class AsyncWith {
public:
    AsyncWith(PromiseBase& frame, py::object exit, py::object value);
    AsyncWith(AsyncWith&& o) noexcept;
    AsyncWith(const AsyncWith&) = delete;
    AsyncWith& operator=(const AsyncWith&) = delete;
    AsyncWith& operator=(AsyncWith&&) = delete;
    ~AsyncWith();

    // What __aenter__ returned (the `as` target).
    py::object& value() noexcept { return *value_; }

    // co_await exit(failure): awaits __aexit__ with the failure's (type, value, traceback), or
    // three Nones; re-raises the failure unless __aexit__ returned a true value.
    AsyncWithExit exit(std::exception_ptr failure = nullptr) { return AsyncWithExit{this, std::move(failure), {}, {}}; }

private:
    friend struct AsyncWithExit;
    PromiseBase* frame_;
    Local exit_;
    Local value_;
    bool exited_ = false;
};

struct AsyncWithEnter {
    PromiseBase* frame;
    py::object manager;
    py::object exit;
    std::optional<PyAwait> step;
    bool await_ready();  // looks up __aenter__/__aexit__ and calls __aenter__
    template <class P>
    bool await_suspend(std::coroutine_handle<P> h) {
        return step->await_suspend(h);
    }
    AsyncWith await_resume() { return AsyncWith(*frame, std::move(exit), step->await_resume()); }
};

struct AsyncWithRequest {
    py::object manager;
    AsyncWithEnter await_in(PromiseBase& frame) && { return AsyncWithEnter{&frame, std::move(manager), {}, {}}; }
};

// `rt::AsyncWith cm = co_await rt::async_with(manager);` enters the manager (see the top of the file).
inline AsyncWithRequest async_with(py::object manager) { return AsyncWithRequest{std::move(manager)}; }

}  // namespace quenlo::rt
