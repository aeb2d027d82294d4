/*
 * Maps each name to one held moment, so that the holding and releasing threads meet at the same
 * object.
 */
#include "test_holds.hpp"

#include <map>
#include <memory>
#include <mutex>
#include <string>

namespace tomeva {

testkit::HeldMoment& held_moment(std::string_view name) {
    static std::mutex mu;
    static std::map<std::string, std::unique_ptr<testkit::HeldMoment>, std::less<>> moments;
    std::lock_guard lk(mu);
    auto it = moments.find(name);
    if (it == moments.end()) it = moments.emplace(std::string(name), std::make_unique<testkit::HeldMoment>()).first;
    // No entry is ever erased, so the reference stays valid after the lock is dropped.
    return *it->second;
}

}  // namespace tomeva
