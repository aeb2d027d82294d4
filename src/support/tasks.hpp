// Task run time: tasks on threads of their own, a bounded pool, a blocking
// pool and a data-parallel pool. Every thread body runs under the guard.
#pragma once

#include <cstddef>
#include <deque>
#include <expected>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <string_view>
#include <thread>

namespace tomeva::tasks {

// What a thread body does when it threw: gets the text of what was thrown.
using FaultHandler = std::function<void(std::string_view what)>;

// Starts a thread that runs fn under the guard named `name` (on_fault gets a
// throw's text). Throws the system's error when no thread can be made.
std::thread start_thread(std::string name, std::function<void()> fn, FaultHandler on_fault = {});

// Called before every thread is made, with its name; the default does
// nothing. Test programs replace it to make a start fail by throwing.
void before_thread_start(std::string_view name);

// Called before each wait for the thread of an ended task to end; the
// default does nothing. Test programs replace it to see the wait.
void before_thread_join();

// Starts fn on a thread of its own, counted until it has ended (wait_idle).
// When no thread can be made, the system's exception is thrown and nothing
// is counted. The threads of tasks that ended before are joined first.
void spawn(std::function<void()> fn, std::string name = "task", FaultHandler on_fault = {});

// At most `limit` threads, made when work waits and none is free and then
// kept; work runs in arrival order, each item counted until it has ended.
class BoundedPool {
public:
    BoundedPool(std::string name, size_t limit);
    ~BoundedPool();  // waits for the item running on each thread; drops the queued ones
    BoundedPool(const BoundedPool&) = delete;
    BoundedPool& operator=(const BoundedPool&) = delete;

    // Queues fn. When the pool has no thread and none can be made, fn is
    // dropped unrun and the error names the system's reason. A throw (no
    // memory for the queue) leaves fn unqueued and nothing counted.
    std::expected<void, std::string> post(std::function<void()> fn);
    // Threads made so far.
    size_t threads() const;

private:
    struct State;
    std::shared_ptr<State> state_;
};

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

// Blocks until no spawned task or pool item is running or queued, and the
// thread of every spawned task has ended (joined, its thread-exit code run).
void wait_idle();

// Runs fn(0..n-1) on the data-parallel pool (one worker per logical
// processor, created on first use) and waits for all of them. Exceptions are
// caught per item and rethrown (the first) after all items ended.
void parallel_for(size_t n, const std::function<void(size_t)>& fn);

// Runs work(0) .. work(n - 1), each once, on the calling thread and on up to
// n - 1 threads beside it, taken from threads kept for this across calls.
// Those at work number, over all calls of the process, at most one less than
// the cores the process may run on: a call gets fewer (or none) while others
// hold them, or when none can be made. Items are taken in order, each by the
// first thread free; a thread that comes free only after the last item was
// taken does no work for the call; a helper that cannot be posted is one
// fewer. No item runs once it returns, or once it throws (no memory, before
// any item ran). An exception of an item is rethrown, the one of the lowest
// item, after all items ended.
void side_by_side(size_t n, const std::function<void(size_t)>& work);

}  // namespace tomeva::tasks
