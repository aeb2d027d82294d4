// The chunker: a book's page texts cut into overlapping windows.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace tomeva {

struct ChunkConfig {
    uint64_t max_chars = 1000;  // bytes of UTF-8
    uint64_t overlap = 150;     // bytes
    uint64_t min_words = 15;
};

struct Chunk {
    std::vector<uint64_t> pages;        // exactly one element, equal to page
    std::string text;                   // trimmed window text
    std::string full_text;              // the same text (the embedded one)
    std::vector<std::string> element_types;  // {"paragraph"}
    std::optional<std::string> heading;      // always absent
    uint64_t id = 0;                    // running number across the book
    uint64_t page = 0;                  // 1-based
    uint64_t word_count = 0;
};

// (first page, last page), 1-based, both included.
using SkipRange = std::pair<uint64_t, uint64_t>;

}  // namespace tomeva
