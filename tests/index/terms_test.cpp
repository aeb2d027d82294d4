#include <gtest/gtest.h>
#include <sqlite3.h>
#include <thread>

#include "index/terms.hpp"
#include "kit/kit.hpp"
#include "kit/sql_rows.hpp"

#include <fmt/format.h>

#include <atomic>
#include <future>
#include <map>

#include "extract/extractor.hpp"
#include "index/store.hpp"

using namespace tomeva;

using testkit::sql_rows;

namespace {

// A page of back-of-book index entries whose lines begin with the letters.
std::string index_page(const std::string& initials = "ABCDEFGH") {
    std::string page;
    for (size_t i = 0; i < initials.size(); ++i)
        page += initials[i] + std::string("ntry ") + std::to_string(11 + i) + ", " + std::to_string(40 + i) + "\n";
    return page;
}

const std::string kProse = "The party travels north along the old road.\nNothing happens on the way.";
const std::string kContents = "Contents\nIntroduction 1\nCombat 12\nMagic 45";

// n pages of prose with the given pages (1-based) replaced.
std::vector<std::string> book(size_t n, std::initializer_list<std::pair<size_t, std::string>> special = {}) {
    std::vector<std::string> pages(n, kProse);
    for (const auto& [p, text] : special) pages[p - 1] = text;
    return pages;
}

std::vector<std::string> book_with_index_pages(size_t n, std::initializer_list<size_t> index_pages) {
    std::vector<std::string> pages(n, kProse);
    for (size_t p : index_pages) pages[p - 1] = index_page();
    return pages;
}

std::vector<std::string> pdf_pages(const std::filesystem::path& pdf) {
    auto r = testkit::run_program({"/usr/bin/pdftotext", "-q", pdf.string(), "-"});
    std::string text = r.out;
    if (text.ends_with('\f')) text.pop_back();  // pdftotext ends every page with one
    return split_pages(text);
}

}  // namespace

TEST(ParseIndexEntry, LinesOfABackOfBookIndex) {
    struct Case {
        const char* line;
        bool entry;
    };
    const Case cases[] = {
        {"Dragons, 12, 45", true},
        {"Dragons 7", false},
        {"Dragons 11", true},
        {"Dragons 12-14", false},
        {"Dragons 12-14, 20", true},
        {"Dragons, see Monsters", true},
        {"Red dragon breath weapons and lair actions 12", false},
        {"Chapter 3: Dragons", false},
        {"12 Dragons", false},
        {"Élan 12, 30", false},
        {"Dragons 12, 30, see p. 99", true},
        {"Dragons 12 (sidebar) 30", false},
        // Beyond the worked table.
        {"", false},
        {"   ", false},
        {"Dragons", false},
        {"  Dragons 11  ", true},
        {"Dragons, SEE Monsters", true},                  // cross references in any case
        {"Red dragon breath weapons and lairs 12", true},  // six words before the number
        {"Dragons 10", false},
        {"Dragons 5, 7", true},                           // two page numbers, both small
        {"Dragons 11, 1–2–3–4", true},                   // dashes belong to page lists
        {"Dragons 11, 1—2—3—4", true},
        {"Dragons 5, +30000", true},                      // "+30000" reads as a number
        {"Dragons 99999999999999999999", true},           // too large to count as one small page
    };
    for (const auto& c : cases) EXPECT_EQ(parse_index_entry(c.line), c.entry) << c.line;
}

TEST(IsTocPage, HeadingsAndContentsLines) {
    struct Case {
        const char* name;
        std::string page;
        bool toc;
    };
    const Case cases[] = {
        {"heading with 3 lines", "Contents\nfoo\nbar", false},
        {"heading with 4 lines", "Contents\nfoo\nbar\nbaz", true},
        {"upper-case heading line", "  CONTENTS\nfoo\nbar\nbaz", true},
        {"heading inside the page", "Preface\nTable Of Contents\nfoo\nbar", true},
        {"heading on a line of its own", "Book\ncontents\nfoo\nbar", true},
        {"heading word inside a line only", "Book\nthe contents page\nfoo\nbar", false},
        {"by ratio", "Introduction 1\nCombat 12\nMagic 45\nIndex 200", true},
        {"2023 is no page number", "Introduction 1\nHistory 2023\nfoo bar\nbaz qux", false},
        {"2000 is one", "Introduction 1\nHistory 2000\nfoo bar\nbaz qux", true},
        {"page 0 is none", "Introduction 1\nHistory 0\nfoo bar\nbaz qux", false},
        {"comma page lists mark index entries", "Dragons, 12, 45\nElves 3, 9\nGiants, 7\nOrcs, 5, 8", false},
        {"a line must begin with a letter", "1 Intro 3\n2 Combat 12\n3 Magic 45\nIndex 200", false},
        {"empty lines do not count", "Intro 1\n\n\nCombat 12\n \nMagic 45\nfoo bar\nbaz qux", true},
    };
    for (const auto& c : cases) EXPECT_EQ(is_toc_page(c.page), c.toc) << c.name;
}

