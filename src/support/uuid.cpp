/*
 * Draws 16 random bytes, going on after short or interrupted reads, and formats them as hex groups
 * of 8-4-4-4-12 digits.
 */
#include "support/uuid.hpp"

#include <cerrno>
#include <sys/random.h>

#include "support/hash.hpp"

namespace tomeva {

std::string uuid_v4() {
    unsigned char b[16];
    size_t got = 0;
    while (got < sizeof b) {
        ssize_t n = getrandom(b + got, sizeof b - got, 0);
        if (n < 0) {
            if (errno == EINTR) continue;
            std::abort();  // the kernel's random source is required
        }
        got += size_t(n);
    }
    // Sets the version digit to 4 and the variant bits to 10, so the fourth group starts with 8,
    // 9, a or b.
    b[6] = (b[6] & 0x0F) | 0x40;
    b[8] = (b[8] & 0x3F) | 0x80;
    std::string hex = to_hex(b, sizeof b);
    return hex.substr(0, 8) + "-" + hex.substr(8, 4) + "-" + hex.substr(12, 4) + "-" + hex.substr(16, 4) + "-" +
           hex.substr(20);
}

}  // namespace tomeva
