// Passages found in the book stores of a question.
#pragma once

#include <cstdint>
#include <string>

namespace tomeva {

enum class MatchType { Semantic, Fts };

// A passage with its book. (db_path, chunk_id) is the passage key.
struct RetrievedChunk {
    std::string source;
    std::string db_path;  // the store path as text, invalid bytes as U+FFFD
    std::string text;
    int64_t chunk_id = 0;
    int64_t page = 0;
    int64_t word_count = 0;
    uint64_t term_hits = 0;
    float distance = 0.0f;  // after the term bonus
    MatchType match_type = MatchType::Semantic;
};

}  // namespace tomeva
