/*
 * Checks what a native read makes of a PDF: its page texts, its page count and its Info title,
 * through extract_pages in Native mode, count_pdf_pages and read_pdf_title. Most inputs are drawn
 * with PdfDoc and written to a temporary folder, and several are then patched byte by byte to look
 * damaged. The helpers at the top run the extraction, record progress calls and measure how much
 * the process has read. Error cases compare whole messages and cause lists, so a change of wording
 * in the extractor shows up here. Standard error is captured for the whole process, so one capture
 * has to be taken back before the next begins.
 */
#include "extract/extractor.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <mutex>
#include <thread>

#include "kit/kit.hpp"
#include "kit/pdf_fixture.hpp"

using namespace tomeva;
using namespace tomeva::testkit;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

namespace {

using Calls = std::vector<std::pair<uint64_t, uint64_t>>;

// Keeps the progress calls in the order they arrive. The callback from fn() holds a pointer to
// this object, so the Recorder must outlive every use of it. The lock covers only the appending;
// the tests read calls without it, once the extraction has returned.
struct Recorder {
    std::mutex mu;
    Calls calls;
    PageProgressFn fn() {
        return std::make_shared<std::function<void(uint64_t, uint64_t)>>([this](uint64_t done, uint64_t total) {
            std::lock_guard lk(mu);
            calls.emplace_back(done, total);
        });
    }
};

// The defaults suit tests that care about the texts alone: a total of 0 and no progress callback.
// The total is handed on as given and is not checked against the file here.
Result<std::vector<std::string>> native(const std::filesystem::path& pdf, uint64_t total = 0,
                                        const PageProgressFn& progress = nullptr) {
    return extract_pages(extract_mode::Native{}, pdf, total, progress);
}

// The text of a one-page document drawn by the given content stream.
std::string page_text(const TempDir& dir, const std::string& content, std::vector<PdfForm> forms = {}) {
    // Each call overwrites page.pdf in the folder, so one TempDir serves a whole table of cases.
    PdfDoc doc;
    doc.pages.push_back({.content = content, .forms = std::move(forms)});
    write_pdf(dir / "page.pdf", doc);
    auto texts = native(dir / "page.pdf");
    EXPECT_TRUE(texts) << texts.error().full();
    // A gtest ASSERT cannot be used in a function that returns a value, so a failure comes back as
    // a marker text. The caller's comparison then fails too, and front() is not called on an empty
    // list.
    if (!texts || texts->size() != 1) return "<failed>";
    return texts->front();
}

std::filesystem::path srd_sample() { return testkit::fixture_dir() / "srd-sample.pdf"; }
// Read from the installed TeX Live documentation, not from the fixture folder, so the test that
// uses it needs that document on the machine.
const char* kLshort = "/usr/share/doc/texlive-doc/latex/lshort-english/lshort.pdf";

// The bytes that the read calls of this process have answered in all
// ("rchar" of /proc/self/io).
uint64_t bytes_read_by_this_process() {
    std::ifstream io("/proc/self/io");
    // The file is a list of "name: number" pairs. Taking a word and then a number on each turn
    // keeps the two in step until the wanted name comes up.
    for (std::string key; io >> key;) {
        uint64_t value = 0;
        io >> value;
        if (key == "rchar:") return value;
    }
    // The 0 returned after this only satisfies the signature; the recorded failure already marks
    // the test as failed.
    ADD_FAILURE() << "no rchar in /proc/self/io";
    return 0;
}

}  // namespace

