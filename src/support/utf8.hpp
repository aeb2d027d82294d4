// UTF-8 decoding, the one strict reading of bytes as text: no overlong
// forms, surrogates or values past U+10FFFF. Invalid bytes are read as
// maximal invalid sequences, each one character U+FFFD.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace tomeva {

// Length of the UTF-8 sequence at s[i]: > 0 valid; < 0 invalid, the negated
// length of its maximal invalid subpart (at least 1); 0 when the bytes end
// inside a sequence that could still complete.
int utf8_sequence(std::string_view s, size_t i);

// Decodes the character at s[i] and moves i past it; an invalid sequence
// (or one cut off by the end) decodes as U+FFFD.
char32_t next_code_point(std::string_view s, size_t& i);

// The start of the character that holds byte i (i < s.size()), in the
// reading of next_code_point.
size_t utf8_char_start(std::string_view s, size_t i);

bool is_valid_utf8(std::string_view bytes);

// UTF-8 with every maximal invalid sequence replaced by U+FFFD.
std::string utf8_lossy(std::string_view bytes);

// Decoding of a byte stream piece by piece: appends the text of `bytes` to
// `out` with invalid sequences dropped, and answers the bytes of an
// incomplete sequence at the end, to be put in front of the next piece.
std::string utf8_append_valid(std::string_view bytes, std::string& out);

}  // namespace tomeva
