// The frame that every section detector shares: keyword-list tests over the
// lowered page and its lines.
#pragma once

#include <algorithm>
#include <cstdint>
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tomeva::section_frame {

using Phrases = std::span<const std::string_view>;

// What one keyword list found in a text.
struct ListHits {
    uint32_t distinct = 0;  // phrases of the list that occur (each counts once)
    uint32_t lines = 0;     // "\n"-separated lines holding at least one of them
    bool any() const { return distinct > 0; }
};

// Finds every phrase of several keyword lists in one pass over a text (an
// Aho-Corasick automaton over byte classes), with the same outcome as one
// substring search per phrase in the lower-cased text. Phrases are lower
// case and contain no line break.
class PhraseMatcher {
public:
    PhraseMatcher(std::initializer_list<Phrases> lists);
    // One entry per list, in construction order. An ASCII text is folded to
    // lower case on the fly; any other is lower-cased first.
    std::vector<ListHits> scan(std::string_view text) const;

private:
    std::vector<ListHits> scan_lowered(std::string_view text) const;

    static constexpr uint32_t kMatches = 0x80000000u;

    size_t lists_ = 0;
    std::vector<uint32_t> phrase_list_;  // list of each phrase
    uint8_t byte_class_[256] = {};       // 0: a byte no phrase contains
    uint32_t classes_ = 1;
    std::vector<uint32_t> next_;       // row of a state + class -> edge
    std::vector<uint32_t> out_start_;  // phrases ending at a state: out_[out_start_[s] .. out_start_[s + 1])
    std::vector<uint32_t> out_;
};

inline float ratio(uint64_t count, uint64_t lines) { return float(count) / float(lines); }
inline float flag(bool b) { return b ? 1.0f : 0.0f; }
inline float cap(float score) { return std::min(score, 1.0f); }
inline float clamp01(float score) { return std::clamp(score, 0.0f, 1.0f); }

}  // namespace tomeva::section_frame
