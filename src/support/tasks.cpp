#include "support/tasks.hpp"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <exception>
#include <list>
#include <mutex>
#include <new>
#include <system_error>
#include <vector>

#include <sched.h>

#include "support/guard.hpp"

namespace tomeva::tasks {

[[gnu::weak]] void before_thread_start(std::string_view) {}
[[gnu::weak]] void before_thread_join() {}

namespace {

// The count of running tasks and their threads.
struct Live {
    std::mutex mu;
    std::condition_variable cv;
    size_t count = 0;
    std::list<std::thread> running;  // the threads of counted tasks
    std::list<std::thread> ending;   // threads whose task is over, not yet joined
    size_t joining = 0;              // threads being joined
};

Live& live() {
    // Made in place, so that counting never allocates (nor throws), and
    // never destroyed: a task thread may still be ending while the process
    // exits.
    alignas(Live) static unsigned char place[sizeof(Live)];
    static Live* l = new (place) Live;
    return *l;
}

void count_in() {
    Live& l = live();
    std::lock_guard lk(l.mu);
    ++l.count;
}

void count_out() {
    Live& l = live();
    std::lock_guard lk(l.mu);
    --l.count;
    l.cv.notify_all();
}

// Joins the threads whose task is over; lk holds live().mu, and holds it
// again on return.
void join_ending(std::unique_lock<std::mutex>& lk) {
    Live& l = live();
    std::list<std::thread> ending;
    ending.swap(l.ending);
    const size_t n = ending.size();
    l.joining += n;
    lk.unlock();
    for (std::thread& t : ending) {
        before_thread_join();
        t.join();
    }
    lk.lock();
    l.joining -= n;
    l.cv.notify_all();
}

template <class Body>
std::thread make_thread(std::string_view name, Body&& body) {
    before_thread_start(name);
    return std::thread(std::forward<Body>(body));
}

// Runs fn under the guard, on_fault (when set) getting a throw's text.
void run_guarded(std::string_view name, std::function<void()>& fn, FaultHandler& on_fault) {
    guard(name, fn, [&](std::string_view what) {
        if (on_fault) on_fault(what);
    });
}

class Pool {
public:
    explicit Pool(size_t n) {
        for (size_t i = 0; i < n; ++i) workers_.emplace_back([this] { run(); });
    }
    void post(std::function<void()> job) {
        {
            std::lock_guard lk(mu_);
            jobs_.push_back(std::move(job));
        }
        cv_.notify_one();
    }

private:
    void run() {
        for (;;) {
            std::function<void()> job;
            {
                std::unique_lock lk(mu_);
                cv_.wait(lk, [&] { return !jobs_.empty(); });
                job = std::move(jobs_.front());
                jobs_.pop_front();
            }
            job();
        }
    }
    std::mutex mu_;
    std::condition_variable cv_;
    std::deque<std::function<void()>> jobs_;
    std::vector<std::thread> workers_;
};

Pool& pool() {
    // never destroyed: workers may still be parked at exit
    static Pool* p = new Pool(std::max(1u, std::thread::hardware_concurrency()));
    return *p;
}

}  // namespace

std::thread start_thread(std::string name, std::function<void()> fn, FaultHandler on_fault) {
    return make_thread(name, [name, fn = std::move(fn), on_fault = std::move(on_fault)]() mutable {
        run_guarded(name, fn, on_fault);
    });
}

void spawn(std::function<void()> fn, std::string name, FaultHandler on_fault) {
    using Slot = std::list<std::thread>::iterator;
    struct Work {
        std::string name;
        std::function<void()> fn;
        FaultHandler on_fault;
        Slot slot;
    };
    Live& l = live();
    {
        // Threads of tasks that ended since the last spawn end now.
        std::unique_lock lk(l.mu);
        if (!l.ending.empty()) join_ending(lk);
    }
    auto work = std::make_unique<Work>(Work{std::move(name), std::move(fn), std::move(on_fault), {}});
    std::list<std::thread> slot(1);
    work->slot = slot.begin();
    std::string_view label = work->name;
    // Counted before the thread starts, and uncounted again when no thread
    // could be made. The thread moves itself to the ending ones under the
    // lock, so only once its slot is in place.
    std::lock_guard lk(l.mu);
    ++l.count;
    try {
        slot.front() = make_thread(label, [work = std::move(work)]() mutable {
            const Slot self = work->slot;
            {
                // The task's state goes before the task is uncounted: once
                // wait_idle() returns, nothing of it may still run.
                auto held = std::move(work);
                run_guarded(held->name, held->fn, held->on_fault);
            }
            Live& tasks = live();
            std::lock_guard ended(tasks.mu);
            tasks.ending.splice(tasks.ending.end(), tasks.running, self);
            --tasks.count;
            tasks.cv.notify_all();
        });
    } catch (...) {
        --l.count;
        l.cv.notify_all();
        throw;
    }
    l.running.splice(l.running.end(), slot);
}

// ---- bounded pool ----------------------------------------------------------------

struct BoundedPool::State {
    std::string name;
    size_t limit = 1;
    std::mutex mu;
    std::condition_variable cv;
    std::deque<std::function<void()>> queue;
    std::vector<std::thread> threads;
    size_t idle = 0;
    bool stop = false;

