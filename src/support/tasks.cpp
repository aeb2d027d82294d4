#include "support/tasks.hpp"

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <exception>
#include <mutex>
#include <thread>
#include <vector>

namespace tomeva::tasks {

namespace {

std::mutex live_mu;
std::condition_variable live_cv;
size_t live = 0;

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

void spawn(std::function<void()> fn, std::string name) {
    // Counted before the thread starts (it may end at once), and uncounted
    // again when no thread could be made.
    {
        std::lock_guard lk(live_mu);
        ++live;
    }
    try {
        std::thread([fn = std::move(fn), name = std::move(name)]() mutable {
            {
                // The task's state goes before the task is uncounted: once
                // wait_idle() returns, nothing of it may still run.
                auto work = std::move(fn);
                auto label = std::move(name);
                try {
                    work();
                } catch (const std::exception& e) {
                    std::fprintf(stderr, "[%s] task ended abnormally: %s\n", label.c_str(), e.what());
                } catch (...) {
                    std::fprintf(stderr, "[%s] task ended abnormally\n", label.c_str());
                }
            }
            std::lock_guard lk(live_mu);
            --live;
            live_cv.notify_all();
        }).detach();
    } catch (...) {
        std::lock_guard lk(live_mu);
        --live;
        live_cv.notify_all();
        throw;
    }
}

void wait_idle() {
    std::unique_lock lk(live_mu);
    live_cv.wait(lk, [] { return live == 0; });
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

}  // namespace tomeva::tasks
