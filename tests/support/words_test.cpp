/*
 * Checks lower-casing, trimming, word counting and word-limited excerpts against tables of literal
 * texts. White space beyond ASCII and malformed bytes are mixed in, so working byte by byte would
 * not pass.
 */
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
    // U+00A0 is encoded as C2 A0, so a lone A0 byte is malformed and must stay as part of a word.
    // Trimming leaves inner spacing alone.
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
        {"  one\u00a0two\u2003three\tfour\n", "one\u00a0two\u2003three\tfour", 4},
        {"\u3000 x y \u2028", "x y", 2},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(trim_white_space(c.text), c.trimmed) << c.text;
        EXPECT_EQ(count_words(c.text), c.words) << c.text;
        // Splitting and counting share one expected number, so they must agree on what separates
        // words.
        EXPECT_EQ(split_words(c.text).size(), c.words) << c.text;
    }
}

TEST(FirstWords, KeepsOrCollapsesSpacing) {
    const std::string text = "alpha  beta\n gamma";
    // A text of at most n words is expected back unchanged, outer and inner spacing included; a
    // longer one gives its first n words joined by single spaces. With n = 3, "a  b   c" stays as
    // it is, while four words collapse to "a b c".
    struct Case {
        std::string text;
        size_t n;
        std::string out;
    } cases[] = {
        {text, 2, "alpha beta"}, {text, 3, text}, {text, 0, ""},     {"  \n\t ", 0, "  \n\t "},
        {"  \n\t ", 5, "  \n\t "}, {"\n lead  x y", 2, "lead x"},  {"a\u00a0b\u3000c", 2, "a b"},
        {"a  b   c", 3, "a  b   c"}, {"a  b \n  c d", 3, "a b c"},
    };
    for (const auto& c : cases) EXPECT_EQ(first_words(c.text, c.n), c.out) << c.text << " / " << c.n;
}