// Widths: /F1 glyphs are half the font size wide, so "a b" at size 10 ends
// 15 points after its start. Pieces that hold a space follow the 0.3 rule;
// pieces without any white space (words placed by position) the 0.15 one.
TEST(NativeText, PiecesAreJoinedBySpacesAndLineBreaksByPosition) {
    TempDir dir;
    // How the numbers work at size 10: "a b" from x 100 ends at 115, so a start at 118 leaves a
    // gap of 3.0, exactly 0.3 x 10, and joins, while 118.1 leaves 3.1 and gets a space. In a TJ
    // array -300 moves 3.0 points and -151 moves 1.51. With 1 Tc the three glyphs end at 118, so
    // 121 is again a gap of 3.0. Under the doubling matrix, size 5 at 50 and 59 becomes size 10 at
    // 100 and 118.
    struct Case {
        const char* name;
        std::string content;
        std::string want;
    } cases[] = {
        {"gap of exactly 0.3 x size joins",
         "BT /F1 10 Tf 100 700 Td (a b) Tj ET BT /F1 10 Tf 118 700 Td (c d) Tj ET", "a bc d"},
        {"gap just over 0.3 x size puts one space",
         "BT /F1 10 Tf 100 700 Td (a b) Tj ET BT /F1 10 Tf 118.1 700 Td (c d) Tj ET", "a b c d"},
        {"wide gap puts still one space",
         "BT /F1 10 Tf 100 700 Td (a b) Tj ET BT /F1 10 Tf 400 700 Td (c d) Tj ET", "a b c d"},
        {"overlap puts nothing",
         "BT /F1 10 Tf 100 700 Td (a b) Tj ET BT /F1 10 Tf 90 700 Td (c d) Tj ET", "a bc d"},
        {"vertical move of exactly 10 puts no line break",
         "BT /F1 10 Tf 100 700 Td (a b) Tj ET BT /F1 10 Tf 100 690 Td (c d) Tj ET", "a bc d"},
        {"vertical move over 10 puts a line break and no space",
         "BT /F1 10 Tf 100 700 Td (a b) Tj ET BT /F1 10 Tf 400 689.9 Td (c d) Tj ET", "a b\nc d"},
        {"upward move counts too",
         "BT /F1 10 Tf 100 700 Td (a b) Tj ET BT /F1 10 Tf 100 710.5 Td (c d) Tj ET", "a b\nc d"},
        {"each TJ string is a piece",
         "BT /F1 10 Tf 100 700 Td [(a b) -300 (c) -310 (d e)] TJ ET", "a bc d e"},
        {"size is the Tf size scaled by the text matrix",
         "BT /F1 1 Tf 10 0 0 10 100 700 Tm (a b) Tj 10 0 0 10 118 700 Tm (c d) Tj ET", "a bc d"},
        {"positions are taken in the page's space",
         "q 2 0 0 2 0 0 cm BT /F1 5 Tf 50 350 Td (a b) Tj ET BT /F1 5 Tf 59 345 Td (c d) Tj ET Q", "a bc d"},
        {"character spacing moves the end of a piece",
         "BT /F1 10 Tf 1 Tc 100 700 Td (a b) Tj ET BT /F1 10 Tf 0 Tc 121 700 Td (c d) Tj ET", "a bc d"},
        {"T* and the quote operators start new lines",
         "BT /F1 10 Tf 14 TL 100 700 Td (a b) Tj T* (c d) Tj (e f) ' 1 0 (g h) \" ET", "a b\nc d\ne f\ng h"},
        {"positioned words: gap of exactly 0.15 x size joins",
         "BT /F1 10 Tf 100 700 Td [(AB) -150 (CD)] TJ ET", "ABCD"},
        {"positioned words: gap just over 0.15 x size puts a space",
         "BT /F1 10 Tf 100 700 Td [(AB) -151 (CD)] TJ ET", "AB CD"},
        {"a piece with white space on either side keeps the 0.3 rule",
         "BT /F1 10 Tf 100 700 Td [(AB) -200 (CD ) -200 (EF)] TJ ET", "ABCD EF"},
        {"WinAnsi strings decode to UTF-8",
         "BT /F1 10 Tf 100 700 Td " + pdf_literal("Caf\u00e9 \u2013 na\u00efve \u20ac5") + " Tj ET",
         "Caf\u00e9 \u2013 na\u00efve \u20ac5"},
        {"leading and trailing blanks of the pieces stay", "BT /F1 10 Tf 100 700 Td (  lead  ) Tj ET", "  lead  "},
        {"empty strings are no pieces",
         "BT /F1 10 Tf 100 700 Td (a b) Tj () Tj 0 -40 Td () Tj 200 40 Td (c d) Tj ET", "a b c d"},
        {"text without a font is skipped", "BT 100 700 Td (lost) Tj /F1 10 Tf (kept) Tj ET", "kept"},
    };
    // In the case of the empty strings, the second one is shown 40 points lower before the
    // position returns to the first line. Were it counted as a piece, line breaks would appear
    // instead of the single space.
    for (const auto& c : cases) EXPECT_EQ(page_text(dir, c.content), c.want) << c.name;
}

