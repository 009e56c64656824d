#include "parallel.hpp"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <thread>
#include <vector>

#if defined(__linux__)
#include <sched.h>
#endif
#if __has_include(<pthread.h>)
#include <pthread.h>
#define QUENLO_HAVE_PTHREAD_ATFORK 1
#endif

namespace quenlo::native {
namespace {

constexpr unsigned kDefaultCap = 8;

unsigned available_cpus() noexcept {
#if defined(__linux__)
    // Containers and taskset limit the CPUs a process may use; hardware_concurrency
    // reports the whole machine.
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof(set), &set) == 0) {
        const int n = CPU_COUNT(&set);
        if (n > 0) return static_cast<unsigned>(n);
    }
#endif
    const unsigned n = std::thread::hardware_concurrency();
    return n ? n : 1;
}

std::atomic<unsigned> g_requested{0};

struct Job {
    void (*body)(void*, std::size_t);
    void* ctx;
    std::size_t tasks;
    std::atomic<std::size_t> next{0};
    std::mutex error_mutex;
    std::exception_ptr error;

    // Claims and runs tasks until none is left.
    void work() noexcept {
        for (;;) {
            const std::size_t i = next.fetch_add(1, std::memory_order_relaxed);
            if (i >= tasks) return;
            try {
                body(ctx, i);
            } catch (...) {
                std::lock_guard<std::mutex> lock(error_mutex);
                if (!error) error = std::current_exception();
            }
        }
    }
};

class Pool {
public:
    explicit Pool(unsigned workers) : requested_(workers) {
        try {
            threads_.reserve(workers);
            for (unsigned i = 0; i < workers; ++i) threads_.emplace_back([this] { loop(); });
        } catch (...) {
            // Out of threads: serve with the ones that started.
        }
    }

    // Never destroyed: the pool is reachable from a static pointer until the process
    // ends, and joining at exit could race with interpreter shutdown.
    Pool(const Pool&) = delete;
    Pool& operator=(const Pool&) = delete;

    unsigned workers() const noexcept { return static_cast<unsigned>(threads_.size()); }
    unsigned requested() const noexcept { return requested_; }

    // False when another caller is using the pool; the caller then runs inline.
    bool try_run(Job& job, unsigned helpers) {
        std::unique_lock<std::mutex> submit(submit_mutex_, std::try_to_lock);
        if (!submit.owns_lock()) return false;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            job_ = &job;
            slots_ = std::min<unsigned>(helpers, workers());
            ++generation_;
        }
        wake_.notify_all();
        job.work();
        // Every task is claimed now. Close the job so that a helper waking late does not
        // touch it, and wait for the helpers still finishing the tasks they claimed.
        std::unique_lock<std::mutex> lock(mutex_);
        job_ = nullptr;
        idle_.wait(lock, [&] { return inside_ == 0; });
        return true;
    }

private:
    void loop() {
        std::uint64_t seen = 0;
        std::unique_lock<std::mutex> lock(mutex_);
        for (;;) {
            wake_.wait(lock, [&] { return generation_ != seen; });
            seen = generation_;
            if (job_ == nullptr || slots_ == 0) continue;
            --slots_;
            Job* job = job_;
            ++inside_;
            lock.unlock();
            job->work();
            lock.lock();
            --inside_;
            idle_.notify_all();
        }
    }

    unsigned requested_;
    std::vector<std::thread> threads_;
    std::mutex submit_mutex_;
    std::mutex mutex_;
    std::condition_variable wake_;
    std::condition_variable idle_;
    Job* job_ = nullptr;
    unsigned slots_ = 0;
    unsigned inside_ = 0;
    std::uint64_t generation_ = 0;
};

std::mutex g_pool_mutex;
Pool* g_pool = nullptr;

#ifdef QUENLO_HAVE_PTHREAD_ATFORK
// g_pool_mutex is held across fork so the child never inherits it locked. The child has
// none of the pool's threads and may inherit its mutexes locked by threads that do not
// exist there, so it abandons the pool and builds a new one when it needs one.
void lock_before_fork() noexcept { g_pool_mutex.lock(); }
void unlock_in_parent() noexcept { g_pool_mutex.unlock(); }
void reset_in_child() noexcept {
    g_pool = nullptr;
    g_pool_mutex.unlock();
}
#endif

Pool* pool_for(unsigned workers) {
#ifdef QUENLO_HAVE_PTHREAD_ATFORK
    static const bool registered = [] {
        pthread_atfork(lock_before_fork, unlock_in_parent, reset_in_child);
        return true;
    }();
    (void)registered;
#endif
    std::lock_guard<std::mutex> lock(g_pool_mutex);
    if (g_pool == nullptr || g_pool->requested() < workers) {
        // A pool too small for a raised limit is abandoned with its idle threads rather
        // than torn down under a concurrent user.
        try {
            g_pool = new Pool(workers);
        } catch (...) {
            // No memory for a new pool: keep serving with the old one, if any.
        }
    }
    return g_pool;
}

}  // namespace

unsigned max_threads() noexcept {
    const unsigned requested = g_requested.load(std::memory_order_relaxed);
    if (requested) return requested;
    return std::min(available_cpus(), kDefaultCap);
}

void set_max_threads(unsigned threads) noexcept {
    g_requested.store(threads, std::memory_order_relaxed);
}

void parallel_for(std::size_t tasks, void (*body)(void*, std::size_t), void* ctx) {
    if (tasks == 0) return;
    Job job;
    job.body = body;
    job.ctx = ctx;
    job.tasks = tasks;
    const unsigned threads = max_threads();
    bool ran = false;
    if (tasks > 1 && threads > 1) {
        const unsigned helpers = static_cast<unsigned>(std::min<std::size_t>(threads - 1, tasks - 1));
        if (Pool* pool = pool_for(threads - 1)) ran = pool->try_run(job, helpers);
    }
    if (!ran) job.work();
    if (job.error) std::rethrow_exception(job.error);
}

}  // namespace quenlo::native
