/*
 * Runs the OCR harness as a child process and checks its exit status, stdout, stderr and the files
 * it leaves behind. Each test works in its own temporary folder, which also holds the home folder
 * that the harness derives its model cache from. The harness goes through fixed stages: arguments,
 * dump folder, banner, home folder, cached or downloaded models, engine load, pages, summary. A
 * test stops it at a chosen stage with a bad argument, an unreachable or wrong model, or lets it
 * run to the end. Much of the expected text is matched literally, so a change of wording or
 * padding in the harness has to be repeated here.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "kit/fake_ollama.hpp"
#include "kit/image_fixture.hpp"
#include "kit/kit.hpp"
#include "kit/pdf_fixture.hpp"
#include "support/hash.hpp"

namespace tomeva {

namespace {

namespace fs = std::filesystem;
using testing::HasSubstr;
using testkit::FakeOllama;
using testkit::ProcResult;
using testkit::Recorded;
using testkit::Reply;
using testkit::TempDir;

// Compared with the whole of stderr, both for a run without arguments (status 1) and for -h
// (status 0).
const std::string kUsage =
    "Usage: tomeva-ocr-test <pdf_path> [--pages N] [--timeout SECONDS] [--dump PATH] [--preview CHARS]\n"
    "\n"
    "  --pages N         Only process the first N pages\n"
    "  --timeout S       Hard timeout for the whole run (default 600s)\n"
    "  --dump PATH       Save extracted images here for visual inspection\n"
    "  --preview CHARS   Chars of OCR text shown per page (default 800)\n"
    "\n"
    "Models cached in ~/.cache/scan-models/ — first run downloads ~10MB.\n";

// The 58 glyphs are the inner width of the boxes. Each glyph takes three bytes in UTF-8, so a cut
// through this string must fall on a multiple of three.
const std::string kBar = [] {
    std::string s;
    for (int i = 0; i < 58; ++i) s += "═";
    return s;
}();

// The harness built against the loopback model host; `host` empty leaves
// the model URLs on a closed loopback port.
ProcResult run(std::vector<std::string> args, const fs::path& home, const std::string& host = "",
               std::vector<std::pair<std::string, std::string>> env = {}) {
    // The binary has to come first, since run_program takes the program and its arguments as one
    // list.
    args.insert(args.begin(), (testkit::bin_dir() / "ocr_harness_local").string());
    // HOME is set on every run made through here, so the cache lands in the test's folder and not
    // in the real one. A test that needs HOME unset cannot use this helper.
    env.emplace_back("HOME", home.string());
    if (!host.empty()) env.emplace_back("TOMEVA_TEST_MODEL_HOST", host);
    return testkit::run_program(args, "", env);
}

// Repeats the path the harness builds below its home folder; tests use it to plant model files and
// to look at what a run left.
fs::path cache_of(const fs::path& home) { return home / ".cache" / "scan-models"; }

// Fills the cache up front, so that a run gets past the model stage without a host.
void install_models(const fs::path& home) { testkit::install_ocr_models(cache_of(home)); }

// Keeps the matching lines in order and without their newline, so one kind of log line can be
// compared as a whole list while other output on the same stream is ignored.
std::vector<std::string> lines_with(const std::string& text, const std::string& prefix) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        if (line.starts_with(prefix)) out.push_back(line);
    return out;
}

// Every page carries one line of text and no image, so the harness finds nothing to recognise. The
// file name is fixed: two calls with the same folder give the same path.
std::string text_pdf(const TempDir& dir, int pages) {
    const std::vector<std::vector<std::string>> lines(size_t(pages), {"No pictures here"});
    testkit::write_pdf(dir / "text.pdf", testkit::text_doc(lines));
    return (dir / "text.pdf").string();
}

// The cases pin down that arguments are read from left to right and the first decisive one ends
// the run: "--pages x -h" reports the bad number, while "-h --pages x" prints the usage and exits
// with 0. A missing PDF path is reported only after all arguments are read, so "--pages +3 --pages
// 4" passes as a signed and repeated option and then fails for want of a path.
TEST(OcrHarnessCommandLine, UsageAndArgumentErrors) {
    TempDir home;
    auto caused = [](const std::string& msg, const std::string& cause) {
        return "Error: " + msg + "\n\nCaused by:\n    " + cause + "\n";
    };
    struct Case {
        std::vector<std::string> args;
        int status;
        std::string err;
    };
    const std::vector<Case> cases = {
        {{}, 1, kUsage},
        {{"-h"}, 0, kUsage},
        {{"a.pdf", "--pages", "x", "-h"}, 1, caused("--pages must be an integer", "invalid digit found in string")},
        {{"a.pdf", "-h", "--pages", "x"}, 0, kUsage},
        {{"--pages"}, 1, "Error: --pages needs a value\n"},
        {{"--timeout"}, 1, "Error: --timeout needs a value\n"},
        {{"--preview"}, 1, "Error: --preview needs a value\n"},
        {{"--dump"}, 1, "Error: --dump needs a path\n"},
        {{"--pages", "-3"}, 1, caused("--pages must be an integer", "invalid digit found in string")},
        {{"--pages", ""}, 1, caused("--pages must be an integer", "cannot parse integer from empty string")},
        {{"--timeout", "1e3"}, 1, caused("--timeout must be an integer (seconds)", "invalid digit found in string")},
        {{"--preview", "99999999999999999999"}, 1,
         caused("--preview must be an integer (chars)", "number too large to fit in target type")},
        {{"a.pdf", "b.pdf"}, 1, "Error: Unknown argument: b.pdf\n"},
        {{"--"}, 1, "Error: Unknown argument: --\n"},
        {{"--page", "3"}, 1, "Error: Unknown argument: --page\n"},
        {{"--pages", "+3", "--pages", "4"}, 1, "Error: PDF path required\n"},
        // The value of --dump is taken whatever it is; "-x" is a path.
        {{"--dump", "--pages", "-x"}, 1, "Error: PDF not found: -x\n"},
        {{"-"}, 1, "Error: PDF not found: -\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.args));
        auto r = run(c.args, home.path());
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, c.err);
    }
    // One case takes "--pages" as its dump folder, but its PDF does not exist and the run ends
    // before making the folder. None of the cases gets as far as creating the model cache either.
    EXPECT_FALSE(fs::exists(home / "--pages"));
    EXPECT_FALSE(fs::exists(cache_of(home.path())));
}

TEST(OcrHarnessRun, BannerVariants) {
    TempDir dir;
    const std::string pdf = text_pdf(dir, 1);
    // Without a cache and without a host the run ends at the download, after the banner.
    struct Case {
        std::vector<std::string> args;
        std::vector<std::string> lines;
    };
    // With the temporary folder in front, 47 characters always exceed the 46 columns of the field,
    // so the dump path is cut however short that folder's name is.
    const std::string p47 = std::string(47, 'p');
    const std::vector<Case> cases = {
        {{pdf}, {"║  Pages:    all                                           ║"}},
        {{pdf, "--pages", "12", "--dump", dir.path().string() + "/" + p47},
         {"║  Pages:    first 12                                      ║",
          "║  Dump:     " + (dir.path().string() + "/" + p47).substr(0, 43) + "...║"}},
    };
    for (const auto& c : cases) {
        auto r = run(c.args, dir / "home");
        EXPECT_EQ(r.status, 1);
        std::vector<std::string> want = {"", "╔" + kBar + "╗", "║  Tomeva OCR Test Harness                                 ║",
                                         "╠" + kBar + "╣"};
        // The label takes 12 of the 58 columns and leaves 46 for the path. A path of 30 bytes gets
        // 16 spaces; one of 50 bytes keeps its first 43 and gains "...", which is 46 again.
        const std::string field = pdf.size() > 46 ? pdf.substr(0, 43) + "..." : pdf + std::string(46 - pdf.size(), ' ');
        want.push_back("║  PDF:      " + field + "║");
        want.insert(want.end(), c.lines.begin(), c.lines.end());
        want.push_back("╚" + kBar + "╝");
        want.push_back("");
        std::string expected;
        for (const auto& l : want) expected += l + "\n";
        // Equality over all of stdout also shows that the failing download writes nothing there;
        // its messages belong to stderr.
        EXPECT_EQ(r.out, expected);
    }
    EXPECT_TRUE(fs::is_directory(dir.path() / p47));  // the dump folder, made before the banner

    // The parent of this dump folder is the PDF, a regular file, so the folder cannot be created.
    // The empty stdout confirms that this happens ahead of the banner.
    auto blocked = run({pdf, "--dump", pdf + "/images"}, dir / "home");
    EXPECT_EQ(blocked.status, 1);
    EXPECT_EQ(blocked.out, "");
    EXPECT_TRUE(blocked.err.starts_with("Error: Cannot create dump dir\n\nCaused by:\n    ")) << blocked.err;
}

// The sizes sit on the edges of the units: exactly 1024 bytes still prints as "1024B" and one more
// gives "1.0KB". Likewise 1048576 stays "1024.0KB", and 2500000 / 1048576 = 2.38 gives "2.4MB".
TEST(OcrHarnessModels, SizesMismatchesAndFailedDownloads) {
    TempDir dir;
    const std::string pdf = text_pdf(dir, 1);
    const fs::path cache = cache_of(dir / "home");
    fs::create_directories(cache);
    // A cached file that fails its digest is reported with its size and
    // fetched again; with no host listening the download fails.
    for (auto [size, text] : std::vector<std::pair<size_t, std::string>>{
             {0, "0B"}, {1024, "1024B"}, {1025, "1.0KB"}, {1048576, "1024.0KB"}, {2500000, "2.4MB"}}) {
        testkit::write_all(cache / "text-detection.model", std::string(size, 'x'));
        auto r = run({pdf}, dir / "home");
        EXPECT_EQ(r.status, 1);
        const std::string url = "http://127.0.0.1:9/text-detection.model";
        EXPECT_TRUE(r.err.starts_with(
            fmt::format("[models] cached text-detection.model ({}) failed its integrity check — downloading again\n"
                        "[models] downloading {} ...\n"
                        "Error: Download failed: {}\n\nCaused by:\n    ",
                        text, url, url)))
            << r.err;
        EXPECT_EQ(fs::file_size(cache / "text-detection.model"), size);  // left as it was
    }

    FakeOllama host;
    host.on("/text-detection.model", [](const Recorded&) { return Reply{404, "gone", {}, "text/plain"}; });
    // A failed download leaves an old file in place, so it has to go first; otherwise the check
    // below that no model exists would fail on the leftover.
    fs::remove(cache / "text-detection.model");
    auto missing = run({pdf}, dir / "home", host.url());
    EXPECT_THAT(missing.err, HasSubstr("Error: Download failed: " + host.url() +
                                       "/text-detection.model\n\nCaused by:\n    the server answered 404 Not Found\n"));

    // The download itself succeeds here, so the failure comes from the digest of the received
    // bytes.
    host.on("/text-detection.model", [](const Recorded&) { return Reply{200, "not the model", {}, "text/plain"}; });
    auto wrong = run({pdf}, dir / "home", host.url());
    EXPECT_THAT(wrong.err, HasSubstr("Caused by:\n    integrity check failed for text-detection.model: expected blake3 "));
    EXPECT_FALSE(fs::exists(cache / "text-detection.model"));
    // An empty folder means that the rejected bytes were not left under a temporary name either.
    EXPECT_EQ(std::distance(fs::directory_iterator(cache), fs::directory_iterator()), 0);
}

TEST(OcrHarnessModels, HomeFolderLookup) {
    TempDir dir;
    const std::string pdf = text_pdf(dir, 1);
    auto harness = (testkit::bin_dir() / "ocr_harness_local").string();
    // Both variables are removed from the inherited environment before the given assignments are
    // added, which run() cannot do because it always sets HOME. The order matters to env: options,
    // then assignments, then the program.
    auto env_run = [&](std::vector<std::string> env) {
        std::vector<std::string> argv = {"/usr/bin/env", "-u", "HOME", "-u", "USERPROFILE"};
        argv.insert(argv.end(), env.begin(), env.end());
        argv.push_back(harness);
        argv.push_back(pdf);
        return testkit::run_program(argv);
    };
    auto none = env_run({});
    EXPECT_EQ(none.status, 1);
    EXPECT_THAT(none.out, HasSubstr("╚" + kBar + "╝\n"));
    EXPECT_TRUE(none.err.starts_with("Error: Cannot find home dir (HOME / USERPROFILE not set)\n\nCaused by:\n"))
        << none.err;

    // With HOME unset the harness falls back to USERPROFILE. The profile folder does not exist
    // beforehand, so the cache is created together with its parents, and before the download that
    // then fails.
    auto profile = env_run({"USERPROFILE=" + (dir / "profile").string()});
    EXPECT_EQ(profile.status, 1);
    EXPECT_TRUE(fs::is_directory(cache_of(dir / "profile")));
    EXPECT_THAT(profile.err, HasSubstr("[models] downloading "));
}

TEST(OcrHarnessModels, EmptyModelFailsTheEngineLoad) {
    TempDir dir;
    const std::string pdf = text_pdf(dir, 1);
    const fs::path cache = cache_of(dir / "home");
    install_models(dir / "home");
    testkit::write_all(cache / "text-detection.model", "");
    // The test host's digest for the detection model is the empty file's.
    auto r = run({pdf}, dir / "home", "", {{"TOMEVA_TEST_DETECTION_BLAKE3", blake3_hex("")}});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, fmt::format("[models] using cached text-detection.model (0B)\n"
                                 "[models] using cached text-recognition.model (3.9MB)\n"
                                 "[engine] loading detection model...\n"
                                 "Error: Loading detection model from {}\n\nCaused by:\n"
                                 "    file too short for a model container\n",
                                 (cache / "text-detection.model").string()));
}

TEST(OcrHarnessRun, DownloadThenCacheOnATextOnlyPdf) {
    TempDir dir;
    const std::string pdf = text_pdf(dir, 3);
    const std::string det = testkit::read_all(testkit::debian_detection_model());
    const std::string rec = testkit::read_all(testkit::debian_recognition_model());
    FakeOllama host;  // stopped before the bytes its handlers serve are freed
    host.on("/text-detection.model", [&](const Recorded&) { return Reply{200, det, {}, "application/octet-stream"}; });
    host.on("/text-recognition.model", [&](const Recorded&) { return Reply{200, rec, {}, "application/octet-stream"}; });
    const fs::path cache = cache_of(dir / "home");

    auto first = run({pdf}, dir / "home", host.url());
    ASSERT_EQ(first.status, 0) << first.err;
    EXPECT_EQ(lines_with(first.err, "[models]"),
              (std::vector<std::string>{
                  fmt::format("[models] downloading {}/text-detection.model ...", host.url()),
                  fmt::format("[models]   wrote {} (10.1MB)", (cache / "text-detection.model").string()),
                  fmt::format("[models] downloading {}/text-recognition.model ...", host.url()),
                  fmt::format("[models]   wrote {} (3.9MB)", (cache / "text-recognition.model").string())}));
    EXPECT_EQ(testkit::read_all(cache / "text-detection.model"), det);
    EXPECT_EQ(lines_with(first.err, "[engine]").size(), 4u) << first.err;
    EXPECT_THAT(first.err, testing::ContainsRegex("\\[engine\\] ready in [0-9]+\\.[0-9][0-9]s\n\n"));
    EXPECT_THAT(first.err, HasSubstr("─── page 3/3\n  [page 3] no images on this page\n"));
    // Durations differ from run to run, so each becomes "Ts" before the literal comparison. The
    // padding stays as printed: a row with "0.1s" loses two columns, which is why the time rows
    // below look narrower than the box.
    std::string out = std::regex_replace(first.out, std::regex(R"(\d+\.\d+s)"), "Ts");
    EXPECT_THAT(out, HasSubstr("PDF: 3 pages total, processing 3\n\n\n╔" + kBar + "╗\n"
                               "║  Summary                                                 ║\n"
                               "╠" + kBar + "╣\n"
                               "║  Pages processed:        3                               ║\n"
                               "║  Pages with images:      0                               ║\n"
                               "║  Pages with OCR text:    0                               ║\n"
                               "║  Pages with NO images:   3                               ║\n"
                               "║  Total words:            0                               ║\n"
                               "║  Total time:             Ts                            ║\n"
                               "║  Avg per page:           Ts, 0 words                  ║\n"
                               "╚" + kBar + "╝\n"
                               "\n⚠ No images found on any page. This PDF may not be image-based,\n"
                               "  or MuPDF is using a different extraction path.\n"));

    // The second run finds both files and asks the host nothing; no page
    // processed leaves out the average and the warning.
    auto second = run({pdf, "--pages", "0"}, dir / "home", host.url());
    ASSERT_EQ(second.status, 0) << second.err;
    EXPECT_EQ(lines_with(second.err, "[models]"),
              (std::vector<std::string>{"[models] using cached text-detection.model (10.1MB)",
                                        "[models] using cached text-recognition.model (3.9MB)"}));
    EXPECT_EQ(host.count("/text-detection.model"), 1u);
    EXPECT_EQ(host.count("/text-recognition.model"), 1u);
    EXPECT_THAT(second.out, HasSubstr("PDF: 3 pages total, processing 0\n"));
    EXPECT_THAT(second.out, HasSubstr("║  Pages processed:        0                               ║\n"));
    EXPECT_EQ(second.out.find("Avg per page"), std::string::npos);
    EXPECT_EQ(second.out.find("⚠"), std::string::npos);
}

TEST(OcrHarnessRun, ScannedPagesReportsDumpsAndTimeout) {
    TempDir dir;
    install_models(dir / "home");
    // Page 1 has text only; pages 2 and 3 are scans of one rulebook page.
    const std::string text = text_pdf(dir, 1);
    testkit::make_scanned_pdf(testkit::fixture_dir() / "srd-sample.pdf", 7, 8, 150, dir / "scan.pdf");
    const std::string pdf = (dir / "mixed.pdf").string();
    // The order of the inputs fixes the page numbers: the text page first, then the scans.
    // Everything below depends on it, hence the ASSERT.
    ASSERT_EQ(testkit::run_program({"/usr/bin/qpdf", "--empty", "--pages", text, (dir / "scan.pdf").string(), "--",
                                    pdf})
                  .status,
              0);

    // Neither folder level exists yet, so the harness has to create the parent as well.
    const fs::path dump = dir / "dump" / "inner";
    // A limit of zero does not stop the run at once: page 1 has no image and is passed over, page
    // 2 is completed, and only then is the timeout reported. The run still prints its summary and
    // exits with 0.
    auto r = run({pdf, "--dump", dump.string(), "--preview", "30", "--timeout", "0"}, dir / "home");
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_THAT(r.err, HasSubstr("─── page 1/3\n  [page 1] no images on this page\n"
                                 "─── page 2/3\n  [page 2] 1 image(s) extracted\n"
                                 "\n[run] timeout reached after page 2 — stopping\n"));
    EXPECT_EQ(r.err.find("page 3/3"), std::string::npos);

    std::smatch m;
    // The groups catch the word count, the preview and the number of characters left out. [\s\S]
    // is used because a dot does not match a newline, and the lazy repeat ends at the first
    // truncation mark. 24 * 3 bytes cut the bar after 24 whole glyphs. The matches point into
    // r.out, which must stay unchanged while they are used.
    ASSERT_TRUE(std::regex_search(r.out, m,
                                  std::regex("\n══ Page 2 ══ ([0-9]+) words in [0-9]+\\.[0-9][0-9]s " + kBar.substr(0, 24 * 3) + "\n"
                                             "([\\s\\S]*?)\n\\[…([0-9]+) more chars truncated…\\]\n")))
        << r.out;
    const int words = std::stoi(m[1]);
    EXPECT_GT(words, 50);
    // Counts characters, not bytes, by skipping UTF-8 continuation bytes (10xxxxxx): "é" is two
    // bytes but counts once. The preview limit of 30 is therefore a limit on characters.
    EXPECT_EQ(std::count_if(m[2].first, m[2].second, [](char c) { return (c & 0xC0) != 0x80; }), 30);
    EXPECT_GT(std::stoi(m[3]), 200);
    EXPECT_THAT(r.out, HasSubstr("║  Pages processed:        2                               ║\n"
                                 "║  Pages with images:      1                               ║\n"
                                 "║  Pages with OCR text:    1                               ║\n"
                                 "║  Pages with NO images:   1                               ║\n" +
                                 fmt::format("║  Total words:            {:<32}║\n", words)));
    // The average divides by both processed pages, including the one without images, and drops the
    // remainder: 151 words would give 75.
    EXPECT_THAT(r.out, testing::ContainsRegex(fmt::format("Avg per page: +[0-9.]+s, {} words", words / 2)));
    EXPECT_EQ(r.out.find("⚠"), std::string::npos);

    std::vector<std::string> dumped;
    for (const auto& e : fs::directory_iterator(dump)) dumped.push_back(e.path().filename().string());
    // The page number is padded to four digits and images count from 0. Comparing the full list
    // also shows that nothing was dumped for page 1 or for page 3, which was not reached.
    EXPECT_EQ(dumped, std::vector<std::string>{"page_0002_img_0.jpg"});
    // FF D8 FF opens a JPEG stream, so the content agrees with the .jpg extension.
    EXPECT_TRUE(testkit::read_all(dump / "page_0002_img_0.jpg").starts_with("\xFF\xD8\xFF"));
}

}  // namespace

}  // namespace tomeva
