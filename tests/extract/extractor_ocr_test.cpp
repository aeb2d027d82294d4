/*
 * Tests reading text from page images in layers: a single page, a run of workers over a page
 * queue, the real engine over the Debian model files, and the engine slot shared by a whole
 * process. The page and run tests write small PDFs and use an engine that looks its text up by
 * image width, so the width tells which image was read. The real-engine tests compare recognised
 * text with the PDF's own text layer or look for phrases from the page. The slot tests start a
 * separate program, so that each begins with no engine loaded. Many tests capture stderr, because
 * log lines are part of what they check, and each capture must be collected before the next
 * starts.
 */
#include "extract/extractor.hpp"
#include "extract/extractor_ocr.hpp"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>

#include <chrono>
#include <condition_variable>
#include <cmath>
#include <future>
#include <map>
#include <mutex>
#include <regex>
#include <sstream>
#include <thread>

#include "kit/fake_ollama.hpp"
#include "kit/image_fixture.hpp"
#include "kit/kit.hpp"
#include "kit/pdf_fixture.hpp"
#include "support/words.hpp"

using namespace tomeva;
using namespace tomeva::testkit;
using namespace std::chrono_literals;

namespace {

// Answers a fixed text per image width; widths without an entry fail.
class FakeEngine : public OcrEngine {
public:
    explicit FakeEngine(std::map<uint32_t, std::string> texts) : texts_(std::move(texts)) {}
    // Runs on the thread that recognises, before any waiting or cancel check, so a test can set
    // the flag or hold a page at a known point. With several workers it may run on two threads at
    // once and must lock what it shares. Set it before the run starts, as it is read without a
    // lock.
    std::function<void(uint32_t width)> on_recognise;
    // Each recognition takes this long, or until the run's cancel flag (or
    // give_up) is set.
    std::chrono::milliseconds busy{0};
    // A way out for the test that sets a long busy time: if the run's own flag does not reach the
    // engine, this still ends the wait.
    std::atomic<bool> give_up{false};
    // Counts the calls that have entered and not yet finished waiting. It is mutable because
    // recognise is const, and atomic because the test reads it while workers change it.
    mutable std::atomic<int> in_flight{0};
    Result<std::string> recognise(RgbImage image, const OcrImageInfo& info) const override {
        ++in_flight;
        if (on_recognise) on_recognise(image.width);
        const auto until = std::chrono::steady_clock::now() + busy;
        while (std::chrono::steady_clock::now() < until && !(info.cancel && info.cancel->load()) && !give_up.load())
            std::this_thread::sleep_for(1ms);
        --in_flight;
        // The flag makes a recognition fail only when busy is set. With busy at zero an image
        // still succeeds after on_recognise has set the flag, so the tests of cancelling between
        // images and pages exercise the checks outside the engine.
        if (info.cancel && info.cancel->load() && busy.count() > 0) return fail("get_text: cancelled");
        auto it = texts_.find(image.width);
        if (it == texts_.end()) return fail("get_text: no text for this image");
        return it->second;
    }

private:
    std::map<uint32_t, std::string> texts_;
};

// The height and the grey value are the same for every image, since FakeEngine looks at the width
// alone. The sample buffer must hold width times 8 bytes, one for each pixel.
PdfImage jpeg_image(int width) {
    return PdfImage{width, 8, jpeg_grey(width, 8, std::string(size_t(width) * 8, '\xC0')), true, 1};
}

// Declares more pixels than an image may decode to.
PdfImage oversized_image() { return PdfImage{20000, 20000, jpeg_grey(8, 8, std::string(64, '\xC0')), true, 1}; }

PdfPage page_with(std::vector<PdfImage> images) {
    PdfPage p;
    p.images = std::move(images);
    return p;
}

// Collects the progress calls, which may come from several workers at once, hence the mutex. The
// callback holds a pointer to this object, so the log must outlive the run that uses it. Tests
// read calls without the lock once the pages are finished.
struct ProgressLog {
    std::mutex mu;
    std::vector<std::pair<uint64_t, uint64_t>> calls;
    PageProgressFn fn = std::make_shared<std::function<void(uint64_t, uint64_t)>>([this](uint64_t d, uint64_t t) {
        std::lock_guard lk(mu);
        calls.emplace_back(d, t);
    });
};

// Every call makes a new done counter starting at 0. Pages that should be counted together must
// therefore share one context, as the OcrPage tests do. A null cancel means the pages have no flag
// to look at.
OcrPageContext context(const std::filesystem::path& pdf, OcrEnginePtr engine, uint64_t total,
                       const PageProgressFn& progress = nullptr, ExtractCancel cancel = nullptr) {
    return OcrPageContext{cancel, pdf, std::move(engine), std::make_shared<std::atomic<uint64_t>>(0), progress, total};
}

// Returns the matching lines in log order without their line feeds. A last line with no line feed
// is included, and no match gives an empty list.
std::vector<std::string> lines_with(const std::string& text, const std::string& needle) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        if (line.find(needle) != std::string::npos) out.push_back(line);
    return out;
}

}  // namespace

