#include "answer/retrieve.hpp"

#include <algorithm>
#include <atomic>
#include <charconv>
#include <cmath>
#include <functional>
#include <set>

#include <fmt/format.h>
#include <sqlite3.h>

#include "answer/vector_scan.hpp"
#include "support/regular_file.hpp"
#include "support/log.hpp"
#include "support/read_ahead.hpp"
#include "support/tasks.hpp"
#include "support/utf8.hpp"
#include "support/words.hpp"

namespace tomeva {

namespace {

constexpr std::string_view kLogTarget = "tomeva_lib::pipeline::retrieve";

constexpr std::string_view kFtsSql =
    "SELECT c.id, c.page, c.text, c.word_count\n"
    "         FROM chunks_fts f\n"
    "         JOIN chunks c ON c.id = f.rowid\n"
    "         WHERE chunks_fts MATCH ?1\n"
    "         ORDER BY rank LIMIT ?2";

constexpr std::string_view kVectorSql =
    "SELECT c.id, c.page, c.text, c.word_count, ce.distance\n"
    "         FROM chunk_embeddings ce\n"
    "         JOIN chunks c ON c.id = ce.chunk_id\n"
    "         WHERE embedding MATCH ?1 AND k = ?2\n"
    "         ORDER BY ce.distance";

constexpr int64_t kFtsLimit = 3;

using PassageKey = std::pair<std::string, int64_t>;

std::string path_text(const std::filesystem::path& p) { return utf8_lossy(p.native()); }

// Column readers: nullopt for a value of another storage class, or for text
// that is not valid UTF-8.
std::optional<int64_t> int_col(const db::Stmt& st, int i) {
    if (sqlite3_column_type(st.handle(), i) != SQLITE_INTEGER) return std::nullopt;
    return st.col_int(i);
}

std::optional<std::string> text_col(const db::Stmt& st, int i) {
    if (sqlite3_column_type(st.handle(), i) != SQLITE_TEXT) return std::nullopt;
    std::string s = st.col_text(i);
    if (!is_valid_utf8(s)) return std::nullopt;
    return s;
}

std::optional<float> number_col(const db::Stmt& st, int i) {
    switch (sqlite3_column_type(st.handle(), i)) {
        case SQLITE_FLOAT: return float(st.col_double(i));
        case SQLITE_INTEGER: return float(st.col_int(i));
        default: return std::nullopt;
    }
}

// Columns 0-3 of both searches: id, page, text, word_count.
Result<ScoredChunk> read_chunk_columns(const db::Stmt& st) {
    auto id = int_col(st, 0);
    auto page = int_col(st, 1);
    auto text = text_col(st, 2);
    auto words = int_col(st, 3);
    if (!id) return fail("column id is not an integer");
    if (!page) return fail("column page is not an integer");
    if (!text) return fail("column text is not valid text");
    if (!words) return fail("column word_count is not an integer");
    return ScoredChunk{std::move(*text), *id, *page, *words, 0.0f, MatchType::Fts};
}

Result<ScoredChunk> read_fts_row(const db::Stmt& st) { return read_chunk_columns(st); }

Result<ScoredChunk> read_vector_row(const db::Stmt& st) {
    auto c = TOMEVA_TRY(read_chunk_columns(st));
    auto distance = number_col(st, 4);
    if (!distance) return fail("column distance is not a number");
    c.distance = *distance;
    c.match_type = MatchType::Semantic;
    return c;
}

template <class ReadRow>
Result<std::vector<ScoredChunk>> collect_rows(db::Stmt& st, std::string_view context, ReadRow read_row) {
    std::vector<ScoredChunk> out;
    for (;;) {
        auto row = st.step();
        if (!row) return fail(std::string(context), row.error());
        if (!*row) return out;
        auto c = read_row(st);
        if (!c) return fail(std::string(context), c.error());
        out.push_back(std::move(*c));
    }
}

bool count_is_positive(const db::Db& store, std::string_view sql, std::optional<std::string_view> param) {
    auto st = store.prepare(sql);
    if (!st) return false;
    if (param) st->bind(1, *param);
    auto row = st->step();
    if (!row || !*row) return false;
    auto n = int_col(*st, 0);
    return n && *n > 0;
}

std::string quoted(std::string_view text) {
    std::string out = "\"";
    for (char c : text) {
        if (c == '"') out += '"';
        out += c;
    }
    out += '"';
    return out;
}

template <class T>
void sort_by_distance(std::vector<T>& v) {
    std::stable_sort(v.begin(), v.end(), [](const T& a, const T& b) { return distance_less(a.distance, b.distance); });
}

Result<std::vector<TaggedChunk>> read_flagged(const db::Db& store, std::string_view check_sql,
                                              std::optional<std::string_view> column, const std::string& chunk_sql) {
    if (!count_is_positive(store, check_sql, column)) return std::vector<TaggedChunk>{};
    auto st = TOMEVA_TRY(store.prepare(chunk_sql));
    std::vector<TaggedChunk> out;
    while (auto c = read_chunk_row(st)) out.push_back(std::move(*c));
    return out;
}

}  // namespace

// ---- opening ----------------------------------------------------------------

Result<StoreReader> open_book_store(const std::filesystem::path& path) {
    std::error_code ec;
    auto status = std::filesystem::symlink_status(path, ec);
    if (ec || !std::filesystem::exists(status))
        return fail(fmt::format("Index not found: {}. Re-index this book.", path.string()));
    // Refused before the engine opens it: a named pipe would block the
    // question until something writes to it.
    if (auto kind = not_regular_file_kind(path))
        return fail(fmt::format("Not a book store: {} is not a regular file ({}). Re-index this book.", path.string(),
                                *kind));
    // A file that is no database, or whose pages are damaged, is mended by a
    // re-index; other failures (a lock, the disk) are not.
    auto damaged = [](Error e) -> std::unexpected<Error> {
        if (e.message == sqlite3_errstr(SQLITE_NOTADB) || e.message == sqlite3_errstr(SQLITE_CORRUPT))
            e.message += ". Re-index this book.";
        return std::unexpected(std::move(e));
    };
    // The vector scan reads every vector of the store, in long runs of
    // consecutive pages: through the read-ahead layer, one system call
    // serves many of them, and SQLite reads them where the layer put them.
    auto conn = db::open_read_ahead(path);
    if (!conn) return damaged(std::move(conn).error());
    StoreReader reader(std::move(*conn), path);
    // A file without the chunks and their vectors (an empty file, another
    // database) is no book store; the read also fails for a file that is
    // not a database at all.
    auto st = reader.prepare(
        "SELECT COUNT(*) FROM sqlite_master WHERE type='table' AND name IN ('chunks', 'chunk_embeddings')");
    if (!st) return damaged(std::move(st).error());
    auto row = st->step();
    if (!row) return damaged(std::move(row).error());
    if (!*row || st->col_int(0) != 2) return fail(fmt::format("Not a book store: {}. Re-index this book.", path.string()));
    return reader;
}

std::vector<BookHandle> read_source_name(const std::vector<std::pair<std::string, std::filesystem::path>>& books,
                                         std::vector<SkippedStore>* skipped) {
    std::vector<BookHandle> handles;
    for (const auto& [name, path] : books) {
        auto conn = open_book_store(path);
        if (!conn) {
            log::warn(kLogTarget, "Skipping {}: {}", path.string(), conn.error().message);
            if (skipped) skipped->push_back(SkippedStore{name, std::move(conn).error()});
            continue;
        }
        std::string source = name;
        if (auto st = conn->prepare("SELECT value FROM meta WHERE key='source'")) {
            if (auto row = st->step(); row && *row) {
                if (auto v = text_col(*st, 0)) source = std::move(*v);
            }
        }
        handles.push_back(BookHandle{name, path, std::move(source), std::move(*conn)});
    }
    return handles;
}

// ---- table checks and terms -------------------------------------------------

bool table_exists(const db::Db& store) {
    return count_is_positive(store, "SELECT COUNT(*) FROM sqlite_master WHERE type='table' AND name=?1", "terms");
}

bool fts_table_exists(const db::Db& store) {
    return count_is_positive(store, "SELECT COUNT(*) FROM sqlite_master WHERE type='table' AND name='chunks_fts'",
                             std::nullopt);
}

std::optional<IndexTerm> read_term_row(db::Stmt& rows) {
    for (;;) {
        auto row = rows.step();
        if (!row || !*row) return std::nullopt;
        auto term = text_col(rows, 0);
        auto weight = number_col(rows, 1);
        if (!term || !weight) continue;
        IndexTerm t;
        t.term = std::move(*term);
        t.weight = *weight;
        return t;
    }
}

std::vector<IndexTerm> read_terms(const db::Db& store) {
    std::vector<IndexTerm> terms;
    auto st = store.prepare("SELECT term, weight FROM terms ORDER BY weight DESC");
    if (!st) return terms;
    while (auto t = read_term_row(*st)) terms.push_back(std::move(*t));
    return terms;
}

// ---- full-text search -------------------------------------------------------

std::string phrase_expression(std::string_view question) { return quoted(question); }

std::optional<std::string> FtsTerms::next_fts_term() {
    for (;;) {
        size_t i = 0;
        // Skip white space, then take the run up to the next white space.
        while (i < rest_.size()) {
            size_t at = i;
            if (!is_white_space(next_code_point(rest_, i))) {
                i = at;
                break;
            }
        }
        if (i >= rest_.size()) {
            rest_ = {};
            return std::nullopt;
        }
        size_t start = i, end = i;
        while (end < rest_.size()) {
            size_t at = end;
            if (is_white_space(next_code_point(rest_, end))) {
                end = at;
                break;
            }
        }
        std::string_view token = rest_.substr(start, end - start);
        rest_ = rest_.substr(end);
        const std::string lower = lower_case(token);
        if (std::find(kFtsStopWords.begin(), kFtsStopWords.end(), lower) != kFtsStopWords.end()) continue;
        if (token.size() < 3) continue;
        return quoted(token);
    }
}

std::optional<std::string> term_expression(std::string_view question) {
    FtsTerms terms(question);
    std::optional<std::string> out;
    while (auto t = terms.next_fts_term()) {
        if (out)
            *out += " AND " + *t;
        else
            out = std::move(*t);
    }
    return out;
}

Result<std::vector<ScoredChunk>> fts_search(const db::Db& store, std::string_view match) {
    auto st = TOMEVA_TRY(store.prepare(kFtsSql));
    st.bind(1, match).bind(2, kFtsLimit);
    return collect_rows(st, "FTS query failed", read_fts_row);
}

// ---- vector search ----------------------------------------------------------

Result<std::vector<ScoredChunk>> vector_search(const db::Db& store, std::span<const float> query, uint64_t k) {
    auto st = TOMEVA_TRY(store.prepare(kVectorSql));
    const std::string blob = db::f32_blob(query);
    st.bind_blob(1, {reinterpret_cast<const unsigned char*>(blob.data()), blob.size()}).bind(2, int64_t(k));
    return collect_rows(st, "Semantic search failed", read_vector_row);
}

// ---- passages ---------------------------------------------------------------

namespace {

uint64_t count_lowered_hits(std::string_view text, const std::vector<std::string>& lowered_terms) {
    if (lowered_terms.empty()) return 0;
    const std::string haystack = lower_case(text);
    uint64_t hits = 0;
    for (const auto& t : lowered_terms) {
        if (haystack.find(t) != std::string::npos) ++hits;
    }
    return hits;
}

std::vector<std::string> lowered(const std::vector<IndexTerm>& terms) {
    std::vector<std::string> out;
    out.reserve(terms.size());
    for (const auto& t : terms) out.push_back(lower_case(t.term));
    return out;
}

}  // namespace

uint64_t count_term_hits(std::string_view text, const std::vector<IndexTerm>& terms) {
    return count_lowered_hits(text, lowered(terms));
}

RetrievedChunk make_retrieved_chunk(const ScoredChunk& candidate, std::string_view source,
                                    const std::filesystem::path& store_path, uint64_t term_hits) {
    return RetrievedChunk{std::string(source), path_text(store_path), candidate.text, candidate.id, candidate.page,
                          candidate.word_count, term_hits, candidate.distance, candidate.match_type};
}

std::string trim_question_marks(std::string_view text) {
    while (!text.empty() && text.back() == '?') text.remove_suffix(1);
    return std::string(text);
}

bool distance_less(float a, float b) {
    if (std::isnan(a)) return false;
    return std::isnan(b) || a < b;
}

// ---- hybrid retrieval -------------------------------------------------------

namespace {

// What one store gives a question: its full-text hits, its vector passages
// (or the error of its vector search) and the counts of its two log lines.
struct StoreRead {
    size_t terms_loaded = 0;
    std::vector<RetrievedChunk> fts_hits;
    std::vector<RetrievedChunk> passages;
    std::optional<Error> error;
};

// The rows the scan found, nearest first, read as the extension's search
// reads them; nothing when one does not read.
std::optional<std::vector<ScoredChunk>> scan_rows(const db::Db& store, const std::vector<NearChunk>& nearest) {
    auto st = store.prepare("SELECT id, page, text, word_count FROM chunks WHERE id = ?1");
    if (!st) return std::nullopt;
    std::vector<ScoredChunk> out;
    for (const NearChunk& n : nearest) {
        if (!st->reset()) return std::nullopt;
        st->bind(1, n.id);
        auto row = st->step();
        if (!row) return std::nullopt;
        if (!*row) continue;  // a vector without its chunk row, which the join leaves out
        auto c = read_chunk_columns(*st);
        if (!c) return std::nullopt;
        c->distance = n.distance;
        c->match_type = MatchType::Semantic;
        out.push_back(std::move(*c));
    }
    return out;
}

// The vector search of each query, in order: the scan of the store's vector
// table when it applies and every row it names was read in the state it
// scanned, else the extension's own search, whose first error ends it.
// `meanwhile` runs first, once, on the store's connection.
Result<std::vector<std::vector<ScoredChunk>>> nearest_rows(const BookHandle& h,
                                                            std::span<const std::span<const float>> queries,
                                                            uint64_t k, const std::function<void()>& meanwhile) {
    std::vector<std::vector<ScoredChunk>> out;
    if (auto scan = VectorScan::run(h.connection, h.path, queries, k, meanwhile)) {
        for (size_t q = 0; q < queries.size(); ++q) {
            auto rows = scan_rows(h.connection, scan->nearest(q));
            if (!rows) break;
            out.push_back(std::move(*rows));
        }
        if (out.size() == queries.size() && scan->unchanged()) return out;
        out.clear();
    }
    for (const auto& q : queries) out.push_back(TOMEVA_TRY(vector_search(h.connection, q, k)));
    return out;
}

void read_store(const BookHandle& h, std::string_view question, std::span<const float> query,
                std::optional<std::span<const float>> second, uint64_t top_k, StoreRead& out) {
    const db::Db& store = h.connection;

    // The terms and the full-text hits are read while the threads beside
    // this one start on the vector scan.
    std::vector<IndexTerm> terms;
    std::vector<std::string> lowered_terms;
    auto texts = [&] {
        if (table_exists(store)) terms = read_terms(store);
        out.terms_loaded = terms.size();
        lowered_terms = lowered(terms);
        if (!fts_table_exists(store)) return;
        auto rows = fts_search(store, phrase_expression(question));
        if (!rows || rows->empty()) {
            rows = std::vector<ScoredChunk>{};
            if (auto expr = term_expression(question)) {
                rows = fts_search(store, *expr);
                if (!rows) rows = std::vector<ScoredChunk>{};
            }
        }
        for (const auto& c : *rows)
            out.fts_hits.push_back(make_retrieved_chunk(c, h.source, h.path, count_lowered_hits(c.text, lowered_terms)));
    };

    std::vector<std::span<const float>> queries{query};
    if (second) queries.push_back(*second);
    auto found = nearest_rows(h, queries, top_k, texts);
    if (!found) {
        out.error = std::move(found).error();
        return;
    }
    std::vector<ScoredChunk> candidates = std::move((*found)[0]);
    if (second) {
        for (auto& row : (*found)[1]) {
            auto same = std::find_if(candidates.begin(), candidates.end(),
                                     [&](const ScoredChunk& c) { return c.id == row.id; });
            if (same == candidates.end()) {
                candidates.push_back(std::move(row));
            } else if (distance_less(row.distance, same->distance)) {
                same->distance = row.distance;
            }
        }
        sort_by_distance(candidates);
        if (candidates.size() > top_k) candidates.resize(size_t(top_k));
    }

    std::vector<uint64_t> hits(candidates.size(), 0);
    if (!terms.empty()) {
        for (size_t i = 0; i < candidates.size(); ++i) {
            hits[i] = count_lowered_hits(candidates[i].text, lowered_terms);
            float& d = candidates[i].distance;
            if (hits[i] >= 1 && !std::isnan(d)) d = std::max(0.0f, d - std::min(float(hits[i]) * 0.05f, 0.3f));
        }
        // Sorting moves the counts with their candidates.
        std::vector<size_t> order(candidates.size());
        for (size_t i = 0; i < order.size(); ++i) order[i] = i;
        std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) {
            return distance_less(candidates[a].distance, candidates[b].distance);
        });
        std::vector<ScoredChunk> sorted;
        std::vector<uint64_t> sorted_hits;
        for (size_t i : order) {
            sorted.push_back(std::move(candidates[i]));
            sorted_hits.push_back(hits[i]);
        }
        candidates = std::move(sorted);
        hits = std::move(sorted_hits);
    }

