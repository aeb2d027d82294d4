/*
 * Checks how the text of a book is cut into chunks, from plain strings up to whole PDF files. The
 * text is split into pages at form feeds; each page is cleaned, cut into overlapping windows of
 * bytes and trimmed, and windows with too few words are dropped without using up an id. The string
 * tests reach chunk_pages mostly through the helper chunk; the last group calls chunk_book on
 * PDFs, where page counts, errors and streaming come in. Tests that compare log lines start the
 * capture before the call and collect it right after.
 */
#include <gtest/gtest.h>

#include "index/chunk.hpp"
#include "index/page_filters.hpp"
#include "kit/kit.hpp"
#include "kit/log_capture.hpp"
#include "kit/pdf_fixture.hpp"
#include "support/utf8.hpp"
#include "support/words.hpp"

using namespace tomeva;

namespace {

// n copies of the word, separated by single spaces.
std::string repeat_words(const std::string& word, size_t n, const std::string& sep = " ") {
    std::string out;
    // The length is n * (word + separator) - separator bytes, which the offsets in the tests rest
    // on: 300 times "abcde" gives 300 * 6 - 1 = 1799.
    for (size_t i = 0; i < n; ++i) {
        if (i) out += sep;
        out += word;
    }
    return out;
}

// Without a config the defaults apply, and the numbers in the tests depend on them: windows of
// 1000 bytes, an overlap of 150, at least 15 words in a chunk.
std::vector<Chunk> chunk(const std::string& text, std::vector<SkipRange> skips = {}, ChunkConfig config = {}) {
    return chunk_pages(text, config, 0, "native", skips);
}

std::vector<std::string> texts(const std::vector<Chunk>& chunks) {
    std::vector<std::string> out;
    for (const auto& c : chunks) out.push_back(c.text);
    return out;
}

std::vector<uint64_t> page_numbers(const std::vector<Chunk>& chunks) {
    std::vector<uint64_t> out;
    for (const auto& c : chunks) out.push_back(c.page);
    return out;
}

bool splits_no_character(const std::string& s) {
    // The loop has no step of its own: next_code_point moves i past what it read. 0xFFFD is what a
    // broken sequence decodes to, so the check fits texts that do not hold that character
    // themselves.
    for (size_t i = 0; i < s.size();)
        if (next_code_point(s, i) == 0xFFFD) return false;
    return true;
}

}  // namespace

TEST(SplitPages, FormFeedsGiveOnePiecePerPage) {
    EXPECT_EQ(split_pages(""), std::vector<std::string>{""});
    EXPECT_EQ(split_pages("a\fb"), (std::vector<std::string>{"a", "b"}));
    // Three form feeds make four pieces; empty ones are kept, since the position of a piece gives
    // its page number.
    EXPECT_EQ(split_pages("a\f\fb\f"), (std::vector<std::string>{"a", "", "b", ""}));
}

TEST(ChunkPages, PagesSkipsAndNumbering) {
    ChunkConfig one_word{1000, 150, 1};
    std::string ten_pages;
    for (int p = 1; p <= 10; ++p) ten_pages += (p > 1 ? "\f" : "") + ("page" + std::to_string(p));
    struct Case {
        const char* name;
        std::string text;
        std::vector<SkipRange> skips;
        std::vector<uint64_t> pages;
    };
    // Ranges are 1-based and include both ends: {3, 5} and {4, 9} together drop pages 3 to 9,
    // leaving 1, 2 and 10. In the fourth case page 1 is skipped and page 2 is blank, yet c and d
    // stay on pages 3 and 4.
    const Case cases[] = {
        {"empty text", "", {}, {}},
        {"form feed between words", "alpha\fbeta", {}, {1, 2}},
        {"trailing form feed", "alpha\f", {}, {1}},
        {"numbering continues after skipped and empty pages", "a\f \n \fc\fd", {{1, 1}}, {3, 4}},
        {"overlapping ranges skip their union", ten_pages, {{3, 5}, {4, 9}}, {1, 2, 10}},
        {"ranges outside the book", ten_pages, {{0, 0}, {11, 20}}, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10}},
        {"reversed range skips nothing", "a\fb", {{2, 1}}, {1, 2}},
    };
    for (const auto& c : cases) {
        auto chunks = chunk(c.text, c.skips, one_word);
        EXPECT_EQ(page_numbers(chunks), c.pages) << c.name;
        for (size_t i = 0; i < chunks.size(); ++i) {
            EXPECT_EQ(chunks[i].id, i) << c.name;
            EXPECT_EQ(chunks[i].pages, std::vector<uint64_t>{chunks[i].page}) << c.name;
        }
    }
}

