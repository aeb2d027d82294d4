// Page filters: the table of contents at the front of a book and the
// back-of-book index at its end, kept out of chunking; and the terms of
// that index, weighted by their page references.
#pragma once

#include <cstdint>
#include <functional>
#include <future>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "pipeline/chunk.hpp"
#include "pipeline/store.hpp"
#include "support/error.hpp"
#include "support/sqlite.hpp"

namespace tomeva {

// A page split at "\n" (a "\r" before the "\n" belongs to the break), each
// line trimmed, empty lines dropped.
std::vector<std::string_view> page_lines(std::string_view page);

// A word that, without its trailing commas, is non-empty and all digits 0-9.
bool is_numeric_word(std::string_view word);

// Whether the line looks like an entry of a back-of-book index.
bool parse_index_entry(std::string_view line);

// Whether the page looks like a table-of-contents page.
bool is_toc_page(std::string_view page);

// The first and last table-of-contents page among the first pages.
std::optional<SkipRange> detect_toc_pages(std::span<const std::string> pages);
// The same for a book of `page_count` pages of which `pages` holds the first
// toc_window(page_count) or more.
std::optional<SkipRange> detect_toc_pages(std::span<const std::string> pages, uint64_t page_count);
// How many of the first pages the contents are looked for in.
uint64_t toc_window(uint64_t page_count);
// The last page before the part of the book a back-of-book index is looked
// for in: no index range reaches this page or any before it.
uint64_t last_page_before_back_index(uint64_t page_count);

// The widest run of index-like pages among the last fifth of the book;
// never a single page.
std::optional<SkipRange> detect_back_index(std::span<const std::string> pages);

// The chunker's skip ranges: the back-index range, then the contents range,
// each announced with a "[chunk] skipping ..." line (marked "(OCR)" for OCR
// pages).
std::vector<SkipRange> detect_skip_ranges(std::span<const std::string> pages, bool ocr);

// One term of a book's own index; also the record of a `terms` row.
struct IndexTerm {
    std::string term;   // the entry's words before its first page number
    float weight = 0;   // its page references over the most referenced term's
    std::vector<std::string> subterms;
    std::vector<uint32_t> pages;
    std::vector<std::string> see_also;
};

struct IndexExtraction {
    std::vector<IndexTerm> terms;  // by weight, highest first; then by text
    uint64_t page_start = 0;       // the scanned pages, 1-based
    uint64_t page_end = 0;
    uint64_t total_terms = 0;
};

// (done, total)
using TermProgressFn = std::function<void(uint64_t, uint64_t)>;

// Reads the last (at most 20) pages of the detected back-of-book index and
// turns every entry line into a term. Nothing when the book has no index or
// its lines yield no term. Calls `progress` once with (1, 1) before the scan.
std::optional<IndexExtraction> extract_index_terms(std::span<const std::string> pages,
                                                   const TermProgressFn& progress = {});

// Stores the terms and the index_page_start, index_page_end and total_terms
// rows in one transaction: all or nothing. The database error on failure.
Status write_terms(const db::Db& store, const IndexExtraction& extraction);

// The background term extraction of an index run. Ending the handle waits
// for the extraction, so that nothing of a run outlives it.
class IndexTermTask {
public:
    IndexTermTask() = default;
    IndexTermTask(std::future<std::optional<IndexExtraction>> f) : f_(std::move(f)) {}
    IndexTermTask(IndexTermTask&&) = default;
    IndexTermTask& operator=(IndexTermTask&& o) noexcept {
        if (this != &o) {
            if (f_.valid()) f_.wait();
            f_ = std::move(o.f_);
        }
        return *this;
    }
    ~IndexTermTask() {
        if (f_.valid()) f_.wait();
    }
    // The extraction's result; rethrows its exception.
    std::optional<IndexExtraction> get() { return f_.get(); }

private:
    std::future<std::optional<IndexExtraction>> f_;
};

// When the pages hold a back-of-book index, prints
// "[index_extract] index detected — spawning background extraction" and
// starts extract_index_terms on a task of its own; otherwise prints
// "[index_extract] no index detected by heuristic" and answers nothing.
std::optional<IndexTermTask> start_index_terms(std::vector<std::string> pages, TermProgressFn progress);

// Awaits the task and writes its terms inside `with_store`, printing the
// outcome ("task panicked", "no terms extracted", "stored {} terms",
// "write_terms failed"). Answers the number of terms stored, if any.
std::optional<uint64_t> finish_index_terms(IndexTermTask& task, const WithStore& with_store);

}  // namespace tomeva