TEST(OcrPage, ImageTextsJoinedSkippedAndDropped) {
    TempDir dir;
    PdfDoc doc;
    doc.pages = {
        {},                                                       // no images
        page_with({jpeg_image(8), jpeg_image(16)}),              // "A", "B"
        page_with({jpeg_image(24), jpeg_image(16)}),             // blank, "B"
        page_with({jpeg_image(32), jpeg_image(8)}),              // text with blank lines, "A"
        page_with({grey_image(16, 16), jpeg_image(8)}),          // unfiltered samples "B", "A"
        page_with({oversized_image(), jpeg_image(16)}),          // over the decode limit, "B"
        page_with({jpeg_image(40), jpeg_image(8)}),              // engine error, "A"
    };
    write_pdf(dir / "book.pdf", doc);
    // Width 40 is left out on purpose, so the first image of page 7 gets an engine error. Width 24
    // gives white space only, which counts as no text.
    auto engine = std::make_shared<FakeEngine>(std::map<uint32_t, std::string>{
        {8, "A"}, {16, "B"}, {24, " \n\t "}, {32, "\nC c\n"}});
    ProgressLog progress;
    auto ctx = context(dir / "book.pdf", engine, 7, progress.fn);

    testing::internal::CaptureStderr();
    std::vector<std::string> texts;
    for (uint64_t i = 0; i < 7; ++i) {
        auto r = ocr_page(i, ctx);
        ASSERT_TRUE(r) << i << ": " << r.error().full();
        EXPECT_EQ(r->index, i);
        texts.push_back(r->text);
    }
    std::string log = testing::internal::GetCapturedStderr();

    // Texts are joined with one line feed and are not trimmed: "\nC c\n", the joining line feed
    // and "A" make "\nC c\n\nA". A blank text is dropped together with its separator, so page 3 is
    // "B" and not "\nB". A failed image costs only its own text; the rest of the page is still
    // read.
    EXPECT_EQ(texts, (std::vector<std::string>{"", "A\nB", "B", "\nC c\n\nA", "B\nA", "B", "A"}));
    EXPECT_EQ(ctx.done->load(), 7u);
    EXPECT_EQ(progress.calls, (std::vector<std::pair<uint64_t, uint64_t>>{
                                  {1, 7}, {2, 7}, {3, 7}, {4, 7}, {5, 7}, {6, 7}, {7, 7}}));
    // Page 1 has no images and gets no line here, though it is counted, so the lines begin at done
    // 2/7. Page 4 has the three words C, c and A.
    EXPECT_EQ(lines_with(log, "words (done"),
              (std::vector<std::string>{"[ocr-engine] page 2/7: 2 words (done 2/7)",
                                        "[ocr-engine] page 3/7: 1 words (done 3/7)",
                                        "[ocr-engine] page 4/7: 3 words (done 4/7)",
                                        "[ocr-engine] page 5/7: 2 words (done 5/7)",
                                        "[ocr-engine] page 6/7: 1 words (done 6/7)",
                                        "[ocr-engine] page 7/7: 1 words (done 7/7)"}));
    // Only failed images are logged one by one, with page and image numbered from 1. The blank
    // image on page 3 is no failure and is absent.
    EXPECT_EQ(lines_with(log, "img "),
              (std::vector<std::string>{
                  "[ocr-engine]   page 6 img 1: OCR err: Image decode failed",
                  "[ocr-engine]   page 7 img 1: OCR err: get_text: no text for this image"}));
}

// Images the PDF reader decodes itself: the resolution comes from the size
// the page draws them at, and a stencil mask reads as black ink on white.
TEST(OcrPage, ImagesAreDecodedWithTheirDrawnResolution) {
    TempDir dir;
    PdfDoc doc;
    PdfPage page;
    page.width = 72;  // one inch: the page's images are drawn over it
    page.height = 36;
    // The mask is 8 pixels wide and 2 high, so each row is one byte. 0xAA is 10101010 in binary:
    // even columns hold bit 1 and odd columns bit 0.
    page.images = {jpeg_image(16), PdfImage{8, 2, "\xAA\xAA", false, 1, true}};
    doc.pages.push_back(page);
    write_pdf(dir / "book.pdf", doc);
    auto images = read_page_images(dir / "book.pdf", 0);
    ASSERT_TRUE(images) << images.error().full();
    ASSERT_EQ(images->size(), 2u);
    ASSERT_TRUE((*images)[0].pixels);
    EXPECT_EQ((*images)[0].pixels->width, 16u);
    // The page is 1 inch by half an inch. 16 pixels across 1 inch and 8 pixels down half an inch
    // are both 16 dpi, and the root of their product is 16.
    EXPECT_NEAR((*images)[0].dpi, std::sqrt(16.0 * (8.0 / 0.5)), 0.01);
    // Each image carries its own result for its pixels, so an image that cannot be decoded need
    // not fail the list for the page.
    const auto& mask = (*images)[1].pixels;
    ASSERT_TRUE(mask) << mask.error().full();
    // Three bytes per pixel: index 0 begins the first pixel and index 3 the second, which is where
    // the mask's bit changes from 1 to 0.
    ASSERT_EQ(mask->rgb.size(), 8u * 2 * 3);
    EXPECT_EQ(mask->rgb[0], 255);  // bit 1: not painted
    EXPECT_EQ(mask->rgb[3], 0);    // bit 0: painted
    EXPECT_EQ(mask->rgb[4], 0);
}

// A file that cannot be opened is no error for ocr_page: each page answers an empty text, is
// counted and reports progress. This differs from a page whose images cannot be extracted, which
// PageErrors expects to fail.
TEST(OcrPage, MissingFileEmitsEmptyPagesThatStillCount) {
    TempDir dir;
    ProgressLog progress;
    auto ctx = context(dir / "gone.pdf", std::make_shared<FakeEngine>(std::map<uint32_t, std::string>{}), 2,
                       progress.fn);
    testing::internal::CaptureStderr();
    for (uint64_t i = 0; i < 2; ++i) {
        auto r = ocr_page(i, ctx);
        ASSERT_TRUE(r);
        EXPECT_EQ(r->text, "");
    }
    std::string log = testing::internal::GetCapturedStderr();
    EXPECT_EQ(ctx.done->load(), 2u);
    EXPECT_EQ(progress.calls, (std::vector<std::pair<uint64_t, uint64_t>>{{1, 2}, {2, 2}}));
    auto opened = lines_with(log, "open failed");
    // Two lines for two pages: the file is opened anew for each page, and each attempt logs its
    // own failure.
    ASSERT_EQ(opened.size(), 2u);
    EXPECT_TRUE(opened[1].starts_with("[ocr-engine] page 2 open failed: "));
    EXPECT_TRUE(opened[1].ends_with(" — emitting empty"));
}

