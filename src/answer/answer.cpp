/*
 * Reads a question's JSON into a QueryRequest and builds the texts and JSON that go with its
 * answer. The retrieved passages are the common input of the source list, the debug list and the
 * page index, and each of these keeps their order, except that the page index groups its page
 * numbers by book. The campaign context works from the request's file references instead and is
 * the one part that reads from disk. The functions share no state, and excerpts are cut between
 * characters so that the results stay valid UTF-8.
 */
#include "answer/answer.hpp"

#include <fmt/format.h>
#include <map>

#include "library/campaigns.hpp"
#include "support/regular_file.hpp"
#include "support/utf8.hpp"
#include "support/words.hpp"

namespace tomeva {

// ---- request ------------------------------------------------------------------

CampaignFileRef read_campaign_file_ref(json::Node n) {
    CampaignFileRef r;
    json::read_struct(n, "CampaignFileRef",
                      {{"id", json::Missing::Required, [&](json::Node v) { r.id = v.as_string(); }},
                       {"name", json::Missing::Required, [&](json::Node v) { r.name = v.as_string(); }}});
    return r;
}

// A field marked Default may be absent and then keeps the value a new QueryRequest has; a Required
// one has to be present. The handlers write straight into r.
QueryRequest read_query_request(json::Node n) {
    QueryRequest r;
    using json::Missing;
    json::read_struct(
        n, "QueryRequest",
        {
            {"db_paths", Missing::Required, [&](json::Node v) { r.db_paths = v.as_string_seq(); }},
            {"db_names", Missing::Required, [&](json::Node v) { r.db_names = v.as_string_seq(); }},
            {"query", Missing::Required, [&](json::Node v) { r.query = v.as_string(); }},
            {"directive", Missing::Default,
             [&](json::Node v) {
                 // A directive sent as null counts as not given.
                 if (!v.is_null()) r.directive = v.as_string();
             }},
            {"top_k", Missing::Required, [&](json::Node v) { r.top_k = v.as_u64(); }},
            {"use_hyde", Missing::Required, [&](json::Node v) { r.use_hyde = v.as_bool(); }},
            {"llm_model", Missing::Required, [&](json::Node v) { r.llm_model = v.as_string(); }},
            {"embed_model", Missing::Required, [&](json::Node v) { r.embed_model = v.as_string(); }},
            {"ollama_url", Missing::Required, [&](json::Node v) { r.ollama_url = v.as_string(); }},
            {"personality", Missing::Required, [&](json::Node v) { r.personality = v.as_string(); }},
            {"debug_retrieval", Missing::Default, [&](json::Node v) { r.debug_retrieval = v.as_bool(); }},
            {"rules_mode", Missing::Default, [&](json::Node v) { r.rules_mode = v.as_bool(); }},
            {"template", Missing::Default, [&](json::Node v) { r.template_id = v.as_string(); }},
            {"campaign_files", Missing::Default,
             [&](json::Node v) { r.campaign_files = v.as_seq<CampaignFileRef>(read_campaign_file_ref); }},
        });
    return r;
}

// ---- sources and events -------------------------------------------------------

std::vector<Source> sources_of(const std::vector<RetrievedChunk>& passages) {
    std::vector<Source> out;
    out.reserve(passages.size());
    // One entry for each passage, in the same order and with repeats: two passages from one page
    // give two equal sources.
    for (const auto& p : passages) out.push_back({p.source, uint64_t(p.page)});
    return out;
}

json::Json sources_json(const std::vector<Source>& sources) {
    // Starts as an array, so that no sources come out as an empty list and not as null.
    json::Json a = json::Json::array();
    for (const auto& s : sources) a.push_back(json::Json{{"source", s.source}, {"page", s.page}});
    return a;
}

std::string serialize_sources(const std::vector<Source>& sources) { return json::to_compact(sources_json(sources)); }

json::Json query_result_json(const QueryResult& result) {
    json::Json j = json::Json::object();
    j["output"] = result.output;
    // Uses the same builder as serialize_sources, so a source has one shape in both.
    j["sources"] = sources_json(result.sources);
    return j;
}

namespace {

// The text up to the largest character boundary at or before `bytes`.
std::string_view cut_at_boundary(std::string_view text, size_t bytes) {
    if (text.size() <= bytes) return text;
    // Cutting inside a character would leave broken UTF-8. If a two-byte character fills bytes 119
    // and 120, a limit of 120 cuts at 119.
    return text.substr(0, utf8_char_start(text, bytes));
}

}  // namespace

json::Json debug_retrieval_json(const std::vector<RetrievedChunk>& passages) {
    json::Json a = json::Json::array();
    for (const auto& p : passages) {
        // The limit is 120 bytes, not characters. The ellipsis marks a shortened text and comes on
        // top of the limit, with 3 bytes of its own.
        std::string excerpt = p.text.size() <= 120 ? p.text : std::string(cut_at_boundary(p.text, 120)) + "\u2026";
        json::Json item = json::Json::object();
        item["chunk_id"] = p.chunk_id;
        item["source"] = p.source;
        item["page"] = p.page;
        item["match_type"] = p.match_type == MatchType::Semantic ? "Semantic" : "Fts";
        item["distance"] = json::f32(p.distance);
        item["word_count"] = p.word_count;
        item["term_hits"] = p.term_hits;
        item["text_excerpt"] = std::move(excerpt);
        a.push_back(std::move(item));
    }
    return a;
}

// ---- campaign context ---------------------------------------------------------------

std::optional<std::string> build_campaign_context(const std::vector<CampaignFileRef>& files,
                                                  const std::filesystem::path& data_dir) {
    std::string joined;
    bool any = false;
    for (const auto& f : files) {
        auto path = campaign_text_path(data_dir, f.id);
        // A file that cannot be resolved, read or decoded, or that holds only white space, is left
        // out without failing the others.
        if (!path) continue;
        auto text = read_regular_file(*path);
        if (!text || !is_valid_utf8(*text)) continue;
        // The limit holds for each file and not for the whole: three long files can give 7,500
        // words.
        std::string kept = first_words(*text, 2500);
        // t is a view into kept, so it is valid only within this pass of the loop.
        std::string_view t = trim_white_space(kept);
        if (t.empty()) continue;
        // The separator depends on what has been kept so far and not on the position in the list,
        // so a skipped first file leaves no separator at the front.
        if (any) joined += "\n\n---\n\n";
        joined += fmt::format("## {}\n{}", f.name, t);
        any = true;
    }
    // Without usable text there is no context at all, rather than the introduction with nothing
    // after it.
    if (!any) return std::nullopt;
    return "CAMPAIGN CONTEXT \u2014 the GM's own campaign material (player characters, session history, locations, "
           "ongoing events). Treat this as established, authoritative fact about THIS campaign. Use these names, "
           "characters, and details directly; do NOT treat them as excerpts to quote or as something to refuse for "
           "lack of a source.\n\n" +
           joined;
}

// ---- page index -------------------------------------------------------------------

namespace {

std::string page_excerpt(std::string_view text) {
    if (text.size() <= 200) return std::string(text);
    size_t i = 0;
    // Counts 200 code points, each of which may take up to 4 bytes, and stops early at the end of
    // the text. i ends on a character boundary, so the cut is clean.
    for (size_t k = 0; k < 200 && i < text.size(); ++k) next_code_point(text, i);
    std::string_view head = text.substr(0, i);
    // trailing white space off
    while (!head.empty()) {
        // Steps back by whole characters, as white space beyond ASCII takes several bytes. j is a
        // throwaway position for the decoder; start stays where the character begins and becomes
        // the new end.
        size_t start = utf8_char_start(head, head.size() - 1);
        size_t j = start;
        if (!is_white_space(next_code_point(head, j))) break;
        head = head.substr(0, start);
    }
    return std::string(head) + "\u2026";
}

}  // namespace

std::string build_page_index(const std::vector<RetrievedChunk>& passages) {
    if (passages.empty()) return "No matching passages found in your indexed books.";
    // The map orders the books by name, whatever the order of the passages.
    std::map<std::string, std::vector<int64_t>> pages;
    for (const auto& p : passages) pages[p.source].push_back(p.page);
    std::string out = "## Relevant Pages\n\n";
    for (auto& [source, list] : pages) {
        std::sort(list.begin(), list.end());
        // std::unique drops only equal neighbours, so the list has to be sorted first. Pages 12,
        // 3, 12 become "p.3, p.12".
        list.erase(std::unique(list.begin(), list.end()), list.end());
        std::string joined;
        for (size_t i = 0; i < list.size(); ++i) joined += fmt::format("{}p.{}", i ? ", " : "", list[i]);
        out += fmt::format("**{}** \u2014 {}\n\n", source, joined);
    }
    out += "---\n\n## Excerpts\n\n";
    // The excerpts keep the order of the passages and are numbered from 1; two passages from one
    // page both appear here, though the page is listed once above.
    for (size_t i = 0; i < passages.size(); ++i)
        out += fmt::format("**{}. {} p.{}** \u2014 {}\n\n", i + 1, passages[i].source, passages[i].page,
                           page_excerpt(passages[i].text));
    return out;
}

}  // namespace tomeva
