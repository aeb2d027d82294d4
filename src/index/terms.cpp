/*
 * Finds a book's back-of-book index in its page texts, turns the entry lines into weighted terms
 * and saves them to the book's store. start_index_terms runs the detection and, on a hit, hands
 * the pages to a background task running extract_index_terms, which uses no database.
 * finish_index_terms waits for that task and passes its result to write_terms inside the caller's
 * store lock. The term tables must exist by then.
 */
#include "index/terms.hpp"

#include <algorithm>
#include <cstdint>
#include <unordered_map>

#include "support/log.hpp"
#include "support/tasks.hpp"
#include "support/words.hpp"

namespace tomeva {

namespace {

std::string_view strip_trailing_commas(std::string_view w) {
    while (!w.empty() && w.back() == ',') w.remove_suffix(1);
    return w;
}

// The most pages of a detected index that the term scan reads.
constexpr uint64_t kMaxIndexPages = 20;

// The words before the first page number, or nothing when that number is
// missing or more than six words in.
std::optional<std::string> entry_term(std::span<const std::string_view> words, size_t& number_at) {
    number_at = 0;
    while (number_at < words.size() && !is_numeric_word(words[number_at])) ++number_at;
    // number_at counts the words before the first number: 0 means the line starts with one, and
    // words.size() means it has none.
    if (number_at < 1 || number_at > 6 || number_at == words.size()) return std::nullopt;
    std::string term;
    for (size_t k = 0; k < number_at; ++k) {
        if (k) term += ' ';
        term += words[k];
    }
    // Only commas at the end go, so "Sword, long," becomes "Sword, long"; a term made of commas
    // alone ends up empty and is dropped.
    std::string_view t = trim_white_space(strip_trailing_commas(term));
    if (t.empty()) return std::nullopt;
    return std::string(t);
}

}  // namespace

std::optional<IndexExtraction> extract_index_terms(std::span<const std::string> pages, const TermProgressFn& progress) {
    auto range = detect_back_index(pages);
    if (!range) return std::nullopt;
    auto [first, last] = *range;
    // Both ends are inclusive: a run 301 to 330 differs by 29 and is cut to 311 to 330, while
    // exactly 20 pages differ by 19 and stay whole.
    if (last - first >= kMaxIndexPages) {
        eprintln("[index_extract] trimming detected run {}\u2013{} to last {} pages", first, last, kMaxIndexPages);
        first = last - (kMaxIndexPages - 1);
    }
    if (progress) progress(1, 1);

    // Page references per term, keyed by the exact text.
    std::unordered_map<std::string, uint64_t> counts;
    for (uint64_t p = first; p <= last && p <= pages.size(); ++p) {
        for (auto line : page_lines(pages[p - 1])) {
            if (!parse_index_entry(line)) continue;
            // The spaces around "see" keep words such as "seer" from matching.
            if (lower_case(line).find(" see ") != std::string::npos) continue;  // cross references
            auto words = split_words(line);
            size_t number_at = 0;
            auto term = entry_term(words, number_at);
            if (!term) continue;
            // Counting starts at the first number itself, so refs is at least 1; a term found on
            // several lines adds up their counts.
            auto refs = uint64_t(std::count_if(words.begin() + number_at, words.end(), is_numeric_word));
            counts[*term] += refs;
        }
    }
    if (counts.empty()) return std::nullopt;

    IndexExtraction out;
    out.terms.reserve(counts.size());
    for (auto& [term, count] : counts) out.terms.push_back(IndexTerm{term, float(count), {}, {}, {}});
    // Breaking ties by text makes the result independent of the hash map's iteration order.
    std::sort(out.terms.begin(), out.terms.end(), [](const IndexTerm& a, const IndexTerm& b) {
        return a.weight != b.weight ? a.weight > b.weight : a.term < b.term;
    });
    // The sort put the largest count first, so counts of 8, 4 and 1 become weights 1, 0.5 and
    // 0.125.
    const float top = out.terms.front().weight;
    const float divisor = top < 1.0f ? 1.0f : top;
    for (auto& t : out.terms) t.weight /= divisor;
    out.page_start = first;
    out.page_end = last;
    out.total_terms = out.terms.size();
    return out;
}

Status write_terms(const db::Db& store, const IndexExtraction& extraction) {
    auto tx = TOMEVA_TRY(db::Transaction::begin(store));
    auto insert = TOMEVA_TRY(store.prepare(
        "INSERT OR REPLACE INTO terms (term, weight, subterms, pages, see_also) VALUES (?1, ?2, '[]', '[]', '[]')"));
    for (const auto& t : extraction.terms) {
        insert.bind(1, t.term).bind(2, double(t.weight));
        TOMEVA_TRY_VOID(insert.run());
        // SQLite refuses new bindings on a stepped statement until it is reset.
        TOMEVA_TRY_VOID(insert.reset());
    }
    // These rows go through the same connection, so they join the open transaction; an error
    // returns before the commit.
    TOMEVA_TRY_VOID(set_index_meta(store, "index_page_start", extraction.page_start));
    TOMEVA_TRY_VOID(set_index_meta(store, "index_page_end", extraction.page_end));
    TOMEVA_TRY_VOID(set_index_meta(store, "total_terms", extraction.total_terms));
    return tx.commit();
}

std::optional<IndexTermTask> start_index_terms(std::vector<std::string> pages, TermProgressFn progress) {
    if (!detect_back_index(pages)) {
        eprintln("[index_extract] no index detected by heuristic");
        return std::nullopt;
    }
    eprintln("[index_extract] index detected \u2014 spawning background extraction");
    // The task owns the pages, so the caller's copy need not outlive it; progress is called from
    // the task.
    return tasks::spawn_blocking([pages = std::move(pages), progress = std::move(progress)] {
        return extract_index_terms(pages, progress);
    });
}

std::optional<uint64_t> finish_index_terms(IndexTermTask& task, const WithStore& with_store) {
    std::optional<IndexExtraction> extraction;
    try {
        extraction = task.get();
    } catch (const std::exception& e) {
        eprintln("[index_extract] task panicked: {}", e.what());
        return std::nullopt;
    } catch (...) {
        eprintln("[index_extract] task panicked: unknown exception");
        return std::nullopt;
    }
    if (!extraction) {
        eprintln("[index_extract] no terms extracted");
        return std::nullopt;
    }
    // Stays empty when the write fails or with_store skips the work. The callback captures locals
    // by reference, so it must run before with_store returns.
    std::optional<uint64_t> stored;
    with_store([&](const db::Db& store) {
        if (auto r = write_terms(store, *extraction); !r) {
            eprintln("[index_extract] write_terms failed: {}", r.error().message);
            return;
        }
        eprintln("[index_extract] stored {} terms", extraction->total_terms);
        stored = extraction->total_terms;
    });
    return stored;
}

}  // namespace tomeva