TEST(OcrPage, PageErrors) {
    TempDir dir;
    PdfDoc doc;
    doc.pages = {page_with({jpeg_image(8), jpeg_image(16)}), {}};
    doc.pages[1].damaged = true;
    write_pdf(dir / "book.pdf", doc);
    auto engine = std::make_shared<FakeEngine>(std::map<uint32_t, std::string>{{8, "A"}, {16, "B"}});
    auto cancel = std::make_shared<std::atomic<bool>>(false);
    auto ctx = context(dir / "book.pdf", engine, 2, nullptr, cancel);

    // The argument counts pages from 0 while messages count from 1, so index 1 is reported as page
    // 2.
    auto damaged = ocr_page(1, ctx);
    ASSERT_FALSE(damaged);
    EXPECT_EQ(damaged.error().message, "extract_images failed on page 2");
    EXPECT_EQ(damaged.error().causes.size(), 1u);

    // Set while the page is between its two images.
    engine->on_recognise = [&](uint32_t) { cancel->store(true); };
    // The first image still succeeds because the engine's busy time is zero. It is the check
    // before the second image that ends the page, and the text already read is given up.
    auto between = ocr_page(0, ctx);
    ASSERT_FALSE(between);
    EXPECT_EQ(between.error().message, "Cancelled");
    EXPECT_EQ(ocr_page(0, ctx).error().message, "Cancelled");  // at the page's start
    EXPECT_EQ(ctx.done->load(), 1u);  // the damaged page; cancelled ones are not done
}

// Two workers over one queue: page 1 stays busy until page 3 has started,
// which needs the other worker to move on without waiting for page 1.
TEST(OcrRun, OneQueueKeepsWorkersBusyAndAnswersInPageOrder) {
    TempDir dir;
    PdfDoc doc;
    std::map<uint32_t, std::string> texts;
    for (int i = 0; i < 10; ++i) {
        // Pages 1 to 10 get the widths 8 to 80 in steps of 8, so width 8 means page 1 and width 24
        // means page 3 in the callback below.
        doc.pages.push_back(page_with({jpeg_image(8 * (i + 1))}));
        texts[uint32_t(8 * (i + 1))] = "page " + std::to_string(i + 1);
    }
    write_pdf(dir / "book.pdf", doc);
    auto engine = std::make_shared<FakeEngine>(texts);
    std::mutex mu;
    std::condition_variable cv;
    bool third_started = false, waited_out = false;
    // Called by both workers. The wait on page 1 releases the mutex, without which the worker on
    // page 3 could not enter to wake it. waited_out becomes true only if two minutes pass without
    // page 3 starting, so a run that splits its pages into fixed batches fails the test instead of
    // hanging it.
    engine->on_recognise = [&](uint32_t w) {
        std::unique_lock lk(mu);
        if (w == 24) {
            third_started = true;
            cv.notify_all();
        } else if (w == 8) {
            waited_out = !cv.wait_for(lk, 2min, [&] { return third_started; });
        }
    };
    ProgressLog progress;
    testing::internal::CaptureStderr();
    auto r = run_ocr_task({dir / "book.pdf", 10, 2, progress.fn, nullptr, engine});
    std::string log = testing::internal::GetCapturedStderr();
    ASSERT_TRUE(r) << r.error().full();
    EXPECT_FALSE(waited_out);
    std::vector<std::string> expected;
    for (int i = 1; i <= 10; ++i) expected.push_back("page " + std::to_string(i));
    EXPECT_EQ(*r, expected);
    // run_ocr_task writes no such line in an undisturbed run; the one with the batch size comes
    // from run_ocr_with_engine.
    EXPECT_EQ(lines_with(log, "[ocr-engine-parallel]"), std::vector<std::string>{});
    ASSERT_EQ(progress.calls.size(), 10u);
    std::vector<uint64_t> counts;
    for (auto [d, t] : progress.calls) {
        counts.push_back(d);
        EXPECT_EQ(t, 10u);
    }
    // Two workers can deliver their counts out of order, so only the set is checked: each number
    // from 1 to 10 must appear exactly once.
    std::sort(counts.begin(), counts.end());
    EXPECT_EQ(counts, (std::vector<uint64_t>{1, 2, 3, 4, 5, 6, 7, 8, 9, 10}));
}

// The OCR road counts and reads a page tree as the text layer does: a chain
// as deep as its 40 pages gives 40 pages, each read by its own image; a page
// listed twice in a tree is one page.
TEST(OcrRun, EveryPageOfADeepTreeIsRead) {
    TempDir dir;
    PdfDoc doc;
    std::map<uint32_t, std::string> texts;
    std::vector<std::string> expected;
    for (int i = 0; i < 40; ++i) {
        doc.pages.push_back(page_with({jpeg_image(8 * (i + 1))}));
        // emplace_back returns the string it has just stored, so the engine's text and the
        // expected text for a page are the same by construction.
        texts[uint32_t(8 * (i + 1))] = expected.emplace_back("page " + std::to_string(i + 1));
    }
    doc.tree = PdfTree::Chain;
    write_pdf(dir / "chain.pdf", doc);
    auto engine = std::make_shared<FakeEngine>(texts);
    auto total = count_pdf_pages(dir / "chain.pdf");
    ASSERT_TRUE(total) << total.error().full();
    EXPECT_EQ(*total, 40u);
    testing::internal::CaptureStderr();
    // Three workers share the 40 pages, so the texts finish in no fixed order and must still be
    // returned in page order.
    auto r = run_ocr_task({dir / "chain.pdf", *total, 3, nullptr, nullptr, engine});
    testing::internal::GetCapturedStderr();
    ASSERT_TRUE(r) << r.error().full();
    EXPECT_EQ(*r, expected);

    PdfDoc doubled;
    doubled.pages.push_back(page_with({jpeg_image(8)}));
    doubled.tree = PdfTree::Doubled;
    doubled.tree_depth = 40;
    write_pdf(dir / "doubled.pdf", doubled);
    total = count_pdf_pages(dir / "doubled.pdf");
    ASSERT_TRUE(total) << total.error().full();
    EXPECT_EQ(*total, 1u);
    testing::internal::CaptureStderr();
    // The engine from the first half is used again; its text for width 8 is "page 1".
    r = run_ocr_task({dir / "doubled.pdf", *total, 2, nullptr, nullptr, engine});
    testing::internal::GetCapturedStderr();
    ASSERT_TRUE(r) << r.error().full();
    EXPECT_EQ(*r, std::vector<std::string>{"page 1"});
}

