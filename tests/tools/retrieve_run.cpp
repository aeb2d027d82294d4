// Test-only program: runs one retrieval over the stores named on its command
// line and prints one JSON value per line: the log events as {"log": ...},
// then each passage, then {"ok": COUNT} or {"err": TEXT} (status 1).
//
//   retrieve_run [--query TEXT] [--top-k N] [--vector JSON] [--second JSON]
//                [--url URL] [--model NAME] [--tagged TAG] STORE...
//
// A store argument NAME=PATH gives a display name; a plain PATH is its own
// name. Without --vector the query is embedded through the model server at
// --url. --tagged prints the chunks of that section kind per store instead
// of retrieving.
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "answer/retrieve.hpp"
#include "json_lines.hpp"
#include "model/embed.hpp"
#include "support/json.hpp"
#include "support/log.hpp"
#include "support/sqlite.hpp"

using namespace tomeva;

namespace {

std::vector<float> parse_vector(const std::string& text) {
    std::vector<float> v;
    for (const auto& x : json::Json::parse(text)) v.push_back(x.is_null() ? NAN : x.get<float>());
    return v;
}

int error_line(const std::string& text) {
    testtools::print_json_line(json::Json{{"err", text}});
    return 1;
}

}  // namespace

int main(int argc, char** argv) {
    std::string query, url, model = "nomic-embed-text", tagged;
    uint64_t top_k = 8;
    std::optional<std::vector<float>> vector, second;
    std::vector<std::pair<std::string, std::filesystem::path>> books;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        auto value = [&]() -> std::string { return i + 1 < argc ? argv[++i] : ""; };
        if (a == "--query") query = value();
        else if (a == "--top-k") top_k = std::stoull(value());
        else if (a == "--vector") vector = parse_vector(value());
        else if (a == "--second") second = parse_vector(value());
        else if (a == "--url") url = value();
        else if (a == "--model") model = value();
        else if (a == "--tagged") tagged = value();
        else if (auto eq = a.find('='); eq != std::string::npos) books.emplace_back(a.substr(0, eq), a.substr(eq + 1));
        else books.emplace_back(a, a);
    }
    db::register_vec_extension_or_exit();
    log::set_sink(log::Sink{
        [](log::Level level, std::string_view target) {
            return level <= log::Level::Info && target.starts_with("tomeva");
        },
        [](log::Level level, std::string_view target, std::string_view message) {
            testtools::print_json_line(json::Json{
                {"log", {{"level", level == log::Level::Warn ? "warn" : "info"},
                         {"target", std::string(target)},
                         {"message", std::string(message)}}}});
        },
    });

    auto handles = read_source_name(books);

    if (!tagged.empty()) {
        const SectionKindInfo* kind = nullptr;
        for (const auto& k : kSectionKinds)
            if (k.tag == tagged) kind = &k;
        if (!kind) return error_line("unknown section kind: " + tagged);
        size_t n = 0;
        for (const auto& h : handles) {
            auto chunks = kind->kind == SectionKind::Chargen ? load_chargen_chunks(h.connection)
                                                             : load_tagged_chunks(h.connection, kind->kind);
            if (!chunks) return error_line(chunks.error().message);
            for (const auto& c : *chunks) {
                testtools::print_json_line(json::Json{
                    {"source", h.source}, {"id", c.id}, {"page", c.page}, {"word_count", c.word_count}, {"text", c.text}});
                ++n;
            }
        }
        testtools::print_json_line(json::Json{{"ok", n}});
        return 0;
    }

    if (!vector) {
        auto e = embed_text(url, model, query);
        if (!e) return error_line(e.error().message);
        vector = std::move(*e);
    }
    std::optional<std::span<const float>> second_span;
    if (second) second_span = std::span<const float>(*second);
    auto passages = retrieve_passages(handles, query, *vector, second_span, top_k);
    if (!passages) return error_line(passages.error().full());
    for (const auto& p : *passages) {
        testtools::print_json_line(json::Json{
            {"source", p.source},
            {"db_path", p.db_path},
            {"chunk_id", p.chunk_id},
            {"page", p.page},
            {"word_count", p.word_count},
            {"term_hits", p.term_hits},
            {"distance", json::f32(p.distance)},
            {"match_type", p.match_type == MatchType::Fts ? "fts" : "semantic"},
            {"text", p.text},
        });
    }
    testtools::print_json_line(json::Json{{"ok", passages->size()}});
    return 0;
}