TEST(ChunkPages, RecordFieldsAndIdsAcrossPages) {
    std::string page = repeat_words("abcde", 100);
    auto chunks = chunk(page + "\f" + page);
    ASSERT_EQ(chunks.size(), 4u);
    for (size_t i = 0; i < 4; ++i) {
        EXPECT_EQ(chunks[i].id, i);
        EXPECT_EQ(chunks[i].page, i < 2 ? 1u : 2u);
        EXPECT_EQ(chunks[i].full_text, chunks[i].text);
        EXPECT_EQ(chunks[i].element_types, std::vector<std::string>{"paragraph"});
        EXPECT_FALSE(chunks[i].heading.has_value());
        EXPECT_EQ(chunks[i].word_count, count_words(chunks[i].text));
    }
}

// How a page is cleaned, seen through the single chunk a short page gives.
TEST(ChunkPages, CleaningRepeatedLines) {
    ChunkConfig one_word{1000, 150, 1};
    struct Case {
        const char* page;
        const char* text;
    };
    const Case cases[] = {
        {"  alpha beta  \n\n", "alpha beta"},
        {"one\n   \ntwo", "one\n   \ntwo"},          // a line of spaces is kept as it is
        {"one\n\n\n\ntwo", "one\n\ntwo"},            // empty lines shrink to one
        {"head\nhead\nbody\nhead", "head\nbody\nhead"},  // only runs of a line shrink
        {"head\r\nhead  \r\nbody", "head\nbody"},     // compared trimmed, "\r\n" is the break
        {"a\rb\nc", "a\rb\nc"},                        // a lone "\r" stays
    };
    for (const auto& c : cases) {
        auto chunks = chunk(c.page, {}, one_word);
        ASSERT_EQ(chunks.size(), 1u) << c.page;
        EXPECT_EQ(chunks[0].text, c.text) << c.page;
    }
}

TEST(ChunkPages, ShortPagesAndTheWordMinimum) {
    struct Case {
        const char* name;
        std::string page;
        std::vector<uint64_t> word_counts;
    };
    // The nine-letter rows have 15 * 10 - 1 = 149 and 139 bytes, both shorter than the overlap, so
    // no tail window follows and the word minimum alone decides: 15 words pass, 14 do not.
    const Case cases[] = {
        // 599 bytes: the whole page, then its last 150 bytes.
        {"100 five-letter words", repeat_words("abcde", 100), {100, 25}},
        {"at most 150 bytes, 15 words", repeat_words("abcdefghi", 15), {15}},
        {"at most 150 bytes, 14 words", repeat_words("abcdefghi", 14), {}},
        {"whitespace only", " \t\n \u3000 ", {}},
    };
    for (const auto& c : cases) {
        auto chunks = chunk(c.page);
        std::vector<uint64_t> counts;
        for (const auto& ch : chunks) counts.push_back(ch.word_count);
        EXPECT_EQ(counts, c.word_counts) << c.name;
    }
    auto chunks = chunk(repeat_words("abcde", 100));
    ASSERT_EQ(chunks.size(), 2u);
    EXPECT_EQ(chunks[1].text, repeat_words("abcde", 25));
}

