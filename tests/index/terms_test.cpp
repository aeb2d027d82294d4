/*
 * Checks how a book's back index becomes weighted terms and how these reach an SQLite store.
 * Made-up pages go through extract_index_terms, and write_terms puts its result into a store whose
 * term tables must exist first. start_index_terms and finish_index_terms split that path in two:
 * the first hands back a handle to a background extraction, the second waits for it and writes.
 * Their stderr lines are compared word for word, so a changed message breaks these tests. A last
 * test runs the extraction on a real PDF.
 */
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <fmt/format.h>

#include <atomic>
#include <future>
#include <map>
#include <thread>

#include "extract/extractor.hpp"
#include "index/store.hpp"
#include "index/terms.hpp"
#include "kit/book_pages.hpp"
#include "kit/kit.hpp"
#include "kit/sql_rows.hpp"

using namespace tomeva;

using testkit::book;
using testkit::index_page;
using testkit::sql_rows;

namespace {

// Cross references count as index entries but make no term: they let a
// page qualify as an index page without adding terms of their own.
const std::string kCrossReferences =
    "Apples, see Fruit\nBears, see Animals\nCats, see Animals\nDogs, see Animals\n"
    "Eels, see Fish\nFerns, see Plants\nGoats, see Animals\nHares, see Animals\n";

// A ten-page book whose pages 9 and 10 are its index, with extra lines.
std::vector<std::string> indexed_book(const std::string& page9, const std::string& page10) {
    // The eight cross references come first on both pages, so each qualifies as an index page
    // however few lines a case adds.
    return book(10, {{9, kCrossReferences + page9}, {10, kCrossReferences + page10}});
}

using Weights = std::vector<std::pair<std::string, float>>;

// Keeps the order of the terms, so one comparison checks both sorting and weights.
Weights weights_of(const IndexExtraction& x) {
    Weights out;
    for (const auto& t : x.terms) out.emplace_back(t.term, t.weight);
    return out;
}

// Uses EXPECT because gtest's ASSERT macros return without a value and so can't stand in a
// function that returns one.
db::Db term_store(const std::filesystem::path& path) {
    auto store = create_store(path, "book.pdf", 2);
    EXPECT_TRUE(store);
    EXPECT_TRUE(create_term_tables(*store));
    return std::move(*store);
}

// A handle whose result is already there, so finish_index_terms can be tested without a thread.
// The promise may die on return: the shared state lives on in the future.
IndexTermTask ready_task(std::optional<IndexExtraction> value) {
    std::promise<std::optional<IndexExtraction>> p;
    p.set_value(std::move(value));
    return p.get_future();
}

}  // namespace

TEST(IndexTerms, WeightsAndMerges) {
    struct Case {
        const char* name;
        std::string page9, page10;
        Weights weights;  // empty: no terms at all
    };
    // A weight is a term's count of page references divided by the highest count in the index.
    // "Dragons" has 12 and 45 on one page and 60 on the next, so 3; "dragons" has 2, hence 2/3. In
    // the range case only 11 and 30 count for "Spells", which gives "Combat" 1/2. Ties sort by
    // byte, so capitals come before "apple".
    const Case cases[] = {
        {"equal texts merge, letter case does not", "Dragons, 12, 45\n", "Dragons 60\ndragons 14, 15\n",
         {{"Dragons", 1.0f}, {"dragons", 2.0f / 3.0f}}},
        {"trailing comma dropped, inner comma kept", "Magic items, 88, 90\n", "Arms, magical, 20, 21\n",
         {{"Arms, magical", 1.0f}, {"Magic items", 1.0f}}},
        {"weights by page references", "Alpha 11, 12, 13, 14\nBeta 21, 22\n", "Gamma 31\n",
         {{"Alpha", 1.0f}, {"Beta", 0.5f}, {"Gamma", 0.25f}}},
        {"equal weights in byte order", "apple 20\nZebra 30\n", "Mango 40\n",
         {{"Mango", 1.0f}, {"Zebra", 1.0f}, {"apple", 1.0f}}},
        {"ranges and lettered words are no references", "Spells 11, 12\u201314, 20a, 30\n", "Combat 15\n",
         {{"Spells", 1.0f}, {"Combat", 0.5f}}},
        {"a single term", "Dragons 11\n", "", {{"Dragons", 1.0f}}},
        {"cross references only", "Wyrms 12, 30, see p. 99\n", "Drakes, SEE Dragons\n", {}},
    };
    for (const auto& c : cases) {
        auto x = extract_index_terms(indexed_book(c.page9, c.page10));
        // An index without terms gives no result at all, not an extraction with an empty list.
        if (c.weights.empty()) {
            EXPECT_FALSE(x) << c.name;
            continue;
        }
        ASSERT_TRUE(x) << c.name;
        EXPECT_EQ(weights_of(*x), c.weights) << c.name;
        EXPECT_EQ(x->page_start, 9u);
        EXPECT_EQ(x->page_end, 10u);
        EXPECT_EQ(x->total_terms, c.weights.size());
        // Extraction fills only the term and its weight; the other lists stay empty.
        for (const auto& t : x->terms) EXPECT_TRUE(t.subterms.empty() && t.pages.empty() && t.see_also.empty());
    }
}

