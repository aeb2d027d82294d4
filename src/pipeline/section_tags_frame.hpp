// The frame that every section detector shares: lowered text, the page's
// lines and keyword-list tests.
#pragma once

#include <algorithm>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tomeva::section_frame {

using Phrases = std::span<const std::string_view>;

// Full Unicode lower-casing.
std::string lower_text(std::string_view text);

// The text split at "\n", each piece trimmed of white space, empty pieces
// dropped.
std::vector<std::string_view> page_lines(std::string_view text);
std::vector<std::string> lower_lines(std::span<const std::string_view> lines);

// True when at least one phrase occurs in the text.
bool any_of(std::string_view lowered, Phrases phrases);
// The number of distinct phrases that occur in the text.
uint32_t count_of(std::string_view lowered, Phrases phrases);
// The number of lines that contain at least one of the phrases.
uint32_t lines_with_any(std::span<const std::string> lowered_lines, Phrases phrases);

inline float ratio(uint64_t count, uint64_t lines) { return float(count) / float(lines); }
inline float flag(bool b) { return b ? 1.0f : 0.0f; }
inline float cap(float score) { return std::min(score, 1.0f); }
inline float clamp01(float score) { return std::clamp(score, 0.0f, 1.0f); }

}  // namespace tomeva::section_frame
