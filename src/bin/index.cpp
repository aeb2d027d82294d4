// tomeva_index: indexes one PDF's text layer into one book store.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "bin/console.hpp"
#include "index/chunk.hpp"
#include "index/store.hpp"
#include "model/client.hpp"
#include "model/embed.hpp"
#include "support/error.hpp"
#include "support/sqlite.hpp"

namespace tomeva {
namespace {

constexpr std::string_view kUsage = "Usage: tomeva-index --pdf <path> --db <path> [--ollama <url>] [--model <name>]";

struct IndexOptions {
    std::string pdf;
    std::string db;
    std::string ollama = "http://localhost:11434";
    std::string model = "nomic-embed-text";
};

// Flag and value pairs; "-h"/"--help" in a flag position prints the usage
// and ends the process.
Result<IndexOptions> parse_args(const std::vector<std::string>& args) {
    IndexOptions o;
    bool have_pdf = false, have_db = false;
    for (size_t i = 0; i < args.size(); i += 2) {
        const std::string& flag = args[i];
        if (flag == "-h" || flag == "--help") console::exit_with_usage(kUsage);
        std::string* slot = nullptr;
        if (flag == "--pdf") {
            slot = &o.pdf;
            have_pdf = true;
        } else if (flag == "--db") {
            slot = &o.db;
            have_db = true;
        } else if (flag == "--ollama") {
            slot = &o.ollama;
        } else if (flag == "--model") {
            slot = &o.model;
        } else {
            return fail(fmt::format("Unknown argument: {}", flag));
        }
        if (i + 1 >= args.size()) return fail(fmt::format("Missing value for {}", flag));
        *slot = args[i + 1];
    }
    if (!have_pdf) return fail("--pdf required");
    if (!have_db) return fail("--db required");
    return o;
}

std::string rule() { return std::string(60, '='); }

void print(std::string_view text) { console::standard_output().print(text); }

// Sends the report so far; a reader that went away ends the run before the
// store at --db is replaced.
Status flush_report() {
    console::standard_output().flush();
    return console::standard_output().status();
}

// "── title ───…", 56 characters in all.
void print_header(std::string_view title) {
    std::string line = "\u2500\u2500 ";
    line += title;
    line += ' ';
    for (size_t k = 4 + title.size(); k < 56; ++k) line += "\u2500";
    line += '\n';
    print(line);
}

void print_chunk_summary(const std::vector<Chunk>& chunks) {
    uint64_t words = 0;
    std::map<std::string, uint64_t> counts;
    for (const auto& c : chunks) {
        words += c.word_count;
        for (const auto& t : c.element_types) ++counts[t];
    }
    const uint64_t avg = chunks.empty() ? 0 : words / chunks.size();
    print(fmt::format("  {} chunks (avg {} words)\n\n", chunks.size(), avg));

    std::vector<std::pair<std::string, uint64_t>> ranked(counts.begin(), counts.end());
    std::stable_sort(ranked.begin(), ranked.end(), [](const auto& a, const auto& b) { return a.second > b.second; });
    print("  Element types detected:\n");
    for (size_t i = 0; i < ranked.size() && i < 8; ++i)
        print(fmt::format("    {:>6}  {}\n", ranked[i].second, ranked[i].first));
    print("\n");
}

// Step 4: stores the batches of 16 as the stream hands them on, with a
// progress line that each batch overwrites. The chunk rows and the
// full-text index (step 5) are written while the first batches are still
// being embedded; the index's outcome is answered for step 5.
Result<Status> embed_and_store(EmbedStream& stream, const std::vector<Chunk>& chunks, const db::Db& store) {
    using clock = std::chrono::steady_clock;
    const auto start = clock::now();
    const uint64_t n = chunks.size();
    auto writer = TOMEVA_TRY(StoreWriter::open(store));
    TOMEVA_TRY_VOID(writer.write_chunks(chunks));
    TOMEVA_TRY_VOID(writer.commit());
    Status fts = rebuild_fts(store, false);

    uint64_t stored = 0;
    for (;;) {
        if (!stream.ready()) TOMEVA_TRY_VOID(writer.idle());
        auto batch = TOMEVA_TRY(stream.next());
        if (!batch) break;
        stored += batch->vectors.size();
        const float elapsed = std::chrono::duration<float>(clock::now() - start).count();
        const float rate = float(stored) / elapsed;
        const float remaining = float(n - stored) / std::max(rate, 0.001f);
        print(fmt::format("  {}/{} chunks  ({:.1f}/s  ETA {:.0f}s)   \r", stored, n, rate, remaining));
        TOMEVA_TRY_VOID(flush_report());
        TOMEVA_TRY_VOID(writer.write_vectors(std::span(chunks).subspan(batch->first, batch->vectors.size()), batch->vectors));
    }
    TOMEVA_TRY_VOID(writer.commit());
    const float elapsed = std::chrono::duration<float>(clock::now() - start).count();
    print(fmt::format("\n  Done in {:.1f}s\n\n", elapsed));
    return fts;
}

Status run_index_tool(const std::vector<std::string>& args) {
    TOMEVA_TRY_VOID(console::init_logging("tomeva_index=info"));
    const IndexOptions opt = TOMEVA_TRY(parse_args(args));

    print(fmt::format("\n{}\n", rule()));
    print("  Tomeva Indexer\n");
    print(fmt::format("  PDF:    {}\n", opt.pdf));
    print(fmt::format("  DB:     {}\n", opt.db));
    print(fmt::format("  Model:  {}\n", opt.model));
    print(fmt::format("  Ollama: {}\n", console::redact_url_credentials(opt.ollama)));
    print(fmt::format("{}\n\n", rule()));

    db::register_vec_extension_or_exit();

    // The requests start once the book is known to have a text layer and
    // follow its chunks while the rest of it is read; the steps below print
    // their outcomes in order.
    EmbedStream stream(opt.ollama, opt.model,
                       {.probe = true, .silence = kIndexSilenceLimit, .max_ready = 512});

    print_header("Step 1: Chunk");
    TOMEVA_TRY_VOID(flush_report());
    auto book = TOMEVA_TRY(chunk_book(opt.pdf, ChunkConfig{.max_chars = 1000, .overlap = 150, .min_words = 15}, std::nullopt,
                               [&](std::span<const Chunk> cut) { stream.add(cut); }));
    stream.finish();
    const std::vector<Chunk>& chunks = book.chunks;
    print_chunk_summary(chunks);

    print_header("Step 2: Connect to Ollama");
    TOMEVA_TRY_VOID(flush_report());
    const uint64_t width = TOMEVA_TRY(stream.width());
    print(fmt::format("  Embedding dimension: {}\n\n", width));

    // The store is built beside --db, from a copy of it when there is one,
    // and takes its place only once complete: a failed or interrupted run
    // leaves --db as it was.
    print_header("Step 3: Init database");
    TOMEVA_TRY_VOID(flush_report());
    StagedStore staged(opt.db);
    TOMEVA_TRY_VOID(staged.reserve());
    TOMEVA_TRY_VOID(staged.seed_from_target());
    db::Db store = TOMEVA_TRY(create_store(staged.path(), store_source_name(opt.pdf), width, opt.db));
    print("  Database initialised\n\n");

    print_header("Step 4: Embed & Store");
    TOMEVA_TRY_VOID(flush_report());
    const Status fts = TOMEVA_TRY(embed_and_store(stream, chunks, store));

    print_header("Step 5: Build FTS index");
    TOMEVA_TRY_VOID(flush_report());
    TOMEVA_TRY_VOID(fts);
    announce_fts_built();
    store.close();
    TOMEVA_TRY_VOID(flush_report());
    if (auto moved = staged.commit(); !moved) return fail(fmt::format("Cannot finalise {}", opt.db), moved.error());
    // Read once the store is closed: its rows are then in the file itself.
    std::error_code ec;
    const auto bytes = std::filesystem::file_size(opt.db, ec);
    const double mb = ec ? 0.0 : double(bytes) / 1048576.0;
    print(fmt::format("\n{}\n", rule()));
    print(fmt::format("  Done. {} chunks indexed.\n", chunks.size()));
    print(fmt::format("  Index size: {:.1f} MB\n", mb));
    print("  Ready to query:\n");
    print(fmt::format("  tomeva-query --dbs {} --query \"your question\"\n", opt.db));
    print(fmt::format("{}\n\n", rule()));
    return flush_report();
}

Status index_tool_main(const std::vector<std::string>& args) { return console::run_main_task(run_index_tool, args); }

}  // namespace
}  // namespace tomeva

int main(int argc, char** argv) {
    tomeva::console::ignore_broken_pipe();
    return tomeva::console::process_entry(argc, argv, tomeva::index_tool_main);
}