TEST(IndexTerms, LongIndexScansItsLastTwentyPages) {
    struct Case {
        uint64_t first, scanned_first;
        const char* line;
    };
    // The limit from both sides: 176 to 200 is 25 pages and 180 to 200 is 21, so both are cut to
    // start at 181, while 181 to 200 is exactly 20 and is scanned whole without a message.
    const Case cases[] = {
        {176, 181, "[index_extract] trimming detected run 176\u2013200 to last 20 pages\n"},
        {180, 181, "[index_extract] trimming detected run 180\u2013200 to last 20 pages\n"},
        {181, 181, ""},
    };
    for (const auto& c : cases) {
        std::vector<std::string> pages = book(200);
        // Page p sits at p - 1 in the vector. Each page brings one term of its own, so the number
        // of terms shows how many pages were scanned, and with equal weights the first term names
        // the first of them.
        for (uint64_t p = c.first; p <= 200; ++p) pages[p - 1] = kCrossReferences + fmt::format("Page{} 11, 12\n", p);
        int calls = 0;
        testing::internal::CaptureStderr();
        auto x = extract_index_terms(pages, [&](uint64_t done, uint64_t total) {
            ++calls;
            EXPECT_EQ(done, 1u);
            EXPECT_EQ(total, 1u);
        });
        // Ends the capture before the ASSERT below can return early; gtest allows only one stderr
        // capture at a time.
        EXPECT_EQ(testing::internal::GetCapturedStderr(), c.line);
        ASSERT_TRUE(x);
        EXPECT_EQ(calls, 1);
        EXPECT_EQ(x->page_start, c.scanned_first);
        EXPECT_EQ(x->page_end, 200u);
        EXPECT_EQ(x->total_terms, 200 - c.scanned_first + 1);
        EXPECT_EQ(x->terms.front().term, fmt::format("Page{}", c.scanned_first));
    }

    int calls = 0;
    // Without an index the progress callback isn't called at all.
    EXPECT_FALSE(extract_index_terms(book(200), [&](uint64_t, uint64_t) { ++calls; }));
    EXPECT_EQ(calls, 0);
}

