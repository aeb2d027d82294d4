/*
 * Checks how find_tool and extract_pages locate and run the external PDF and OCR programs, and
 * what they report when a run succeeds, fails or is cancelled. Apart from the last test, which
 * needs the real programs, the cases run on a fixture that points PATH and TMPDIR into a temporary
 * folder. A test installs shell scripts there, runs an extraction, then compares the returned
 * pages or error with the logged command lines, the recorded progress calls and whatever is left
 * in the temporary folder. Scripts have to be installed before the extraction that needs them.
 */
#include "extract/extractor.hpp"
#include "extract/extractor_tools.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <regex>
#include <set>

#include "kit/kit.hpp"
#include "kit/pdf_fixture.hpp"

using namespace tomeva;
using namespace tomeva::testkit;
namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

namespace {

using Calls = std::vector<std::pair<uint64_t, uint64_t>>;

// Sets an environment variable for the lifetime of the object, then puts back the earlier value,
// or removes the variable if there was none. The change is process-wide, so child processes
// started meanwhile inherit it. Nested objects for the same name must end in reverse order of
// creation.
class ScopedEnv {
public:
    ScopedEnv(const char* name, const std::string& value) : name_(name) {
        // The old value is copied into a string before setenv runs, because the pointer from
        // getenv may not stay valid once the variable changes.
        if (const char* old = std::getenv(name)) old_ = old;
        setenv(name, value.c_str(), 1);
    }
    ~ScopedEnv() {
        if (old_)
            setenv(name_, old_->c_str(), 1);
        else
            unsetenv(name_);
    }

private:
    // Only the pointer is kept, so the name must outlive the object; the callers here pass string
    // literals.
    const char* name_;
    std::optional<std::string> old_;
};

// Changes the working folder of the whole process until the end of the scope. Relative paths
// passed to the extractor in between resolve against the new folder.
class ScopedCwd {
public:
    explicit ScopedCwd(const fs::path& dir) : old_(fs::current_path()) { fs::current_path(dir); }
    ~ScopedCwd() { fs::current_path(old_); }

private:
    fs::path old_;
};

// Shell scripts standing in for the tools: PATH holds only their folder and
// the temporary folder is a fresh one. Each script logs its arguments.
class FakeTools : public ::testing::Test {
protected:
    void SetUp() override {
        // A real tool in one of these folders would be run in place of the script, so the test is
        // skipped. The check comes before the environment is touched, and GTEST_SKIP returns from
        // SetUp at once.
        for (const char* tool : {"pdftotext", "pdftoppm", "tesseract"})
            for (const char* dir : {"/opt/homebrew/bin/", "/usr/local/bin/"})
                if (fs::exists(fs::path(dir) / tool)) GTEST_SKIP() << dir << tool << " would be chosen first";
        fs::create_directories(bin());
        fs::create_directories(tmp());
        // From here a script finds no ordinary commands such as cat, so script bodies must keep to
        // shell builtins like printf, read, [ and exit. The interpreter still starts because its
        // line names /bin/sh by full path.
        path_.emplace("PATH", bin().string());
        tmpdir_.emplace("TMPDIR", tmp().string());
        write_all(dir_ / "book.pdf", "%PDF-1.4 (the fakes do not read it)");
    }

    fs::path bin() const { return dir_ / "bin"; }
    fs::path tmp() const { return dir_ / "tmp"; }
    fs::path pdf() const { return dir_ / "book.pdf"; }

    // Installs a script; it logs "<name> [arg] [arg] ..." then runs `body`.
    void tool(const std::string& name, const std::string& body) {
        auto path = bin() / name;
        // Logging comes first, so a run is recorded even when the body exits with an error. The
        // script file is replaced on a second call for the same name, while the log is appended to
        // and keeps growing through the test. For example, running pdftotext with -v logs
        // "pdftotext [-v]".
        write_all(path, "#!/bin/sh\n{ printf '%s' " + name + "; for a in \"$@\"; do printf ' [%s]' \"$a\"; done; "
                        "printf '\\n'; } >> '" + (dir_ / "calls.log").string() + "'\n" + body + "\n");
        // The execute bit is what makes the script count as a tool; a plain file on PATH is passed
        // over.
        fs::permissions(path, fs::perms::owner_all);
    }

