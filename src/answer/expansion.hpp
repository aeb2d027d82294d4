// Query expansion: a short model-written passage that leads the vector
// search, steered by the key terms of the books' own indexes.
#pragma once

#include <atomic>
#include <filesystem>
#include <utility>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "index/terms.hpp"  // IndexTerm

namespace tomeva {

namespace http {
class Client;
}

// Stable sort, heaviest first.
void sort_terms_by_weight(std::vector<IndexTerm>& terms);

// Equal full Unicode lower-case forms.
bool eq_ignore_case(std::string_view a, std::string_view b);

// " Key terms for this game system: {}." with the first 25 terms.
std::string format_key_terms_hint(const std::vector<IndexTerm>& terms);

// Sorts the gathered terms, merges neighbours equal but for letter case and
// answers the hint, or none when no term is left.
std::optional<std::string> key_terms_hint(std::vector<IndexTerm> terms);

// Up to 30 of the heaviest index terms of every store that opens and has
// them, turned into the hint (logged as "[vocab_hint] {}"); none without terms.
std::optional<std::string> collect_key_terms(
    const std::vector<std::pair<std::string, std::filesystem::path>>& stores);

// Trims, removes one lead-in phrase ("Sure! ", "Here is ", ...) and trims again.
std::string strip_lead_in(std::string_view text);

struct Expansion {
    std::string text;                    // the passage, or the question
    std::optional<std::string> failure;  // why the question was used
};

// One unstreamed chat request to POST {url}/api/chat; the reply's content
// after strip_lead_in. Any failure (no connection, silence past the read
// time-out, `cancel` set, an unreadable reply) answers the question.
Expansion expand_query_detailed(std::string_view url, std::string_view model, std::string_view question,
                                const std::optional<std::string>& hint, const std::atomic<bool>* cancel = nullptr,
                                const http::Client* client = nullptr);

// The passage or the question; logs "HyDE: {}…" or "HyDE failed: {} — using
// raw query" for the console programs.
std::string expand_query(std::string_view url, std::string_view model, std::string_view question,
                         const std::optional<std::string>& hint, const std::atomic<bool>* cancel = nullptr);

}  // namespace tomeva
