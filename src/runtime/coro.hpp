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
// Within a step the chain does nest, one level per frame (and per first step into another
// awaitable), and each level counts against the recursion limit as the Python frame of an
// `await` does, with the thread's stack checked as well (runtime/recursion.hpp): a chain too
// deep gets RecursionError at the await that would go too far, never a stack overflow. A
// suspended chain may be of any length; it is destroyed from the innermost frame out.
// A frame that is executing is never resumed, thrown into or destroyed from elsewhere: send,
// throw and close refuse with the host's "already executing" errors, and the collector leaves
// it alone.
//
// Rules for coroutine bodies: parameters by value; lambdas capture nothing; never keep the GIL
// released across a co_await; keep strong Python references (py::object), not raw pointers,
// across a co_await; a CancelledError that reaches C++ may clean up but must be re-raised.
//
// What the garbage collector sees. A Python coroutine's frame shows the collector every object
// it holds, so a cycle through it (a coroutine kept in a state it was handed, a task kept on
// the `self` it runs for) is found, the suspended body is closed (its `finally` runs) and the
// cycle freed. A C++ frame shows the collector:
//   - its py::object parameters (and parameters of py::object's subclasses: py::dict, ...),
//     for every frame of the chain the driver is running: the outermost one, the Task frames it
//     awaits, C++ coroutine objects it adopted;
//   - the Python object being awaited, and values passed in or out at a suspension;
//   - rt::Local holders (below).
// It does not see other locals: a py::object local, a temporary, a py::handle (which owns
// nothing), a Python reference inside a C++ container, or a Task created but not yet awaited.
// Those still keep their objects alive and are released when the frame ends; they are only a
// concern when the object can lead back to this coroutine (a stream or task stored on `self`,
// an object handed a callback into the coroutine), which would make a cycle the collector
// cannot prove unreachable. Such a long-lived local goes in a parameter, or in an rt::Local:
//
//     rt::Task<py::object> run(py::object self) {
//         rt::Local stream = co_await rt::local(self.attr("open")());  // seen by the collector
//         py::object first = co_await stream->attr("read")();
//         ...
//     }
//
// An awaited temporary (`co_await self.attr("step")(state)`) is taken over by the await, so it
// is seen for as long as it is awaited. The collector closes a suspended frame that is part of a
// garbage cycle by throwing GeneratorExit in (C++ destructors and catch handlers run, as a Python
// coroutine's finally does), then frees it.
#pragma once

#include "runtime/core.hpp"
#include "runtime/recursion.hpp"

#include <coroutine>
#include <cstdint>
#include <exception>
#include <optional>
#include <type_traits>
#include <utility>

namespace quenlo::rt {

struct Driver;
class Local;

namespace detail {
// The frame allocated last (set by frame_alloc, under the GIL): a promise constructor, which
// runs right after its frame is allocated and its parameters copied, tells from it which of the
// lvalues it is handed are the frame's own parameter copies.
extern std::uintptr_t g_frame_begin;
extern std::uintptr_t g_frame_size;

#if defined(__SANITIZE_ADDRESS__)
inline constexpr bool kPoolFrames = false;  // let ASan see every frame's lifetime
#else
inline constexpr bool kPoolFrames = true;
#endif
inline constexpr std::size_t kFrameGrain = 64;
inline constexpr std::size_t kFrameBuckets = 16;  // frames up to 1 KiB are pooled
inline constexpr std::size_t kFramesKept = 512;   // per bucket
struct FreeFrame {
    FreeFrame* next;
};
struct FramePool {
    FreeFrame* head;
    std::size_t count;
};
extern FramePool g_frame_pools[kFrameBuckets];
void* frame_alloc_fresh(std::size_t size);
void frame_free_fresh(void* p) noexcept;

inline std::size_t frame_bucket(std::size_t size) { return (size + kFrameGrain - 1) / kFrameGrain; }
}  // namespace detail

// Frames are small and short-lived; a size-bucketed free list (touched only under the GIL)
// keeps a C++-to-C++ await free of malloc. Inline, so that a frame's size (a constant at each
// call) picks its bucket at compile time.
inline void* frame_alloc(std::size_t size) {
    const std::size_t b = detail::frame_bucket(size);
    if (detail::kPoolFrames && b >= 1 && b <= detail::kFrameBuckets) {
        detail::FramePool& pool = detail::g_frame_pools[b - 1];
        if (detail::FreeFrame* n = pool.head) [[likely]] {
            pool.head = n->next;
            --pool.count;
            detail::g_frame_begin = reinterpret_cast<std::uintptr_t>(n);
            detail::g_frame_size = size;
            return n;
        }
    }
    return detail::frame_alloc_fresh(size);
}

inline void frame_free(void* p, std::size_t size) noexcept {
    const std::size_t b = detail::frame_bucket(size);
    if (detail::kPoolFrames && b >= 1 && b <= detail::kFrameBuckets) {
        detail::FramePool& pool = detail::g_frame_pools[b - 1];
        if (pool.count < detail::kFramesKept) [[likely]] {
            auto* n = static_cast<detail::FreeFrame*>(p);
            n->next = pool.head;
            pool.head = n;
            ++pool.count;
            return;
        }
    }
    detail::frame_free_fresh(p);
}

namespace detail {

template <class A>
constexpr bool is_traced_param = std::is_base_of_v<py::object, std::remove_cv_t<A>>;
}  // namespace detail

struct PromiseBase {
    Driver* root = nullptr;          // the driver stepping this frame
    PromiseBase* parent = nullptr;   // the C++ frame awaiting this one, if any
    std::coroutine_handle<> handle;  // this frame
    // The awaiter's handle that owns this frame while a parent awaits it suspended: the driver
    // destroys a suspended chain from the innermost frame out, clearing each owner first, so no
    // frame's destruction recurses into the frames it awaits.
    std::coroutine_handle<>* owner = nullptr;
    std::exception_ptr exception;    // what escaped the body
    PyObject* (*to_python)(PromiseBase*) = nullptr;  // new reference to the result, or null + error

