// Page-tree reading time as trees grow deep: chain trees (each node holds one
// page and the next node), doubled trees (each node lists the node below it
// twice, /Count 1), and the OCR back end over a long book of image-free
// pages (its cost is the page lookup alone). A tree the reader refuses shows
// as "error"; a failed OCR run ends with status 1.
//
//   page_tree_bench [--chain 100,1000,...] [--doubled 12,16,...] [--ocr-pages 3000]
#include <fmt/format.h>

#include <chrono>
#include <cstdio>
#include <fcntl.h>
#include <string>
#include <unistd.h>
#include <vector>

#include "extract/extractor.hpp"
#include "extract/extractor_ocr.hpp"
#include "kit/args.hpp"
#include "kit/kit.hpp"
#include "kit/pdf_fixture.hpp"

using namespace tomeva;
using Clock = std::chrono::steady_clock;

namespace {

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// Runs `f` with standard error sent to /dev/null (the readers' log lines).
template <class F>
auto quiet(F&& f) {
    // Flush on both sides of the call: text buffered earlier must reach the real standard error,
    // and text buffered during the call must go to /dev/null before descriptor 2 is put back.
    std::fflush(stderr);
    int saved = dup(2), null = open("/dev/null", O_WRONLY);
    // Descriptor 2 belongs to the whole process, so this silences the threads `f` starts as well
    // as the calling one.
    dup2(null, 2);
    auto r = f();
    std::fflush(stderr);
    dup2(saved, 2);
    close(saved);
    close(null);
    return r;
}

// `i` counts from 0 and the printed text from 1, so index 0 reads "page 1".
testkit::PdfPage small_page(size_t i) { return testkit::text_page({fmt::format("page {}", i + 1)}, 10); }

// Prints one table row. Counting and reading are timed apart and can fail apart, so either column
// may show "error" while the other holds a number. `file_pages` is the number of page objects
// given to the writer, which in a doubled tree stays at 1.
void measure(const std::filesystem::path& pdf, const std::string& label, size_t file_pages) {
    auto t0 = Clock::now();
    auto count = count_pdf_pages(pdf);
    const double count_s = seconds_since(t0);
    t0 = Clock::now();
    auto texts = quiet([&] { return extract_pages(extract_mode::Native{}, pdf, 0); });
    const double read_s = seconds_since(t0);
    fmt::print("{:<22} {:>8} {:>10} {:>12.4f} {:>12} {:>12.4f}\n", label, file_pages,
               count ? std::to_string(*count) : "error", count_s,
               texts ? std::to_string(texts->size()) : "error", read_s);
    // Shows the finished row before the next tree, which may take far longer, even when standard
    // output is a buffered file or pipe.
    std::fflush(stdout);
}

// Succeeds with empty text for any image, so no recognition time can enter the OCR figures.
class NoTextEngine : public OcrEngine {
public:
    Result<std::string> recognise(RgbImage, const OcrImageInfo&) const override { return std::string(); }
};

}  // namespace

int main(int argc, char** argv) {
    std::vector<uint64_t> chain = {100, 1000, 2000, 4000, 8000, 16000};
    std::vector<uint64_t> doubled = {12, 16, 18, 20, 22};
    uint64_t ocr_pages = 3000;
    testkit::Args args(argc, argv, "usage: page_tree_bench [--chain 100,1000,...] [--doubled 12,16,...] [--ocr-pages 3000]");
    while (!args.done()) {
        const std::string a = args.next();
        // A list given here replaces the defaults instead of adding to them.
        if (a == "--chain") chain = args.counts(args.value(a), a);
        else if (a == "--doubled") doubled = args.counts(args.value(a), a);
        else if (a == "--ocr-pages") ocr_pages = args.count(args.value(a), a);
        else args.fail("unknown option " + a);
    }
    testkit::TempDir dir;
    fmt::print("{:<22} {:>8} {:>10} {:>12} {:>12} {:>12}\n", "tree", "pages", "counted", "count s", "read", "read s");
    for (uint64_t depth : chain) {
        testkit::PdfDoc doc;
        for (uint64_t i = 0; i < depth; ++i) doc.pages.push_back(small_page(size_t(i)));
        doc.tree = testkit::PdfTree::Chain;
        testkit::write_pdf(dir / "chain.pdf", doc);
        measure(dir / "chain.pdf", fmt::format("chain depth {}", depth), doc.pages.size());
    }
    for (uint64_t depth : doubled) {
        testkit::PdfDoc doc;
        // One page is enough: each level that lists its child twice doubles the paths down to it,
        // so 12 such levels give 4,096 paths and 22 give 4,194,304.
        doc.pages.push_back(small_page(0));
        doc.tree = testkit::PdfTree::Doubled;
        doc.tree_depth = int(depth);
        testkit::write_pdf(dir / "doubled.pdf", doc);
        measure(dir / "doubled.pdf", fmt::format("doubled depth {}", depth), doc.pages.size());
    }
    // `--ocr-pages 0` skips this part.
    if (ocr_pages > 0) {
        testkit::PdfDoc doc;
        for (uint64_t i = 0; i < ocr_pages; ++i) doc.pages.push_back(small_page(size_t(i)));
        testkit::write_pdf(dir / "long.pdf", doc);
        const auto total = count_pdf_pages(dir / "long.pdf");
        if (!total) {
            fmt::print("ocr: the long book does not read: {}\n", total.error().full());
            return 1;
        }
        auto engine = std::make_shared<const NoTextEngine>();
        // One worker gives the baseline for the default worker count; where that default is 1, the
        // same run is made twice.
        for (uint64_t workers : {uint64_t(1), ocr_worker_count()}) {
            auto t0 = Clock::now();
            auto texts = quiet([&] { return run_ocr_task({dir / "long.pdf", *total, workers, nullptr, nullptr, engine}); });
            const double s = seconds_since(t0);
            // Printed before the failure check so that the error text appears in the row. The time
            // is divided by the counted pages: 1.5 s over 3000 pages shows as 0.500 ms.
            fmt::print("ocr {} pages, {} workers: {:.3f} s, {:.3f} ms per page{}\n", *total, workers, s,
                       1000 * s / double(*total), texts ? "" : " (failed: " + texts.error().full() + ")");
            if (!texts) return 1;
        }
    }
    return 0;
}
