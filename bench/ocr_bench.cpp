// OCR pages per second over a scanned book for 1, 2 and all logical
// processors, and the process's peak resident memory.
//   ocr_bench [--pdf FILE] [--first N] [--pages N] [--dpi N]
// The book's pages are rendered to JPEG (pdftoppm) and packed one image per
// page (img2pdf); the engine is built from the Debian model files.
#include <fmt/format.h>

#include <chrono>
#include <cstdio>
#include <fcntl.h>
#include <fstream>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

#include "extractor_ocr.hpp"
#include "kit/image_fixture.hpp"
#include "kit/kit.hpp"
#include "support/words.hpp"

using namespace tomeva;
using namespace tomeva::testkit;
using Clock = std::chrono::steady_clock;

namespace {

// Peak resident set size in MiB (VmHWM).
double peak_mib() {
    std::ifstream in("/proc/self/status");
    for (std::string line; std::getline(in, line);)
        if (line.starts_with("VmHWM:")) return std::stod(line.substr(6)) / 1024.0;
    return 0;
}

// One run with the page lines sent to /dev/null; answers seconds and words.
double run(const std::filesystem::path& pdf, uint64_t pages, uint64_t batch, const OcrEnginePtr& engine,
           size_t& words) {
    std::fflush(stderr);
    int saved = dup(2), null = open("/dev/null", O_WRONLY);
    dup2(null, 2);
    auto start = Clock::now();
    auto texts = run_ocr_task({pdf, pages, batch, nullptr, nullptr, engine});
    double s = std::chrono::duration<double>(Clock::now() - start).count();
    std::fflush(stderr);
    dup2(saved, 2);
    close(saved);
    close(null);
    if (!texts) {
        fmt::print(stderr, "OCR failed: {}\n", texts.error().full());
        std::exit(1);
    }
    words = 0;
    for (const auto& t : *texts) words += count_words(t);
    return s;
}

}  // namespace

int main(int argc, char** argv) {
    // Body pages of a real book, four batches on eight processors.
    std::filesystem::path source = "/usr/share/doc/texlive-doc/latex/lshort-english/lshort.pdf";
    int first = 20, pages = 32, dpi = 300;
    for (int i = 1; i + 1 < argc; i += 2) {
        std::string a = argv[i];
        if (a == "--pdf") source = argv[i + 1];
        else if (a == "--first") first = std::stoi(argv[i + 1]);
        else if (a == "--pages") pages = std::stoi(argv[i + 1]);
        else if (a == "--dpi") dpi = std::stoi(argv[i + 1]);
    }
    TempDir dir;
    const auto pdf = dir / "scanned.pdf";
    make_scanned_pdf(source, first, first + pages - 1, dpi, pdf);
    auto engine = create_ocr_engine(read_all(debian_detection_model()), read_all(debian_recognition_model()));
    if (!engine) {
        fmt::print(stderr, "{}\n", engine.error().full());
        return 1;
    }
    const uint64_t all = ocr_batch_size();
    fmt::print("{} pages {}-{} at {} dpi, {} logical processors\n", source.filename().string(), first,
               first + pages - 1, dpi, all);

    // Warm-up: every pool worker builds its recogniser once.
    size_t words = 0;
    run(pdf, std::min<uint64_t>(all, uint64_t(pages)), all, *engine, words);

    std::vector<uint64_t> widths{1, 2};
    if (all > 2) widths.push_back(all);
    double single = 0;
    for (uint64_t w : widths) {
        double s = run(pdf, uint64_t(pages), w, *engine, words);
        double rate = pages / s;
        if (w == 1) single = rate;
        fmt::print("{:>2} worker(s): {:6.2f} s  {:6.3f} pages/s  {:5.2f}x  ({} words)\n", w, s, rate,
                   single > 0 ? rate / single : 1.0, words);
    }
    fmt::print("peak resident memory: {:.0f} MiB\n", peak_mib());
    return 0;
}