    // The logged runs of one tool, probes left out.
    std::vector<std::string> runs(const std::string& name) const {
        // Each entry is the argument part alone, in run order: "tesseract [a.png] [stdout]" gives
        // "[a.png] [stdout]". If no script has run yet there is no log, the stream fails to open
        // and the list is empty.
        std::vector<std::string> out;
        std::ifstream in(dir_ / "calls.log");
        for (std::string line; std::getline(in, line);)
            if (line.rfind(name + " ", 0) == 0 && line != name + " [-v]" && line != name + " [--version]")
                out.push_back(line.substr(name.size() + 1));
        return out;
    }

    std::vector<fs::path> left_in_tmp() const {
        std::vector<fs::path> out;
        for (const auto& e : fs::recursive_directory_iterator(tmp())) out.push_back(e.path());
        return out;
    }

    // The returned function writes to calls_ through this, so it must not be called after the
    // fixture is gone.
    PageProgressFn recorder() {
        return std::make_shared<std::function<void(uint64_t, uint64_t)>>(
            [this](uint64_t done, uint64_t total) { calls_.emplace_back(done, total); });
    }

    // Fakes that work: pdftoppm writes "page N" as the image, tesseract prints it.
    void working_ocr_tools() {
        // The positions follow the command line the extractor builds: -png -singlefile -f N -l N
        // file prefix, so $4 is the page number and $8 the image path without its extension. Page
        // 2 writes "page 2" to prefix.png, which tesseract turns into "read page 2". Both scripts
        // exit early on the probe, which has no such arguments.
        tool("pdftoppm", "[ \"$1\" = -v ] && exit 0\nprintf 'page %s\\n' \"$4\" > \"$8.png\"");
        tool("tesseract", "[ \"$1\" = --version ] && exit 0\nread -r line < \"$1\"; printf 'read %s\\n' \"$line\"");
    }

    // Declared before the two environment guards, so that they are destroyed first and the
    // variables are restored before the folder object goes away.
    TempDir dir_;
    std::optional<ScopedEnv> path_, tmpdir_;
    Calls calls_;
};

Result<std::vector<std::string>> run_pdftotext(const fs::path& pdf, uint64_t total, const PageProgressFn& p = nullptr) {
    return extract_pages(extract_mode::Pdftotext{}, pdf, total, p);
}

Result<std::vector<std::string>> run_tesseract(const fs::path& pdf, uint64_t total, const PageProgressFn& p = nullptr,
                                               const ExtractCancel& cancel = nullptr) {
    return extract_pages(extract_mode::Tesseract{}, pdf, total, p, cancel);
}

}  // namespace

TEST_F(FakeTools, FindToolAnswersTheProgramThatWouldRun) {
    tool("pdftotext", "echo 'pdftotext version 0' >&2; exit 99");
    // found on PATH though the probe failed, and named by that path
    EXPECT_EQ(find_tool("pdftotext", "-v"), (bin() / "pdftotext").string());
    EXPECT_EQ(find_tool("pdftoppm", "-v"), std::nullopt);

    // A file under the bare name in the working folder is not what PATH
    // would start, and neither is a file on PATH that cannot be executed.
    auto cwd = dir_ / "cwd";
    fs::create_directories(cwd);
    write_all(cwd / "pdftoppm", "not a program");
    // With the script gone, the only pdftotext left is the plain file in the working folder, which
    // must not be picked up by the extraction below.
    fs::remove(bin() / "pdftotext");
    write_all(cwd / "pdftotext", "not a program");
    write_all(bin() / "tesseract", "not executable");
    ScopedCwd in(cwd);
    EXPECT_EQ(find_tool("pdftoppm", "-v"), std::nullopt);
    EXPECT_EQ(find_tool("tesseract", "--version"), std::nullopt);
    auto texts = run_pdftotext(pdf(), 1);
    ASSERT_FALSE(texts);
    EXPECT_EQ(texts.error().message, "pdftotext not found \u2014 install poppler-utils");
    EXPECT_THAT(left_in_tmp(), IsEmpty());
}

