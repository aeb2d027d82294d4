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
