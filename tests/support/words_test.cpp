#include <gtest/gtest.h>

#include "support/words.hpp"

using namespace tomeva;

TEST(LowerCase, FullUnicodeMapping) {
    struct Case {
        const char* text;
        const char* lower;
    };
    const Case cases[] = {
        {"Table Of CONTENTS", "table of contents"},
        {"ÉLAN Ärger", "élan ärger"},
        {"ΟΔΥΣΣΕΥΣ", "οδυσσευς"},  // final sigma
        {"İstanbul", "i̇stanbul"},  // one character becomes two
        {"", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(lower_case(c.text), c.lower) << c.text;
}

TEST(Words, TrimAndCountAcrossUnicodeWhiteSpace) {
    struct Case {
        std::string_view text, trimmed;
        size_t words;
    };
    const Case cases[] = {
        {"", "", 0},
        {" \t\r\n", "", 0},
        {"  a b  ", "a b", 2},
        {"\u00A0\u3000word\u2028\u00A0", "word", 1},
        {"caf\u00E9\u00A0au\u2003lait", "caf\u00E9\u00A0au\u2003lait", 3},
        {"\u00E9", "\u00E9", 1},
        {"x \xE2\x80", "x \xE2\x80", 2},  // a cut-off character is no white space
        {"\xA0 y", "\xA0 y", 2},
        {"a\xE0\x80\xA0" "b", "a\xE0\x80\xA0" "b", 1},  // an overlong space is no white space
    };
    for (const auto& c : cases) {
        EXPECT_EQ(trim_white_space(c.text), c.trimmed) << c.text;
        EXPECT_EQ(count_words(c.text), c.words) << c.text;
        EXPECT_EQ(split_words(c.text).size(), c.words) << c.text;
    }
}