TEST_F(FakeTools, MissingToolsAreNamed) {
    auto texts = run_pdftotext(pdf(), 1);
    ASSERT_FALSE(texts);
    EXPECT_EQ(texts.error().message, "pdftotext not found — install poppler-utils");

    // Both missing: tesseract is looked for first.
    auto ocr = run_tesseract(pdf(), 0);
    ASSERT_FALSE(ocr);
    EXPECT_EQ(ocr.error().message, "Tesseract not found.\nmacOS: brew install tesseract\nLinux: apt install tesseract-ocr");
    tool("tesseract", "exit 0");
    ocr = run_tesseract(pdf(), 0);
    ASSERT_FALSE(ocr);
    EXPECT_EQ(ocr.error().message, "pdftoppm not found — install with: brew install poppler");
}

TEST_F(FakeTools, PdftotextOutputIsSplitAtFormFeeds) {
    // The shell's printf turns \377 into the single byte 0xFF, which is not valid UTF-8.
    tool("pdftotext", "[ \"$1\" = -v ] && exit 0\nprintf 'one two\\fthree \\377\\f'");
    fs::create_directories(dir_ / "sub");
    write_all(dir_ / "sub" / "-dash.pdf", "x");
    ScopedCwd in(dir_ / "sub");

    testing::internal::CaptureStderr();
    // The name starts with a dash, which a tool could take for an option. The extractor hands over
    // the canonical absolute path, as the logged arguments below show.
    auto texts = run_pdftotext("../sub/-dash.pdf", 5, recorder());
    std::string err = testing::internal::GetCapturedStderr();
    ASSERT_TRUE(texts) << texts.error().full();
    // Two form feeds give three pieces, the last one empty, and the invalid byte comes back as
    // U+FFFD. The given total of 5 does not pad or cut the list.
    EXPECT_THAT(*texts, ElementsAre("one two", "three \xEF\xBF\xBD", ""));
    EXPECT_EQ(calls_, (Calls{{0, 5}, {5, 5}}));
    // The words are one, two, three and the replacement character, while the page count is the
    // total passed in, not the number of pieces.
    EXPECT_EQ(err, "[pdftotext] 4 words from 5 pages\n");
    auto canonical = fs::canonical(dir_ / "sub" / "-dash.pdf").string();
    EXPECT_THAT(runs("pdftotext"), ElementsAre("[-enc] [UTF-8] [-q] [" + canonical + "] [-]"));
}

TEST_F(FakeTools, PdftotextFailures) {
    struct Case {
        const char* name;
        std::string script;
        std::string want;
    } cases[] = {
        {"error output is trimmed", "printf 'partial\\f'; printf '  Syntax Error: broken xref\\n' >&2; exit 1",
         "pdftotext error: Syntax Error: broken xref"},
        {"silent failure names the status", "exit 3", "pdftotext error: exit status 3"},
    };
    for (const auto& c : cases) {
        tool("pdftotext", "[ \"$1\" = -v ] && exit 0\n" + c.script);
        calls_.clear();
        testing::internal::CaptureStderr();
        auto texts = run_pdftotext(pdf(), 2, recorder());
        std::string err = testing::internal::GetCapturedStderr();
        ASSERT_FALSE(texts) << c.name;
        EXPECT_EQ(texts.error().message, c.want) << c.name;
        // Only the starting call is made; the closing {2, 2} is reserved for success.
        EXPECT_EQ(calls_, (Calls{{0, 2}})) << c.name;
        EXPECT_EQ(err, "") << c.name;
    }

    auto missing = run_pdftotext(dir_ / "missing.pdf", 1, recorder());
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().message, "Cannot resolve: " + (dir_ / "missing.pdf").string());
    EXPECT_THAT(missing.error().causes.at(0), HasSubstr("No such file or directory (os error 2)"));
}