// /F3 maps each code to the character of the same number: control codes
// other than tab and line feed come out as spaces, never as a form feed.
TEST(NativeText, ControlCharactersAreWrittenAsSpaces) {
    TempDir dir;
    // The doubled backslashes leave octal escapes for the PDF reader to decode: 014 is a form
    // feed, 015 a carriage return, 001 a control code and 011 a tab. Only the tab survives as
    // itself.
    EXPECT_EQ(page_text(dir, "BT /F3 10 Tf 100 700 Td (one\\014two\\015three\\001four\\011five) Tj ET"),
              "one two three four\tfive");
    EXPECT_EQ(page_text(dir, "BT /F3 10 Tf 100 700 Td (a\\012b) Tj ET"), "a\nb");
}

TEST(NativeText, FormTextIsReadInDrawingOrderAndSelfDrawingFormsEnd) {
    TempDir dir;
    // The form's matrix moves its origin to (100, 400), so its text lies between Head at 700 and
    // Tail at 100. Both drops exceed 10 points, which gives the two line breaks.
    EXPECT_EQ(page_text(dir, "BT /F1 10 Tf 100 700 Td (Head) Tj ET /Fm1 Do BT /F1 10 Tf 100 100 Td (Tail) Tj ET",
                        {{"BT /F1 10 Tf 0 0 Td (Form) Tj ET", "1 0 0 1 100 400"}}),
              "Head\nForm\nTail");
    // The form draws itself again after its text. The nested call must add nothing: the word comes
    // out once and the read ends.
    EXPECT_EQ(page_text(dir, "/Fm1 Do", {{"BT /F1 10 Tf 100 700 Td (Loop) Tj ET /Fm1 Do"}}), "Loop");
}

// The pages are text, blank, image only and text. A page without text still yields an empty
// string, so an index in the result stays a page number less one.
TEST(NativeText, EveryPageGivesOneTextAndProgressUsesTheGivenTotal) {
    TempDir dir;
    PdfDoc doc;
    doc.pages.push_back(text_page({"First page", "second line"}));
    doc.pages.push_back({});
    doc.pages.push_back({.image = grey_image(8, 8)});
    doc.pages.push_back(text_page({"Last"}));
    write_pdf(dir / "book.pdf", doc);

    // The total is only echoed: with 9 the calls are (0, 9) and (9, 9) although the book has 4
    // pages, and with 0 both calls are (0, 0).
    for (uint64_t total : {uint64_t(0), uint64_t(4), uint64_t(9)}) {
        Recorder rec;
        testing::internal::CaptureStderr();
        auto texts = native(dir / "book.pdf", total, rec.fn());
        // Taken back before the assertions, because a failed ASSERT leaves the test at once and
        // would leave standard error redirected.
        std::string err = testing::internal::GetCapturedStderr();
        ASSERT_TRUE(texts) << texts.error().full();
        EXPECT_THAT(*texts, ElementsAre("First page\nsecond line", "", "", "Last"));
        EXPECT_EQ(rec.calls, (Calls{{0, total}, {total, total}}));
        // Four words on the first page and one on the last make 5; the blank and the image page
        // count as pages but add no words.
        EXPECT_THAT(err, HasSubstr("[native] 5 words from 4 pages\n"));
    }
    ASSERT_TRUE(count_pdf_pages(dir / "book.pdf"));
    EXPECT_EQ(*count_pdf_pages(dir / "book.pdf"), 4u);
}