TEST(OcrRun, FailuresDropEveryText) {
    TempDir dir;
    PdfDoc doc;
    doc.pages = {page_with({jpeg_image(8)}), {}, page_with({jpeg_image(8)})};
    // The same document is written twice, with the flag set and then cleared, so the two files
    // differ only in the damage to page 2.
    doc.pages[1].damaged = true;
    write_pdf(dir / "damaged.pdf", doc);
    doc.pages[1].damaged = false;
    write_pdf(dir / "book.pdf", doc);
    auto engine = std::make_shared<FakeEngine>(std::map<uint32_t, std::string>{{8, "A"}});

    testing::internal::CaptureStderr();
    // Pages 1 and 3 are readable, but one failed page makes the whole run an error that returns
    // none of their texts.
    auto damaged = run_ocr_task({dir / "damaged.pdf", 3, 2, nullptr, nullptr, engine});
    testing::internal::GetCapturedStderr();
    ASSERT_FALSE(damaged);
    EXPECT_EQ(damaged.error().message, "extract_images failed on page 2");

    // The flag set while the first page runs is seen when the next is taken.
    auto cancel = std::make_shared<std::atomic<bool>>(false);
    engine->on_recognise = [&](uint32_t) { cancel->store(true); };
    testing::internal::CaptureStderr();
    // With one worker the pages are taken in order. The first page sets the flag and, having a
    // single image, completes; the flag is then found when the second is taken. The log line
    // numbers that page from 0, hence "page start 1".
    auto cancelled = run_ocr_task({dir / "book.pdf", 3, 1, nullptr, cancel, engine});
    std::string log = testing::internal::GetCapturedStderr();
    ASSERT_FALSE(cancelled);
    EXPECT_EQ(cancelled.error().message, "OCR cancelled by user");
    EXPECT_EQ(lines_with(log, "cancel flag"),
              std::vector<std::string>{"[ocr-engine-parallel] cancel flag set at page start 1"});

    // A page that finds the flag answers "Cancelled"; the run says the user cancelled.
    cancel->store(false);
    engine->on_recognise = nullptr;
    auto two_images = std::make_shared<FakeEngine>(std::map<uint32_t, std::string>{{8, "A"}});
    two_images->on_recognise = [&](uint32_t) { cancel->store(true); };
    // With a single page there is no next page to take, so the flag can only be found inside the
    // page, between its two images. The first image sets it.
    doc.pages = {page_with({jpeg_image(8), jpeg_image(8)})};
    write_pdf(dir / "two.pdf", doc);
    testing::internal::CaptureStderr();
    auto in_page = run_ocr_task({dir / "two.pdf", 1, 1, nullptr, cancel, two_images});
    testing::internal::GetCapturedStderr();
    ASSERT_FALSE(in_page);
    EXPECT_EQ(in_page.error().message, "OCR cancelled by user");
}

TEST(OcrRun, EngineErrorCancelBeforeStartAndNoPages) {
    TempDir dir;
    auto engine = std::make_shared<FakeEngine>(std::map<uint32_t, std::string>{});
    // The engine argument may hold an error instead of an engine, and that text follows the prefix
    // in the answer. The file a.pdf does not exist; none of the three calls here gets as far as
    // opening it.
    auto r = run_ocr_with_engine(std::unexpected(std::string("Model download failed: http://x/m")), dir / "a.pdf", 3,
                                 2, nullptr, nullptr);
    EXPECT_EQ(r.error().message, "OCR engine init failed: Model download failed: http://x/m");

    // A flag that is already set has a message of its own, different from the one for a run
    // stopped midway.
    auto cancel = std::make_shared<std::atomic<bool>>(true);
    r = run_ocr_with_engine(OcrEnginePtr(engine), dir / "a.pdf", 3, 2, nullptr, cancel);
    EXPECT_EQ(r.error().message, "OCR cancelled before start");

    testing::internal::CaptureStderr();
    // Zero pages is a success with an empty list, and the batch line is the only thing logged.
    r = run_ocr_with_engine(OcrEnginePtr(engine), dir / "a.pdf", 0, 4, nullptr, nullptr);
    std::string log = testing::internal::GetCapturedStderr();
    ASSERT_TRUE(r);
    EXPECT_TRUE(r->empty());
    EXPECT_EQ(log, "[ocr-engine-parallel] batch_size=4 total=0\n");
}

// The answer comes after the flag, and only once no page is being read or
// reported any more. The pages would take ten minutes: only the flag ends
// them before the guard.
TEST(OcrRun, CancelStopsThePagesInFlightBeforeTheAnswer) {
    TempDir dir;
    PdfDoc doc;
    for (int i = 0; i < 6; ++i) doc.pages.push_back(page_with({jpeg_image(8)}));
    write_pdf(dir / "book.pdf", doc);
    auto engine = std::make_shared<FakeEngine>(std::map<uint32_t, std::string>{{8, "A"}});
    engine->busy = 10min;
    auto cancel = std::make_shared<std::atomic<bool>>(false);
    std::atomic<bool> answered{false}, late_progress{false};
    // Becomes true if progress arrives after the run has answered, and stays true, so a single
    // late call is enough to fail the test.
    auto progress = std::make_shared<std::function<void(uint64_t, uint64_t)>>(
        [&](uint64_t, uint64_t) { late_progress = late_progress || answered.load(); });
    testing::internal::CaptureStderr();
    // The run needs its own thread because this one has to set the flag while pages are being
    // read. The in-flight count is taken directly after the return and before answered is set, so
    // it shows the state at the moment of the answer.
    auto run = std::async(std::launch::async, [&] {
        auto r = run_ocr_with_engine(OcrEnginePtr(engine), dir / "book.pdf", 6, 2, progress, cancel);
        const int in_flight = engine->in_flight.load();
        answered = true;
        return std::pair{std::move(r), in_flight};
    });
    const auto guard = std::chrono::steady_clock::now() + 2min;
    while (engine->in_flight.load() < 2 && std::chrono::steady_clock::now() < guard) std::this_thread::sleep_for(1ms);
    // Both workers must be inside the engine before the flag is set. Otherwise the run might not
    // have started and would answer with the text for a cancel before the start.
    EXPECT_EQ(engine->in_flight.load(), 2);
    cancel->store(true);
    const bool ended = run.wait_for(2min) == std::future_status::ready;
    // Set whether or not the run has ended. If the flag did not work, this frees the workers, so
    // that run.get() returns and the test reports a failure instead of blocking for the full ten
    // minutes.
    engine->give_up = true;
    auto [r, in_flight] = run.get();
    std::string log = testing::internal::GetCapturedStderr();
    EXPECT_TRUE(ended) << "the flag did not stop the pages in flight";
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "OCR cancelled by user");
    EXPECT_EQ(in_flight, 0);
    EXPECT_FALSE(late_progress.load());
    // The engine answers a cancelled recognition with an error, which must not be logged as a
    // failed image.
    EXPECT_THAT(log, testing::Not(testing::HasSubstr("OCR err")));
}

