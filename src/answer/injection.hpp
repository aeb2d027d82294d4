// Tagged-chunk injection: the flagged chunks of the kinds of section that a
// question calls for, put in front of or behind the retrieved passages, and
// item-catalogue chunks removed for item questions.
#pragma once

#include <cstdint>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "answer/retrieve.hpp"
#include "index/store.hpp"

namespace tomeva {

using PassageKey = std::pair<std::string, int64_t>;  // (db_path, chunk_id)

struct Collected {
    std::vector<RetrievedChunk> passages;
    std::set<PassageKey> keys;
};

// Up to `per_store` flagged chunks of each store, in store then page order;
// logs its lines under `tag`.
Collected collect_tagged_chunks(const std::vector<BookHandle>& handles, std::string_view tag, SectionKind kind,
                                size_t per_store);

// The collected passages, then the earlier ones not among them while fewer
// than top_k are held.
std::vector<RetrievedChunk> merge_front(const Collected& collected, const std::vector<RetrievedChunk>& passages,
                                        uint64_t top_k);
// The earlier passages, then collected ones not among them while fewer than
// top_k are held.
std::vector<RetrievedChunk> merge_back(const std::vector<RetrievedChunk>& passages, const Collected& collected,
                                       uint64_t top_k);

// Removes the item-catalogue chunks of every store.
std::vector<RetrievedChunk> filter_catalogue(const std::vector<BookHandle>& handles,
                                             std::vector<RetrievedChunk> passages);

struct Injected {
    std::vector<RetrievedChunk> passages;
    size_t lexicon_chunks = 0;  // glossary chunks injected
};

// Runs the steps of the detected intents in their fixed order.
Injected inject_tagged_chunks(const std::vector<BookHandle>& handles, std::vector<RetrievedChunk> passages,
                              std::string_view question, std::string_view template_id, uint64_t top_k);

}  // namespace tomeva
