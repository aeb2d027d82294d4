/*
 * Checks UTF-8 decoding with tables of valid and broken byte strings, many of them at the edges of
 * the encoded ranges. Two helpers walk a string with next_code_point: one collects the decoded
 * values, the other notes where each byte's character begins. The first test compares with
 * hand-written text. The second starts from hand-written code points and derives its other
 * expectations, so the functions are also held against each other.
 */
#include "support/utf8.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace tomeva {
namespace {

// next_code_point moves i past the bytes it read, so the loop has no step of its own; a call that
// left i in place would never end.
std::vector<char32_t> code_points(std::string_view s) {
    std::vector<char32_t> out;
    for (size_t i = 0; i < s.size();) out.push_back(next_code_point(s, i));
    return out;
}

// For every byte, the start of the character that the decoder reads it in.
std::vector<size_t> char_starts(std::string_view s) {
    std::vector<size_t> out;
    for (size_t i = 0; i < s.size();) {
        size_t at = i;
        next_code_point(s, i);
        // One copy of the start per byte read: C3 A9 BF BF gives 0, 0, 2, 3.
        out.insert(out.end(), i - at, at);
    }
    return out;
}

TEST(Utf8, LossyDecodingReplacesEachMaximalInvalidSequence) {
    // A literal is split where a letter such as b follows a hex escape, which would otherwise take
    // it in as another digit.
    struct Case {
        std::string in, out;
        bool valid;
    } cases[] = {
        {"plain \xC3\xA9 \xF0\x9F\x90\x89", "plain \xC3\xA9 \xF0\x9F\x90\x89", true},
        {"a\xFF" "b", "a\xEF\xBF\xBD" "b", false},
        {"\xE2\x82", "\xEF\xBF\xBD", false},                    // truncated: one replacement
        {"\xC0\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD", false},        // overlong
        {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD", false},  // surrogate
        {"\xF4\x90\x80\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD", false},  // past U+10FFFF
    };
    for (const auto& c : cases) {
        EXPECT_EQ(utf8_lossy(c.in), c.out) << c.in;
        EXPECT_EQ(is_valid_utf8(c.in), c.valid) << c.in;
    }
}

// Every form the decoder takes apart: one U+FFFD per maximal invalid
// sequence, the same in the code points, the validity check, the lossy text
// and the step back to a character's start.
TEST(Utf8, DecoderRejectsAndBoundaries) {
    constexpr char32_t R = 0xFFFD;
    // The bytes come from a C string, so a case holding a zero byte would be cut short there.
    struct Case {
        const char* name;
        std::string bytes;
        std::vector<char32_t> decoded;
    } cases[] = {
        {"overlong 2-byte NUL", "\xC0\x80", {R, R}},
        {"overlong 2-byte U+007F", "\xC1\xBF", {R, R}},
        {"overlong 3-byte space", "a\xE0\x80\xA0" "b", {'a', R, R, R, 'b'}},
        {"overlong 3-byte U+07FF", "\xE0\x9F\xBF", {R, R, R}},
        {"overlong 4-byte space", "\xF0\x80\x80\xA0", {R, R, R, R}},
        {"overlong 4-byte U+FFFF", "\xF0\x8F\xBF\xBF", {R, R, R, R}},
        {"surrogate U+D800", "\xED\xA0\x80", {R, R, R}},
        {"surrogate U+DFFF", "\xED\xBF\xBF", {R, R, R}},
        {"surrogate pair as two", "\xED\xA0\xBD\xED\xB0\x89", {R, R, R, R, R, R}},
        {"U+110000", "\xF4\x90\x80\x80", {R, R, R, R}},
        {"lead past U+10FFFF", "\xF5\x80\x80\x80", {R, R, R, R}},
        {"lone continuation", "a\x80" "b", {'a', R, 'b'}},
        {"continuations after a character", "\xC3\xA9\xBF\xBF", {0xE9, R, R}},
        {"truncated 2-byte at end", "a\xC3", {'a', R}},
        {"truncated 3-byte at end", "\xE2\x82", {R}},
        {"truncated 4-byte at end", "\xF0\x9F\x90", {R}},
        {"truncated before ASCII", "\xE2\x82" "a", {R, 'a'}},
        {"truncated before a lead", "\xF0\x9F\xC3\xA9", {R, 0xE9}},
        {"run of continuations", "\xF0\x9F\x90\x89\x80\x80\x80\x80", {0x1F409, R, R, R, R}},
        {"0xFE", "\xFE", {R}},
        {"0xFF", "\xFF" "\xFF", {R, R}},
        {"U+007F", "\x7F", {0x7F}},
        {"U+0080", "\xC2\x80", {0x80}},
        {"U+07FF", "\xDF\xBF", {0x7FF}},
        {"U+0800", "\xE0\xA0\x80", {0x800}},
        {"U+D7FF", "\xED\x9F\xBF", {0xD7FF}},
        {"U+E000", "\xEE\x80\x80", {0xE000}},
        {"U+FFFF", "\xEF\xBF\xBF", {0xFFFF}},
        {"U+10000", "\xF0\x90\x80\x80", {0x10000}},
        {"U+10FFFF", "\xF4\x8F\xBF\xBF", {0x10FFFF}},
    };
    for (const auto& c : cases) {
        // Validity is read off the expected values, so no case may contain a well-formed U+FFFD
        // (EF BF BD): it would be expected to be invalid.
        bool valid = std::find(c.decoded.begin(), c.decoded.end(), R) == c.decoded.end();
        EXPECT_EQ(code_points(c.bytes), c.decoded) << c.name;
        EXPECT_EQ(is_valid_utf8(c.bytes), valid) << c.name;
        std::string lossy = utf8_lossy(c.bytes);
        EXPECT_TRUE(is_valid_utf8(lossy)) << c.name;
        // Each replacement is itself the character U+FFFD, so the repaired text must decode to the
        // same list as the broken bytes.
        EXPECT_EQ(code_points(lossy), c.decoded) << c.name;
        if (valid) {
            EXPECT_EQ(lossy, c.bytes) << c.name;
        }
        std::vector<size_t> starts;
        // Asks from inside characters too: E2 82 followed by an a must give 0, 0, 2.
        for (size_t i = 0; i < c.bytes.size(); ++i) starts.push_back(utf8_char_start(c.bytes, i));
        EXPECT_EQ(starts, char_starts(c.bytes)) << c.name;
    }
}

}  // namespace
}  // namespace tomeva