    void work() {
        std::unique_lock lk(mu);
        for (;;) {
            ++idle;
            cv.wait(lk, [&] { return stop || !queue.empty(); });
            --idle;
            if (stop) return;
            std::function<void()> fn = std::move(queue.front());
            queue.pop_front();
            lk.unlock();
            {
                auto held = std::move(fn);
                guard(name, held);
            }
            count_out();
            lk.lock();
        }
    }
};

BoundedPool::BoundedPool(std::string name, size_t limit) : state_(std::make_shared<State>()) {
    state_->name = std::move(name);
    state_->limit = std::max<size_t>(1, limit);
}

BoundedPool::~BoundedPool() {
    std::vector<std::thread> threads;
    size_t dropped = 0;
    {
        std::lock_guard lk(state_->mu);
        state_->stop = true;
        dropped = state_->queue.size();
        threads.swap(state_->threads);
    }
    state_->cv.notify_all();
    for (auto& t : threads) {
        if (t.get_id() == std::this_thread::get_id()) t.detach();
        else t.join();
    }
    std::deque<std::function<void()>> queued;
    {
        std::lock_guard lk(state_->mu);
        queued.swap(state_->queue);
    }
    queued.clear();
    for (size_t i = 0; i < dropped; ++i) count_out();
}

std::expected<void, std::string> BoundedPool::post(std::function<void()> fn) {
    State& s = *state_;
    std::unique_lock lk(s.mu);
    if (s.stop) return std::unexpected(s.name + " is stopping");
    // Queued, then counted: a throw of the queue leaves nothing counted, and
    // under the lock no thread takes the item before it is counted.
    s.queue.push_back(std::move(fn));
    count_in();
    if (s.idle < s.queue.size() && s.threads.size() < s.limit) {
        try {
            s.threads.reserve(s.threads.size() + 1);  // a thread once made is kept
            s.threads.push_back(make_thread(s.name, [st = state_] { st->work(); }));
        } catch (const std::exception& e) {
            if (s.threads.empty()) {
                // Nothing would ever run it.
                auto dropped = std::move(s.queue.back());
                s.queue.pop_back();
                lk.unlock();
                count_out();
                return std::unexpected(std::string(e.what()));
            }
        }
    }
    lk.unlock();
    s.cv.notify_one();
    return {};
}

size_t BoundedPool::threads() const {
    std::lock_guard lk(state_->mu);
    return state_->threads.size();
}

// ---- waiting and the data-parallel pool -------------------------------------------

void wait_idle() {
    Live& l = live();
    std::unique_lock lk(l.mu);
    for (;;) {
        if (!l.ending.empty()) {
            join_ending(lk);
        } else if (l.count == 0 && l.joining == 0) {
            return;
        } else {
            l.cv.wait(lk);
        }
    }
}

void parallel_for(size_t n, const std::function<void(size_t)>& fn) {
    if (n == 0) return;
    std::mutex mu;
    std::condition_variable cv;
    size_t remaining = n;
    std::exception_ptr first;
    for (size_t i = 0; i < n; ++i) {
        pool().post([&, i] {
            std::exception_ptr err;
            try {
                fn(i);
            } catch (...) {
                err = std::current_exception();
            }
            std::lock_guard lk(mu);
            if (err && !first) first = err;
            if (--remaining == 0) cv.notify_all();
        });
    }
    std::unique_lock lk(mu);
    cv.wait(lk, [&] { return remaining == 0; });
    if (first) std::rethrow_exception(first);
}

// ---- side by side ----------------------------------------------------------

namespace {

// The cores this process may run on (fewer than the machine's under taskset).
unsigned usable_cores() {
    cpu_set_t set;
    if (sched_getaffinity(0, sizeof set, &set) == 0) return unsigned(std::max(1, CPU_COUNT(&set)));
    return std::max(1u, std::thread::hardware_concurrency());
}

// Threads that side_by_side calls run beside their own thread.
std::atomic<unsigned> side_threads_in_use{0};

unsigned reserve_side_threads(unsigned wanted) {
    const unsigned cap = usable_cores() - 1;
    unsigned in_use = side_threads_in_use.load();
    for (;;) {
        const unsigned got = std::min(wanted, cap > in_use ? cap - in_use : 0u);
        if (got == 0) return 0;
        if (side_threads_in_use.compare_exchange_weak(in_use, in_use + got)) return got;
    }
}

// The threads beside the callers, made on first need and kept: a call
// starts none of its own.
BoundedPool& side_pool() {
    static BoundedPool* p = new BoundedPool("side", usable_cores() - 1);
    return *p;
}

// One call's work. A helper that starts after the caller has taken the last
// item leaves at once: the caller waits only for helpers that joined in.
struct Shared {
    const std::function<void(size_t)>* work;
    size_t n;
    std::atomic<size_t> next{0};
    std::vector<std::exception_ptr> errors;
    std::mutex mu;
    std::condition_variable cv;
    size_t helping = 0;
    bool closed = false;