    out.passages.reserve(candidates.size());
    for (size_t i = 0; i < candidates.size(); ++i)
        out.passages.push_back(make_retrieved_chunk(candidates[i], h.source, h.path, hits[i]));
}

// A store indexed at another vector width than the question's cannot be
// searched with it: the error names the book, both widths and the way out.
// Nothing when the widths agree or the store's cannot be read.
std::optional<Error> width_mismatch(const BookHandle& h, size_t query_width) {
    auto st = h.connection.prepare("SELECT value FROM meta WHERE key='embedding_dim'");
    if (!st) return std::nullopt;
    auto row = st->step();
    if (!row || !*row) return std::nullopt;
    uint64_t width = 0;
    const std::string text = st->col_text(0);
    if (auto r = std::from_chars(text.data(), text.data() + text.size(), width);
        r.ec != std::errc() || r.ptr != text.data() + text.size() || width == query_width)
        return std::nullopt;
    return Error(fmt::format("\"{}\" was indexed with embeddings of width {}, but the current embedding model gives "
                             "width {}: re-index the book with the current embedding model",
                             h.name, width, query_width));
}

// Any other failure of a store's search names the book and the cause. A
// store whose data does not read is mended by a re-index; a k beyond what the
// extension's search takes is the request's fault, not the store's.
Error search_failure(const BookHandle& h, const Error& e, uint64_t k) {
    constexpr uint64_t kMaxSearchK = 4096;
    std::string text = fmt::format("\"{}\" could not be searched: {}", h.name, e.full());
    if (k <= kMaxSearchK) text += "; its store may be damaged: re-index the book";
    return Error(std::move(text));
}

}  // namespace

