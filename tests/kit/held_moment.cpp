/*
 * Blocks threads at a chosen point until a test lets them go, with a count and a flag that share
 * one mutex.
 */
#include "kit/held_moment.hpp"

namespace tomeva::testkit {

bool HeldMoment::hold(std::chrono::seconds guard) {
    std::unique_lock lk(mu_);
    ++reached_;
    // Holders and tests wait on the same cv_, so waking just one thread could wake the wrong one.
    cv_.notify_all();
    return cv_.wait_for(lk, guard, [&] { return released_; });
}

void HeldMoment::pass() {
    std::lock_guard lk(mu_);
    ++reached_;
    cv_.notify_all();
}

bool HeldMoment::wait_reached(size_t count, std::chrono::seconds guard) const {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, guard, [&] { return reached_ >= count; });
}

void HeldMoment::release() {
    {
        std::lock_guard lk(mu_);
        released_ = true;
    }
    cv_.notify_all();
}

size_t HeldMoment::reached() const {
    std::lock_guard lk(mu_);
    return reached_;
}

}  // namespace tomeva::testkit
