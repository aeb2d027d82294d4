// Retrieval for one question (vector + full text + terms + merge; the query
// vector is given, no embedding) over 1, 5, 10 and 20 stores of 8,500 chunks
// of real text with 768-float vectors and the book's back-of-book terms, and
// the share of that time spent in the vector table's own scan. Measured both
// with the stores opened once and kept, and with the stores opened for each
// question as the ask path does.
//   retrieve_bench [--chunks N] [pdf] [work dir]
// (defaults: 8,500 chunks a store; the R reference manual; a folder under
// the temporary folder, kept so that later runs reuse stores of as many
// chunks)
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <random>

#include <fmt/format.h>

#include "answer/retrieve.hpp"
#include "index/chunk.hpp"
#include "index/store.hpp"
#include "index/terms.hpp"
#include "kit/args.hpp"
#include "kit/kit.hpp"
#include "support/sqlite.hpp"

using namespace tomeva;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

namespace {

// Stores are created and query vectors made with the same kWidth, as a vector table takes only
// vectors of its own width. kRuns is odd, so a sorted list of timings has a true middle element.
constexpr size_t kWidth = 768, kRuns = 41;
constexpr uint64_t kTopK = 8;

double ms_since(Clock::time_point t) { return std::chrono::duration<double, std::milli>(Clock::now() - t).count(); }

// Takes its own copy, so sorting leaves the caller's list in run order. The list must hold at
// least one value; with 41 timings the result is element 20, with 20 values on either side.
double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

std::vector<float> random_vector(std::mt19937& rng) {
    std::uniform_real_distribution<float> dist(-1.0f, 1.0f);
    std::vector<float> v(kWidth);
    for (auto& x : v) x = dist(rng);
    return v;
}

// Fills one store in the order rows, full-text index, terms, and stops at the first step that
// fails. The same seed gives the same rows and vectors again.
bool build_store(const fs::path& path, size_t count, const std::vector<Chunk>& chunks,
                 const std::optional<IndexExtraction>& terms, unsigned seed) {
    auto store = create_store(path, path.stem().string(), kWidth);
    if (!store) return false;
    std::mt19937 rng(seed);
    std::vector<Chunk> rows;
    std::vector<std::vector<float>> vecs;
    for (size_t i = 0; i < count; ++i) {
        // The seed shifts where each store starts in the book, and the modulo wraps round when
        // count is larger than the book. With 3,000 chunks and seed 2, row 0 takes chunk 194 and
        // row 2,806 takes chunk 0.
        Chunk c = chunks[(i + seed * 97) % chunks.size()];
        // A chunk can be copied more than once, so its id is replaced by the row number, which is
        // unique within the store.
        c.id = i;
        rows.push_back(std::move(c));
        vecs.push_back(random_vector(rng));
    }
    // 8,500 rows make 17 batches of 500; std::min shortens the last batch when the count is not a
    // multiple of 500.
    for (size_t at = 0; at < count; at += 500) {
        std::vector<ChunkVector> batch;
        // The batch points into rows, so rows has to be complete before this loop: a later
        // push_back could move its elements.
        for (size_t i = at; i < std::min(count, at + 500); ++i) batch.push_back({&rows[i], vecs[i]});
        if (!store_chunk_batch(*store, batch)) return false;
    }
    // Runs once after the last batch, so that the full-text index covers all the rows.
    if (!rebuild_fts(*store)) return false;
    // A book without index terms skips this step and its store still counts as built. With terms,
    // the tables have to be there before write_terms fills them.
    if (terms && (!create_term_tables(*store) || !write_terms(*store, *terms))) return false;
    return true;
}

// The vector table's KNN scan alone, store after store, through the
// stores' own connections as vector_search reads them.
double scan_ms(const std::vector<BookHandle>& hs, const std::vector<float>& q) {
    // The blob is bound by pointer for each store, so it has to outlive the loop. Converting it
    // before the clock starts keeps that work out of the scan time.
    const std::string blob = db::f32_blob(q);
    auto t = Clock::now();
    for (const auto& h : hs) {
        // Preparing and finalizing are inside the timed span, once for each store. The k bound to
        // ?2 is kTopK, so a store returns at most its 8 nearest chunks.
        auto st = h.connection.prepare("SELECT chunk_id, distance FROM chunk_embeddings WHERE embedding MATCH ?1 AND k = ?2");
        st->bind_blob(1, {reinterpret_cast<const unsigned char*>(blob.data()), blob.size()}).bind(2, int64_t(kTopK));
        while (auto r = st->step()) if (!*r) break;
        st->finalize();
    }
    return ms_since(t);
}

// The chunks a store holds, or -1 when it does not read.
int64_t chunk_count(const fs::path& path) {
    auto db = db::open(path);
    if (!db) return -1;
    auto st = db->prepare("SELECT count(*) FROM chunks");
    if (!st) return -1;
    auto row = st->step();
    // A failed step and a step without a row both end as -1, which can never equal a requested
    // chunk count.
    return row && *row ? st->col_int(0) : -1;
}

}  // namespace

