#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "kit/kit.hpp"
#include "kit/pdf_fixture.hpp"

namespace tomeva {

namespace {

namespace fs = std::filesystem;
using testing::HasSubstr;
using testkit::ProcResult;
using testkit::TempDir;

const std::string kUsage =
    "Usage: tomeva-extract-test <pdf_path> [--backend native|pdftotext|tesseract|all|quick]\n"
    "                            [--timeout <seconds>] [--preview <chars>]\n"
    "\n"
    "Default backend: quick (native + pdftotext, skips tesseract)\n"
    "Default timeout: 60 seconds per backend\n"
    "Default preview: 500 characters per page\n";

const std::string kBar = [] {
    std::string s;
    for (int i = 0; i < 58; ++i) s += "═";
    return s;
}();

std::string harness() { return (testkit::bin_dir() / "tomeva_extract_test").string(); }

ProcResult run(std::vector<std::string> args, const std::vector<std::pair<std::string, std::string>>& env = {}) {
    args.insert(args.begin(), harness());
    return testkit::run_program(args, "", env);
}

// Elapsed times vary: "1.23s" reads "T.TTs", "0.1s" reads "T.Ts".
std::string mask_times(const std::string& s) {
    std::string r = std::regex_replace(s, std::regex(R"(\d+\.\d\ds)"), "T.TTs");
    return std::regex_replace(r, std::regex(R"(\d+\.\ds)"), "T.Ts");
}

// `n` words "w0 w1 ..." on lines of ten.
testkit::PdfPage words_page(int n) {
    return testkit::text_page(
        testkit::word_lines(1, size_t(n), 10, [](size_t, size_t w) { return fmt::format("w{}", w); })[0]);
}

std::string make_pdf(const TempDir& dir, const std::string& name, std::vector<testkit::PdfPage> pages) {
    testkit::PdfDoc doc;
    doc.pages = std::move(pages);
    testkit::write_pdf(dir / name, doc);
    return (dir / name).string();
}

std::string banner(const std::string& path_field, const std::string& timeout_field) {
    return "\n╔" + kBar + "╗\n" +
           "║  Tomeva Extraction Test Harness                          ║\n" +
           "╠" + kBar + "╣\n" +
           "║  PDF:      " + path_field + "║\n" +
           "║  Timeout:  " + timeout_field + "║\n" +
           "╚" + kBar + "╝\n";
}

TEST(ExtractHarnessCommandLine, UsageAndArgumentErrors) {
    auto caused = [](const std::string& msg, const std::string& cause) {
        return "Error: " + msg + "\n\nCaused by:\n    " + cause + "\n";
    };
    const std::string timeout_msg = "--timeout must be an integer (seconds)";
    struct Case {
        std::vector<std::string> args;
        int status;
        std::string err;
    };
    const std::vector<Case> cases = {
        {{}, 1, kUsage},
        {{"-h"}, 0, kUsage},
        {{"a.pdf", "--help", "--bogus", "b.pdf"}, 0, kUsage},
        {{"--bogus", "-h"}, 1, "Error: Unknown argument: --bogus\n"},
        {{"--backend"}, 1, "Error: --backend requires a value\n"},
        {{"a.pdf", "--backend", "NATIVE"}, 1,
         "Error: Unknown backend: NATIVE (native|pdftotext|tesseract|all|quick)\n"},
        {{"--backend", "-h"}, 1, "Error: Unknown backend: -h (native|pdftotext|tesseract|all|quick)\n"},
        {{"--timeout"}, 1, "Error: --timeout requires a value\n"},
        {{"--preview"}, 1, "Error: --preview requires a value\n"},
        {{"--timeout", "-1"}, 1, caused(timeout_msg, "invalid digit found in string")},
        {{"--timeout", "1.5"}, 1, caused(timeout_msg, "invalid digit found in string")},
        {{"--timeout", "+"}, 1, caused(timeout_msg, "invalid digit found in string")},
        {{"--timeout", " 5"}, 1, caused(timeout_msg, "invalid digit found in string")},
        {{"--timeout", ""}, 1, caused(timeout_msg, "cannot parse integer from empty string")},
        {{"--timeout", "18446744073709551616"}, 1, caused(timeout_msg, "number too large to fit in target type")},
        {{"--preview", "ten"}, 1, caused("--preview must be an integer (chars)", "invalid digit found in string")},
        {{"a.pdf", "b.pdf"}, 1, "Error: Unknown argument: b.pdf\n"},
        {{"--timeout", "5"}, 1, "Error: PDF path required\n"},
        // Accepted values reach the existence check.
        {{"--timeout", "+18446744073709551615", "--preview", "0", "missing.pdf"}, 1,
         "Error: PDF not found: missing.pdf\n"},
        {{"--backend", "all", "--backend", "quick", "-"}, 1, "Error: PDF not found: -\n"},
        {{"-x.pdf"}, 1, "Error: PDF not found: -x.pdf\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.args));
        auto r = run(c.args);
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, c.err);
    }
}

TEST(ExtractHarnessCommandLine, UnreadablePdfEndsWithStatusTwoAfterTheBanner) {
    TempDir dir;
    testkit::write_all(dir / "junk.pdf", "not a pdf at all");
    for (const auto& path : {dir.path().string(), (dir / "junk.pdf").string()}) {
        auto r = run({path, "--timeout", "7"});
        EXPECT_EQ(r.status, 2);
        EXPECT_THAT(r.out, HasSubstr("║  Timeout:  7s per backend                                ║\n╚"));
        EXPECT_FALSE(r.out.find("Page count") != std::string::npos) << r.out;
        EXPECT_TRUE(r.err.starts_with("Failed to read PDF metadata: Failed to open PDF for page count: ")) << r.err;
        EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
    }
}

TEST(ExtractHarnessReport, NativeRunGolden) {
    TempDir dir;
    // Page 1 has no text, pages 2-3 hold 74 words: sparse for three pages.
    const std::string pdf = make_pdf(dir, "book.pdf", {testkit::PdfPage{}, words_page(40), words_page(34)});
    auto r = run({pdf, "--backend", "native", "--preview", "12"});
    ASSERT_EQ(r.status, 0) << r.err;

    const std::string field = pdf.size() > 46 ? pdf.substr(0, 43) + "..." : pdf + std::string(46 - pdf.size(), ' ');
    std::string out = mask_times(r.out);
    const std::string head = banner(field, "60s per backend" + std::string(46 - 15, ' ')) + "\nPage count: 3\n" +
                             "\n" + kBar + "\n" +
                             "  Backend: native\n"
                             "  Time:           T.TTs\n"
                             "  Pages returned: 3\n"
                             "  Non-empty:      2\n";
    EXPECT_TRUE(out.starts_with(head)) << out;
    EXPECT_THAT(out, HasSubstr("  Total words:    74\n"
                               "  Avg words/page: 24\n"
                               "  Verdict:        △ Sparse — possibly a scanned PDF or layout-heavy\n" +
                               kBar + "\n"));
    // Previews of pages 2 and 3 (the first with text), cut at 12 characters.
    EXPECT_THAT(out, HasSubstr("\n── Page 2 preview ("));
    EXPECT_THAT(out, HasSubstr("\n── Page 3 preview ("));
    EXPECT_THAT(out, HasSubstr(" chars total) ────────────\nw0 w1 w2 w3 \n[…truncated…]\n"));
    EXPECT_FALSE(out.find("Page 1 preview") != std::string::npos);
    EXPECT_TRUE(out.ends_with("\n╔" + kBar + "╗\n" + "║  Summary                                                 ║\n" + "╠" +
                              kBar + "╣\n" + "║      native: 74 words in T.TTs                           ║\n" +
                              "╚" + kBar + "╝\n\n"))
        << out;

    EXPECT_EQ(mask_times(r.err), "\n┌─ Backend: native ───────────────────────────────────────\n"
                                 "│  Timeout: 60s\n"
                                 "│  Working...\n"
                                 "│  progress: 0/3\n"
                                 "│  progress: 3/3\n"
                                 "[native] 74 words from 3 pages\n"
                                 "└─ native OK in T.TTs\n");
}

// Page trees of every shape are counted and read whole, each node once: a
// chain as deep as its 60 pages, a tree whose 40 nodes each list the node
// below twice (2^40 paths to its one page), and trees whose root claims more
// or fewer pages than they hold. A run that does not end in a minute is a hang.
TEST(ExtractHarnessReport, PageTreesAreCountedWhole) {
    TempDir dir;
    struct Case {
        const char* name;
        int pages;
        testkit::PdfTree tree;
        int depth;
        std::optional<long long> declared;
        int counted;
    } cases[] = {
        {"chain of 60 pages", 60, testkit::PdfTree::Chain, 0, std::nullopt, 60},
        {"doubled tree of depth 40", 1, testkit::PdfTree::Doubled, 40, std::nullopt, 1},
        {"root claiming two billion pages", 1, testkit::PdfTree::Flat, 0, 2000000000, 1},
        {"chain whose root claims 5 of its 60 pages", 60, testkit::PdfTree::Chain, 0, 5, 5},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        testkit::PdfDoc doc;
        for (int i = 0; i < c.pages; ++i) doc.pages.push_back(words_page(2));
        doc.tree = c.tree;
        doc.tree_depth = c.depth;
        doc.declared_count = c.declared;
        testkit::write_pdf(dir / "tree.pdf", doc);
        auto r = testkit::run_program({"/usr/bin/timeout", "60", harness(), (dir / "tree.pdf").string(), "--backend",
                                       "native"});
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_THAT(r.out, HasSubstr(fmt::format("\nPage count: {}\n", c.counted)));
        EXPECT_THAT(r.out, HasSubstr(fmt::format("  Pages returned: {}\n", c.counted)));
        EXPECT_THAT(r.out, HasSubstr(fmt::format("  Total words:    {}\n", 2 * c.counted)));
    }
}

TEST(ExtractHarnessReport, VerdictThresholds) {
    TempDir dir;
    struct Case {
        std::vector<int> words;
        std::string verdict;
    };
    const std::string real = "✓ Looks like a real text layer";
    const std::string sparse = "△ Sparse — possibly a scanned PDF or layout-heavy";
    const std::string none = "✗ No meaningful text — scanned PDF, or backend failed silently";
    const std::vector<Case> cases = {
        {{25, 25, 24}, sparse}, {{25, 25, 25}, real}, {{17, 16, 16}, none}, {{25}, real}, {{24}, none},
        {{30, 30}, real},      {{25, 24}, none},
    };
    int k = 0;
    for (const auto& c : cases) {
        std::vector<testkit::PdfPage> pages;
        for (int n : c.words) pages.push_back(words_page(n));
        const std::string pdf = make_pdf(dir, fmt::format("v{}.pdf", k++), pages);
        auto r = run({pdf, "--backend", "native"});
        SCOPED_TRACE(testing::PrintToString(c.words));
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_THAT(r.out, HasSubstr("  Verdict:        " + c.verdict + "\n"));
    }
}

TEST(ExtractHarnessReport, PreviewsCountCharactersAndBytes) {
    TempDir dir;
    // Three pages without text, then a page of five characters (six bytes).
    const std::string pdf = make_pdf(dir, "accents.pdf",
                                     {testkit::PdfPage{}, testkit::PdfPage{}, testkit::PdfPage{},
                                      testkit::text_page({"Héllo"}), testkit::text_page({"Wörld!"})});
    auto r = run({pdf, "--backend", "native", "--preview", "5"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_THAT(r.out, HasSubstr("\n── Page 4 preview (6 chars total) ────────────\nHéllo\n\n── Page 5"));
    EXPECT_THAT(r.out, HasSubstr("\n── Page 5 preview (7 chars total) ────────────\nWörld\n[…truncated…]\n"));

    auto zero = run({pdf, "--backend", "native", "--preview", "0"});
    EXPECT_THAT(zero.out, HasSubstr("── Page 4 preview (6 chars total) ────────────\n\n[…truncated…]\n"));
}

TEST(ExtractHarnessReport, BannerFitsPathsByCharacters) {
    TempDir dir;
    auto chars = [](const std::string& s) {
        return size_t(std::count_if(s.begin(), s.end(), [](char c) { return (c & 0xC0) != 0x80; }));
    };
    const std::string base = dir.path().string() + "/";
    ASSERT_LT(chars(base), 38u);
    // A path of `total` characters whose name repeats `fill`.
    auto path_of = [&](size_t total, const std::string& fill) {
        std::string p = base;
        while (chars(p) + 4 < total) p += fill;
        return p + ".pdf";
    };
    const std::string p46 = path_of(46, "a"), p47 = path_of(47, "b"), accented = path_of(46, "é");
    ASSERT_EQ(chars(p46), 46u);
    ASSERT_EQ(chars(p47), 47u);
    ASSERT_EQ(chars(accented), 46u);
    for (const auto& p : {p46, p47, accented}) make_pdf(dir, fs::path(p).filename().string(), {words_page(3)});

    EXPECT_THAT(run({p46, "--backend", "native"}).out, HasSubstr("║  PDF:      " + p46 + "║\n"));
    EXPECT_THAT(run({p47, "--backend", "native"}).out, HasSubstr("║  PDF:      " + p47.substr(0, 43) + "...║\n"));
    EXPECT_THAT(run({accented, "--backend", "native"}).out, HasSubstr("║  PDF:      " + accented + "║\n"));
}

TEST(ExtractHarnessRun, AllBackendsInOrderWithSummary) {
    TempDir dir;
    // A strip of one line keeps the rendered page small for tesseract.
    testkit::PdfPage strip{.texts = {{20, 40, "The quick brown fox jumps over the lazy dog", 24}}, .height = 100};
    const std::string pdf = make_pdf(dir, "one.pdf", {strip});
    auto r = run({pdf, "--backend", "all", "--timeout", "600"}, {{"TMPDIR", dir.path().string()}});
    ASSERT_EQ(r.status, 0) << r.err;
    const std::string err = mask_times(r.err);
    const size_t native = err.find("┌─ Backend: native "), pdftotext = err.find("┌─ Backend: pdftotext "),
                 tesseract = err.find("┌─ Backend: tesseract ");
    ASSERT_NE(tesseract, std::string::npos) << err;
    EXPECT_LT(native, pdftotext);
    EXPECT_LT(pdftotext, tesseract);
    EXPECT_THAT(err, HasSubstr("│  Working...\n│  progress: 0/1\n[pdftotext] 9 words from 1 pages\n│  progress: 1/1\n"
                               "└─ pdftotext OK in T.TTs\n"));
    EXPECT_THAT(err, HasSubstr("│  Working...\n│  progress: 1/1\n└─ tesseract OK in T.TTs\n"));
    EXPECT_THAT(r.out, HasSubstr("  Backend: tesseract\n"));
    EXPECT_THAT(mask_times(r.out), testing::ContainsRegex("║      native: 9 words in T.TTs +║\n"
                                                          "║   pdftotext: 9 words in T.TTs +║\n"
                                                          "║   tesseract: [0-9]+ words in T.TTs +║\n"));
    EXPECT_THAT(r.out, HasSubstr("quick brown fox"));
}

TEST(ExtractHarnessRun, TesseractTimeoutStopsItsToolAndCleansUp) {
    TempDir dir;
    const std::string pdf = make_pdf(dir, "one.pdf", {words_page(3)});
    // A pdftoppm that answers its probe and then never finishes a page.
    fs::create_directories(dir / "bin");
    fs::create_directories(dir / "tmp");
    const fs::path tool = dir / "bin" / "pdftoppm";
    testkit::write_all(tool, "#!/bin/sh\n[ \"$1\" = -v ] && exit 0\necho $$ > \"$PID_FILE\"\nexec sleep 600\n");
    fs::permissions(tool, fs::perms::owner_all);
    const std::vector<std::pair<std::string, std::string>> env = {
        {"PATH", (dir / "bin").string() + ":/usr/bin:/bin"},
        {"TMPDIR", (dir / "tmp").string()},
        {"PID_FILE", (dir / "pid").string()}};

    // Only the harness's own time-out ends the tool before the guard of
    // `timeout` (status 124).
    auto r = testkit::run_program({"/usr/bin/timeout", "120", harness(), pdf, "--backend", "tesseract", "--timeout", "1"},
                                  "", env);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_THAT(r.err, testing::ContainsRegex("└─ tesseract TIMED OUT after [0-9]+\\.[0-9]s\n$"));
    EXPECT_THAT(r.out, HasSubstr("║   tesseract: FAILED or TIMED OUT                         ║\n"));
    EXPECT_EQ(r.out.find("Backend: tesseract"), std::string::npos);  // no report
    const int pid = std::stoi(testkit::read_all(dir / "pid"));
    EXPECT_EQ(::kill(pid, 0), -1);  // stopped and reaped
    EXPECT_TRUE(fs::is_empty(dir / "tmp"));

    // With no time at all the back end stops before its first tool runs.
    fs::remove(dir / "pid");
    auto zero = run({pdf, "--backend", "tesseract", "--timeout", "0"}, env);
    EXPECT_EQ(zero.status, 0);
    EXPECT_THAT(zero.err, testing::ContainsRegex("└─ tesseract TIMED OUT after [0-9]+\\.[0-9]s\n$"));
    EXPECT_FALSE(fs::exists(dir / "pid"));
    EXPECT_TRUE(fs::is_empty(dir / "tmp"));

    // The native back end always finishes, however short the time-out.
    auto native = run({pdf, "--backend", "native", "--timeout", "0"}, env);
    EXPECT_THAT(native.err, HasSubstr("└─ native OK in "));
}

TEST(ExtractHarnessRun, FailingBackEndsStillEndWithTheSummary) {
    TempDir dir;
    const std::string pdf = make_pdf(dir, "one.pdf", {words_page(3)});
    if (fs::exists("/usr/local/bin/pdftotext") || fs::exists("/usr/local/bin/tesseract"))
        GTEST_SKIP() << "the tools stand at a fixed place";
    fs::create_directories(dir / "empty");
    // Neither tool can be found on this search path.
    auto r = run({pdf, "--backend", "all"}, {{"PATH", (dir / "empty").string()}});
    EXPECT_EQ(r.status, 0);
    EXPECT_THAT(r.err, HasSubstr("└─ pdftotext FAILED: pdftotext not found — install poppler-utils\n"));
    EXPECT_THAT(r.err, HasSubstr("└─ tesseract FAILED: Tesseract not found.\nmacOS: brew install tesseract\n"
                                 "Linux: apt install tesseract-ocr\n"));
    EXPECT_THAT(r.out, HasSubstr("║   pdftotext: FAILED or TIMED OUT                         ║\n"
                                 "║   tesseract: FAILED or TIMED OUT                         ║\n"));
}

TEST(ExtractHarnessRun, ClosedStandardOutputEndsWithStatus101) {
    TempDir dir;
    const std::string pdf = make_pdf(dir, "one.pdf", {words_page(3)});
    auto r = testkit::run_program({"/bin/sh", "-c", "exec \"$0\" \"$@\" >&-", harness(), pdf, "--backend", "native"});
    EXPECT_EQ(r.status, 101);
    auto ocr = testkit::run_program({"/bin/sh", "-c", "exec \"$0\" \"$@\" 2>&-",
                                     (testkit::bin_dir() / "tomeva_ocr_test").string()});
    EXPECT_EQ(ocr.status, 101);
}

}  // namespace

}  // namespace tomeva