// ---------------------------------------------------------------------------
// The engine over the real model files.

TEST(OcrEngineModels, RefusesModelsOfTheWrongKind) {
    TempDir dir;
    const std::string det = read_all(debian_detection_model());
    const std::string rec = read_all(debian_recognition_model());
    // Each entry holds a name, the bytes given as detection model and the bytes given as
    // recognition model.
    const std::vector<std::tuple<std::string, std::string, std::string>> cases = {
        {"swapped", rec, det},
        {"recognition model as both", rec, rec},
        {"detection model as both", det, det},
    };
    for (const auto& [name, d, r] : cases) {
        auto engine = create_ocr_engine(d, r);
        ASSERT_FALSE(engine) << name;
        EXPECT_TRUE(engine.error().message.starts_with("OCR engine initialisation failed: ")) << name;
    }
    // Both models are wrong here and the message is about the first, so the detection model is
    // checked before the recognition model. Passing the detection model twice gets beyond that
    // check and fails on the second.
    EXPECT_EQ(create_ocr_engine(rec, det).error().message,
              "OCR engine initialisation failed: detection model declares no orientation classifier");
    EXPECT_EQ(create_ocr_engine(det, det).error().message,
              "OCR engine initialisation failed: recognition model declares no LSTM network");

    write_all(dir / "junk.model", "<html>not a model</html>");
    auto junk = load_ocr_model_file(dir / "junk.model", "detection");
    ASSERT_FALSE(junk);
    // The message names the kind of model and the path but not the reason, so a junk file and a
    // missing one read alike at this level.
    EXPECT_EQ(junk.error().message, "Loading detection model from " + (dir / "junk.model").string());
    EXPECT_EQ(load_ocr_model_file(dir / "none.model", "recognition").error().message,
              "Loading recognition model from " + (dir / "none.model").string());
}

namespace {

// One engine over the Debian model files for every test that reads pages.
OcrEnginePtr real_engine() {
    // A local static is built once even when several threads arrive together, as they do in
    // EveryImageFilterReadsTheSamePage. If the creation throws, it stays unset and the next call
    // tries again.
    static const OcrEnginePtr engine = [] {
        auto e = create_ocr_engine(read_all(debian_detection_model()), read_all(debian_recognition_model()));
        if (!e) throw std::runtime_error(e.error().full());
        return *e;
    }();
    return engine;
}

}  // namespace

TEST(OcrEngineModels, ScannedRulebookPagesReadBack) {
    TempDir dir;
    const auto book = testkit::fixture_dir() / "srd-sample.pdf";
    // Two single-column prose pages, scanned at 300 dpi.
    make_scanned_pdf(book, 7, 7, 300, dir / "a.pdf");
    std::filesystem::create_directory(dir / "b");
    make_scanned_pdf(book, 14, 14, 300, dir / "b" / "b.pdf");
    auto text_layer = extract_pages(extract_mode::Native{}, book, 0);
    ASSERT_TRUE(text_layer);

    auto engine = real_engine();
    size_t errors = 0, chars = 0;
    // The scans were made with page numbers from 1 and the text layer is indexed from 0, so page 7
    // is compared with entry 6 and page 14 with entry 13.
    for (auto [pdf, page] : {std::pair{dir / "a.pdf", 6}, std::pair{dir / "b" / "b.pdf", 13}}) {
        testing::internal::CaptureStderr();
        auto r = run_ocr_task({pdf, 1, 1, nullptr, nullptr, engine});
        testing::internal::GetCapturedStderr();
        ASSERT_TRUE(r) << r.error().full();
        auto ref = normalised((*text_layer)[size_t(page)]);
        // Errors and characters are summed over both pages before dividing, so a longer page
        // weighs more than a shorter one.
        errors += edit_distance(normalised((*r)[0]), ref);
        chars += ref.size();
    }
    // Guards the rate below: an empty or very short reference would make the division meaningless.
    // At 2000 characters the limit of 0.02 would allow fewer than 40 errors.
    ASSERT_GT(chars, 2000u);
    EXPECT_LT(double(errors) / double(chars), 0.02) << errors << " of " << chars;
}