TEST(WriteTerms, RowsInWeightOrderAndIndexMeta) {
    testkit::TempDir d;
    auto store = term_store(d / "book.db");
    auto x = extract_index_terms(indexed_book("Dragons, 12, 45\n", "Dragons 60\ndragons 14, 15\n"));
    ASSERT_TRUE(x);
    ASSERT_TRUE(write_terms(store, *x));
    // Ids follow the weight order, and the empty lists are stored as the text "[]".
    EXPECT_EQ(sql_rows(store, "SELECT id, term, typeof(weight), subterms, pages, see_also FROM terms ORDER BY id"),
              (std::vector<std::string>{"1|Dragons|real|[]|[]|[]", "2|dragons|real|[]|[]|[]"}));
    auto w = store.prepare("SELECT weight FROM terms ORDER BY id");
    ASSERT_TRUE(w && *w->step());
    EXPECT_EQ(w->col_double(0), 1.0);
    ASSERT_TRUE(*w->step());
    // The weight is a float widened to double, so the expected value must be computed in float
    // first; 2.0 / 3.0 in double would differ.
    EXPECT_EQ(w->col_double(0), double(2.0f / 3.0f));
    EXPECT_EQ(sql_rows(store, "SELECT key, value, typeof(value) FROM index_meta ORDER BY key"),
              (std::vector<std::string>{"index_page_end|10|text", "index_page_start|9|text", "total_terms|2|text"}));
    // The two spellings are separate rows, and a lookup that ignores case finds both.
    EXPECT_EQ(sql_rows(store, "SELECT COUNT(*) FROM terms WHERE term = 'DRAGONS' COLLATE NOCASE"),
              std::vector<std::string>{"2"});
}

TEST(WriteTerms, FailingInsertStoresNothing) {
    testkit::TempDir d;
    auto store = term_store(d / "book.db");
    // "Dragons" weighs more and is inserted first, so the refusal strikes after one row has gone
    // in. ABORT undoes only the failing statement, so the empty tables below show that write_terms
    // rolled back the rest.
    ASSERT_TRUE(store.exec("CREATE TRIGGER refuse BEFORE INSERT ON terms WHEN NEW.term = 'dragons' "
                           "BEGIN SELECT RAISE(ABORT, 'refused'); END"));
    auto x = extract_index_terms(indexed_book("Dragons, 12, 45\n", "Dragons 60\ndragons 14, 15\n"));
    ASSERT_TRUE(x);
    auto r = write_terms(store, *x);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "refused");
    EXPECT_EQ(sql_rows(store, "SELECT COUNT(*) FROM terms"), std::vector<std::string>{"0"});
    EXPECT_EQ(sql_rows(store, "SELECT COUNT(*) FROM index_meta"), std::vector<std::string>{"0"});
    // Non-zero means that no transaction was left open on the connection.
    EXPECT_TRUE(sqlite3_get_autocommit(store.handle()));
}

// A run that ends without awaiting its term task still outlives it: the
// handle's end waits, so no progress of the task follows the run.
TEST(IndexTermTask, EndingTheHandleWaitsForTheExtraction) {
    std::atomic<bool> finished = false;
    testing::internal::CaptureStderr();
    {
        // The sleep keeps the extraction busy past the end of the block. If the handle's end
        // didn't wait, finished would still be false at the check.
        auto task = start_index_terms(indexed_book("Dragons, 12, 45\n", "Wyrms 60\n"), [&](uint64_t, uint64_t) {
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
            finished = true;
        });
        ASSERT_TRUE(task);
    }
    testing::internal::GetCapturedStderr();
    EXPECT_TRUE(finished);
}