// The page tree's /Count is the file's claim: the pages read are never more
// than the tree holds, so a huge claim reserves nothing.
TEST(NativeText, DeclaredPageCountIsBoundByThePageTree) {
    TempDir dir;
    struct Case {
        // The smaller number wins: a claim of 3 over two pages gives 2, and a claim of 1 over the
        // same two pages gives 1, the first page.
        long long declared;
        uint64_t pages;
    } cases[] = {{2000000000, 2}, {3, 2}, {2, 2}, {1, 1}};
    for (const auto& c : cases) {
        PdfDoc doc;
        doc.pages.push_back(text_page({"First"}));
        doc.pages.push_back(text_page({"Second"}));
        doc.declared_count = c.declared;
        write_pdf(dir / "claim.pdf", doc);
        auto count = count_pdf_pages(dir / "claim.pdf");
        ASSERT_TRUE(count) << c.declared << ": " << count.error().full();
        EXPECT_EQ(*count, c.pages) << c.declared;
        testing::internal::CaptureStderr();
        auto texts = native(dir / "claim.pdf");
        testing::internal::GetCapturedStderr();
        ASSERT_TRUE(texts) << c.declared << ": " << texts.error().full();
        EXPECT_EQ(texts->size(), c.pages) << c.declared;
        EXPECT_EQ(texts->front(), "First");
    }
}

// The damaged page stands between two good ones, so this also shows that the text already read
// from the first page is not handed back as a partial result.
TEST(NativeText, ADamagedPageFailsTheWholeCall) {
    TempDir dir;
    PdfDoc doc;
    doc.pages.push_back(text_page({"Fine"}));
    doc.pages.push_back({.damaged = true});
    doc.pages.push_back(text_page({"Also fine"}));
    write_pdf(dir / "bad.pdf", doc);

    Recorder rec;
    testing::internal::CaptureStderr();
    auto texts = native(dir / "bad.pdf", 3, rec.fn());
    std::string err = testing::internal::GetCapturedStderr();
    ASSERT_FALSE(texts);
    EXPECT_EQ(texts.error().message, "MuPDF text extraction failed");
    ASSERT_EQ(texts.error().causes.size(), 1u);
    EXPECT_FALSE(texts.error().causes[0].empty());
    // Only the opening call is made. The closing (3, 3) belongs to success, so a caller cannot
    // take its absence for a call still to come.
    EXPECT_EQ(rec.calls, (Calls{{0, 3}}));
    EXPECT_THAT(err, Not(HasSubstr("[native]")));
    EXPECT_EQ(err, "");  // the reader's warnings stay off standard error
}

TEST(NativeText, FilesThatCannotBeOpened) {
    TempDir dir;
    write_all(dir / "not.pdf", "this is not a PDF at all");
    for (const auto& path : {dir / "missing.pdf", dir / "not.pdf"}) {
        auto count = count_pdf_pages(path);
        ASSERT_FALSE(count) << path;
        EXPECT_FALSE(count.error().message.empty());
        // The count reports the bare reason. The extraction puts its own "Failed to open PDF" line
        // on top and passes the same reason on as its single cause, which the checks below compare
        // word for word.
        EXPECT_THAT(count.error().message, Not(HasSubstr("Failed to open PDF")));

        Recorder rec;
        auto texts = native(path, 2, rec.fn());
        ASSERT_FALSE(texts);
        EXPECT_EQ(texts.error().message, "Failed to open PDF: " + path.string());
        EXPECT_EQ(texts.error().causes, std::vector<std::string>{count.error().message});
        // The opening progress call comes before the file is opened, so it is seen even when the
        // path does not exist.
        EXPECT_EQ(rec.calls, (Calls{{0, 2}}));
    }
}

