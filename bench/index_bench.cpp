// One whole index run against an instantly answering fake model server:
// extraction, filters, chunking, the HTTP round trips of the probe, model
// check and every batch, the store writes, the rebuild, tagging and terms.
//   index_bench [pdf] [width]   (default: the R reference manual, 768 floats)
// Targets for the 2415-page manual: under 10 s and under 400 MB peak memory.
#include <sys/resource.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "extractor.hpp"
#include "kit/fake_ollama.hpp"
#include "kit/kit.hpp"
#include "index_pipeline.hpp"
#include "support/sqlite.hpp"

using namespace tomeva;
using Clock = std::chrono::steady_clock;

int main(int argc, char** argv) {
    const std::string pdf = argc > 1 ? argv[1] : "/usr/share/R/doc/manual/fullrefman.pdf";
    const size_t width = argc > 2 ? std::strtoul(argv[2], nullptr, 10) : 768;
    if (auto r = db::register_vec_extension(testkit::bin_dir() / "vec0.so"); !r) {
        std::fprintf(stderr, "cannot load the vector extension: %s\n", r.error().full().c_str());
        return 1;
    }

    testkit::FakeOllama fake(true);
    fake.set_embed_width(width);
    testkit::TempDir dir;

    std::atomic<uint64_t> events{0};
    auto shell = std::make_shared<HeadlessShell>(dir.path(), [&](std::string_view, const json::Json&) { ++events; });

    const auto start = Clock::now();
    auto result = run_index_pipeline(shell, "bench", pdf, (dir / "indexes" / "book.db").string(), fake.url(),
                                     "nomic-embed-text", dir / "models", false, make_cancel_flag());
    const double secs = std::chrono::duration<double>(Clock::now() - start).count();
    if (!result) {
        std::fprintf(stderr, "index run failed: %s\n", result.error().message.c_str());
        return 1;
    }

    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    const double peak_mb = double(usage.ru_maxrss) / 1024.0;
    const uint64_t chunks = *result;
    const uint64_t pages = count_pdf_pages(pdf).value_or(0);

    std::printf("pdf: %s\n", pdf.c_str());
    std::printf("chunks: %llu, pages: %llu, width %zu, %zu embed requests, %llu events\n",
                (unsigned long long)chunks, (unsigned long long)pages, width, fake.count("/api/embed"),
                (unsigned long long)events.load());
    std::printf("wall time: %.2f s (target < 10 s)\n", secs);
    std::printf("pages/s: %.0f, chunks/s: %.0f\n", double(pages) / secs, double(chunks) / secs);
    std::printf("peak RSS: %.1f MB (target < 400 MB)\n", peak_mb);
    return 0;
}