// Where the first window of a long page ends.
TEST(ChunkPages, WindowCutRules) {
    const std::string filler = repeat_words("abcde", 300);  // 1799 bytes, no cut point
    auto with_at = [&](size_t at, const std::string& mark) {
        std::string page = filler;
        // Overwrites as many bytes as the mark has, so the page keeps its 1799 bytes and later
        // offsets still hold.
        page.replace(at, mark.size(), mark);
        return page;
    };
    struct Case {
        const char* name;
        std::string page;
        size_t first_cut;  // bytes of the page before the first chunk ends
    };
    // The first window covers 1000 bytes, and a cut point must lie past its middle: a blank line
    // at 700 counts, one at 500 does not. A blank line cuts where it begins, a sentence end after
    // its space, so ". " at 798 gives 800. Of several sentence ends the latest wins, "? " at 898
    // over ". " at 698 giving 900, but a blank line at 600 is preferred to a sentence end at 898.
    const Case cases[] = {
        {"no cut point: at the window end, inside a word", filler, 1000},
        {"blank line in the second half", with_at(700, "\n\n"), 700},
        {"blank line in the first half only", with_at(300, "\n\n"), 1000},
        {"blank line exactly at the middle", with_at(500, "\n\n"), 1000},
        {"full stop and space in the second half", with_at(798, ". "), 800},
        {"full stop and space in the first half", with_at(298, ". "), 1000},
        {"full stop before a line break", with_at(798, ".\n"), 1000},
        {"the latest of the three separators", with_at(898, "? ") .replace(698, 2, ". "), 900},
        {"exclamation mark", with_at(848, "! "), 850},
        {"blank line wins over a later sentence end", with_at(600, "\n\n").replace(898, 2, ". "), 600},
    };
    for (const auto& c : cases) {
        auto chunks = chunk(c.page);
        ASSERT_FALSE(chunks.empty()) << c.name;
        EXPECT_EQ(chunks[0].text, std::string(trim_white_space(c.page.substr(0, c.first_cut)))) << c.name;
    }
}

TEST(ChunkPages, OverlapStartsBeforeTheCut) {
    const std::string page = repeat_words("abcde", 300);  // 1799 bytes
    auto chunks = chunk(page);
    // Cuts at 1000 (inside a word) and at the page end; windows start at 0,
    // 850 (inside a word) and 1649, the page's last 150 bytes.
    ASSERT_EQ(chunks.size(), 3u);
    EXPECT_EQ(chunks[0].text, page.substr(0, 1000));
    // Words take 6 bytes with their space, and 1000 = 166 * 6 + 4, so the cut leaves four letters
    // of a word. The next window starts at 1000 - 150 = 850 = 141 * 6 + 4, on the last letter of
    // another.
    EXPECT_TRUE(chunks[0].text.ends_with(" abcd"));
    EXPECT_EQ(chunks[1].text, page.substr(850));
    EXPECT_TRUE(chunks[1].text.starts_with("e abcde"));
    EXPECT_EQ(chunks[2].text, repeat_words("abcde", 25));
}

TEST(ChunkPages, MultiByteCharactersAreNeverSplit) {
    // "é" is two bytes; after the "abc" prefix byte 1000 falls inside one.
    std::string page = "abc" + repeat_words("éééé", 250);
    auto chunks = chunk(page);
    ASSERT_FALSE(chunks.empty());
    // A word and its space take 9 bytes, so 1000 - 3 = 997 = 110 * 9 + 7 is the second byte of a
    // word's fourth letter; the cut moves back one byte to 999.
    EXPECT_EQ(chunks[0].text.size(), 999u);
    for (const auto& c : chunks) EXPECT_TRUE(splits_no_character(c.text)) << c.id;

    // A window narrower than one character takes the whole character.
    auto narrow = chunk("ééé", {}, ChunkConfig{1, 0, 1});
    // Moving the cut back from byte 1 would give 0 and an empty window, so here it has to move
    // forward to the end of the character.
    EXPECT_EQ(texts(narrow), (std::vector<std::string>{"é", "é", "é"}));
}