// A file the reader opens (or repairs) to an empty page tree is not a
// scanned book.
TEST(NativeText, APdfWithoutPagesFails) {
    TempDir dir;
    write_pdf(dir / "empty.pdf", PdfDoc{});
    PdfDoc one;
    one.pages.push_back(text_page({"Some text"}));
    write_all(dir / "truncated.pdf", pdf_bytes(one).substr(0, 60));
    for (const char* name : {"empty.pdf", "truncated.pdf"}) {
        // A total of 0 is passed, so the refusal must come from the page tree that was read and
        // not from the caller's number.
        auto texts = native(dir / name, 0);
        ASSERT_FALSE(texts) << name;
        EXPECT_EQ(texts.error().message, (dir / name).string() + " has no pages") << name;
    }
}

// A file that only a repair could open and in which it could find no page
// is refused after one read of it, naming it; the nearest sound inputs open.
TEST(NativeText, ADamagedFileWithoutPagesIsRefusedAfterOneRead) {
    TempDir dir, memory(memory_folder());
    // The length matters: 9 bytes of header, these 21 and 2^20 - 33 blanks put the "/Page" of
    // split.pdf at offset 2^20 - 3, so "/Pa" ends the first MiB and "ge" begins the second.
    const std::string object = "1 0 obj\n<< >>\nendobj\n";
    PdfDoc doc;
    doc.pages.push_back(text_page({"The dragon sleeps"}));
    // Its names spelled with escapes, at the same offsets: no literal /Page.
    std::string escaped = pdf_bytes(doc);
    // In a PDF name #50 stands for the letter P and takes two bytes more than it. Each replacement
    // drops two blanks to make up for that, so the length is unchanged and the cross-reference
    // offsets still hold.
    for (auto [from, to] : {std::pair{"/Type /Page /Parent", "/Type/#50age/Parent"},
                            {"/Type /Pages /Kids", "/Type/#50ages/Kids"},
                            {"/Type /Catalog /Pages ", "/Type/Catalog/#50ages "}}) {
        const auto at = escaped.find(from);
        ASSERT_NE(at, std::string::npos) << from;
        escaped.replace(at, std::strlen(from), to);
    }
    // Guards the setup: with a literal /Page left anywhere, the escaped files would no longer test
    // what they are meant to.
    ASSERT_EQ(escaped.find("/Page"), std::string::npos);
    write_all(dir / "escaped.pdf", escaped);
    const std::string srd = read_all(srd_sample());
    // Cuts the book at the offset its last startxref names; the + 10 steps over the nine letters
    // and the line end to the digits. What remains has lost its closing cross-reference section,
    // as in a download that broke off, yet all 42 pages must still be found.
    write_all(dir / "download.pdf", srd.substr(0, std::stoull(srd.substr(srd.rfind("startxref") + 10))));
    // A "/Page" across the scan's first two blocks of a MiB.
    write_all(dir / "split.pdf", "%PDF-1.4\n" + object + std::string((size_t(1) << 20) - 33, ' ') + "/Page");

    const uint64_t size = uint64_t(1) << 30;
    write_sparse(memory / "head.pdf", "%PDF-1.4\n" + object, size);
    // Made shorter by the object's length, which is then appended, so the file comes to exactly 1
    // GiB with the object as its last bytes. In head.pdf it lies near the start, so the pair
    // covers both ends of the scan.
    write_sparse(memory / "tail.pdf", "%PDF-1.4\n", size - object.size());
    {
        std::ofstream(memory / "tail.pdf", std::ios::app) << object;
    }
    std::string damaged_escaped = escaped;
    // Spoils the keyword without changing its length. The file now needs a repair, unlike
    // escaped.pdf, and with no literal /Page in it the expected answer is a refusal, although the
    // same page opens in the sound file.
    damaged_escaped.replace(damaged_escaped.rfind("startxref"), 9, "startxreX");
    write_all(dir / "escaped-damaged.pdf", damaged_escaped);

    // The refusal reads the file once; a repair of it would read it again.
    // The bytes this process reads tell which.
    const uint64_t before = bytes_read_by_this_process();
    (void)count_pdf_pages(memory / "head.pdf");
    const uint64_t read = bytes_read_by_this_process() - before;
    EXPECT_GE(read, size);
    // One pass over the file is 1 GiB and a second would bring it to 2 GiB. The limit of 1.5 GiB
    // tells them apart and leaves room for small extra reads.
    EXPECT_LT(read, size + size / 2);

    struct Case {
        std::filesystem::path path;
        std::optional<uint64_t> pages;  // nothing: refused as damaged without pages
    } cases[] = {
        {memory / "head.pdf", std::nullopt},
        {memory / "tail.pdf", std::nullopt},
        {dir / "escaped-damaged.pdf", std::nullopt},
        {dir / "escaped.pdf", 1},
        {srd_sample(), 42},
        {dir / "download.pdf", 42},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path.string());
        auto count = count_pdf_pages(c.path);
        if (!c.pages) {
            ASSERT_FALSE(count);
            EXPECT_EQ(count.error().message, c.path.string() + " has no pages: the file is damaged");
            continue;
        }
        ASSERT_TRUE(count) << count.error().full();
        EXPECT_EQ(*count, *c.pages);
        testing::internal::CaptureStderr();
        auto texts = native(c.path, *count);
        testing::internal::GetCapturedStderr();
        ASSERT_TRUE(texts) << texts.error().full();
        EXPECT_EQ(texts->size(), *c.pages);
    }
    EXPECT_THAT(*native(dir / "escaped.pdf"), ElementsAre("The dragon sleeps"));
    // Whether this file opens is left free. It must only not be refused with the damaged message,
    // which would mean the "/Page" across the block border was missed.
    if (auto split = count_pdf_pages(dir / "split.pdf"); !split) {
        EXPECT_NE(split.error().message, (dir / "split.pdf").string() + " has no pages: the file is damaged");
    }
}

