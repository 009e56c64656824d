// Native recursion under the interpreter's recursion limit.
//
// C++ that recurses on the machine stack once per level of something a caller controls (a
// nested container being copied, a chain of coroutines each awaiting the next) must stop where
// the host would stop the equivalent Python code, with RecursionError, instead of overflowing
// the stack. Each level is charged to the interpreter's own counters, so C++ levels and Python
// frames in one chain add up against one limit:
//   - before 3.12 the one counter Python frames and C calls share (Py_EnterRecursiveCall);
//   - from 3.12 both the Python-frame count (sys.getrecursionlimit), since a level stands for a
//     Python frame, and the C-level count the host keeps for its own native recursion.
// Whatever the limit was raised to, a level is also refused in the last stretch of the thread's
// stack (a quarter of it, at most 256 KiB, twice that under AddressSanitizer), which leaves room
// to raise, unwind and run the handlers on the way out: a limit set too high for the stack becomes a RecursionError rather
// than a crash, on the main thread and on threads started with a small threading.stack_size().
//
//     rt::RecursionGuard level;                          // throws py::python_error
//     if (!rt::enter_recursion()) return nullptr;        // C-API style: error set
//     ... rt::leave_recursion();
//
// `frames` is how many Python frames the Python equivalent of one level spends (copy.deepcopy
// spends two per container level); the message suffix `where` follows the host's
// "maximum recursion depth exceeded<where>".
#pragma once

#include <nanobind/nanobind.h>

#include <cstdint>

namespace quenlo::rt {

namespace detail {
// A thread's stack, as [low, low + size), and the reserve kept at its low end.
struct StackWindow {
    std::uintptr_t low = 0;
    std::uintptr_t size = 0;
    std::uintptr_t reserve = 0;
};
// The window of the thread state that checked last (a thread state's unique id tells a new
// one at a reused address apart). Read and written only under the GIL; any other thread looks
// its own stack up once and takes the place.
struct LastStack {
    PyThreadState* ts = nullptr;
    std::uint64_t id = 0;
    StackWindow window;
};
extern LastStack g_last_stack;
std::uintptr_t stack_floor_lookup(PyThreadState* ts, std::uintptr_t here) noexcept;

// The stack pointer (without making the caller keep a frame pointer, where it can be read).
[[gnu::always_inline]] inline std::uintptr_t here() noexcept {
    std::uintptr_t sp;
#if defined(__x86_64__)
    asm("mov %%rsp, %0" : "=r"(sp));
#elif defined(__aarch64__)
    asm("mov %0, sp" : "=r"(sp));
#else
    sp = reinterpret_cast<std::uintptr_t>(__builtin_frame_address(0));
#endif
    return sp;
}

// Sets RecursionError as the host does (with its headroom for building the exception); false.
bool refuse_recursion(PyThreadState* ts, const char* where) noexcept;
}  // namespace detail

// The address below which the running thread's stack is kept in reserve: no level is entered
// there. 0 (nothing is reserved) for a thread whose stack the system does not describe, or on
// a stack it does not know (one switched in by a coroutine library): those are left to the
// counts.
inline std::uintptr_t stack_floor(PyThreadState* ts) noexcept {
    const std::uintptr_t at = detail::here();
    const detail::LastStack& last = detail::g_last_stack;
    const std::uintptr_t offset = at - last.window.low;  // wraps around below the stack
    if (ts != last.ts || ts->id != last.id || offset >= last.window.size) [[unlikely]]
        return detail::stack_floor_lookup(ts, at);
    return last.window.low + last.window.reserve;
}

// Enters one level: false with RecursionError set when the limit is reached or the stack is
// nearly used up (nothing is charged then). Pair every true with leave_recursion(frames).
// `floor` is stack_floor(ts), which a run of levels on one thread may look up once.
[[nodiscard]] inline bool enter_recursion(PyThreadState* ts, std::uintptr_t floor, const char* where = "",
                                          int frames = 1) noexcept {
#if PY_VERSION_HEX >= 0x030C0000
    if (ts->py_recursion_remaining < frames || ts->c_recursion_remaining <= 0 || detail::here() < floor)
        return detail::refuse_recursion(ts, where);
    ts->py_recursion_remaining -= frames;
    --ts->c_recursion_remaining;
#elif PY_VERSION_HEX >= 0x030B0000
    if (ts->recursion_remaining < frames || detail::here() < floor) return detail::refuse_recursion(ts, where);
    ts->recursion_remaining -= frames;
#else
    if (ts->recursion_depth + frames > Py_GetRecursionLimit() || detail::here() < floor)
        return detail::refuse_recursion(ts, where);
    ts->recursion_depth += frames;
#endif
    return true;
}

[[nodiscard]] inline bool enter_recursion(PyThreadState* ts, const char* where = "", int frames = 1) noexcept {
    return enter_recursion(ts, stack_floor(ts), where, frames);
}

inline void leave_recursion(PyThreadState* ts, int frames = 1) noexcept {
#if PY_VERSION_HEX >= 0x030C0000
    ts->py_recursion_remaining += frames;
    ++ts->c_recursion_remaining;
#elif PY_VERSION_HEX >= 0x030B0000
    ts->recursion_remaining += frames;
#else
    ts->recursion_depth -= frames;
#endif
}

[[nodiscard]] inline bool enter_recursion(const char* where = "", int frames = 1) noexcept {
    return enter_recursion(PyThreadState_Get(), where, frames);
}
inline void leave_recursion(int frames = 1) noexcept { leave_recursion(PyThreadState_Get(), frames); }

// One level for the life of the guard; the constructor throws py::python_error (RecursionError)
// when the level is refused. Entered and left on the same thread.
class RecursionGuard {
public:
    explicit RecursionGuard(const char* where = "", int frames = 1) : ts_(PyThreadState_Get()), frames_(frames) {
        if (!enter_recursion(ts_, where, frames)) throw nanobind::python_error();
    }
    ~RecursionGuard() { leave_recursion(ts_, frames_); }
    RecursionGuard(const RecursionGuard&) = delete;
    RecursionGuard& operator=(const RecursionGuard&) = delete;

private:
    PyThreadState* ts_;
    int frames_;
};

}  // namespace quenlo::rt