TEST(IndexTermTask, StartAndFinishWithTheirLines) {
    testkit::TempDir d;
    auto store = term_store(d / "book.db");
    // finish_index_terms gets no store, only a function that runs its work on one.
    auto with_store = [&](const auto& work) { work(store); };

    testing::internal::CaptureStderr();
    // With no index there is no handle, and the message is already out when the call returns. An
    // empty progress callback is accepted.
    EXPECT_FALSE(start_index_terms(book(10), {}));
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "[index_extract] no index detected by heuristic\n");

    std::atomic<int> progress_calls = 0;
    testing::internal::CaptureStderr();
    auto task = start_index_terms(indexed_book("Dragons, 12, 45\n", "Wyrms 60\n"),
                                  [&](uint64_t, uint64_t) { ++progress_calls; });
    ASSERT_TRUE(task);
    // Waits for the extraction, so the progress count read afterwards is final.
    auto stored = finish_index_terms(*task, with_store);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "[index_extract] index detected \u2014 spawning background extraction\n"
              "[index_extract] stored 2 terms\n");
    EXPECT_EQ(stored, 2u);
    EXPECT_EQ(progress_calls, 1);

    struct Case {
        const char* name;
        IndexTermTask task;
        const char* line;
    };
    std::promise<std::optional<IndexExtraction>> failing;
    // The exception travels in the future and comes out when the result is fetched;
    // finish_index_terms turns it into a message instead of letting it through.
    failing.set_exception(std::make_exception_ptr(std::runtime_error("boom")));
    IndexExtraction refused;
    refused.terms = {IndexTerm{"refused", 1.0f, {}, {}, {}}};
    refused.total_terms = 1;
    // Refuses only the term "refused", and is created after the first run so that its two rows are
    // already stored.
    ASSERT_TRUE(store.exec("CREATE TRIGGER refuse BEFORE INSERT ON terms WHEN NEW.term = 'refused' "
                           "BEGIN SELECT RAISE(ABORT, 'not this one'); END"));
    Case cases[] = {
        {"abnormal end", failing.get_future(), "[index_extract] task panicked: boom\n"},
        {"nothing found", ready_task(std::nullopt), "[index_extract] no terms extracted\n"},
        {"write fails", ready_task(refused), "[index_extract] write_terms failed: not this one\n"},
    };
    for (auto& c : cases) {
        testing::internal::CaptureStderr();
        EXPECT_FALSE(finish_index_terms(c.task, with_store)) << c.name;
        EXPECT_EQ(testing::internal::GetCapturedStderr(), c.line) << c.name;
    }
    // Still the two rows of the first run: none of the three failures added or removed any.
    EXPECT_EQ(sql_rows(store, "SELECT COUNT(*) FROM terms"), std::vector<std::string>{"2"});
}

// A real book read by the built-in reader: the terms come from the index
// pages that the detector finds.
TEST(IndexTerms, RealBookIndex) {
    // Read from the installed TeX Live documentation, so the test depends on that file being
    // present with exactly 153 pages.
    const std::filesystem::path pdf = "/usr/share/doc/texlive-doc/latex/lshort-english/lshort.pdf";
    auto pages = extract_pages(extract_mode::Native{}, pdf, 153);
    ASSERT_TRUE(pages) << pages.error().message;
    const auto& lshort = *pages;
    ASSERT_EQ(lshort.size(), 153u);
    // The detected range can be compared directly with the extraction's because pages 142 to 153
    // are at most 12, below the 20 at which a run gets trimmed.
    auto range = detect_back_index(lshort);
    ASSERT_TRUE(range);
    auto x = extract_index_terms(lshort);
    ASSERT_TRUE(x);
    EXPECT_EQ(x->page_start, range->first);
    EXPECT_EQ(x->page_end, range->second);
    EXPECT_GE(x->page_start, 142u);
    EXPECT_LE(x->page_end, 153u);
    EXPECT_EQ(x->total_terms, x->terms.size());

    std::map<std::string, float> weights;
    for (const auto& t : x->terms) weights[t.term] = t.weight;
    for (const char* term : {"amsmath", "hyperref", "makeidx", "fancyhdr", "graphicx", "tikz", "paper size"})
        EXPECT_TRUE(weights.contains(term)) << term;
    EXPECT_EQ(x->terms.front().weight, 1.0f);
    // Starts at 1 because each weight is compared with the one before it: they may repeat but
    // never rise, and stay above zero.
    for (size_t i = 1; i < x->terms.size(); ++i) {
        EXPECT_GT(x->terms[i].weight, 0.0f);
        EXPECT_LE(x->terms[i].weight, x->terms[i - 1].weight);
    }
    // "amsmath, 43, 49, 50, 58, 59, 61" outweighs "makeidx, 12, 74".
    EXPECT_GT(weights["amsmath"], weights["makeidx"]);
}