TEST(NativeText, EncryptedPdfsNeedingAPasswordFailClearly) {
    TempDir dir;
    PdfDoc doc;
    doc.pages.push_back(text_page({"Secret words"}));
    doc.title = "Hidden";
    write_pdf(dir / "plain.pdf", doc);
    // Encrypts plain.pdf with the given user password, a fixed owner password and a 256-bit key.
    // The ASSERT inside leaves only the lambda, so after a failed run the test goes on and its
    // later checks fail as well.
    auto qpdf = [&](const std::string& user, const std::string& out) {
        auto r = run_program({"/usr/bin/qpdf", "--encrypt", user, "owner-pw", "256", "--",
                              (dir / "plain.pdf").string(), (dir / out).string()});
        ASSERT_EQ(r.status, 0) << r.err;
    };
    qpdf("user-pw", "locked.pdf");
    qpdf("", "owner-only.pdf");

    auto count = count_pdf_pages(dir / "locked.pdf");
    ASSERT_FALSE(count);
    EXPECT_EQ(count.error().message, "PDF is encrypted and needs a password");
    auto texts = native(dir / "locked.pdf");
    ASSERT_FALSE(texts);
    EXPECT_EQ(texts.error().message, "Failed to open PDF: " + (dir / "locked.pdf").string());
    EXPECT_EQ(texts.error().causes, std::vector<std::string>{"PDF is encrypted and needs a password"});
    // A title that cannot be read is simply absent; read_pdf_title has no error to report, unlike
    // the count and the extraction.
    EXPECT_EQ(read_pdf_title(dir / "locked.pdf"), std::nullopt);

    // An empty user password opens without asking.
    auto open = native(dir / "owner-only.pdf");
    ASSERT_TRUE(open) << open.error().full();
    EXPECT_THAT(*open, ElementsAre("Secret words"));
    EXPECT_EQ(read_pdf_title(dir / "owner-only.pdf"), "Hidden");
}

