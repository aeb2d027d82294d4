// Output of the test programs: one compact JSON value per line on standard
// output, flushed at once.
#pragma once

#include <cstdio>
#include <mutex>
#include <string>

#include "support/json.hpp"

namespace tomeva::testtools {

// Guards standard output across threads.
inline std::mutex& output_mutex() {
    static std::mutex mu;
    return mu;
}

// Writes the line; the caller holds output_mutex().
inline void write_json_line(const json::Json& j) {
    std::string s = json::to_compact(j);
    std::fwrite(s.data(), 1, s.size(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

inline void print_json_line(const json::Json& j) {
    std::lock_guard lk(output_mutex());
    write_json_line(j);
}

}  // namespace tomeva::testtools
