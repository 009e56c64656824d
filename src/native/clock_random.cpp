#include "native/clock_random.hpp"

#include <pthread.h>
#include <sys/random.h>
#include <time.h>

#include <cerrno>
#include <cstring>

namespace quenlo::native {

double monotonic_seconds() noexcept {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

namespace {

struct Batch {
    unsigned char bytes[kRandomBatch];
    std::size_t left = 0;  // the unused bytes are the last `left` of `bytes`
};
thread_local Batch t_batch;

// Runs in the child, on the one thread it has: the thread that called fork.
void drop_inherited_batch() noexcept {
    std::memset(t_batch.bytes, 0, sizeof t_batch.bytes);
    t_batch.left = 0;
}

int draw(unsigned char* out, std::size_t n) noexcept {
    std::size_t got = 0;
    while (got < n) {
        ssize_t r = getrandom(out + got, n - got, 0);
        if (r < 0) {
            if (errno == EINTR) continue;
            return errno;
        }
        got += static_cast<std::size_t>(r);
    }
    return 0;
}

}  // namespace

int random_bytes(unsigned char* out, std::size_t n) noexcept {
    // Registered once per process (pthread_atfork runs no code of the caller's).
    static const bool fork_safe = pthread_atfork(nullptr, nullptr, drop_inherited_batch) == 0;
    if (n > kRandomBatch) return EINVAL;
    if (!fork_safe) return draw(out, n);  // no batch that a child could inherit
    Batch& b = t_batch;
    if (b.left < n) {
        unsigned char fresh[kRandomBatch];
        if (int error = draw(fresh, sizeof fresh)) return error;
        std::memcpy(b.bytes, fresh, sizeof fresh);
        std::memset(fresh, 0, sizeof fresh);
        b.left = sizeof b.bytes;
    }
    unsigned char* from = b.bytes + (sizeof b.bytes - b.left);
    std::memcpy(out, from, n);
    std::memset(from, 0, n);
    b.left -= n;
    return 0;
}

}  // namespace quenlo::native