// The same scanned page stored with each image filter a scanner writes:
// every one is decoded by the PDF reader and reads back alike.
TEST(OcrEngineModels, EveryImageFilterReadsTheSamePage) {
    TempDir dir;
    const auto book = testkit::fixture_dir() / "srd-sample.pdf";
    // With -singlefile the output is named page.png, with no page number added, and the paths
    // below rely on that name.
    auto r = run_program({"/usr/bin/pdftoppm", "-r", "200", "-gray", "-png", "-f", "6", "-l", "6", "-singlefile",
                          book.string(), (dir / "page").string()});
    ASSERT_EQ(r.status, 0) << r.err;
    const std::string png = (dir / "page.png").string();
    const std::vector<std::pair<std::string, std::vector<std::string>>> forms = {
        {"page.jpg", {"-quality", "90"}},                            // DCTDecode
        {"page.png", {}},                                            // FlateDecode
        {"page.jp2", {}},                                            // JPXDecode
        {"page.tif", {"-threshold", "55%", "-compress", "Group4"}},  // CCITTFaxDecode, K -1
    };
    std::vector<std::filesystem::path> pdfs;
    for (const auto& [name, options] : forms) {
        // The PNG is the source of the other forms and goes into its PDF unchanged.
        if (name != "page.png") {
            std::vector<std::string> argv{"/usr/bin/convert", png};
            argv.insert(argv.end(), options.begin(), options.end());
            argv.push_back((dir / name).string());
            auto c = run_program(argv);
            ASSERT_EQ(c.status, 0) << name << ": " << c.err;
        }
        pdfs.push_back(dir / (name + ".pdf"));
        auto p = run_program({"/usr/bin/img2pdf", (dir / name).string(), "-o", pdfs.back().string()});
        ASSERT_EQ(p.status, 0) << name << ": " << p.err;
    }
    auto text_layer = extract_pages(extract_mode::Native{}, book, 0);
    ASSERT_TRUE(text_layer);
    const auto ref = normalised((*text_layer)[5]);

    // Sized before the threads start, so each thread writes only its own element and no lock is
    // needed.
    std::vector<Result<std::vector<std::string>>> texts(pdfs.size());
    std::vector<std::thread> readers;
    // One capture spans all the readers: it starts before the first thread and is collected after
    // the last has been joined, since a thread still writing would lose or misplace its lines.
    testing::internal::CaptureStderr();
    for (size_t i = 0; i < pdfs.size(); ++i)
        readers.emplace_back([&, i] { texts[i] = run_ocr_task({pdfs[i], 1, 1, nullptr, nullptr, real_engine()}); });
    for (auto& t : readers) t.join();
    std::string log = testing::internal::GetCapturedStderr();
    EXPECT_THAT(log, testing::Not(testing::HasSubstr("OCR err")));
    for (size_t i = 0; i < pdfs.size(); ++i) {
        ASSERT_TRUE(texts[i]) << forms[i].first << ": " << texts[i].error().full();
        const double rate = double(edit_distance(normalised((*texts[i])[0]), ref)) / double(ref.size());
        // The limit is looser than for the 300 dpi pages, as this scan has 200 dpi and one form is
        // reduced to black and white. Each form is judged alone, so one bad filter cannot hide
        // behind the others.
        EXPECT_LT(rate, 0.05) << forms[i].first << ":\n" << (*texts[i])[0];
    }
}

// A class table scanned at 200 dpi: the run reads it scaled up, with fewer
// errors than the same image read as stored.
TEST(OcrEngineModels, LowResolutionScansAreScaledUp) {
    TempDir dir;
    const auto book = testkit::fixture_dir() / "srd-sample.pdf";
    make_scanned_pdf(book, 12, 12, 200, dir / "table.pdf");
    auto text_layer = extract_pages(extract_mode::Native{}, book, 0);
    ASSERT_TRUE(text_layer);
    const auto ref = normalised((*text_layer)[11]);

    testing::internal::CaptureStderr();
    auto run = run_ocr_task({dir / "table.pdf", 1, 1, nullptr, nullptr, real_engine()});
    testing::internal::GetCapturedStderr();
    ASSERT_TRUE(run) << run.error().full();
    auto images = read_page_images(dir / "table.pdf", 0);
    // The stored image is compared with the whole run, which is fair only if the page consists of
    // exactly one image.
    ASSERT_TRUE(images && images->size() == 1 && (*images)[0].pixels);
    EXPECT_NEAR((*images)[0].dpi, 200, 1);
    // Called on the engine directly, with no resolution given, so the image is read at its stored
    // size. The pixels are moved out, so the image list must not be used for them again.
    auto as_stored = real_engine()->recognise(std::move(*(*images)[0].pixels), OcrImageInfo{});
    ASSERT_TRUE(as_stored) << as_stored.error().full();

    const double scaled_rate = double(edit_distance(normalised((*run)[0]), ref)) / double(ref.size());
    const double stored_rate = double(edit_distance(normalised(*as_stored), ref)) / double(ref.size());
    // The run must make at least a quarter fewer errors: with a stored rate of 0.08, the scaled
    // one has to stay below 0.06.
    EXPECT_LT(scaled_rate, stored_rate * 0.75) << scaled_rate << " against " << stored_rate;
}

// A recognition in progress ends when the run's flag is set.
TEST(OcrEngineModels, RecognitionStopsAtTheCancelFlag) {
    TempDir dir;
    make_scanned_pdf(testkit::fixture_dir() / "srd-sample.pdf", 7, 7, 150, dir / "a.pdf");
    auto images = read_page_images(dir / "a.pdf", 0);
    ASSERT_TRUE(images) << images.error().full();
    ASSERT_EQ(images->size(), 1u);
    ASSERT_TRUE((*images)[0].pixels);
    EXPECT_NEAR((*images)[0].dpi, 150, 1);
    // The flag is set before the call, so the outcome does not depend on how quickly the engine
    // works.
    auto cancel = std::make_shared<std::atomic<bool>>(true);
    auto text = real_engine()->recognise(std::move(*(*images)[0].pixels), OcrImageInfo{150, cancel});
    ASSERT_FALSE(text);
    EXPECT_EQ(text.error().message, "get_text: cancelled");
}