    void drain() {
        for (size_t i; (i = next.fetch_add(1)) < n;) {
            try {
                (*work)(i);
            } catch (...) {
                errors[i] = std::current_exception();
            }
        }
    }
};

}  // namespace

void side_by_side(size_t n, const std::function<void(size_t)>& work) {
    auto shared = std::make_shared<Shared>();
    shared->work = &work;
    shared->n = n;
    shared->errors.resize(n);
    {
        // However this ends: closed to helpers yet to join, each one that
        // joined waited for, the side threads given back.
        struct Close {
            Shared& s;
            unsigned reserved = 0;
            ~Close() {
                {
                    std::unique_lock lk(s.mu);
                    s.closed = true;
                    s.cv.wait(lk, [&] { return s.helping == 0; });
                }
                side_threads_in_use -= reserved;
            }
        } close{*shared};
        close.reserved = n > 1 ? reserve_side_threads(unsigned(std::min<size_t>(n - 1, 1024))) : 0;
        try {
            for (unsigned t = 0; t < close.reserved; ++t) {
                auto posted = side_pool().post([shared] {
                    {
                        std::lock_guard lk(shared->mu);
                        if (shared->closed) return;
                        ++shared->helping;
                    }
                    shared->drain();
                    std::lock_guard lk(shared->mu);
                    if (--shared->helping == 0) shared->cv.notify_all();
                });
                if (!posted) break;
            }
        } catch (const std::exception&) {
            // No room for another helper: as for one that cannot be made.
        }
        // The helpers posted so far and this thread share the work.
        shared->drain();
    }
    for (auto& e : shared->errors)
        if (e) std::rethrow_exception(e);
}

}  // namespace tomeva::tasks
