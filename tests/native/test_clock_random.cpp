/*
 * Tests the clock and random-byte helpers: monotonic_seconds for order and unit, and random_bytes
 * for distinct output across batch refills, its size limit, a fork and several threads. Ids are 16
 * random bytes, and repeats are found by inserting ids into a std::set and comparing its size. It
 * uses fork, pipe and waitpid, so it builds only on POSIX systems.
 */
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <set>
#include <thread>

#include "harness.hpp"
#include "native/clock_random.hpp"

using namespace quenlo::native;

using Id = std::array<unsigned char, 16>;

// On a nonzero error code, REQUIRE throws harness::Abort, which ends the calling case.
static Id draw_id() {
    Id id{};
    REQUIRE(random_bytes(id.data(), id.size()) == 0);
    return id;
}

TEST_CASE("monotonic_seconds never goes back and counts seconds") {
    double last = monotonic_seconds();
    for (int i = 0; i < 100000; ++i) {
        const double now = monotonic_seconds();
        REQUIRE(now >= last);
        last = now;
    }
    const double before = monotonic_seconds();
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    const double slept = monotonic_seconds() - before;
    // A wrong unit (milli- or nanoseconds) is off by a factor of a thousand at least.
    CHECK(slept >= 0.045);
    CHECK(slept < 5.0);
}

TEST_CASE("random_bytes hands out fresh bytes across batch refills") {
    // Three batches' worth of 16-byte ids, and odd sizes that straddle a refill.
    std::set<Id> seen;
    const int ids = static_cast<int>(3 * kRandomBatch / 16);
    for (int i = 0; i < ids; ++i) seen.insert(draw_id());
    CHECK_EQ(seen.size(), static_cast<std::size_t>(ids));
    int ones = 0;
    for (const Id& id : seen)
        for (unsigned char c : id) ones += __builtin_popcount(c);
    // Each id holds 128 bits, so across all ids the share of set bits should sit near one half.
    // The 0.45–0.55 band catches output that is mostly zeros or mostly ones.
    const double share = static_cast<double>(ones) / (static_cast<double>(ids) * 128.0);
    CHECK(share > 0.45 && share < 0.55);

    // Sizes 1, 7, a batch less 3 and a full batch. The difference check is skipped for n = 1,
    // where two random bytes match by chance 1 time in 256.
    for (std::size_t n : {std::size_t{1}, std::size_t{7}, kRandomBatch - 3, kRandomBatch}) {
        harness::Scope scope("n=", n);
        unsigned char a[kRandomBatch], b[kRandomBatch];
        REQUIRE(random_bytes(a, n) == 0);
        REQUIRE(random_bytes(b, n) == 0);
        if (n >= 7) CHECK(std::memcmp(a, b, n) != 0);
    }
}

TEST_CASE("random_bytes refuses more than a batch and leaves the buffer alone") {
    unsigned char big[kRandomBatch + 1];
    std::memset(big, 0xAB, sizeof big);
    // One byte over the batch size must return EINVAL, and the 0xAB fill shows that nothing was
    // written.
    CHECK_EQ(random_bytes(big, sizeof big), EINVAL);
    bool untouched = true;
    for (unsigned char c : big) untouched = untouched && c == 0xAB;
    CHECK(untouched);
}

TEST_CASE("a forked child does not repeat the parent's next bytes") {
    (void)draw_id();  // the parent now holds a partly used batch
    int pipe_fd[2];
    REQUIRE(pipe(pipe_fd) == 0);
    // The child draws one id and sends it through the pipe. The parent then compares it with its
    // own next id from the batch both inherited.
    const pid_t pid = fork();
    REQUIRE(pid >= 0);
    if (pid == 0) {
        Id id{};
        const int error = random_bytes(id.data(), id.size());
        const ssize_t wrote = error == 0 ? write(pipe_fd[1], id.data(), id.size()) : 0;
        // Calling _exit rather than returning stops the child from carrying on through the
        // remaining cases and printing results of its own.
        _exit(wrote == static_cast<ssize_t>(id.size()) ? 0 : 1);
    }
    // Closing the parent's write end lets read return 0 if the child exits without writing,
    // instead of blocking.
    close(pipe_fd[1]);
    Id child{};
    std::size_t got = 0;
    // read may return fewer bytes than asked, so this loops until all 16 arrive, stopping on end
    // of file or error.
    while (got < child.size()) {
        const ssize_t r = read(pipe_fd[0], child.data() + got, child.size() - got);
        if (r <= 0) break;
        got += static_cast<std::size_t>(r);
    }
    close(pipe_fd[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    REQUIRE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    REQUIRE(got == child.size());
    CHECK(child != draw_id());
}

TEST_CASE("threads draw from batches of their own") {
    // Each thread drains more than a batch; no id may appear twice across threads.
    constexpr int kThreads = 4, kIds = 80;
    std::array<std::array<Id, kIds>, kThreads> drawn{};
    std::array<int, kThreads> errors{};
    std::array<std::thread, kThreads> threads;
    for (int t = 0; t < kThreads; ++t)
        threads[t] = std::thread([&, t] {
            // Error codes are ORed together, so any nonzero result from any draw is kept.
            for (Id& id : drawn[t]) errors[t] |= random_bytes(id.data(), id.size());
        });
    for (std::thread& th : threads) th.join();
    std::set<Id> seen;
    for (int t = 0; t < kThreads; ++t) {
        CHECK_EQ(errors[t], 0);
        seen.insert(drawn[t].begin(), drawn[t].end());
    }
    CHECK_EQ(seen.size(), static_cast<std::size_t>(kThreads * kIds));
}
