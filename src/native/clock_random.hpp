// The clock and the random source of the graph loop, without Python: the monotonic clock that
// times nodes and runs, and random bytes for run ids drawn from the kernel in batches.
#pragma once

#include <cstddef>

namespace quenlo::native {

// Seconds on the monotonic clock (the clock time.monotonic reads on Linux).
double monotonic_seconds() noexcept;

// Random bytes from the kernel's source (getrandom), served from a batch of kRandomBatch bytes
// per thread, so that a run id costs a system call once in thirty-two ids. A child process
// drops the batch it inherited at fork: parent and child would otherwise hand out the same
// bytes. Bytes handed out are wiped from the batch.
//
// Fills out[0, n) and returns 0; returns EINVAL for n larger than a batch, or the errno of a
// failed getrandom (out is then left as it was).
constexpr std::size_t kRandomBatch = 512;
int random_bytes(unsigned char* out, std::size_t n) noexcept;

}  // namespace quenlo::native