TEST(ChunkPages, DroppedWindowsTakeNoId) {
    // Two paragraphs of words around a line of 3000 spaces: the two windows
    // inside the spaces are empty after trimming.
    std::string words = repeat_words("abcde", 40);
    std::string page = words + "\n" + std::string(3000, ' ') + "\n" + words;
    auto chunks = chunk(page);
    // The page has 239 + 1 + 3000 + 1 + 239 = 3480 bytes. Windows start at 0, 850, 1700, 2550 and
    // 3330; the second and third hold spaces alone, which leaves the first paragraph, the second,
    // and the last 25 words of the second.
    ASSERT_EQ(chunks.size(), 3u);
    for (size_t i = 0; i < chunks.size(); ++i) {
        EXPECT_EQ(chunks[i].id, i);
        EXPECT_GE(chunks[i].word_count, 15u);
    }
}

TEST(ChunkPages, LogLinesAndSummaryEvents) {
    std::string text;
    for (int p = 1; p <= 200; ++p) text += (p > 1 ? "\f" : "") + repeat_words("word" + std::to_string(p), 15);
    text += "\f";  // page 201 is empty
    testkit::LogCapture logs;
    testing::internal::CaptureStderr();
    auto chunks = chunk_pages(text, {}, 205, "ocr", std::vector<SkipRange>{{2, 3}});
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(chunks.size(), 198u);
    // The progress line is printed before the page itself is cut: at page 100 the pages 1 and 4 to
    // 99 have given 1 + 96 = 97 chunks.
    EXPECT_EQ(err,
              "[ocr] 201 page segments\n"
              "[ocr] page 100/201, 97 chunks so far\n"
              "[ocr] page 200/201, 197 chunks so far\n");
    // The 205 is the page total passed in, not the 201 segments found in the text. With no skipped
    // pages the middle part of the line is left out, as in the second call below.
    EXPECT_EQ(logs.messages("tomeva_lib::pipeline::chunk"),
              std::vector<std::string>{"ocr: 198/205 pages extracted, 2 pages skipped (TOC/index), 198 chunks"});

    testkit::LogCapture plain;
    testing::internal::CaptureStderr();
    chunk_pages("", {}, 1, "native", {});
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "[native] 1 page segments\n");
    EXPECT_EQ(plain.messages("tomeva_lib::pipeline::chunk"),
              std::vector<std::string>{"native: 0/1 pages extracted, 0 chunks"});
}

// Page texts never carry the separator of the join: a page whose font maps
// a glyph to code 12 stays one page.
TEST(ChunkBook, ControlCodesInAPageKeepThePageNumbers) {
    testkit::TempDir dir;
    testkit::PdfDoc doc;
    const std::string words = repeat_words("word", 30);
    // \014 is an octal escape in a PDF string, code 12, the form feed. Left in the page text it
    // would split this page in two and push the last chunk to page 3.
    doc.pages.push_back({.content = "BT /F3 10 Tf 72 700 Td (" + words + " \\014 " + words + ") Tj ET"});
    doc.pages.push_back(testkit::text_page({words + " last"}));
    testkit::write_pdf(dir / "book.pdf", doc);
    testkit::LogCapture log;
    auto book = chunk_book(dir / "book.pdf", ChunkConfig{});
    ASSERT_TRUE(book) << book.error().full();
    EXPECT_EQ(book->pages.size(), 2u);
    ASSERT_FALSE(book->chunks.empty());
    EXPECT_EQ(book->chunks.back().page, 2u);
    EXPECT_EQ(book->pages[1], words + " last");
}

// lshort.pdf draws code 12 in its LINE10 and LCIRCLE10 fonts from page 105 on.
TEST(ChunkBook, RealBookKeepsItsPageCount) {
    const std::filesystem::path pdf = "/usr/share/doc/texlive-doc/latex/lshort-english/lshort.pdf";
    if (!std::filesystem::exists(pdf)) GTEST_SKIP() << "lshort.pdf is not installed";
    testkit::LogCapture log;
    auto book = chunk_book(pdf, ChunkConfig{});
    ASSERT_TRUE(book) << book.error().full();
    EXPECT_EQ(book->page_count, 153u);
    EXPECT_EQ(book->pages.size(), 153u);
    for (const auto& c : book->chunks) ASSERT_LE(c.page, 153u) << c.text;
    auto index = detect_back_index(book->pages);
    ASSERT_TRUE(index);
    EXPECT_GE(index->first, 142u);
    EXPECT_LE(index->second, 153u);
}