    PromiseBase() = default;
    PromiseBase(const PromiseBase&) = delete;
    PromiseBase& operator=(const PromiseBase&) = delete;
    ~PromiseBase() {
        if (nparams > kInlineParams) delete[] heap_params_;
    }

    // Records the frame's py::object parameters, as handed to the promise constructor (lvalues
    // denoting the frame's own copies). A reference parameter denotes an object outside the
    // frame, which the frame does not own: it is left out, as is everything when the frame was
    // not allocated by frame_alloc.
    template <class... A>
    void trace_parameters(A&... args) {
        constexpr std::size_t n = (std::size_t{0} + ... + (detail::is_traced_param<A> ? 1 : 0));
        if constexpr (n > 0) {
            if (!in_frame(this, sizeof(*this))) return;
            py::object** slots = inline_params_;
            if constexpr (n > kInlineParams) slots = heap_params_ = new py::object*[n];
            std::uint32_t count = 0;
            auto add = [&](auto& a) {
                using X = std::remove_reference_t<decltype(a)>;
                if constexpr (detail::is_traced_param<X>) {
                    if (in_frame(&a, sizeof(a)))
                        slots[count++] = const_cast<py::object*>(static_cast<const py::object*>(&a));
                }
            };
            (add(args), ...);
            if constexpr (n > kInlineParams) {
                nparams = static_cast<std::uint32_t>(n);
                for (std::uint32_t i = count; i < n; ++i) slots[i] = nullptr;
            } else {
                nparams = count;
            }
        }
    }

    // Visits the Python references this frame holds (parameters, rt::Local holders).
    int traverse(visitproc visit, void* arg) const;
    // Whether traverse() may reach an object the collector follows (one of a GC type).
    bool holds_collectable() const;

    static void* operator new(std::size_t size) { return frame_alloc(size); }
    static void operator delete(void* p, std::size_t size) noexcept { frame_free(p, size); }

private:
    friend class Local;
    static constexpr std::uint32_t kInlineParams = 4;
    static bool in_frame(const void* p, std::size_t size) {
        // An address below the frame wraps around to an offset larger than any frame.
        std::uintptr_t offset = reinterpret_cast<std::uintptr_t>(p) - detail::g_frame_begin;
        return offset < detail::g_frame_size && size <= detail::g_frame_size - offset;
    }
    std::uint32_t nparams = 0;
    union {
        py::object* inline_params_[kInlineParams];
        py::object** heap_params_;
    };
    Local* locals_ = nullptr;  // the frame's rt::Local holders, most recent first
};

// A Python reference kept by a coroutine frame where the garbage collector sees it (see the
// top of this file); it behaves as the py::object it holds. Obtained in a Task or AsyncGen body
// with `rt::Local x = co_await rt::local(value);` and bound to that frame: pass the object it
// holds around (`*x`), never the holder to another frame.
class Local {
public:
    Local(PromiseBase& frame, py::object value) : frame_(&frame), value_(std::move(value)) { link(); }
    Local(Local&& o) noexcept : frame_(o.frame_), value_(std::move(o.value_)) { link(); }
    Local(const Local&) = delete;
    Local& operator=(const Local&) = delete;
    Local& operator=(Local&& o) noexcept {
        value_ = std::move(o.value_);
        return *this;
    }
    Local& operator=(py::object v) noexcept {
        value_ = std::move(v);
        return *this;
    }
    ~Local() {
        if (prev_)
            prev_->next_ = next_;
        else
            frame_->locals_ = next_;
        if (next_) next_->prev_ = prev_;
    }