TEST(DetectTocPages, WindowAtTheFront) {
    struct Case {
        const char* name;
        std::vector<std::string> pages;
        std::optional<SkipRange> range;
    };
    const Case cases[] = {
        {"no pages", {}, std::nullopt},
        {"one-page book", book(1, {{1, kContents}}), SkipRange{1, 1}},
        {"pages 2 and 4 include 3", book(50, {{2, kContents}, {4, kContents}}), SkipRange{2, 4}},
        {"page 5 of 50 is inside", book(50, {{5, kContents}}), SkipRange{5, 5}},
        {"page 6 of 50 is beyond", book(50, {{6, kContents}}), std::nullopt},
        {"page 6 of 75 is inside", book(75, {{6, kContents}}), SkipRange{6, 6}},
        {"page 7 of 87 is beyond", book(87, {{7, kContents}}), std::nullopt},
        {"page 8 of 100 is inside", book(100, {{8, kContents}}), SkipRange{8, 8}},
        {"page 9 of 100 is beyond", book(100, {{9, kContents}}), std::nullopt},
        {"page 80 of 1000 is inside", book(1000, {{80, kContents}}), SkipRange{80, 80}},
        {"no contents page", book(30), std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(detect_toc_pages(c.pages), c.range) << c.name;
}

TEST(DetectBackIndex, RunsAmongTheLastPages) {
    struct Case {
        const char* name;
        std::vector<std::string> pages;
        std::optional<SkipRange> range;
    };
    std::vector<std::string> two_initials = book(100);
    for (size_t p = 90; p <= 95; ++p) two_initials[p - 1] = index_page("SSTTSSTT");
    std::vector<std::string> seven_lines = book(100);
    for (size_t p = 90; p <= 95; ++p) seven_lines[p - 1] = index_page("ABCDEFG");
    std::vector<std::string> entry_ratio = book(100);  // 4 entries in 10 lines
    for (size_t p = 90; p <= 95; ++p)
        entry_ratio[p - 1] = index_page("ABCD") + "Alpha\nBravo\nCharlie\nDelta\nEcho\nFoxtrot\n";
    std::vector<std::string> below_ratio = book(100);  // 3 entries in 8 lines
    for (size_t p = 90; p <= 95; ++p) below_ratio[p - 1] = index_page("ABC") + "Alpha\nBravo\nCharlie\nDelta\nEcho\n";
    const Case cases[] = {
        {"no pages", {}, std::nullopt},
        {"one index page, one-page book", {index_page()}, std::nullopt},
        {"90, 92 and 93 are one run", book_with_index_pages(100, {90, 92, 93}), SkipRange{90, 93}},
        {"90 and 93 alone are two single pages", book_with_index_pages(100, {90, 93}), std::nullopt},
        {"equally wide runs: the later wins", book_with_index_pages(100, {82, 83, 84, 95, 96, 97}),
         SkipRange{95, 97}},
        {"the wider run wins", book_with_index_pages(100, {82, 83, 84, 85, 95, 96, 97}), SkipRange{82, 85}},
        {"page 80 is no candidate", book_with_index_pages(100, {79, 80, 81, 82}), SkipRange{81, 82}},
        {"last two pages of a ten-page book", book_with_index_pages(10, {9, 10}), SkipRange{9, 10}},
        {"lines all begin with S or T", two_initials, std::nullopt},
        {"seven lines are too few", seven_lines, std::nullopt},
        {"four entries in ten lines", entry_ratio, SkipRange{90, 95}},
        {"three entries in eight lines", below_ratio, std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(detect_back_index(c.pages), c.range) << c.name;
}

TEST(DetectSkipRanges, BackIndexFirstThenContentsWithTheirLines) {
    auto pages = book_with_index_pages(100, {97, 98, 99, 100});
    pages[2] = kContents;
    testing::internal::CaptureStderr();
    auto ranges = detect_skip_ranges(pages, false);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "[chunk] skipping back-index pages 97–100 from embedding\n"
              "[chunk] skipping TOC pages 3–3 from embedding\n");
    EXPECT_EQ(ranges, (std::vector<SkipRange>{{97, 100}, {3, 3}}));

    testing::internal::CaptureStderr();
    ranges = detect_skip_ranges(book(20, {{2, kContents}}), true);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "[chunk] skipping TOC pages 2–2 from embedding (OCR)\n");
    EXPECT_EQ(ranges, (std::vector<SkipRange>{{2, 2}}));

    testing::internal::CaptureStderr();
    EXPECT_TRUE(detect_skip_ranges(book(20), false).empty());
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

// The page texts as pdftotext reads them.
TEST(PageFilters, RealBooksWithContentsAndIndex) {
    auto srd = pdf_pages(testkit::fixture_dir() / "srd-sample.pdf");
    ASSERT_EQ(srd.size(), 42u);
    EXPECT_EQ(detect_toc_pages(srd), (SkipRange{2, 5}));  // page 5 names the table of contents
    EXPECT_EQ(detect_back_index(srd), (SkipRange{39, 42}));

    // The index runs from page 142; most of its lines start with a backslash.
    auto lshort = pdf_pages("/usr/share/doc/texlive-doc/latex/lshort-english/lshort.pdf");
    ASSERT_EQ(lshort.size(), 153u);
    EXPECT_EQ(detect_toc_pages(lshort), (SkipRange{7, 10}));
    auto index = detect_back_index(lshort);
    ASSERT_TRUE(index);
    EXPECT_GE(index->first, 142u);
    EXPECT_LE(index->second, 153u);
}

// ---- Back-of-book index terms ----

namespace {

// Cross references count as index entries but make no term: they let a
// page qualify as an index page without adding terms of their own.
const std::string kCrossReferences =
    "Apples, see Fruit\nBears, see Animals\nCats, see Animals\nDogs, see Animals\n"
    "Eels, see Fish\nFerns, see Plants\nGoats, see Animals\nHares, see Animals\n";

// A ten-page book whose pages 9 and 10 are its index, with extra lines.
std::vector<std::string> indexed_book(const std::string& page9, const std::string& page10) {
    return book(10, {{9, kCrossReferences + page9}, {10, kCrossReferences + page10}});
}

using Weights = std::vector<std::pair<std::string, float>>;

Weights weights_of(const IndexExtraction& x) {
    Weights out;
    for (const auto& t : x.terms) out.emplace_back(t.term, t.weight);
    return out;
}

db::Db term_store(const std::filesystem::path& path) {
    auto store = create_store(path, "book.pdf", 2);
    EXPECT_TRUE(store);
    EXPECT_TRUE(create_term_tables(*store));
    return std::move(*store);
}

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
        if (c.weights.empty()) {
            EXPECT_FALSE(x) << c.name;
            continue;
        }
        ASSERT_TRUE(x) << c.name;
        EXPECT_EQ(weights_of(*x), c.weights) << c.name;
        EXPECT_EQ(x->page_start, 9u);
        EXPECT_EQ(x->page_end, 10u);
        EXPECT_EQ(x->total_terms, c.weights.size());
        for (const auto& t : x->terms) EXPECT_TRUE(t.subterms.empty() && t.pages.empty() && t.see_also.empty());
    }
}

TEST(IndexTerms, LongIndexScansItsLastTwentyPages) {
    struct Case {
        uint64_t first, scanned_first;
        const char* line;
    };
    const Case cases[] = {
        {176, 181, "[index_extract] trimming detected run 176\u2013200 to last 20 pages\n"},
        {180, 181, "[index_extract] trimming detected run 180\u2013200 to last 20 pages\n"},
        {181, 181, ""},
    };
    for (const auto& c : cases) {
        std::vector<std::string> pages = book(200);
        for (uint64_t p = c.first; p <= 200; ++p) pages[p - 1] = kCrossReferences + fmt::format("Page{} 11, 12\n", p);
        int calls = 0;
        testing::internal::CaptureStderr();
        auto x = extract_index_terms(pages, [&](uint64_t done, uint64_t total) {
            ++calls;
            EXPECT_EQ(done, 1u);
            EXPECT_EQ(total, 1u);
        });
        EXPECT_EQ(testing::internal::GetCapturedStderr(), c.line);
        ASSERT_TRUE(x);
        EXPECT_EQ(calls, 1);
        EXPECT_EQ(x->page_start, c.scanned_first);
        EXPECT_EQ(x->page_end, 200u);
        EXPECT_EQ(x->total_terms, 200 - c.scanned_first + 1);
        EXPECT_EQ(x->terms.front().term, fmt::format("Page{}", c.scanned_first));
    }

    int calls = 0;
    EXPECT_FALSE(extract_index_terms(book(200), [&](uint64_t, uint64_t) { ++calls; }));
    EXPECT_EQ(calls, 0);
}

TEST(WriteTerms, RowsInWeightOrderAndIndexMeta) {
    testkit::TempDir d;
    auto store = term_store(d / "book.db");
    auto x = extract_index_terms(indexed_book("Dragons, 12, 45\n", "Dragons 60\ndragons 14, 15\n"));
    ASSERT_TRUE(x);
    ASSERT_TRUE(write_terms(store, *x));
    EXPECT_EQ(sql_rows(store, "SELECT id, term, typeof(weight), subterms, pages, see_also FROM terms ORDER BY id"),
              (std::vector<std::string>{"1|Dragons|real|[]|[]|[]", "2|dragons|real|[]|[]|[]"}));
    auto w = store.prepare("SELECT weight FROM terms ORDER BY id");
    ASSERT_TRUE(w && *w->step());
    EXPECT_EQ(w->col_double(0), 1.0);
    ASSERT_TRUE(*w->step());
    EXPECT_EQ(w->col_double(0), double(2.0f / 3.0f));
    EXPECT_EQ(sql_rows(store, "SELECT key, value, typeof(value) FROM index_meta ORDER BY key"),
              (std::vector<std::string>{"index_page_end|10|text", "index_page_start|9|text", "total_terms|2|text"}));
    EXPECT_EQ(sql_rows(store, "SELECT COUNT(*) FROM terms WHERE term = 'DRAGONS' COLLATE NOCASE"),
              std::vector<std::string>{"2"});
}

TEST(WriteTerms, FailingInsertStoresNothing) {
    testkit::TempDir d;
    auto store = term_store(d / "book.db");
    ASSERT_TRUE(store.exec("CREATE TRIGGER refuse BEFORE INSERT ON terms WHEN NEW.term = 'dragons' "
                           "BEGIN SELECT RAISE(ABORT, 'refused'); END"));
    auto x = extract_index_terms(indexed_book("Dragons, 12, 45\n", "Dragons 60\ndragons 14, 15\n"));
    ASSERT_TRUE(x);
    auto r = write_terms(store, *x);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "refused");
    EXPECT_EQ(sql_rows(store, "SELECT COUNT(*) FROM terms"), std::vector<std::string>{"0"});
    EXPECT_EQ(sql_rows(store, "SELECT COUNT(*) FROM index_meta"), std::vector<std::string>{"0"});
    EXPECT_TRUE(sqlite3_get_autocommit(store.handle()));
}

// A run that ends without awaiting its term task still outlives it: the
// handle's end waits, so no progress of the task follows the run.
TEST(IndexTermTask, EndingTheHandleWaitsForTheExtraction) {
    std::atomic<bool> finished = false;
    testing::internal::CaptureStderr();
    {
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
    auto with_store = [&](const auto& work) { work(store); };

    testing::internal::CaptureStderr();
    EXPECT_FALSE(start_index_terms(book(10), {}));
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "[index_extract] no index detected by heuristic\n");

    std::atomic<int> progress_calls = 0;
    testing::internal::CaptureStderr();
    auto task = start_index_terms(indexed_book("Dragons, 12, 45\n", "Wyrms 60\n"),
                                  [&](uint64_t, uint64_t) { ++progress_calls; });
    ASSERT_TRUE(task);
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
    failing.set_exception(std::make_exception_ptr(std::runtime_error("boom")));
    IndexExtraction refused;
    refused.terms = {IndexTerm{"refused", 1.0f, {}, {}, {}}};
    refused.total_terms = 1;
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
    EXPECT_EQ(sql_rows(store, "SELECT COUNT(*) FROM terms"), std::vector<std::string>{"2"});
}

// A real book read by the built-in reader: the terms come from the index
// pages that the detector finds.
TEST(IndexTerms, RealBookIndex) {
    const std::filesystem::path pdf = "/usr/share/doc/texlive-doc/latex/lshort-english/lshort.pdf";
    auto pages = extract_pages(extract_mode::Native{}, pdf, 153);
    ASSERT_TRUE(pages) << pages.error().message;
    const auto& lshort = *pages;
    ASSERT_EQ(lshort.size(), 153u);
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
    for (size_t i = 1; i < x->terms.size(); ++i) {
        EXPECT_GT(x->terms[i].weight, 0.0f);
        EXPECT_LE(x->terms[i].weight, x->terms[i - 1].weight);
    }
    // "amsmath, 43, 49, 50, 58, 59, 61" outweighs "makeidx, 12, 74".
    EXPECT_GT(weights["amsmath"], weights["makeidx"]);
}
