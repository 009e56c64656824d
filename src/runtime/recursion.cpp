#include "runtime/recursion.hpp"

#include <algorithm>
#include <cstddef>
#include <cstdint>

#if defined(__linux__)
#include <pthread.h>
#endif

namespace quenlo::rt::detail {

namespace {

#if defined(__SANITIZE_ADDRESS__)
constexpr std::size_t kMaxReserve = std::size_t{512} << 10;  // instrumented frames are larger
#else
constexpr std::size_t kMaxReserve = std::size_t{256} << 10;
#endif

// This thread's stack, looked up once.
thread_local StackWindow t_stack;
thread_local bool t_known = false;

StackWindow find_stack() noexcept {
    StackWindow w;
#if defined(__linux__)
    pthread_attr_t attr;
    if (pthread_getattr_np(pthread_self(), &attr) != 0) return w;
    void* low = nullptr;
    std::size_t size = 0;
    const int got = pthread_attr_getstack(&attr, &low, &size);
    pthread_attr_destroy(&attr);
    if (got != 0 || !low || size == 0) return w;
    w.low = reinterpret_cast<std::uintptr_t>(low);
    w.size = size;
    w.reserve = std::min<std::uintptr_t>(size / 4, kMaxReserve);
#endif
    return w;
}

}  // namespace

LastStack g_last_stack;

std::uintptr_t stack_floor_lookup(PyThreadState* ts, std::uintptr_t here) noexcept {
    if (!t_known) {
        t_stack = find_stack();
        t_known = true;
    }
    if (here - t_stack.low >= t_stack.size) return 0;
    g_last_stack.ts = ts;
    g_last_stack.id = ts->id;
    g_last_stack.window = t_stack;
    return t_stack.low + t_stack.reserve;
}

bool refuse_recursion(PyThreadState* ts, const char* where) noexcept {
    // Building the exception calls into the interpreter, which checks its own counters: the
    // host lets that through on a small headroom while it raises, and so does this.
    ++ts->recursion_headroom;
    PyErr_Format(PyExc_RecursionError, "maximum recursion depth exceeded%s", where);
    --ts->recursion_headroom;
    return false;
}

}  // namespace quenlo::rt::detail
