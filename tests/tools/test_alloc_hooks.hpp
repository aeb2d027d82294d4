// Allocations of the test program through operator new: a test makes one of
// its own thread's allocations fail, as when memory runs out.
#pragma once

#include <cstddef>

namespace tomeva::testkit {

// After `n` more allocations of this thread, the next one throws
// std::bad_alloc; those after it succeed again.
void fail_allocation(size_t n);

// Whether the failure asked for has happened. From here on no allocation of
// this thread fails.
bool allocation_failed();

}  // namespace tomeva::testkit