    py::object& operator*() noexcept { return value_; }
    const py::object& operator*() const noexcept { return value_; }
    py::object* operator->() noexcept { return &value_; }
    const py::object* operator->() const noexcept { return &value_; }
    py::handle get() const noexcept { return value_; }
    bool is_valid() const noexcept { return value_.is_valid(); }

private:
    friend struct PromiseBase;
    void link() noexcept {
        next_ = frame_->locals_;
        if (next_) next_->prev_ = this;
        frame_->locals_ = this;
    }
    PromiseBase* frame_;
    Local* prev_ = nullptr;
    Local* next_ = nullptr;
    py::object value_;
};

// What `co_await rt::local(v)` turns into: ready at once, hands back a Local bound to the frame.
struct LocalAwait {
    PromiseBase* frame;
    py::object value;
    bool await_ready() const noexcept { return true; }
    void await_suspend(std::coroutine_handle<>) const noexcept {}
    Local await_resume() { return Local(*frame, std::move(value)); }
};

struct LocalRequest {
    py::object value;
    LocalAwait await_in(PromiseBase& frame) && { return LocalAwait{&frame, std::move(value)}; }
};
inline LocalRequest local(py::object value = {}) { return LocalRequest{std::move(value)}; }

// Outcome of stepping a driver.
enum class Step { Next, Yield, Return, Error };

struct Driver {
    enum class State : unsigned char { Created, Suspended, Finished };
    State state = State::Created;
    bool running = false;             // a step is executing: nothing may resume or destroy the frames
    bool is_agen = false;
    bool suspended_on_python = false;
    bool agen_yielded = false;
    PyObject* owner = nullptr;        // the Python object embedding this driver (borrowed)
    PromiseBase* root_promise = nullptr;
    PromiseBase* current = nullptr;   // the frame to resume next
    PyObject* delegate = nullptr;     // Python iterator being awaited (strong)
    PyObject* out = nullptr;          // value yielded up by a suspension (strong)
    PyObject* resume_value = nullptr; // handed back into the waiting frame (strong)
    PyObject* resume_exc = nullptr;   // raised at the waiting frame's suspension point (strong)
    // The thread state of the step executing and its stack floor, looked up when a frame first
    // nests in it (see nest() below).
    PyThreadState* ts = nullptr;
    std::uintptr_t floor = 0;

    Driver() = default;
    Driver(const Driver&) = delete;
    ~Driver();

    void attach(PromiseBase* root);
    // Steps: value==nullptr means None.
    Step send(PyObject* value, PyObject** result);
    // exc: an exception instance. A frame suspended on a Python iterator passes it to the
    // iterator's throw(), except GeneratorExit, which closes the iterator first when
    // close_delegate_on_exit (as yield-from does; athrow/aclose of an async generator do not).
    Step throw_(PyObject* exc, PyObject** result, bool close_delegate_on_exit = true);
    // Throws GeneratorExit in; returns true when the frame(s) finished cleanly.
    Step close_step(PyObject** result);
    void destroy() noexcept;  // destroys the frame chain (runs C++ destructors); not while running
    // A step left the frames suspended: from now on they may hold anything, so the collector
    // must see the object that embeds them (a coroutine object may start untracked).
    void track_owner() noexcept;
    void release() noexcept;  // the same, for the step that finishes the body
    // Visits every Python reference the frame chain holds (see the top of this file).
    int traverse(visitproc visit, void* arg) const;
    const char* kind_name() const { return is_agen ? "async generator" : "coroutine"; }

    Step run(PyObject** result);
    Step finish(PyObject** result);

