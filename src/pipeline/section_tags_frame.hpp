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

// Finds every phrase of several keyword lists in one pass over a text, with
// the same outcome as one substring search per phrase. Phrases contain no
// line break and are at least two bytes long.
class PhraseMatcher {
public:
    PhraseMatcher(std::initializer_list<Phrases> lists);
    // One entry per list, in construction order.
    std::vector<ListHits> scan(std::string_view lowered) const;

private:
    struct Phrase {
        std::string_view text;
        uint32_t list;
        uint64_t head, mask;  // the first (up to) eight bytes, little-endian
    };
    std::vector<Phrase> phrases_;        // grouped by their first two bytes
    std::vector<uint32_t> bucket_start_;  // 65537 offsets into phrases_
    std::vector<uint64_t> bucket_used_;   // bitmap over the 65536 two-byte keys
    size_t lists_ = 0;
};

inline float ratio(uint64_t count, uint64_t lines) { return float(count) / float(lines); }
inline float flag(bool b) { return b ? 1.0f : 0.0f; }
inline float cap(float score) { return std::min(score, 1.0f); }
inline float clamp01(float score) { return std::clamp(score, 0.0f, 1.0f); }

}  // namespace tomeva::section_frame
