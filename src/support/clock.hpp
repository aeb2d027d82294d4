// Time stamps.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

namespace tomeva {

// RFC 3339 in UTC with "+00:00"; a fraction only when the sub-second part is
// not zero: 3 digits for whole milliseconds, 6 for whole microseconds, else 9.
std::string rfc3339_utc(std::chrono::system_clock::time_point t);
std::string rfc3339_now();

// Whole seconds since the Unix epoch; 0 before it.
uint64_t unix_seconds_now();

}  // namespace tomeva