// A new engine's recognisers are made side by side on the threads that first
// use them; none of them lets the engine's own messages reach the console.
TEST(OcrEngineModels, RecognisersMadeSideBySideWriteNothing) {
    // A fresh engine instead of real_engine(), whose recognisers may already have been made by
    // earlier tests; the point here is what happens while they are being made.
    auto engine = create_ocr_engine(read_all(debian_detection_model()), read_all(debian_recognition_model()));
    ASSERT_TRUE(engine) << engine.error().full();
    // Speckles, in which orientation detection finds too few characters.
    RgbImage speckles{400, 400, std::vector<uint8_t>(size_t(400) * 400 * 3, 255)};
    // A fixed seed gives the same speckles on every run. The arithmetic wraps at 32 bits, which is
    // defined for unsigned values.
    uint32_t seed = 1;
    for (size_t i = 0; i < size_t(400) * 400; ++i) {
        seed = seed * 1103515245u + 12345u;
        // Uses the upper bits because the low bits of such a generator repeat after short cycles.
        // Roughly one pixel in three turns black, all three of its bytes together.
        if ((seed >> 16) % 3 == 0) std::fill_n(speckles.rgb.begin() + ptrdiff_t(i * 3), 3, uint8_t(0));
    }
    std::vector<Result<std::string>> texts(4);
    testing::internal::CaptureStderr();
    std::vector<std::thread> threads;
    for (size_t i = 0; i < texts.size(); ++i)
        threads.emplace_back([&, i] { texts[i] = (*engine)->recognise(speckles, OcrImageInfo{300, nullptr}); });
    for (auto& t : threads) t.join();
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    // Any text will do, even an empty one: an image without readable characters is no error.
    for (const auto& t : texts) EXPECT_TRUE(t) << t.error().full();
}

TEST(OcrEngineModels, UpsideDownPageReadsUpright) {
    TempDir dir;
    auto r = run_program({"/usr/bin/pdftoppm", "-r", "150", "-gray", "-f", "7", "-l", "7", "-singlefile",
                          (testkit::fixture_dir() / "srd-sample.pdf").string(), (dir / "page").string()});
    ASSERT_EQ(r.status, 0) << r.err;
    // A binary PGM: "P5", width, height, 255, one white-space byte, the samples.
    std::istringstream pgm(read_all(dir / "page.pgm"));
    std::string magic;
    uint32_t w = 0, h = 0, maxval = 0;
    pgm >> magic >> w >> h >> maxval;
    // Takes the single white-space byte after the header. Without this the samples would begin one
    // byte early and the whole image would be shifted.
    pgm.get();
    ASSERT_EQ(magic, "P5");
    // A maximum of 255 means one byte per sample, which the buffer of w times h bytes depends on.
    ASSERT_EQ(maxval, 255u);
    // Rows follow each other without padding, so reversing the whole buffer moves sample (x, y) to
    // (w-1-x, h-1-y). That is a half turn and not a mirror image: a 3 by 2 image abc/def becomes
    // fed/cba.
    std::string upright(size_t(w) * h, '\0');
    ASSERT_TRUE(pgm.read(upright.data(), std::streamsize(upright.size())));
    // Turned half a turn, as a page fed into the scanner the wrong way round.
    const std::string turned(upright.rbegin(), upright.rend());
    PdfDoc doc;
    doc.pages.push_back(page_with({PdfImage{int(w), int(h), jpeg_grey(int(w), int(h), turned), true, 1}}));
    write_pdf(dir / "turned.pdf", doc);

    testing::internal::CaptureStderr();
    auto texts = run_ocr_task({dir / "turned.pdf", 1, 1, nullptr, nullptr, real_engine()});
    testing::internal::GetCapturedStderr();
    ASSERT_TRUE(texts) << texts.error().full();
    // Looks for phrases from the page instead of measuring an error rate; text read upside down
    // would not contain them.
    EXPECT_NE((*texts)[0].find("Dwarven Combat Training"), std::string::npos) << (*texts)[0];
    EXPECT_NE((*texts)[0].find("advantage on sav"), std::string::npos);
}

// ---------------------------------------------------------------------------
// The process-wide engine slot, one process per case.

namespace {

// Serves the real model bytes from a fake host. The handlers hold a pointer to this object, so it
// must stay where it was built for as long as the host runs.
struct ModelHost {
    std::string det = read_all(debian_detection_model());
    std::string rec = read_all(debian_recognition_model());
    FakeOllama host;  // stopped before the bytes its handlers serve are freed
    ModelHost() {
        host.on("/text-detection.model", [this](const Recorded&) { return Reply{200, det, {}, "application/octet-stream"}; });
        host.on("/text-recognition.model", [this](const Recorded&) { return Reply{200, rec, {}, "application/octet-stream"}; });
    }
};

struct Probe {
    std::vector<nlohmann::ordered_json> outcomes;
    std::vector<nlohmann::ordered_json> progress;
    std::string log;
};

// Runs the probe program once and sorts its output. The engine slot belongs to a process, so each
// call starts with an empty slot, while the models directory carries downloaded files from one
// call to the next. The environment variable points the downloads at the fake host.
Probe probe(const std::string& host_url, const std::filesystem::path& models, const std::filesystem::path& pdf,
            std::vector<std::string> extra = {}) {
    std::vector<std::string> argv{(bin_dir() / "ocr_probe").string(), "--models", models.string(), "--pdf",
                                  pdf.string(), "--pages", "1"};
    argv.insert(argv.end(), extra.begin(), extra.end());
    auto r = run_program(argv, "", {{"TOMEVA_TEST_MODEL_HOST", host_url}});
    Probe p;
    p.log = r.err;
    std::istringstream in(r.out);
    // Each output line is one JSON value, either a progress report or the outcome of a run.
    // Looking up progress adds a null member to an outcome that lacks it, so tests read single
    // members such as ok or err and do not compare whole outcomes.
    for (std::string line; std::getline(in, line);) {
        auto j = nlohmann::ordered_json::parse(line);
        (j.contains("progress") ? p.progress : p.outcomes).push_back(j["progress"].is_null() ? j : j["progress"]);
    }
    return p;
}

}  // namespace

