/*
 * Classifies bytes in utf8_sequence and builds the other readers on its three-way answer: valid,
 * invalid or cut off. unit_length turns that answer into a step of at least one byte, so loops
 * over bad input still advance. Only utf8_append_valid keeps a cut-off end apart; the others count
 * it as one invalid unit or as a failure.
 */
#include "support/utf8.hpp"

namespace tomeva {

namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

bool is_continuation(unsigned char c) { return (c & 0xC0) == 0x80; }

// The bytes next_code_point reads at s[i].
size_t unit_length(std::string_view s, size_t i) {
    int n = utf8_sequence(s, i);
    return n > 0 ? size_t(n) : n < 0 ? size_t(-n) : s.size() - i;
}

}  // namespace

int utf8_sequence(std::string_view s, size_t i) {
    auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
    unsigned char c = b(i);
    if (c < 0x80) return 1;
    int len;
    unsigned char lo = 0x80, hi = 0xBF;  // range of the second byte
    // C0 and C1 could only start overlong forms, and bytes from F5 up would pass U+10FFFF.
    if (c >= 0xC2 && c <= 0xDF) {
        len = 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
        len = 3;
        // The narrowed second byte shuts out overlong forms (after E0 and F0), surrogates (after
        // ED) and values past U+10FFFF (after F4).
        if (c == 0xE0) lo = 0xA0;
        if (c == 0xED) hi = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
        len = 4;
        if (c == 0xF0) lo = 0x90;
        if (c == 0xF4) hi = 0x8F;
    } else {
        return -1;
    }
    for (int k = 1; k < len; ++k) {
        if (i + k >= s.size()) return 0;
        unsigned char x = b(i + k);
        bool ok = k == 1 ? (x >= lo && x <= hi) : is_continuation(x);
        // The offending byte is left out of the count: E2 82 41 gives -2, and 41 is then read on
        // its own.
        if (!ok) return -k;
    }
    return len;
}

char32_t next_code_point(std::string_view s, size_t& i) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
        ++i;
        return c;
    }
    int n = utf8_sequence(s, i);
    if (n <= 0) {
        i += unit_length(s, i);
        return 0xFFFD;
    }
    // The shift leaves the lead's payload bits, 0x0F for n = 3. E2 82 AC gives 2, then 0x82, then
    // 0x20AC.
    char32_t cp = c & (0x7F >> n);
    for (int k = 1; k < n; ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
    i += size_t(n);
    return cp;
}

size_t utf8_char_start(std::string_view s, size_t i) {
    // A character is at most four bytes, all but the first continuation
    // bytes; a continuation byte that no lead before it takes in stands alone.
    for (size_t back = 0; back < 4 && back <= i; ++back) {
        size_t lead = i - back;
        if (is_continuation(static_cast<unsigned char>(s[lead]))) continue;
        // A lead whose unit ends before i does not own that byte: in 41 80 with i = 1, the unit of
        // 41 ends at 1, so 1 is returned.
        return lead + unit_length(s, lead) > i ? lead : i;
    }
    return i;
}

bool is_valid_utf8(std::string_view bytes) {
    for (size_t i = 0; i < bytes.size();) {
        int n = utf8_sequence(bytes, i);
        if (n <= 0) return false;
        i += size_t(n);
    }
    return true;
}

std::string utf8_lossy(std::string_view bytes) {
    if (is_valid_utf8(bytes)) return std::string(bytes);
    std::string out;
    out.reserve(bytes.size() + 16);
    for (size_t i = 0; i < bytes.size();) {
        int n = utf8_sequence(bytes, i);
        if (n > 0) {
            out.append(bytes.substr(i, size_t(n)));
            i += size_t(n);
            continue;
        }
        out += kReplacement;
        i += unit_length(bytes, i);
    }
    return out;
}

std::string utf8_append_valid(std::string_view bytes, std::string& out) {
    size_t i = 0, run = 0;
    while (i < bytes.size()) {
        int n = utf8_sequence(bytes, i);
        if (n > 0) {
            i += size_t(n);
            continue;
        }
        // Flushes the valid bytes since run; the invalid ones after them are skipped.
        out.append(bytes.substr(run, i - run));
        if (n == 0) return std::string(bytes.substr(i));
        i += size_t(-n);
        run = i;
    }
    out.append(bytes.substr(run));
    return {};
}

}  // namespace tomeva
