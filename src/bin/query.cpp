// tomeva_query: answers one question from one or more book stores.
#include <atomic>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "answer/expansion.hpp"
#include "answer/generate.hpp"
#include "answer/retrieve.hpp"
#include "bin/console.hpp"
#include "model/embed.hpp"
#include "support/error.hpp"
#include "support/sqlite.hpp"
#include "support/utf8.hpp"

namespace tomeva {
namespace {

constexpr std::string_view kUsage =
    "Usage: tomeva-query --dbs <db...> --query <text> [--top-k N] [--hyde] [--generate] [--llm model]";

// query is optional so that a missing --query can be told from an empty one. parse_args succeeds
// only when it is set, and run_query_tool relies on that when it dereferences it.
struct QueryArgs {
    std::vector<std::string> dbs;
    std::optional<std::string> query;
    uint64_t top_k = 8;
    bool hyde = false;
    bool generate = false;
    std::string llm = "qwen3:latest";
    std::string ollama = "http://localhost:11434";
    std::string embed_model = "nomic-embed-text";
};

// An unsigned decimal with an optional leading "+", read digit by digit.
Result<uint64_t> parse_unsigned(std::string_view s) {
    if (s.empty()) return fail("cannot parse integer from empty string");
    // Removes a single sign: "+" alone leaves nothing and fails below, and "++5" fails at the
    // second sign.
    if (s.front() == '+') s.remove_prefix(1);
    if (s.empty()) return fail("invalid digit found in string");
    uint64_t v = 0;
    for (char c : s) {
        if (c < '0' || c > '9') return fail("invalid digit found in string");
        // The multiplication is tested first, and the addition runs only if it fitted. For
        // 18446744073709551616 the product 18446744073709551610 still fits and adding 6 overflows.
        // v may hold a wrapped value then, but the function returns at once.
        if (__builtin_mul_overflow(v, uint64_t(10), &v) || __builtin_add_overflow(v, uint64_t(c - '0'), &v))
            return fail("number too large to fit in target type");
    }
    return v;
}

Result<QueryArgs> parse_args(const std::vector<std::string>& args) {
    QueryArgs o;
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string& a = args[i];
        if (a == "-h" || a == "--help") console::exit_with_usage(kUsage);
        // Takes arguments up to the next one that starts with "--", so "--dbs a.db b.db --query x"
        // gives two stores. A repeated --dbs adds to the list.
        if (a == "--dbs") {
            while (i + 1 < args.size() && !args[i + 1].starts_with("--")) o.dbs.push_back(args[++i]);
            continue;
        }
        if (a == "--hyde") {
            o.hyde = true;
            continue;
        }
        if (a == "--generate") {
            o.generate = true;
            continue;
        }
        // Unknown names are turned away before a value is looked for, so an unknown last argument
        // is not reported as a missing value. The final else below stands for --embed-model only
        // because of this list; a new option needs an entry here and a branch of its own there.
        if (a != "--query" && a != "--top-k" && a != "--llm" && a != "--ollama" && a != "--embed-model")
            return fail(fmt::format("Unknown argument: {}", a));
        if (i + 1 >= args.size()) return fail(fmt::format("Missing value for {}", a));
        const std::string& value = args[++i];
        if (a == "--query") o.query = value;
        else if (a == "--top-k") o.top_k = TOMEVA_TRY(parse_unsigned(value));
        else if (a == "--llm") o.llm = value;
        else if (a == "--ollama") o.ollama = value;
        else o.embed_model = value;
    }
    if (!o.query) return fail("--query required");
    return o;
}

// The file stem of the path's last plain component; the whole argument when
// the path ends in a root, "." or "..".
std::string display_name(const std::string& arg) {
    std::string_view last;
    bool have = false;
    size_t start = 0, index = 0;
    while (start <= arg.size()) {
        size_t slash = arg.find('/', start);
        std::string_view piece(arg.data() + start, (slash == std::string::npos ? arg.size() : slash) - start);
        // Empty pieces come from doubled or trailing slashes and are skipped. A "." counts only as
        // the first piece, so "a/b.db/." still gives "b".
        if (!piece.empty() && (piece != "." || index == 0)) {
            last = piece;
            have = true;
        }
        ++index;
        if (slash == std::string::npos) break;
        start = slash + 1;
    }
    if (!have || last == "." || last == "..") return arg;
    size_t dot = last.rfind('.');
    // A dot at the front belongs to the name, so ".tomes" stays whole, while "a.tar.db" loses only
    // ".db".
    if (dot == std::string_view::npos || dot == 0) return std::string(last);
    return std::string(last.substr(0, dot));
}

std::string rule(std::string_view title) {
    std::string line = "\u2500\u2500 ";
    line += title;
    line += ' ';
    // The two dashes and two blanks around the title make the 4, so "Retrieving" takes 14 columns
    // and 42 dashes follow. The title is measured in bytes, which equals columns for the ASCII
    // titles used here.
    for (size_t k = 4 + title.size(); k < 56; ++k) line += "\u2500";
    return line;
}

void print_passage(console::Output& out, size_t n, const RetrievedChunk& p) {
    out.print(fmt::format("\n  [{}] {} {} p.{}  (dist: {:.4f})\n", n, p.match_type == MatchType::Fts ? "[FTS]" : "[sem]",
                          p.source, p.page, p.distance));
    std::string preview = "  ";
    size_t i = 0;
    for (size_t chars = 0; i < p.text.size() && chars < 200; ++chars) {
        // Remembers where the character starts before next_code_point moves i past it, so whole
        // characters are copied and the preview is not cut inside one. Newlines become blanks to
        // keep it on one line.
        size_t at = i;
        next_code_point(p.text, i);
        if (p.text[at] == '\n')
            preview += ' ';
        else
            preview.append(p.text, at, i - at);
    }
    preview += '\n';
    out.print(preview);
    if (p.text.size() > 200) out.print("  ...\n");
}

Status run_query_tool(const std::vector<std::string>& args) {
    TOMEVA_TRY_VOID(console::init_logging("tomeva_query=info"));
    const QueryArgs opt = TOMEVA_TRY(parse_args(args));
    const std::string& question = *opt.query;

    db::register_vec_extension_or_exit();

    std::vector<std::pair<std::string, std::filesystem::path>> books;
    std::string names;
    for (const auto& path : opt.dbs) {
        books.emplace_back(display_name(path), path);
        if (!names.empty()) names += ", ";
        names += books.back().first;
    }
    const std::vector<BookHandle> handles = read_source_name(books);

    console::Output& out = console::standard_output();
    const std::string banner(60, '=');
    out.print(fmt::format("\n{}\n  Query: {}\n  Books: {}\n{}\n\n{}\n", banner, question, names, banner,
                          rule("Retrieving")));
    // With --hyde only the text to be embedded is replaced. Retrieval and generation below still
    // receive the question as it was asked.
    std::string text = question;
    if (opt.hyde) {
        out.print("  HyDE: generating hypothesis...\n");
        // Sent out now, so the line can be seen while the model is still working.
        out.flush();
        text = expand_query(opt.ollama, opt.llm, question, std::nullopt);
    }
    TOMEVA_TRY_VOID(out.status());
    out.flush();

    const auto vector = TOMEVA_TRY(embed_text(opt.ollama, opt.embed_model, text));
    const auto passages = TOMEVA_TRY(retrieve_passages(handles, question, vector, std::nullopt, opt.top_k));

    out.print(fmt::format("  {} chunks selected\n\n{}\n", passages.size(), rule("Retrieved chunks")));
    // Stops at the first failed write; the status check after the loop then returns that failure.
    for (size_t i = 0; i < passages.size() && !out.failed(); ++i) print_passage(out, i + 1, passages[i]);
    TOMEVA_TRY_VOID(out.status());

    if (!opt.generate) {
        out.print("\n  (pass --generate to get an LLM response)\n");
        out.flush();
        return out.status();
    }
    out.print(fmt::format("\n{}\n\n", rule("Generating")));
    out.flush();
    TOMEVA_TRY_VOID(out.status());
    std::atomic<bool> cancel{false};
    auto answered = generate_answer(
        [&](std::string_view piece) {
            out.print(piece);
            out.flush();
            // A reader that went away ends the stream.
            if (out.failed()) cancel.store(true);
        },
        cancel, opt.ollama, opt.llm, question, passages, Personality{Personality::Kind::Lorekeeper, {}}, std::nullopt);
    // The output is checked before the answer: if the reader went away, the stream was cancelled
    // on purpose, and the write failure is the cause to report.
    TOMEVA_TRY_VOID(out.status());
    TOMEVA_TRY_VOID(answered);
    out.print("\n\n");
    out.flush();
    return out.status();
}

Status query_tool_main(const std::vector<std::string>& args) { return console::run_main_task(run_query_tool, args); }

}  // namespace
}  // namespace tomeva

int main(int argc, char** argv) {
    // Comes before anything is printed, since run_query_tool counts on learning of a closed reader
    // through the output's status.
    tomeva::console::ignore_broken_pipe();
    return tomeva::console::process_entry(argc, argv, tomeva::query_tool_main);
}
