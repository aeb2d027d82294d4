// UTF-8 validation and repair (no overlong forms, surrogates or values past
// U+10FFFF).
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace tomeva {

// Length of the UTF-8 sequence at s[i]: > 0 valid; < 0 invalid, the negated
// length of its maximal invalid subpart (at least 1); 0 when the bytes end
// inside a sequence that could still complete.
int utf8_sequence(std::string_view s, size_t i);

bool is_valid_utf8(std::string_view bytes);

// UTF-8 with every maximal invalid sequence replaced by U+FFFD.
std::string utf8_lossy(std::string_view bytes);

}  // namespace tomeva
