// Task run time: tasks on threads of their own, a blocking pool and a
// data-parallel pool.
#pragma once

#include <cstddef>
#include <functional>
#include <future>
#include <string>

namespace tomeva::tasks {

// Starts fn on a thread of its own. An exception escaping fn is caught and
// reported on standard error; the process goes on. When no thread can be
// made, the system's exception is thrown and nothing is counted.
void spawn(std::function<void()> fn, std::string name = "task");

// Runs fn on a thread of its own and hands back its future (the blocking
// pool: for work that would hold a task's thread for long).
template <class F>
auto spawn_blocking(F fn) -> std::future<decltype(fn())> {
    using T = decltype(fn());
    auto p = std::make_shared<std::promise<T>>();
    auto fut = p->get_future();
    spawn([p, fn = std::move(fn)]() mutable {
        try {
            if constexpr (std::is_void_v<T>) {
                fn();
                p->set_value();
            } else {
                p->set_value(fn());
            }
        } catch (...) {
            p->set_exception(std::current_exception());
        }
    }, "blocking");
    return fut;
}

// Blocks until no spawned task is running.
void wait_idle();

// Runs fn(0..n-1) on the data-parallel pool (one worker per logical
// processor, created on first use) and waits for all of them. Exceptions are
// caught per item and rethrown (the first) after all items ended.
void parallel_for(size_t n, const std::function<void(size_t)>& fn);

}  // namespace tomeva::tasks
