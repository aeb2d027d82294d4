// A held moment: a point in a fake or a test hook where the callers wait
// until the test releases them, so that a test sees the state there for as
// long as it needs, whatever the load of the machine.
//
//     HeldMoment snapshot_written;      // shared by the hook and the test
//     hook:  snapshot_written.hold();   // tells it is reached, then waits
//     test:  ASSERT_TRUE(snapshot_written.wait_reached());
//            ... look at the state, or kill the process ...
//            snapshot_written.release();
//
// Every wait has a guard of minutes that only a hang reaches; a hold whose
// guard passes goes on as if released (and answers false).
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>

namespace tomeva::testkit {

// The bound of every wait for an event: long enough for any load, short of
// the suite's time-out of a test.
inline constexpr std::chrono::seconds kEventGuard{120};

class HeldMoment {
public:
    // Counts the caller as reached and blocks it until release(); answers
    // whether it was released (false: the guard passed).
    bool hold(std::chrono::seconds guard = kEventGuard);
    // Counts the caller as reached without holding it (a hook that waits
    // for something else).
    void pass();
    // Waits until `count` callers have reached hold(); answers whether they have.
    bool wait_reached(size_t count = 1, std::chrono::seconds guard = kEventGuard) const;
    // Lets every held caller and every later one through.
    void release();
    size_t reached() const;

private:
    mutable std::mutex mu_;
    mutable std::condition_variable cv_;
    size_t reached_ = 0;
    bool released_ = false;
};

}  // namespace tomeva::testkit