Result<std::vector<RetrievedChunk>> retrieve_passages(const std::vector<BookHandle>& handles,
                                                      std::string_view question, std::span<const float> query,
                                                      std::optional<std::span<const float>> second,
                                                      uint64_t top_k) {
    if (handles.empty()) return std::vector<RetrievedChunk>{};

    // The stores are read side by side, each through its own connection;
    // their outcomes and log lines are then taken in book order, so that the
    // answer, the log and a failure are those of reading them one by one.
    // Once a store has failed, the stores after it are not read.
    std::vector<StoreRead> reads(handles.size());
    std::atomic<size_t> first_failed{handles.size()};
    tasks::side_by_side(handles.size(), [&](size_t i) {
        if (i > first_failed.load()) return;
        read_store(handles[i], question, query, second, top_k, reads[i]);
        if (reads[i].error) {
            size_t seen = first_failed.load();
            while (i < seen && !first_failed.compare_exchange_weak(seen, i)) {
            }
        }
    });

    std::vector<RetrievedChunk> fts_hits;
    std::set<PassageKey> fts_keys;
    std::vector<std::vector<RetrievedChunk>> per_store;
    per_store.reserve(handles.size());
    for (size_t i = 0; i < handles.size(); ++i) {
        StoreRead& r = reads[i];
        const std::string& source = handles[i].source;
        if (r.terms_loaded > 0) log::info(kLogTarget, "{}: {} index terms loaded for scoring", source, r.terms_loaded);
        if (r.error) {
            auto mismatch = width_mismatch(handles[i], query.size());
            return std::unexpected(mismatch ? std::move(*mismatch) : search_failure(handles[i], *r.error, top_k));
        }
        for (auto& hit : r.fts_hits) {
            if (fts_keys.insert({hit.db_path, hit.chunk_id}).second) fts_hits.push_back(std::move(hit));
        }
        log::info(kLogTarget, "{}: {} chunks retrieved", source, r.passages.size());
        per_store.push_back(std::move(r.passages));
    }

    const uint64_t quota = std::max<uint64_t>(1, top_k / handles.size());
    std::vector<RetrievedChunk> result;
    std::set<PassageKey> merged;
    std::vector<RetrievedChunk> leftovers;
    for (auto& list : per_store) {
        for (size_t i = 0; i < list.size(); ++i) {
            if (i < quota) {
                if (merged.insert({list[i].db_path, list[i].chunk_id}).second) result.push_back(std::move(list[i]));
            } else {
                leftovers.push_back(std::move(list[i]));
            }
        }
    }
    sort_by_distance(leftovers);
    for (auto& p : leftovers) {
        if (result.size() >= top_k) break;
        if (merged.insert({p.db_path, p.chunk_id}).second) result.push_back(std::move(p));
    }
    sort_by_distance(result);

    for (auto& hit : fts_hits) {
        if (merged.contains({hit.db_path, hit.chunk_id})) continue;
        if (result.size() >= top_k) break;
        result.push_back(std::move(hit));
    }
    return result;
}

