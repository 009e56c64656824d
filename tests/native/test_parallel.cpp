/*
 * Exercises parallel_for under different thread limits: each task must run exactly once, a task's
 * exception must reach the caller, the pool must serve several calling threads at once, and it
 * must work in a forked child. ThreadLimit wraps set_max_threads so that each test case sets a
 * limit and hands back 0 when it ends. each_task_once is the shared probe that every case runs.
 */
#include <atomic>
#include <stdexcept>
#include <thread>
#include <vector>

#include <sys/wait.h>
#include <unistd.h>

#include "harness.hpp"
#include "native/parallel.hpp"

using namespace quenlo::native;

namespace {

// Scope guard, so that the next test case does not inherit the limit even when this one leaves
// early through an exception.
struct ThreadLimit {
    explicit ThreadLimit(unsigned n) { set_max_threads(n); }
    ~ThreadLimit() { set_max_threads(0); }
};

// Runs `tasks` tasks and reports whether each ran exactly once.
bool each_task_once(std::size_t tasks) {
    // The counters are atomics because tasks increment them from several threads. The vector is
    // sized once and never resized, since atomics cannot be moved.
    std::vector<std::atomic<int>> runs(tasks);
    auto body = [&](std::size_t i) { runs[i].fetch_add(1); };
    parallel_for(tasks, body);
    // Reading the counts here relies on parallel_for returning only after every task has finished.
    for (const auto& r : runs)
        if (r.load() != 1) return false;
    return true;
}

}  // namespace

TEST_CASE("every task runs exactly once at any thread limit") {
    for (unsigned threads : {1u, 2u, 8u, 16u}) {
        ThreadLimit limit(threads);
        // Task counts of 0 and 1, counts below the thread limit and counts well above it.
        for (std::size_t tasks : {0u, 1u, 2u, 7u, 64u, 1000u}) {
            harness::Scope scope("threads=", threads, " tasks=", tasks);
            CHECK(each_task_once(tasks));
        }
    }
    // Runs after the last ThreadLimit has set the limit back with 0.
    CHECK(max_threads() >= 1u);
}

TEST_CASE("a task's exception reaches the caller after the others finish") {
    ThreadLimit limit(4);
    std::atomic<int> finished{0};
    auto body = [&](std::size_t i) {
        if (i == 5) throw std::runtime_error("task 5");
        finished.fetch_add(1);
    };
    bool caught = false;
    try {
        parallel_for(40, body);
    } catch (const std::runtime_error& e) {
        caught = std::string(e.what()) == "task 5";
    }
    CHECK(caught);
    // 40 tasks minus the one that threw gives 39, so the other tasks still completed before the
    // exception reached the caller.
    CHECK_EQ(finished.load(), 39);
    CHECK(each_task_once(100));  // the pool is still usable
}

TEST_CASE("concurrent callers all complete") {
    ThreadLimit limit(4);
    std::atomic<int> good{0};
    std::vector<std::thread> callers;
    // Six threads each call parallel_for 200 times at once on the same pool, and every one of the
    // 1200 calls must run its 16 tasks exactly once.
    for (int c = 0; c < 6; ++c)
        callers.emplace_back([&] {
            for (int round = 0; round < 200; ++round)
                if (each_task_once(16)) good.fetch_add(1);
        });
    for (auto& t : callers) t.join();
    CHECK_EQ(good.load(), 6 * 200);
}

TEST_CASE("a forked child gets a working pool") {
    ThreadLimit limit(4);
    // fork copies only the calling thread, so the child inherits a pool whose worker threads do
    // not exist in it.
    REQUIRE(each_task_once(64));  // the parent's pool exists before the fork
    const pid_t child = fork();
    REQUIRE(child >= 0);
    if (child == 0) {
        alarm(20);  // a deadlock would otherwise hang the test run
        // _exit skips atexit handlers and stdio flushing in the child, and exit code 3 marks a
        // failed probe. An alarm kill shows up as a non-normal exit, which fails WIFEXITED below.
        _exit(each_task_once(64) && each_task_once(3) ? 0 : 3);
    }
    int status = 0;
    REQUIRE(waitpid(child, &status, 0) == child);
    CHECK(WIFEXITED(status));
    CHECK_EQ(WEXITSTATUS(status), 0);
    // The parent's own pool must still work after the fork.
    CHECK(each_task_once(64));
}