TEST(OcrEngineSlot, FirstProcessDownloadsLaterProcessesUseTheCache) {
    TempDir dir;
    ModelHost h;
    write_pdf(dir / "blank.pdf", PdfDoc{{PdfPage{}}});
    const auto models = dir / "models";

    // Two runs start side by side in one process, yet each model is fetched once and the engine is
    // initialised once, so both must share a single load. A page without images gives one empty
    // text, hence the array with "".
    auto first = probe(h.host.url(), models, dir / "blank.pdf", {"--runs", "2", "--parallel"});
    ASSERT_EQ(first.outcomes.size(), 2u) << first.log;
    for (const auto& o : first.outcomes) EXPECT_EQ(o["ok"], nlohmann::ordered_json::array({""})) << first.log;
    EXPECT_EQ(h.host.count("/text-detection.model"), 1u);
    EXPECT_EQ(h.host.count("/text-recognition.model"), 1u);
    const auto det_path = (models / "text-detection.model").string();
    // The blank after the bracket keeps out the lines of "[ocr-engine-parallel]". The order is
    // part of the check: detection is fetched and verified before recognition, and loading begins
    // only when both are on disk.
    EXPECT_EQ(lines_with(first.log, "[ocr-engine] "),
              (std::vector<std::string>{
                  fmt::format("[ocr-engine] downloading {}/text-detection.model -> {}", h.host.url(), det_path),
                  fmt::format("[ocr-engine] wrote {} ({} bytes, blake3 verified)", det_path, h.det.size()),
                  fmt::format("[ocr-engine] downloading {}/text-recognition.model -> {}", h.host.url(),
                              (models / "text-recognition.model").string()),
                  fmt::format("[ocr-engine] wrote {} ({} bytes, blake3 verified)",
                              (models / "text-recognition.model").string(), h.rec.size()),
                  "[ocr-engine] loading detection model", "[ocr-engine] loading recognition model",
                  "[ocr-engine] initialising engine"}));

    auto second = probe(h.host.url(), models, dir / "blank.pdf", {"--progress"});
    ASSERT_EQ(second.outcomes.size(), 1u) << second.log;
    EXPECT_TRUE(second.outcomes[0].contains("ok"));
    // The first report, 0 of 1, comes before any page is done.
    EXPECT_EQ(second.progress, (std::vector<nlohmann::ordered_json>{{0, 1}, {1, 1}}));
    EXPECT_EQ(h.host.count("/text-detection.model"), 1u);
    EXPECT_EQ(h.host.count("/text-recognition.model"), 1u);
    // The three lines left are the two for loading the models and the one for initialising the
    // engine; nothing is downloaded.
    EXPECT_EQ(lines_with(second.log, "[ocr-engine] ").size(), 3u) << second.log;

    // One flipped byte: only that file is fetched again.
    std::string det = read_all(models / "text-detection.model");
    // Flips one bit and leaves the length unchanged, so the damage shows only when the content is
    // hashed.
    det[1000] ^= 0x20;
    write_all(models / "text-detection.model", det);
    auto third = probe(h.host.url(), models, dir / "blank.pdf");
    EXPECT_TRUE(third.outcomes.at(0).contains("ok")) << third.log;
    EXPECT_EQ(lines_with(third.log, "failed integrity check — redownloading").size(), 1u);
    // The host lives through all three processes and its counts add up: the second request for the
    // detection model is the repair, and recognition still stands at its first.
    EXPECT_EQ(h.host.count("/text-detection.model"), 2u);
    EXPECT_EQ(h.host.count("/text-recognition.model"), 1u);
    EXPECT_EQ(read_all(models / "text-detection.model"), h.det);
}

TEST(OcrEngineSlot, FailedLoadIsTriedAgainAndAGoodLoadIsKept) {
    TempDir dir;
    // The host is busy for the first request of the recognition model only.
    std::atomic<int> asked{0};
    ModelHost h;
    // Replaces the handler that ModelHost installed. The counter is declared before the host and
    // so outlives it, which matters because the handler refers to it.
    h.host.on("/text-recognition.model", [&](const Recorded&) {
        if (asked++ == 0) return Reply{503, "<html>busy</html>", {}, "text/html"};
        return Reply{200, h.rec, {}, "application/octet-stream"};
    });
    write_pdf(dir / "blank.pdf", PdfDoc{{PdfPage{}}});
    const auto models = dir / "models";

    auto p = probe(h.host.url(), models, dir / "blank.pdf", {"--runs", "3"});
    ASSERT_EQ(p.outcomes.size(), 3u) << p.log;
    const std::string text = p.outcomes[0]["err"].get<std::string>();
    // The body of the 503 reply is what gets rejected: the message speaks of the integrity check
    // and not of a failed download.
    EXPECT_TRUE(text.starts_with("OCR engine init failed: Model integrity check failed for text-recognition.model: "))
        << text;
    EXPECT_EQ(p.outcomes[1]["ok"], nlohmann::ordered_json::array({""})) << p.log;
    EXPECT_EQ(p.outcomes[2]["ok"], nlohmann::ordered_json::array({""})) << p.log;
    // The second run fetched the missing file; the third asked nothing.
    EXPECT_EQ(h.host.count("/text-recognition.model"), 2u);
    // The detection model fetched in the failed first run is kept on disk, so the second run asks
    // only for the file it lacks.
    EXPECT_EQ(h.host.count("/text-detection.model"), 1u);
    EXPECT_EQ(lines_with(p.log, "[ocr-engine] initialising engine").size(), 1u) << p.log;

    // Without a host every run tries the download again.
    std::string down_url;
    {
        // Lives just long enough to hand out an address. Once the block ends nothing answers
        // there, and connecting fails.
        FakeOllama gone;
        down_url = gone.url();
    }
    // A different models directory, because the files cached by the first part would make a
    // download unnecessary.
    auto down = probe(down_url, dir / "other", dir / "blank.pdf", {"--runs", "2"});
    ASSERT_EQ(down.outcomes.size(), 2u) << down.log;
    EXPECT_EQ(down.outcomes[0]["err"], "OCR engine init failed: Model download failed: " + down_url +
                                           "/text-detection.model");
    EXPECT_EQ(down.outcomes[1]["err"], down.outcomes[0]["err"]);
    // One attempt per run: the failure is not remembered, and within a run the failed detection
    // download ends the load before recognition is asked for.
    EXPECT_EQ(lines_with(down.log, "downloading").size(), 2u);
}
