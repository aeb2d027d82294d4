// Throughput of the chunker with its page filters and of the store writer.
//   store_bench [pdf]   (default: the R reference manual, 2415 pages)
#include <chrono>
#include <cstdio>
#include <random>

#include "index/chunk.hpp"
#include "index/page_filters.hpp"
#include "index/store.hpp"
#include "kit/args.hpp"
#include "kit/kit.hpp"

using namespace tomeva;
using Clock = std::chrono::steady_clock;

namespace {

double seconds_since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

}  // namespace

int main(int argc, char** argv) {
    testkit::Args args(argc, argv, "usage: store_bench [pdf]   (default: the R reference manual)");
    const std::string pdf = args.done() ? "/usr/share/R/doc/manual/fullrefman.pdf" : args.operand();
    args.end();
    auto extracted = testkit::run_program({"/usr/bin/pdftotext", "-q", pdf, "-"});
    if (extracted.status != 0 || extracted.out.empty()) {
        std::fprintf(stderr, "pdftotext failed on %s\n", pdf.c_str());
        return 1;
    }
    std::string text = std::move(extracted.out);
    if (!text.empty() && text.back() == '\f') text.pop_back();  // one form feed after every page

    auto t0 = Clock::now();
    // Splitting the text into pages is counted in the filter time. Running pdftotext is not, as
    // the clock starts after it.
    auto pages = split_pages(text);
    auto skips = detect_skip_ranges(pages, false);
    double filter_s = seconds_since(t0);
    auto t1 = Clock::now();
    // The chunker takes the whole text together with the ranges found by the page filters, so the
    // filters have to run first. The two are timed apart and added up for the target.
    auto chunks = chunk_pages(text, ChunkConfig{}, pages.size(), "native", skips);
    double chunk_s = seconds_since(t1);

    std::printf("text: %zu pages, %.1f MB\n", pages.size(), double(text.size()) / 1e6);
    std::printf("page filters: %.3f s\n", filter_s);
    std::printf("chunking: %zu chunks in %.3f s (%.1f MB/s)\n", chunks.size(), chunk_s,
                double(text.size()) / 1e6 / chunk_s);
    std::printf("filters + chunking: %.3f s (target < 0.5 s)\n", filter_s + chunk_s);
    // The rows below are picked modulo the number of chunks, so an empty list has to stop here.
    if (chunks.empty()) return 1;

    // 20,000 chunks of real text (repeated when the book gives fewer) with
    // 768-float vectors, written as the pipeline writes them.
    constexpr size_t kChunks = 20000, kWidth = 768, kBatch = 16;
    std::vector<Chunk> rows;
    rows.reserve(kChunks);
    for (size_t i = 0; i < kChunks; ++i) {
        // Walks the book in a circle: with 6,000 chunks, row 6,000 is a copy of chunk 0. Giving
        // the copy its row number as id keeps ids unique.
        Chunk c = chunks[i % chunks.size()];
        c.id = i;
        rows.push_back(std::move(c));
    }
    std::mt19937 rng(7);
    std::uniform_real_distribution<float> dist(-1.0f, 1.0f);
    // All vectors are made before the store is opened, so generating some 15 million random floats
    // does not count as writing.
    std::vector<std::vector<float>> vectors(kChunks, std::vector<float>(kWidth));
    for (auto& v : vectors)
        for (auto& x : v) x = dist(rng);

    testkit::TempDir dir;
    auto t2 = Clock::now();
    auto store = create_store(dir / "indexes" / "bench.db", "bench.pdf", kWidth);
    if (!store || !create_term_tables(*store)) {
        std::fprintf(stderr, "store creation failed\n");
        return 1;
    }
    // The flag columns are added while the table is still empty, and their cost is part of the
    // creation time.
    for (const auto& kind : kTaggedSectionKinds) (void)ensure_flag_column(*store, kind.kind);
    double create_s = seconds_since(t2);

    auto t3 = Clock::now();
    std::vector<ChunkVector> batch;
    for (size_t start = 0; start < kChunks; start += kBatch) {
        // Clearing keeps the allocated memory, so the 1,250 batches of 16 reuse one buffer.
        batch.clear();
        // The batch points into rows, which must not grow or move while batches are written.
        for (size_t i = start; i < std::min(kChunks, start + kBatch); ++i) batch.push_back({&rows[i], vectors[i]});
        if (auto r = store_chunk_batch(*store, batch); !r) {
            std::fprintf(stderr, "batch at %zu failed: %s\n", start, r.error().message.c_str());
            return 1;
        }
    }
    double write_s = seconds_since(t3);
    auto t4 = Clock::now();
    // Done once after all the batches and timed by itself, so the chunks per second leave out the
    // full-text index.
    if (!rebuild_fts(*store)) return 1;
    double fts_s = seconds_since(t4);

    std::printf("store creation: %.3f s\n", create_s);
    // Writing in 2.5 s would print 8,000 chunks/s; the 3 s target corresponds to about 6,667.
    std::printf("writing %zu chunks x %zu floats in batches of %zu: %.3f s (%.0f chunks/s, target < 3 s)\n", kChunks,
                kWidth, kBatch, write_s, double(kChunks) / write_s);
    std::printf("full-text rebuild: %.3f s\n", fts_s);
    return 0;
}
