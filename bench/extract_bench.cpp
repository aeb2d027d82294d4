// Pages per second of the built-in text reader, single-threaded, on the
// Debian PDFs, and against `pdftotext -raw` on the last of them,
// fullrefman.pdf.
//   extract_bench [pdf]...   (the PDFs to read; the last one is also read by pdftotext)
#include <fmt/format.h>

#include <chrono>
#include <cstdio>
#include <fcntl.h>
#include <filesystem>
#include <string>
#include <unistd.h>
#include <vector>

#include "extract/extractor.hpp"
#include "kit/args.hpp"
#include "kit/kit.hpp"

using namespace tomeva;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

namespace {

// Other work on the machine can only slow a run down, so the shortest of several runs is nearest
// to the true cost.
constexpr int kRuns = 3;

double seconds_since(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// Best of kRuns native extractions; the "[native]" lines go to /dev/null.
double native_seconds(const std::string& file, size_t& pages) {
    // The start value is far above any real run, so the first run replaces it.
    double best = 1e9;
    for (int i = 0; i < kRuns; ++i) {
        // Anything still buffered has to go out to the real standard error before descriptor 2 is
        // redirected.
        std::fflush(stderr);
        int saved = dup(2), null = open("/dev/null", O_WRONLY);
        dup2(null, 2);
        auto start = Clock::now();
        auto texts = extract_pages(extract_mode::Native{}, file, 0);
        double s = seconds_since(start);
        // A second flush, before descriptor 2 is restored, sends buffered messages to /dev/null;
        // otherwise they would appear later on the terminal.
        std::fflush(stderr);
        dup2(saved, 2);
        close(saved);
        close(null);
        if (!texts) {
            fmt::print("{}: {}\n", file, texts.error().full());
            std::exit(1);
        }
        pages = texts->size();
        best = std::min(best, s);
    }
    return best;
}

// The time includes starting the process as well as the conversion, as a caller of the tool would
// see it.
double pdftotext_seconds(const std::string& file) {
    double best = 1e9;
    for (int i = 0; i < kRuns; ++i) {
        auto start = Clock::now();
        auto r = testkit::run_program({"/usr/bin/pdftotext", "-raw", "-enc", "UTF-8", file, "-"});
        double s = seconds_since(start);
        if (r.status != 0) {
            fmt::print("pdftotext failed on {}\n", file);
            std::exit(1);
        }
        best = std::min(best, s);
    }
    return best;
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::string> files = {
        "/usr/share/doc/texlive-doc/latex/lshort-english/lshort.pdf",
        "/usr/share/doc/texlive-doc/plain/impatient/book.pdf",
        "/usr/share/doc/texlive-doc/plain/texbytopic/TeXbyTopic.pdf",
        "/usr/share/doc/c++-annotations/cplusplus.pdf",
        "/usr/share/R/doc/manual/fullrefman.pdf",
    };
    testkit::Args args(argc, argv, "usage: extract_bench [pdf]...");
    // Files named on the command line replace the default list instead of adding to it.
    if (!args.done()) files.clear();
    while (!args.done()) files.push_back(args.operand());
    const std::string last = fs::path(files.back()).filename().string();
    fmt::print("native text reader, one thread, best of {} runs\n", kRuns);
    double last_rate = 0;
    size_t last_pages = 0;
    for (const auto& file : files) {
        size_t pages = 0;
        double s = native_seconds(file, pages);
        double rate = double(pages) / s;
        fmt::print("  {:<64} {:5} pages {:8.3f} s {:8.0f} pages/s\n", file, pages, s, rate);
        // The match is by path, so if the last file is also listed earlier, its final reading is
        // the one that stands.
        if (file == files.back()) {
            last_rate = rate;
            last_pages = pages;
        }
    }
    double tool = pdftotext_seconds(files.back());
    // Both rates use the page count of the native reader, so their ratio is purely one of times:
    // 2000 pages in 1 s against 10 s give 2000 and 200 pages/s, or 10x.
    double tool_rate = double(last_pages) / tool;
    fmt::print("pdftotext -raw on {}: {:.3f} s, {:.0f} pages/s\n", last, tool, tool_rate);
    fmt::print("{}: native {:.0f} pages/s (target 1000: {}), {:.1f}x pdftotext (target 5x: {})\n", last,
               last_rate, last_rate >= 1000 ? "met" : "MISSED", last_rate / tool_rate,
               last_rate >= 5 * tool_rate ? "met" : "MISSED");
    // A missed target does not change the exit status; only a failed extraction or a failed
    // pdftotext run ends with 1.
    return 0;
}
