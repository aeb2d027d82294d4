/*
 * Turns readings of the system clock into UTC text or whole seconds, with times before 1970
 * handled apart.
 */
#include "support/clock.hpp"

#include <ctime>
#include <fmt/format.h>

namespace tomeva {

std::string rfc3339_utc(std::chrono::system_clock::time_point t) {
    using namespace std::chrono;
    auto ns_total = duration_cast<nanoseconds>(t.time_since_epoch()).count();
    int64_t secs = ns_total / 1'000'000'000;
    int64_t ns = ns_total % 1'000'000'000;
    // Division rounds toward zero, so a time before 1970 can leave a negative rest. For -1.5 s,
    // secs is -1 and ns -500000000; this makes them -2 and 500000000, printed as
    // 1969-12-31T23:59:58.500+00:00.
    if (ns < 0) {
        ns += 1'000'000'000;
        --secs;
    }
    time_t tt = time_t(secs);
    struct tm tm {};
    gmtime_r(&tt, &tm);
    std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", tm.tm_year + 1900, tm.tm_mon + 1,
                                  tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
    if (ns != 0) {
        // The shortest exact width is chosen: 120000000 ns gives ".120", 120500000 ns gives
        // ".120500".
        if (ns % 1'000'000 == 0)
            out += fmt::format(".{:03}", ns / 1'000'000);
        else if (ns % 1'000 == 0)
            out += fmt::format(".{:06}", ns / 1'000);
        else
            out += fmt::format(".{:09}", ns);
    }
    out += "+00:00";
    return out;
}

std::string rfc3339_now() { return rfc3339_utc(std::chrono::system_clock::now()); }

uint64_t unix_seconds_now() {
    auto s = std::chrono::duration_cast<std::chrono::seconds>(
                 std::chrono::system_clock::now().time_since_epoch())
                 .count();
    return s < 0 ? 0 : uint64_t(s);
}

}  // namespace tomeva
