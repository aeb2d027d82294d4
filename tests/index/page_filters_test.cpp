#include <gtest/gtest.h>

#include "index/chunk.hpp"
#include "index/page_filters.hpp"
#include "kit/book_pages.hpp"
#include "kit/kit.hpp"

using namespace tomeva;

using testkit::book;
using testkit::index_page;

namespace {

const std::string kContents = "Contents\nIntroduction 1\nCombat 12\nMagic 45";

std::vector<std::string> book_with_index_pages(size_t n, std::initializer_list<size_t> index_pages) {
    std::vector<std::string> pages(n, testkit::kProse);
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
