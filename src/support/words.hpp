// Words: maximal runs of characters that are not Unicode White_Space.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace tomeva {

bool is_white_space(char32_t cp);

std::vector<std::string_view> split_words(std::string_view text);
size_t count_words(std::string_view text);

// More than n words: the first n joined by single spaces; otherwise a copy.
std::string first_words(std::string_view text, size_t n);

// The pieces between form feeds (n form feeds give n + 1 pieces).
std::vector<std::string_view> split_form_feeds(std::string_view text);

// Writes every C0 control character but tab and line feed as a space, so
// that a page text can never hold the form feed that separates pages.
void blank_control_chars(std::string& text);
inline bool is_blanked_control(char32_t c) { return c < 0x20 && c != '\t' && c != '\n'; }

// Trims Unicode White_Space from both ends.
std::string_view trim_white_space(std::string_view text);

// Full Unicode lower-case mapping (context-free of any locale).
std::string lower_case(std::string_view text);
// Full Unicode upper-case mapping ("ß" becomes "SS").
std::string upper_case(std::string_view text);

}  // namespace tomeva
