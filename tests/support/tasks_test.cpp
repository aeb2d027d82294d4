#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <memory>
#include <thread>
#include <fstream>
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
