/*
 * Builds error chains and turns system error numbers into text.
 */
#include "support/error.hpp"

#include <cstring>
#include <fmt/format.h>

namespace tomeva {

Error Error::wrap(std::string outer) const {
    Error e(std::move(outer));
    e.causes.reserve(causes.size() + 1);
    // Wrapping "b" with cause "c" in "a" gives the causes "b", "c", and full() reads "a: b: c".
    // The kind and os_error are not carried over.
    e.causes.push_back(message);
    e.causes.insert(e.causes.end(), causes.begin(), causes.end());
    return e;
}

std::string Error::full() const {
    std::string out = message;
    for (const auto& c : causes) {
        out += ": ";
        out += c;
    }
    return out;
}

std::string os_error_text(int err) {
    char buf[256];
    // The GNU form returns the text, which need not be in `buf`.
    const char* s = strerror_r(err, buf, sizeof buf);
    return fmt::format("{} (os error {})", s, err);
}

Error os_failure(int err) {
    Error e(os_error_text(err));
    e.os_error = err;
    return e;
}

}  // namespace tomeva