int main(int argc, char** argv) {
    testkit::Args args(argc, argv, "usage: retrieve_bench [--chunks N] [pdf] [work dir]");
    size_t chunk_rows = 8500;
    std::vector<std::string> operands;
    // Options and operands may come in any order. Operands are told apart by position alone, so a
    // work dir can be given only after a pdf.
    while (!args.done()) {
        if (const std::string a = args.next(); a == "--chunks") {
            chunk_rows = args.count(args.value(a), a);
            if (chunk_rows == 0) args.fail("--chunks must be at least 1");
        } else if (a.starts_with('-')) {
            args.fail("unknown option " + a);
        } else if (operands.size() == 2) {
            args.fail("unexpected argument " + a);
        } else {
            operands.push_back(a);
        }
    }
    const std::string pdf = operands.size() > 0 ? operands[0] : "/usr/share/R/doc/manual/fullrefman.pdf";
    const fs::path dir = operands.size() > 1 ? fs::path(operands[1]) : fs::temp_directory_path() / "tomeva_retrieve_bench";
    fs::create_directories(dir);

    std::vector<fs::path> stores;
    for (int i = 0; i < 20; ++i) stores.push_back(dir / fmt::format("book{}.db", i));
    // Stores are reused when all 20 files exist and the first holds the requested number of
    // chunks; the other 19 are not counted. The PDF is read only inside this branch, so reused
    // stores keep the text they were built from.
    if (!std::all_of(stores.begin(), stores.end(), [](const fs::path& p) { return fs::exists(p); }) ||
        chunk_count(stores[0]) != int64_t(chunk_rows)) {
        auto extracted = testkit::run_program({"/usr/bin/pdftotext", "-q", pdf, "-"});
        if (extracted.status != 0 || extracted.out.empty()) {
            std::fprintf(stderr, "pdftotext failed on %s\n", pdf.c_str());
            return 1;
        }
        std::string text = std::move(extracted.out);
        // pdftotext ends each page with a form feed. The last one separates nothing, so it is
        // taken off before the text is split.
        if (!text.empty() && text.back() == '\f') text.pop_back();
        auto pages = split_pages(text);
        auto chunks = chunk_pages(text, ChunkConfig{}, pages.size(), "native", detect_skip_ranges(pages, false));
        auto terms = extract_index_terms(pages);
        std::printf("book: %zu pages, %zu chunks, %zu index terms\n", pages.size(), chunks.size(),
                    terms ? terms->terms.size() : size_t(0));
        // build_store takes an index modulo the number of chunks, which must not be zero.
        if (chunks.empty()) return 1;
        for (size_t i = 0; i < stores.size(); ++i) {
            // A store left from an earlier run may have another chunk count, so its file goes
            // before the new one is created.
            remove_store_file(stores[i]);
            // Seeds run from 1 to 20, so each store gets its own vectors and its own starting
            // point in the book.
            if (!build_store(stores[i], chunk_rows, chunks, terms, unsigned(i + 1))) {
                std::fprintf(stderr, "cannot build %s\n", stores[i].c_str());
                return 1;
            }
        }
    }

    db::register_vec_extension(testkit::bin_dir() / "vec0.so");
    // The fixed seed repeats the same queries each time the program runs. The generator is never
    // reset between store counts, so each count is measured with other vectors.
    std::mt19937 rng(42);
    const std::string question = "How do I fit a linear model with weights?";
    std::printf("question: %s; top_k %llu; %zu runs each; median\n", question.c_str(),
                (unsigned long long)kTopK, kRuns);
    // Each round takes the first n stores, so a larger set contains the smaller ones and only the
    // number of stores grows.
    for (size_t n : {size_t(1), size_t(5), size_t(10), size_t(20)}) {
        std::vector<std::pair<std::string, fs::path>> books;
        for (size_t i = 0; i < n; ++i) books.emplace_back(stores[i].stem().string(), stores[i]);
        // These handles stay open for all the runs of this round and are opened outside the timed
        // spans, which gives the "kept" figure.
        auto hs = read_source_name(books);
        std::vector<double> total, scan, opened;
        size_t passages = 0;
        for (size_t r = 0; r < kRuns; ++r) {
            // A new vector for each run, made before the clock starts. The three measurements of
            // one run share it, so they answer the same query.
            auto q = random_vector(rng);
            auto t = Clock::now();
            auto got = retrieve_passages(hs, question, q, std::nullopt, kTopK);
            total.push_back(ms_since(t));
            if (!got) {
                std::fprintf(stderr, "retrieval failed: %s\n", got.error().full().c_str());
                return 1;
            }
            passages = got->size();
            // Scans the same handles with the same vector right after the full retrieval, so that
            // the difference between the two times is the work around the scan.
            scan.push_back(scan_ms(hs, q));
            // The handles made in the next call are temporaries. They are opened and destroyed
            // within the statement, so the time covers both ends of their life as well as the
            // retrieval.
            t = Clock::now();
            (void)retrieve_passages(read_source_name(books), question, q, std::nullopt, kTopK);
            opened.push_back(ms_since(t));
        }
        // The two percentages printed from these have different bases. With t = 12 ms and s = 10
        // ms, the scan is 83.3 % of the total, while the overhead of 2 ms is 20.0 % of the scan.
        const double t = median(total), s = median(scan), o = median(opened);
        std::printf("%2zu stores: kept %7.1f ms  (vector scan %7.1f ms = %4.1f %%, our overhead %5.1f ms = %4.1f %% "
                    "over the scan); opened per question %7.1f ms (%5.1f ms a store)  %zu passages\n",
                    n, t, s, 100.0 * s / t, t - s, 100.0 * (t - s) / s, o, o / double(n), passages);
    }
    // Where one store's time goes.
    {
        auto hs = read_source_name({{"book0", stores[0]}});
        // Refers into hs, which therefore has to stay in place until the last measurement of this
        // block.
        const db::Db& c = hs[0].connection;
        std::vector<double> terms_ms, phrase_ms, words_ms, vec_ms, hits_ms;
        for (size_t r = 0; r < kRuns; ++r) {
            auto q = random_vector(rng);
            auto t = Clock::now();
            // Loading the terms is timed apart from counting their hits below, though both
            // measurements use this one list.
            auto terms = read_terms(c);
            terms_ms.push_back(ms_since(t));
            t = Clock::now();
            (void)fts_search(c, phrase_expression(question));
            phrase_ms.push_back(ms_since(t));
            t = Clock::now();
            (void)fts_search(c, *term_expression(question));
            words_ms.push_back(ms_since(t));
            t = Clock::now();
            auto v = vector_search(c, q, kTopK);
            vec_ms.push_back(ms_since(t));
            t = Clock::now();
            // Counts hits in the passages the vector search has just returned, at most kTopK of
            // them, so this figure depends on that search and not on the size of the store.
            for (const auto& p : *v) (void)count_term_hits(p.text, terms);
            hits_ms.push_back(ms_since(t));
        }
        std::printf("one store: terms %.2f ms, phrase search %.2f ms, term search %.2f ms, vector search %.2f ms, "
                    "term hits %.2f ms\n",
                    median(terms_ms), median(phrase_ms), median(words_ms), median(vec_ms), median(hits_ms));
    }
    std::printf("target: 5 stores under 150 ms on one core; overhead over the scan under 20 %%\n");
    return 0;
}
