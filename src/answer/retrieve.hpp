// Retrieval from book stores: opening a store for questions, the reads of
// one store (source name, terms, full-text and vector search, flagged
// chunks) and the hybrid retrieval that merges the passages of all stores.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "index/store.hpp"
#include "index/terms.hpp"
#include "support/error.hpp"
#include "support/sqlite.hpp"

namespace tomeva {

// One opened store of a question.
struct BookHandle {
    std::string name;             // display name as the request gave it
    std::filesystem::path path;   // the store file
    std::string source;           // meta `source`, else a copy of name
    StoreReader connection;       // closed with the handle
};

enum class MatchType { Semantic, Fts };

// A candidate passage of one store.
struct ScoredChunk {
    std::string text;
    int64_t id = 0;
    int64_t page = 0;
    int64_t word_count = 0;
    float distance = 0.0f;  // 0.0 for a full-text hit
    MatchType match_type = MatchType::Semantic;
};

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

// Terms read here (IndexTerm of index_extract) fill `term` and `weight` only.

inline constexpr std::array<std::string_view, 27> kFtsStopWords{
    "what", "does", "do",  "for", "an",  "a",  "the", "is",   "are",  "how",  "why", "when", "where", "who",
    "in",   "of",   "to",  "and", "give", "me", "my", "can",  "you",  "tell", "find", "show", "list"};

// ---- opening ----------------------------------------------------------------

// Opens an existing store read-only (never creating or writing it) and
// checks that it is a book store. Errors: "Index not found: {}. Re-index
// this book." when nothing exists at the path; "Not a book store: {}.
// Re-index this book." for a file without `chunks` and `chunk_embeddings`,
// and "Not a book store: {} is not a regular file ({kind}). Re-index this
// book." for a folder, a named pipe or a device, which is not opened; else
// the database error.
Result<StoreReader> open_book_store(const std::filesystem::path& path);

// A selected store that could not be opened, with the display name.
struct SkippedStore {
    std::string name;
    Error error;
};

// Opens each (display name, store path) pair, in order, leaving out the
// stores that fail to open (logged as "Skipping {}: {}", and added to
// `skipped` when given). The source is the meta `source` row, or the display
// name when it cannot be read.
std::vector<BookHandle> read_source_name(const std::vector<std::pair<std::string, std::filesystem::path>>& books,
                                         std::vector<SkippedStore>* skipped = nullptr);

// ---- table checks and terms -------------------------------------------------

// Whether the store has a `terms` table; any failure answers false.
bool table_exists(const db::Db& store);
// Whether the store has `chunks_fts`; any failure answers false.
bool fts_table_exists(const db::Db& store);

// The next readable row of `SELECT term, weight ...`; rows with a term that
// is not valid text or a weight that is not a number are skipped. The end,
// or a failing step, answers nullopt.
std::optional<IndexTerm> read_term_row(db::Stmt& rows);
// Every term, highest weight first; empty when the statement fails.
std::vector<IndexTerm> read_terms(const db::Db& store);

// ---- full-text search -------------------------------------------------------

// The question between double quotes, each inner quote doubled.
std::string phrase_expression(std::string_view question);

// The question's full-text terms one by one: tokens split at Unicode white
// space, stop words (compared lower-cased) and tokens under 3 bytes left
// out, each answered as written between double quotes.
class FtsTerms {
public:
    explicit FtsTerms(std::string_view question) : rest_(question) {}
    std::optional<std::string> next_fts_term();

private:
    std::string_view rest_;
};

// The terms joined by " AND "; nullopt when the question yields none.
std::optional<std::string> term_expression(std::string_view question);

// At most three chunks matching the expression, best rank first. Errors: the
// database error (prepare), or "FTS query failed" over the error of a step
// or of a row that does not read.
Result<std::vector<ScoredChunk>> fts_search(const db::Db& store, std::string_view match);

// ---- vector search ----------------------------------------------------------

// The k nearest chunks, nearest first. k is passed on bit for bit as a
// signed 64-bit value. Errors: the database error (prepare), or "Semantic
// search failed" over the error of a step (a vector of another width, a k
// the extension refuses) or of a row that does not read.
Result<std::vector<ScoredChunk>> vector_search(const db::Db& store, std::span<const float> query, uint64_t k);

// ---- passages ---------------------------------------------------------------

// How many terms occur in the text, both lower-cased; each term counts once.
uint64_t count_term_hits(std::string_view text, const std::vector<IndexTerm>& terms);

RetrievedChunk make_retrieved_chunk(const ScoredChunk& candidate, std::string_view source,
                                    const std::filesystem::path& store_path, uint64_t term_hits);

// The text without its trailing question marks.
std::string trim_question_marks(std::string_view text);

// Total order on distances: numbers ascending, NaN after every number.
bool distance_less(float a, float b);

// ---- hybrid retrieval -------------------------------------------------------

// Vector passages of every store (with the term bonus and an optional second
// vector), merged with a per-store share of max(1, top_k / stores) places,
// the nearest leftovers up to top_k, then full-text hits of chunks not yet
// in the answer while fewer than top_k passages are held. A vector-search
// error ends the call with a text that names the book and the cause: both
// widths for a store of another width, else the search's error and, unless
// top_k is beyond what the search takes, the re-index that mends a damaged
// store.
Result<std::vector<RetrievedChunk>> retrieve_passages(const std::vector<BookHandle>& handles,
                                                      std::string_view question, std::span<const float> query,
                                                      std::optional<std::span<const float>> second,
                                                      uint64_t top_k);

// ---- flagged chunks ---------------------------------------------------------

struct TaggedChunk {
    int64_t id = 0;
    int64_t page = 0;
    std::string text;
    int64_t word_count = 0;
    bool operator==(const TaggedChunk&) const = default;
};

// The next readable chunk row; rows with a NULL or wrongly typed column (or
// text that is not valid UTF-8) are skipped; the end or a failing step
// answers nullopt.
std::optional<TaggedChunk> read_chunk_row(db::Stmt& rows);

// Every chunk flagged with the kind, by page; empty when the store lacks the
// kind's column. Error: the database error when the statement cannot be
// prepared.
Result<std::vector<TaggedChunk>> load_tagged_chunks(const db::Db& store, SectionKind kind);

// The character-creation chunks, with the column written into the
// statements; the same outcomes as load_tagged_chunks for that kind.
Result<std::vector<TaggedChunk>> load_chargen_chunks(const db::Db& store);

}  // namespace tomeva
