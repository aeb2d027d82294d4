// tomeva_index: indexes one PDF's text layer into one book store.
#include <cstdio>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "bin/console.hpp"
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

void print(std::string_view text) { std::fwrite(text.data(), 1, text.size(), stdout); }

Status run_index_tool(const std::vector<std::string>& args) {
    TRY_VOID(console::init_logging("tomeva_index=info"));
    const IndexOptions opt = TRY(parse_args(args));

    print(fmt::format("\n{}\n", rule()));
    print("  Tomeva Indexer\n");
    print(fmt::format("  PDF:    {}\n", opt.pdf));
    print(fmt::format("  DB:     {}\n", opt.db));
    print(fmt::format("  Model:  {}\n", opt.model));
    print(fmt::format("  Ollama: {}\n", opt.ollama));
    print(fmt::format("{}\n\n", rule()));

    db::register_vec_extension_or_exit();
    return {};
}

Status index_tool_main(const std::vector<std::string>& args) { return console::run_main_task(run_index_tool, args); }

}  // namespace
}  // namespace tomeva

int main(int argc, char** argv) { return tomeva::console::process_entry(argc, argv, tomeva::index_tool_main); }