    // Recursion levels (runtime/recursion.hpp). Whenever a frame of the chain runs something
    // nested on the machine stack (resumes an inner Task or an adopted coroutine, takes the
    // first step into an awaitable, sends, throws or closes the iterator it waits on), it
    // counts as the one Python frame an `await` would have on the stack: nest() enters the
    // level (false with RecursionError set when refused), unnest() leaves it.
    bool nest() noexcept {
        if (!ts) [[unlikely]] {
            ts = PyThreadState_Get();
            floor = rt::stack_floor(ts);
        }
        return enter_recursion(ts, floor);
    }
    void unnest() noexcept { leave_recursion(ts); }
};

// Leaves a level on the way out of a scope.
struct Unnest {
    Driver* d;
    ~Unnest() { d->unnest(); }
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
    PyAwait(PyAwait&& o) noexcept
        : awaitable(std::move(o.awaitable)),
          result(std::move(o.result)),
          error(std::move(o.error)),
          adopted(std::exchange(o.adopted, {})),
          adopted_promise(std::exchange(o.adopted_promise, nullptr)),
          driver(o.driver) {}
    PyAwait& operator=(PyAwait&&) = delete;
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

// Refers to the awaited Task rather than taking it: the operand of co_await lives until the
// await is over, and building the awaiter from the handle the call just returned costs a
// store-forwarding stall on every C++-to-C++ await.
//
// The inner frame runs nested in await_suspend, one level against the recursion limit: a
// chain deeper than the limit (or than the thread's stack allows) gets RecursionError at the
// co_await that would go too deep, and the inner frame never starts. (The inner frame is handed
// the error as its outcome, so await_resume raises it without a test of its own.)
template <class T>
struct TaskAwait {
    Task<T>& task;
    Driver* driver;
    bool await_ready() const noexcept { return false; }
    template <class P>
    bool await_suspend(std::coroutine_handle<P> h) {
        if (!driver->nest()) [[unlikely]] {
            task.promise().exception = std::make_exception_ptr(py::python_error());
            return false;
        }
        auto& inner = task.promise();
        inner.root = driver;
        inner.parent = &h.promise();
        driver->current = &inner;
        inner.handle.resume();
        driver->unnest();
        if (inner.handle.done()) {
            driver->current = &h.promise();
            return false;
        }
        inner.owner = task.owner_slot();  // suspended inside: part of the chain the driver keeps
        return true;
    }
    T await_resume() { return task.take_result(); }
};

// Maps what a body co_awaits onto an awaiter bound to the body's driver.
// An awaited py::object temporary is taken over (moved), so while it is awaited the only
// reference is the driver's, which the collector sees; a named object is shared. An operand
// with an `await_in(PromiseBase&)` member (rt::local, rt::attempt, rt::async_for, ...) makes
// its own awaiter, bound to the awaiting frame.
template <class P, class A>
auto transform_await(P& promise, A&& a) {
    using X = std::remove_cvref_t<A>;
    if constexpr (requires { std::forward<A>(a).await_in(static_cast<PromiseBase&>(promise)); }) {
        return std::forward<A>(a).await_in(static_cast<PromiseBase&>(promise));
    } else if constexpr (std::is_same_v<X, Local>) {
        return PyAwait(promise.root, *a);
    } else if constexpr (std::is_base_of_v<py::object, X> && !std::is_lvalue_reference_v<A> && !std::is_const_v<std::remove_reference_t<A>>) {
        return PyAwait(promise.root, py::object(std::move(a)));
    } else if constexpr (std::is_convertible_v<X, py::handle>) {
        return PyAwait(promise.root, py::borrow(py::handle(a)));
    } else if constexpr (requires { typename X::is_quenlo_task; }) {
        return TaskAwait<typename X::value_type>{a, promise.root};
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
        template <class... A>
        explicit promise_type(A&... args) {
            handle = std::coroutine_handle<promise_type>::from_promise(*this);
            to_python = &result_to_python<T>;
            trace_parameters(args...);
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

    promise_type& promise() { return typed().promise(); }
    std::coroutine_handle<promise_type> release() {
        auto h = typed();
        h_ = {};
        return h;
    }
    T take_result() {
        auto& p = promise();
        if (p.exception) std::rethrow_exception(p.exception);
        return std::move(*p.value);
    }
    // Where the frame's handle is kept (see PromiseBase::owner); valid while the Task stays put,
    // as the operand of a co_await does.
    std::coroutine_handle<>* owner_slot() noexcept { return &h_; }

private:
    std::coroutine_handle<promise_type> typed() const noexcept {
        return std::coroutine_handle<promise_type>::from_address(h_.address());
    }
    void reset() {
        if (h_) h_.destroy();
        h_ = {};
    }
    std::coroutine_handle<> h_;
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
        template <class... A>
        explicit promise_type(A&... args) {
            handle = std::coroutine_handle<promise_type>::from_promise(*this);
            trace_parameters(args...);
        }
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
