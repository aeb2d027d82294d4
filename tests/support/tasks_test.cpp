#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdlib>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <new>
#include <stdexcept>
#include <string>
#include <thread>
#include <fstream>
#include <vector>
#include <sched.h>
#include <sys/resource.h>
#include <unistd.h>

#include "support/tasks.hpp"
#include "tools/test_alloc_hooks.hpp"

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

// Whether wait_idle() returns, waited for on a thread of its own for
// minutes: only a hang takes that long.
bool idle_returns() {
    auto done = std::make_shared<std::promise<void>>();
    auto returned = done->get_future();
    std::thread waiter([done] {
        tasks::wait_idle();
        done->set_value();
    });
    if (returned.wait_for(std::chrono::minutes(2)) != std::future_status::ready) {
        waiter.detach();
        return false;
    }
    waiter.join();
    return true;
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

// wait_idle() returns once the task's thread has ended, its thread-exit code
// included, so that a program may return from main right after it: here that
// code waits for the byte written before the thread is waited for.
TEST(Tasks, WaitIdleReturnsOnceTheTaskThreadHasEnded) {
    static std::atomic<bool> exit_code_ran{false};
    struct AtThreadExit {
        int fd;
        ~AtThreadExit() {
            char c;
            (void)!::read(fd, &c, 1);
            exit_code_ran = true;
        }
    };
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    tasks::wait_idle();
    setenv("TOMEVA_TEST_JOIN_FD", std::to_string(fds[1]).c_str(), 1);
    tasks::spawn([fd = fds[0]] { thread_local AtThreadExit at_exit{fd}; });
    tasks::wait_idle();
    const bool ended = exit_code_ran.load();
    unsetenv("TOMEVA_TEST_JOIN_FD");
    EXPECT_TRUE(ended) << "wait_idle() returned while the task's thread was still ending";
    (void)!::write(fds[1], "r", 1);  // lets a thread still ending go
    ::close(fds[1]);
    if (ended) ::close(fds[0]);
}

// Each allocation of a post fails in turn, on a pool's first thread and on
// a queue that must grow: a post that fails leaves nothing counted and runs
// nothing, and every post that succeeds runs its item.
TEST(Tasks, APostShortOfMemoryLeavesNothingCounted) {
    tasks::BoundedPool pool("short of memory", 1);
    std::atomic<int> ran{0};
    int posted = 0;
    auto post_each_failing = [&] {
        for (size_t k = 0;; ++k) {
            std::function<void()> item = [&ran] { ++ran; };
            bool queued = false;
            testkit::fail_allocation(k);
            try {
                queued = pool.post(std::move(item)).has_value();
            } catch (const std::bad_alloc&) {
            }
            const bool failed = testkit::allocation_failed();
            posted += queued;
            if (!failed) {
                EXPECT_TRUE(queued);
                return;
            }
        }
    };
    post_each_failing();
    ASSERT_TRUE(idle_returns());
    EXPECT_EQ(ran, posted);
    // The pool's one thread is held while the queue grows.
    std::promise<void> go;
    std::shared_future<void> held = go.get_future().share();
    ASSERT_TRUE(pool.post([held] { held.wait(); }));
    for (int i = 0; i < 40; ++i) post_each_failing();
    go.set_value();
    ASSERT_TRUE(idle_returns());
    EXPECT_EQ(ran, posted);
    EXPECT_EQ(posted, 41);
}

// Each allocation of a call fails in turn: the call runs every item once or
// (failing before it began) none, and no item runs once it has returned,
// though helpers it posted may start late. Item 0, when a helper takes it,
// waits until every item has been taken or the call has returned. After
// them a call still gets a side thread: its item 0 on the calling thread
// waits (for minutes at most) until a helper has started item 1. Items that
// throw: the lowest one's exception comes back, every other item ran, and
// the next call runs them all.
TEST(Tasks, SideBySideShortOfMemoryOrFailingRunsEachItemOnceWhileItLasts) {
    constexpr size_t n = 16;
    const auto caller = std::this_thread::get_id();
    for (size_t k = 0;; ++k) {
        std::mutex mu;
        std::condition_variable cv;
        bool returned = false;
        size_t started = 0, late = 0;
        std::array<int, n> runs{};
        const std::function<void(size_t)> work = [&](size_t i) {
            std::unique_lock lk(mu);
            ++runs[i];
            late += returned;
            ++started;
            cv.notify_all();
            if (i == 0 && std::this_thread::get_id() != caller)
                cv.wait(lk, [&] { return returned || started == n; });
        };
        bool thrown = false;
        testkit::fail_allocation(k);
        try {
            tasks::side_by_side(n, work);
        } catch (const std::bad_alloc&) {
            thrown = true;
        }
        const bool failed = testkit::allocation_failed();
        {
            std::lock_guard lk(mu);
            returned = true;
        }
        cv.notify_all();
        ASSERT_TRUE(idle_returns());
        std::lock_guard lk(mu);
        EXPECT_EQ(late, 0u) << "allocation " << k;
        for (size_t i = 0; i < n; ++i) EXPECT_EQ(runs[i], thrown ? 0 : 1) << "allocation " << k << ", item " << i;
        if (!failed) {
            EXPECT_FALSE(thrown);
            break;
        }
    }

    cpu_set_t cores;
    if (sched_getaffinity(0, sizeof cores, &cores) == 0 && CPU_COUNT(&cores) > 1) {
        std::mutex mu;
        std::condition_variable cv;
        bool second_started = false, helped = false;
        tasks::side_by_side(2, [&](size_t i) {
            std::unique_lock lk(mu);
            if (i == 1) {
                second_started = std::this_thread::get_id() != caller;
                cv.notify_all();
            } else if (std::this_thread::get_id() == caller) {
                helped = cv.wait_for(lk, std::chrono::minutes(2), [&] { return second_started; });
            } else {
                helped = true;
            }
        });
        EXPECT_TRUE(helped) << "no side thread for a call after the failed ones";
    }

    std::array<std::atomic<int>, n> runs{};
    auto failing = [&](size_t i) {
        ++runs[i];
        if (i == 5 || i == 3) throw std::runtime_error("item " + std::to_string(i));
    };
    try {
        tasks::side_by_side(n, failing);
        ADD_FAILURE() << "no exception";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "item 3");
    }
    for (auto& r : runs) EXPECT_EQ(r.load(), 1);
    tasks::side_by_side(n, [&](size_t i) { ++runs[i]; });
    for (auto& r : runs) EXPECT_EQ(r.load(), 2);
}
