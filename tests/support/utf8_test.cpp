#include "support/utf8.hpp"

#include <gtest/gtest.h>

#include <string>

namespace tomeva {
namespace {

TEST(Utf8, LossyDecodingReplacesEachMaximalInvalidSequence) {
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

}  // namespace
}  // namespace tomeva