// ---- flagged chunks ---------------------------------------------------------

std::optional<TaggedChunk> read_chunk_row(db::Stmt& rows) {
    for (;;) {
        auto row = rows.step();
        if (!row || !*row) return std::nullopt;
        auto id = int_col(rows, 0);
        auto page = int_col(rows, 1);
        auto text = text_col(rows, 2);
        auto words = int_col(rows, 3);
        if (!id || !page || !text || !words) continue;
        return TaggedChunk{*id, *page, std::move(*text), *words};
    }
}

Result<std::vector<TaggedChunk>> load_tagged_chunks(const db::Db& store, SectionKind kind) {
    const std::string_view column = flag_column(kind);
    return read_flagged(store, "SELECT COUNT(*) FROM pragma_table_info('chunks') WHERE name=?1", column,
                        fmt::format("SELECT id, page, text, word_count FROM chunks WHERE {} = 1 ORDER BY page", column));
}

Result<std::vector<TaggedChunk>> load_chargen_chunks(const db::Db& store) {
    return read_flagged(store, "SELECT COUNT(*) FROM pragma_table_info('chunks') WHERE name='is_chargen'",
                        std::nullopt, "SELECT id, page, text, word_count FROM chunks WHERE is_chargen = 1 ORDER BY page");
}

}  // namespace tomeva
