// The terms of a book's back-of-book index, weighted by their page
// references.
#pragma once

#include <cstdint>
#include <functional>
#include <future>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "index/page_filters.hpp"
#include "index/store.hpp"
#include "support/error.hpp"
#include "support/sqlite.hpp"

namespace tomeva {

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