TEST_F(FakeTools, TesseractReadsEachPageImageInAPrivateFolder) {
    working_ocr_tools();
    std::vector<std::string> seen_dirs;
    auto progress = std::make_shared<std::function<void(uint64_t, uint64_t)>>([&](uint64_t done, uint64_t total) {
        calls_.emplace_back(done, total);
        // While the run lasts, its folder is private.
        for (const auto& e : fs::directory_iterator(tmp())) {
            // One entry is added per folder seen, so the size of 3 checked later means each of the
            // three progress calls found exactly one folder.
            seen_dirs.push_back(e.path().filename().string());
            EXPECT_EQ(fs::status(e.path()).permissions() & fs::perms::all, fs::perms::owner_all);
        }
    });
    write_all(dir_ / "-book.pdf", "x");
    ScopedCwd in(dir_.path());

    // Here the leading dash is defused by a "./" prefix rather than by the canonical path used for
    // pdftotext.
    auto texts = run_tesseract("-book.pdf", 3, progress);
    ASSERT_TRUE(texts) << texts.error().full();
    EXPECT_THAT(*texts, ElementsAre("read page 1\n", "read page 2\n", "read page 3\n"));
    EXPECT_EQ(calls_, (Calls{{1, 3}, {2, 3}, {3, 3}}));
    ASSERT_EQ(seen_dirs.size(), 3u);
    EXPECT_THAT(seen_dirs[0], ::testing::StartsWith("tomeva_ocr_"));
    EXPECT_THAT(left_in_tmp(), IsEmpty());

    // pdftoppm gets the pages and fresh prefixes; tesseract the images.
    auto ppm = runs("pdftoppm");
    auto ocr = runs("tesseract");
    ASSERT_EQ(ppm.size(), 3u);
    ASSERT_EQ(ocr.size(), 3u);
    // Groups 1 and 2 are the first and last page, equal because each run renders one page; a
    // single digit is enough for three pages. Group 3 is the image prefix, whose name ends in a
    // version 4 UUID.
    std::regex prefix_re(R"(\[-png\] \[-singlefile\] \[-f\] \[(\d)\] \[-l\] \[(\d)\] \[\./-book\.pdf\] \[(.*/tomeva_ocr_[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12})\])");
    std::set<std::string> prefixes;
    for (size_t i = 0; i < 3; ++i) {
        std::smatch m;
        ASSERT_TRUE(std::regex_match(ppm[i], m, prefix_re)) << ppm[i];
        EXPECT_EQ(m[1], std::to_string(i + 1));
        EXPECT_EQ(m[2], std::to_string(i + 1));
        // One step up from the prefix is the private folder, and two steps up is the temporary
        // folder.
        EXPECT_EQ(fs::path(m[3].str()).parent_path().parent_path(), tmp());
        prefixes.insert(m[3]);
        EXPECT_EQ(ocr[i], "[" + m[3].str() + ".png] [stdout] [-l] [eng]");
    }
    EXPECT_EQ(prefixes.size(), 3u);

    // No pages: the tools are looked up, nothing runs.
    calls_.clear();
    auto none = run_tesseract("-book.pdf", 0, progress);
    ASSERT_TRUE(none);
    EXPECT_THAT(*none, IsEmpty());
    EXPECT_THAT(calls_, IsEmpty());
    // The log still holds the three runs from before, so an unchanged count proves that none was
    // added.
    EXPECT_EQ(runs("pdftoppm").size(), 3u);
}

