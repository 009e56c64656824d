// A small process-wide worker pool for the kernels that scan large arrays.
//
// Scoring a large vector store is limited by memory bandwidth, which one core cannot
// saturate; spreading the rows over a few cores is what lets a search keep pace with a
// multi-threaded BLAS. The pool is created lazily on first use, its threads sleep when
// idle, and a forked child starts a fresh pool instead of waiting on threads that the
// fork did not copy.
#pragma once

#include <cstddef>

namespace quenlo::native {

// Upper bound on the threads one parallel_for uses, the caller's thread included.
// Defaults to the number of CPUs this process may run on, at most 8.
unsigned max_threads() noexcept;

// 0 restores the default; 1 keeps all work on the calling thread.
void set_max_threads(unsigned threads) noexcept;

// Runs body(ctx, i) once for every i in [0, tasks), spread over the pool and the calling
// thread, and returns when all have finished. Tasks run in no particular order and may
// run concurrently, so each must touch only its own output. If tasks throw, the first
// exception is rethrown here after every started task has finished. When the pool is
// already serving another caller, everything runs on the calling thread instead.
void parallel_for(std::size_t tasks, void (*body)(void* ctx, std::size_t task), void* ctx);

template <class F>
void parallel_for(std::size_t tasks, F& fn) {
    parallel_for(
        tasks, [](void* ctx, std::size_t task) { (*static_cast<F*>(ctx))(task); }, &fn);
}

}  // namespace quenlo::native
