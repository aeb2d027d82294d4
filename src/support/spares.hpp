// Things handed back for the next user instead of being freed, so that their
// memory is allocated, and its pages faulted in, once rather than on every
// use. Shared by all threads.
#pragma once

#include <cstddef>
#include <mutex>
#include <utility>
#include <vector>

namespace tomeva {

template <class T>
class Spares {
public:
    // At most `keep` are kept; what comes back beyond them is dropped.
    explicit Spares(size_t keep) : keep_(keep) {}

    // A spare, or a new T when none is left.
    T take() {
        std::lock_guard lk(mu_);
        if (spare_.empty()) return T();
        T t = std::move(spare_.back());
        spare_.pop_back();
        return t;
    }

    // Never throws: what finds no room (the list cannot grow) is dropped.
    void give_back(T t) noexcept {
        std::lock_guard lk(mu_);
        if (spare_.size() >= keep_) return;
        try {
            spare_.push_back(std::move(t));
        } catch (...) {
        }
    }

    // A spare (or a new T) while the lease lives, then handed back.
    class Lease {
    public:
        explicit Lease(Spares& from) : from_(from), t_(from.take()) {}
        ~Lease() { from_.give_back(std::move(t_)); }
        Lease(const Lease&) = delete;
        Lease& operator=(const Lease&) = delete;
        T& operator*() { return t_; }
        T* operator->() { return &t_; }

    private:
        Spares& from_;
        T t_;
    };

private:
    size_t keep_;
    std::mutex mu_;
    std::vector<T> spare_;
};

}  // namespace tomeva