TEST(ChunkBook, APdfWithoutPagesIsNotAScannedBook) {
    testkit::TempDir dir;
    // A book without pages has no words either, so the count of pages must be looked at before the
    // test for a text layer.
    testkit::write_pdf(dir / "empty.pdf", testkit::PdfDoc{});
    testkit::LogCapture log;
    auto book = chunk_book(dir / "empty.pdf", ChunkConfig{});
    ASSERT_FALSE(book);
    EXPECT_EQ(book.error().message, (dir / "empty.pdf").string() + " has no pages");
}

// A text layer cut while it is read gives the very chunks and lines of the
// whole-book cut, and hands chunks on before the last page is read.
TEST(ChunkBook, StreamedCutEqualsTheWholeBookCut) {
    std::vector<std::filesystem::path> books = {testkit::fixture_dir() / "srd-sample.pdf"};
    const std::filesystem::path lshort = "/usr/share/doc/texlive-doc/latex/lshort-english/lshort.pdf";
    if (std::filesystem::exists(lshort)) books.push_back(lshort);
    for (const auto& pdf : books) {
        SCOPED_TRACE(pdf.string());
        testkit::LogCapture whole_log;
        testing::internal::CaptureStderr();
        auto whole = chunk_book(pdf, ChunkConfig{});
        const std::string whole_err = testing::internal::GetCapturedStderr();
        ASSERT_TRUE(whole) << whole.error().full();

        testkit::LogCapture streamed_log;
        std::vector<Chunk> seen;
        std::vector<size_t> calls;
        testing::internal::CaptureStderr();
        auto streamed = chunk_book(pdf, ChunkConfig{}, std::nullopt, [&](std::span<const Chunk> cut) {
            calls.push_back(cut.size());
            seen.insert(seen.end(), cut.begin(), cut.end());
        });
        const std::string streamed_err = testing::internal::GetCapturedStderr();
        ASSERT_TRUE(streamed) << streamed.error().full();

        EXPECT_EQ(streamed_err, whole_err);
        EXPECT_EQ(streamed_log.messages("tomeva_lib::pipeline::chunk"), whole_log.messages("tomeva_lib::pipeline::chunk"));
        EXPECT_EQ(streamed->pages, whole->pages);
        ASSERT_EQ(seen.size(), whole->chunks.size());
        ASSERT_EQ(streamed->chunks.size(), whole->chunks.size());
        for (size_t i = 0; i < seen.size(); ++i) {
            for (const Chunk* c : {&seen[i], &streamed->chunks[i]}) {
                EXPECT_EQ(c->id, whole->chunks[i].id);
                EXPECT_EQ(c->page, whole->chunks[i].page);
                EXPECT_EQ(c->text, whole->chunks[i].text);
                EXPECT_EQ(c->full_text, whole->chunks[i].full_text);
            }
        }
        // once with none when the text layer is known, then page by page
        ASSERT_GT(calls.size(), 3u);
        EXPECT_EQ(calls.front(), 0u);
        // Counts what came before the last call. Had the chunks been handed on in one go at the
        // end, this would be 0.
        size_t before_end = seen.size() - calls.back();
        EXPECT_GT(before_end, whole->chunks.size() / 2);
    }
}

TEST(ChunkBook, NoChunkIsHandedOnForABookWithoutTextLayer) {
    testkit::TempDir dir;
    testkit::PdfDoc doc;
    doc.pages.push_back(testkit::text_page({"only a few words here"}));
    doc.pages.push_back(testkit::text_page({"and a few more"}));
    testkit::write_pdf(dir / "thin.pdf", doc);
    testkit::LogCapture log;
    // Nine words are too few for a text layer, so not even the opening call with no chunks may be
    // made.
    size_t calls = 0;
    auto book = chunk_book(dir / "thin.pdf", ChunkConfig{}, std::nullopt, [&](std::span<const Chunk>) { ++calls; });
    ASSERT_FALSE(book);
    EXPECT_EQ(book.error().kind, ErrorKind::Scanned);
    EXPECT_EQ(calls, 0u);
}