TEST_F(FakeTools, TesseractFailuresLeaveNoImages) {
    struct Case {
        const char* name;
        std::string pdftoppm;
        std::string tesseract;
        std::string want;
    } cases[] = {
        {"pdftoppm error", "[ \"$4\" = 2 ] && { printf 'boom\\n' >&2; exit 1; }\nprintf 'p\\n' > \"$8.png\"",
         "read -r l < \"$1\"; printf '%s' \"$l\"", "pdftoppm error on page 2: boom\n"},
        {"no image", "exit 0", "exit 0", "pdftoppm produced no PNG for page 1"},
        {"tesseract error", "printf 'p\\n' > \"$8.png\"", "printf 'bad image\\n' >&2; exit 1",
         "tesseract error: bad image\n"},
    };
    for (const auto& c : cases) {
        tool("pdftoppm", "[ \"$1\" = -v ] && exit 0\n" + c.pdftoppm);
        tool("tesseract", "[ \"$1\" = --version ] && exit 0\n" + c.tesseract);
        auto texts = run_tesseract(pdf(), 3);
        ASSERT_FALSE(texts) << c.name;
        EXPECT_EQ(texts.error().message, c.want) << c.name;
        EXPECT_THAT(left_in_tmp(), IsEmpty()) << c.name;
    }
}

TEST_F(FakeTools, TesseractCancelIsReadBeforeEachPage) {
    working_ocr_tools();
    auto cancel = std::make_shared<std::atomic<bool>>(true);
    auto texts = run_tesseract(pdf(), 3, recorder(), cancel);
    ASSERT_FALSE(texts);
    EXPECT_EQ(texts.error().message, "OCR cancelled by user");
    // With the flag already set, not even the first page is announced or rendered; the runs of the
    // tools are probes at most.
    EXPECT_THAT(calls_, IsEmpty());
    EXPECT_THAT(runs("pdftoppm"), IsEmpty());

    // Set while page 2 starts: that page is still read, page 3 is not.
    cancel->store(false);
    auto progress = std::make_shared<std::function<void(uint64_t, uint64_t)>>([&](uint64_t done, uint64_t total) {
        calls_.emplace_back(done, total);
        if (done == 2) cancel->store(true);
    });
    texts = run_tesseract(pdf(), 3, progress, cancel);
    ASSERT_FALSE(texts);
    EXPECT_EQ(texts.error().message, "OCR cancelled by user");
    EXPECT_EQ(calls_, (Calls{{1, 3}, {2, 3}}));
    // The cancelled first call logged no tesseract run, so both entries belong to pages 1 and 2
    // here.
    EXPECT_EQ(runs("tesseract").size(), 2u);
    EXPECT_THAT(left_in_tmp(), IsEmpty());
}

// Runs the real programs without the fixture, so it fails where they are not installed. TMPDIR
// points at the folder holding the PDF, which lets the final loop look for leftovers beside it.
TEST(ExternalTools, TheInstalledToolsReadAFixture) {
    TempDir dir;
    PdfDoc doc;
    doc.pages.push_back(text_page({"Dragons sleep under the mountain"}, 28));
    doc.pages.push_back({});
    write_pdf(dir / "two.pdf", doc);
    ScopedEnv tmp("TMPDIR", dir.path().string());

    testing::internal::CaptureStderr();
    auto texts = extract_pages(extract_mode::Pdftotext{}, dir / "two.pdf", 2);
    testing::internal::GetCapturedStderr();
    ASSERT_TRUE(texts) << texts.error().full();
    // pdftotext ends each page with a form feed, so two pages, the second blank, split into three
    // pieces with an empty last one.
    ASSERT_EQ(texts->size(), 3u);
    EXPECT_THAT((*texts)[0], HasSubstr("Dragons sleep under the mountain"));
    EXPECT_EQ((*texts)[2], "");

    // A total of 1 limits OCR to the first page, though the document has two.
    auto ocr = extract_pages(extract_mode::Tesseract{}, dir / "two.pdf", 1);
    ASSERT_TRUE(ocr) << ocr.error().full();
    ASSERT_EQ(ocr->size(), 1u);
    EXPECT_THAT((*ocr)[0], HasSubstr("mountain"));
    std::vector<fs::path> left;
    for (const auto& e : fs::directory_iterator(dir.path()))
        if (e.path().filename() != "two.pdf") left.push_back(e.path());
    EXPECT_THAT(left, IsEmpty());
}