TEST(PdfTitle, OnlyAValidUtf8InfoTitleIsTaken) {
    TempDir dir;
    struct Case {
        const char* name;
        std::optional<std::string> title;
        // An empty title is a value and differs from no title at all. The UTF-16 case passes its
        // length of 10 because the text holds zero bytes that would otherwise end it. A lone E9 is
        // an unfinished UTF-8 sequence, and ED A0 80 encodes the surrogate U+D800, which UTF-8
        // does not allow.
        std::optional<std::string> want;
    } cases[] = {
        {"UTF-8", "Grimoire des Ombres \xC3\xA9t\xC3\xA9", "Grimoire des Ombres \xC3\xA9t\xC3\xA9"},
        {"UTF-16 with BOM", std::string("\xFE\xFF\x00T\x00o\x00m\x00""e", 10), std::nullopt},
        {"Latin-1 bytes", "Caf\xE9", std::nullopt},
        {"UTF-8 surrogate", "A\xED\xA0\x80", std::nullopt},
        {"empty", "", ""},
        {"none", std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        PdfDoc doc;
        doc.pages.push_back(text_page({"x"}));
        doc.title = c.title;
        write_pdf(dir / "t.pdf", doc);
        EXPECT_EQ(read_pdf_title(dir / "t.pdf"), c.want) << c.name;
    }

    // A Title that is not a string (same length, so the offsets stay right).
    PdfDoc doc;
    doc.pages.push_back(text_page({"x"}));
    doc.title = "ABCD";
    std::string bytes = pdf_bytes(doc);
    // The fixture writes the title as a hex string, so ABCD appears as 41424344 in angle brackets,
    // 10 bytes. The array put in its place has 8 characters and two blanks to match.
    auto at = bytes.find("<41424344>");
    ASSERT_NE(at, std::string::npos);
    bytes.replace(at, 10, "[(ABCD)]  ");
    write_all(dir / "array.pdf", bytes);
    EXPECT_EQ(read_pdf_title(dir / "array.pdf"), std::nullopt);

    EXPECT_EQ(read_pdf_title(dir / "missing.pdf"), std::nullopt);
    // The rulebook's Title is UTF-16 with a BOM.
    EXPECT_EQ(read_pdf_title(srd_sample()), std::nullopt);
}

// The Title of a file that the reader must repair is taken while the repair
// reads little of it; a large one is not read whole for a name. Its pages
// are still read, by a repair of the whole file, and a file that holds no
// object at all is refused by name without one.
TEST(PdfTitle, ARepairReadsForTheTitleOnlyUpToALimit) {
    TempDir dir, memory(memory_folder());
    PdfDoc doc;
    doc.pages.push_back(text_page({"The dragon sleeps"}));
    doc.title = "The Lost Mine";
    std::string bytes = pdf_bytes(doc);
    const auto at = bytes.rfind("startxref");
    ASSERT_NE(at, std::string::npos);
    // The replacement has the same nine letters' length, so only the way to the cross-reference
    // table is lost and every object keeps its place.
    bytes.replace(at, 9, "startxreX");
    write_all(dir / "damaged.pdf", bytes);
    EXPECT_EQ(read_pdf_title(dir / "damaged.pdf"), "The Lost Mine");

    // A sound file past the limit gives its Title: only a repair reads a file whole.
    PdfDoc large = doc;
    // 8192 x 8448 bytes of grey are exactly 66 MiB, just past the 64 MiB that the next check asks
    // for. That check would catch a fixture that stored the image smaller.
    large.pages[0].image = PdfImage{.width = 8192, .height = 8448, .data = std::string(size_t(8192) * 8448, '\x80')};
    write_pdf(memory / "large.pdf", large);
    ASSERT_GT(std::filesystem::file_size(memory / "large.pdf"), uint64_t(64) << 20);
    EXPECT_EQ(read_pdf_title(memory / "large.pdf"), "The Lost Mine");
    std::filesystem::remove(memory / "large.pdf");

    const auto padded = memory / "padded.pdf";
    write_sparse(padded, bytes, uint64_t(256) << 20);
    // The same damaged bytes that gave a title when small give none when padded to 256 MiB. The
    // extraction on the next line has no such limit and still returns the page.
    EXPECT_EQ(read_pdf_title(padded), std::nullopt);
    EXPECT_THAT(*native(padded), ElementsAre("The dragon sleeps"));

    const auto zeros = memory / "zeros.pdf";
    write_sparse(zeros, "%PDF-1.4\n", uint64_t(256) << 20);
    const std::string refused = zeros.string() + " holds no PDF objects: the file is damaged or is not a PDF";
    EXPECT_EQ(count_pdf_pages(zeros).error().message, refused);
    // The extraction wraps the count's refusal as its cause, as it does for other files that fail
    // to open.
    EXPECT_EQ(native(zeros).error().causes, std::vector<std::string>{refused});
    EXPECT_EQ(read_pdf_title(zeros), std::nullopt);
    // The keyword across the check's first two blocks of a MiB still counts.
    std::string split = "%PDF-1.4\n" + std::string((size_t(1) << 20) - 10, ' ') + "obj";
    // The 9 header bytes and 2^20 - 10 blanks put the "o" on the last byte of the first MiB and
    // "bj" in the second. The file still fails, having no pages, but for another reason than
    // holding no objects.
    write_all(zeros, split);
    ASSERT_NE(count_pdf_pages(zeros).error().message, refused);
}

TEST(NativeText, RealBooksReadWithTheirWordSpaces) {
    auto count = count_pdf_pages(kLshort);
    ASSERT_TRUE(count) << count.error().full();
    EXPECT_EQ(*count, 153u);
    testing::internal::CaptureStderr();
    auto texts = native(kLshort, *count);
    testing::internal::GetCapturedStderr();
    ASSERT_TRUE(texts) << texts.error().full();
    ASSERT_EQ(texts->size(), 153u);
    // Words placed by position in tight justified lines.
    EXPECT_THAT((*texts)[20], HasSubstr("When LATEX2\xCE\xB5 processes an input file, it expects it to follow"));

    testing::internal::CaptureStderr();
    // No total is given here, so the number of texts comes from the book alone; the 42 matches
    // what the count gives for the same file.
    auto srd = native(srd_sample());
    testing::internal::GetCapturedStderr();
    ASSERT_TRUE(srd) << srd.error().full();
    ASSERT_EQ(srd->size(), 42u);
    // Index 5 is the sixth page. The heading and the paragraph under it must be split by one line
    // break, with the word spaces of the paragraph kept.
    EXPECT_THAT((*srd)[5], HasSubstr("Racial Traits\nThe description of each race includes racial traits"));
}

TEST(NativeText, CallsOnSeveralThreadsAgree) {
    testing::internal::CaptureStderr();
    auto once = native(srd_sample());
    ASSERT_TRUE(once);
    // Sized before the threads start and not resized later, so the reference each thread holds
    // stays valid. Each thread writes only its own element, which is why no lock is needed.
    std::vector<Result<std::vector<std::string>>> results(4);
    std::vector<std::thread> threads;
    for (auto& r : results) threads.emplace_back([&r] { r = native(srd_sample()); });
    // All threads are joined before the capture ends and before the results are read, so nothing
    // is compared while it is still being written.
    for (auto& t : threads) t.join();
    testing::internal::GetCapturedStderr();
    for (const auto& r : results) {
        ASSERT_TRUE(r);
        EXPECT_EQ(*r, *once);
    }
}
