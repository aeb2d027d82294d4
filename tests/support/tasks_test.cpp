#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <memory>
#include <mutex>
#include <thread>
#include <fstream>
#include <vector>
#include <sys/resource.h>
#include <unistd.h>

#include "support/tasks.hpp"

using namespace tomeva;

namespace {

// Spawns with no room for a thread's stack, then waits for idle; a hang
// ends by the alarm signal.
[[noreturn]] void spawn_without_room() {
    size_t pages = 0;
    std::ifstream("/proc/self/statm") >> pages;
    // Room for small allocations, none for a thread's stack.
    rlim_t room = rlim_t(pages) * rlim_t(sysconf(_SC_PAGESIZE)) + (1 << 20);
    rlimit lim{room, room};
    setrlimit(RLIMIT_AS, &lim);
    bool thrown = false;
    try {
        tasks::spawn([] {}, "starved");
    } catch (...) {
        thrown = true;
    }
    alarm(5);
    tasks::wait_idle();
    _exit(thrown ? 0 : 2);
}

}  // namespace

// A task whose thread cannot be made is not counted: waiting for idle
// returns instead of hanging.
TEST(TasksDeathTest, TaskWithoutAThreadIsNotCounted) {
    EXPECT_EXIT(spawn_without_room(), testing::ExitedWithCode(0), "");
}

// What a task holds is gone before wait_idle() returns: a program may exit
// right after it.
TEST(Tasks, WaitIdleReturnsOnlyOnceTheTaskStateIsGone) {
    struct SlowToDrop {
        std::atomic<bool>* dropped = nullptr;
        ~SlowToDrop() {
            if (!dropped) return;
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            *dropped = true;
        }
    };
    std::atomic<bool> dropped{false};
    auto held = std::make_shared<SlowToDrop>();
    held->dropped = &dropped;
    tasks::spawn([held = std::move(held)] {});
    tasks::wait_idle();
    EXPECT_TRUE(dropped.load());
}

// Fifty items on a pool of three: never more than three run at once, on at
// most three threads, and they start in the order they were posted.
TEST(Tasks, BoundedPoolRunsAtMostItsLimitAtOnceInArrivalOrder) {
    tasks::BoundedPool pool("bounded", 3);
    std::mutex mu;
    size_t running = 0, most = 0;
    std::vector<int> started;
    for (int i = 0; i < 50; ++i)
        ASSERT_TRUE(pool.post([&, i] {
            {
                std::lock_guard lk(mu);
                started.push_back(i);
                most = std::max(most, ++running);
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
            std::lock_guard lk(mu);
            --running;
        }));
    tasks::wait_idle();
    EXPECT_EQ(started.size(), 50u);
    EXPECT_LE(most, 3u);
    EXPECT_LE(pool.threads(), 3u);
    // Work leaves the queue in arrival order; with one thread it also starts
    // in that order (with more, a thread may be held up between the two).
    tasks::BoundedPool one("bounded one", 1);
    std::vector<int> order;
    for (int i = 0; i < 50; ++i) ASSERT_TRUE(one.post([&, i] { order.push_back(i); }));
    tasks::wait_idle();
    EXPECT_EQ(order.size(), 50u);
    EXPECT_TRUE(std::is_sorted(order.begin(), order.end()));
}

// A pool that cannot start any thread refuses the work with the system's
// reason, runs nothing and leaves nothing to wait for.
TEST(Tasks, APoolWithoutAThreadRefusesItsWork) {
    setenv("TOMEVA_TEST_NO_THREAD", "starved pool", 1);
    tasks::BoundedPool pool("starved pool", 2);
    bool ran = false;
    auto posted = pool.post([&] { ran = true; });
    unsetenv("TOMEVA_TEST_NO_THREAD");
    ASSERT_FALSE(posted);
    EXPECT_EQ(posted.error(), "Resource temporarily unavailable");
    tasks::wait_idle();
    EXPECT_FALSE(ran);
    EXPECT_EQ(pool.threads(), 0u);
}
