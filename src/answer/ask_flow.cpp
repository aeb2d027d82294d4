// answer_query: the order of the question road's steps and its error texts.
#include "answer/ask_flow.hpp"

#include <utility>

#include <fmt/format.h>

#include "answer/expansion.hpp"
#include "answer/generate.hpp"
#include "answer/injection.hpp"
#include "answer/intents.hpp"
#include "model/embed.hpp"
#include "support/log.hpp"
#include "support/utf8.hpp"

namespace tomeva {

namespace {

// Counts code points, not bytes, so the cut never falls inside a multi-byte character; a text
// shorter than n comes back whole.
std::string first_chars(std::string_view s, size_t n) {
    size_t i = 0;
    for (size_t k = 0; k < n && i < s.size(); ++k) next_code_point(s, i);
    return std::string(s.substr(0, i));
}

}  // namespace

std::expected<QueryResult, std::string> answer_query(const ShellHandle& shell, QueryRequest req,
                                                     const CancelFlag& cancel) {
    // Clears a stop left over from an earlier question; with the flag still set, the cancellable
    // calls below would end at once.
    cancel->exchange(false);

    std::vector<std::pair<std::string, std::filesystem::path>> stores;
    // Names and paths are paired by index and the loop ends with the shorter list: three paths and
    // two names give two stores.
    for (size_t i = 0; i < req.db_paths.size() && i < req.db_names.size(); ++i)
        stores.emplace_back(req.db_names[i], req.db_paths[i]);

    // Taken early so that a missing data folder fails before a model call is made, though the path
    // is first needed for the campaign context.
    auto data_dir = ensure_app_data_dir(shell);
    if (!data_dir) return std::unexpected(data_dir.error().message);

    std::string passage_text = req.query;
    if (req.use_hyde) {
        std::optional<std::string> hint = collect_key_terms(stores);
        passage_text = expand_query(req.ollama_url, req.llm_model, req.query, hint, cancel.get());
        eprintln("[hyde] expansion: {}", first_chars(passage_text, 300));
    }

    // Stop ends the wait for an embedding at once, as it ends a streamed
    // answer: the question then answers what it has, nothing.
    Embedding primary;
    std::optional<Embedding> secondary;
    // A failed expansion gives the question back unchanged; this test then skips a second
    // embedding of the same text.
    if (req.use_hyde && passage_text != req.query) {
        auto p = embed_text(req.ollama_url, req.embed_model, passage_text, cancel.get());
        // Cancellation is tested before the general error, or a stop would be shown as a failed
        // embedding.
        if (!p && is_cancelled(p.error())) return QueryResult{};
        if (!p) return std::unexpected("Query embedding failed: " + p.error().message);
        auto q = embed_text(req.ollama_url, req.embed_model, req.query, cancel.get());
        if (!q && is_cancelled(q.error())) return QueryResult{};
        if (!q) return std::unexpected("Raw query embedding failed: " + q.error().message);
        primary = std::move(*p);
        secondary = std::move(*q);
    } else {
        auto q = embed_text(req.ollama_url, req.embed_model, req.query, cancel.get());
        if (!q && is_cancelled(q.error())) return QueryResult{};
        if (!q) return std::unexpected("Query embedding failed: " + q.error().message);
        primary = std::move(*q);
    }

    std::vector<SkippedStore> skipped;
    std::vector<BookHandle> handles = read_source_name(stores, &skipped);
    // Books were selected and none of them can be read: no answer from them
    // is possible, which is not the same as a search that found nothing.
    if (!stores.empty() && handles.empty())
        return std::unexpected(fmt::format("No selected store could be read. {}: {}", skipped.front().name,
                                           skipped.front().error.message));
    // The span borrows the vector in secondary, which has to stay alive and unchanged through the
    // retrieval.
    std::optional<std::span<const float>> second;
    if (secondary) second = std::span<const float>(*secondary);
    auto retrieved = retrieve_passages(handles, req.query, primary, second, req.top_k);
    if (!retrieved) return std::unexpected("Retrieval failed: " + retrieved.error().message);

    // The retrieved passages are moved in here, so from now on injected.passages is the list to
    // read.
    Injected injected = inject_tagged_chunks(handles, std::move(*retrieved), req.query, req.template_id, req.top_k);
    const std::vector<RetrievedChunk>& passages = injected.passages;
    QueryResult result;
    result.sources = sources_of(passages);

    // Sent ahead of the rules-mode return, so both modes report their passages.
    if (req.debug_retrieval) emit_event(shell, "debug_retrieval", debug_retrieval_json(passages));
    // Rules mode ends here, without a generation request or a retrieval_sources event; its sources
    // travel in the result.
    if (req.rules_mode) {
        result.output = build_page_index(passages);
        return result;
    }
    emit_event(shell, "retrieval_sources", sources_json(result.sources));

    Personality persona = Personality::from_request(req.personality);
    // The lexicon directive wins over the request's directive, which wins over the raw query. A
    // directive that is present but empty still replaces the query, since the test is for
    // presence.
    std::string question = injected.lexicon_chunks > 0 ? lexicon_directive(req.query)
                           : req.directive                ? *req.directive
                                                          : req.query;
    std::optional<std::string> campaign = build_campaign_context(req.campaign_files, *data_dir);

    auto sink = [&](std::string_view piece) { emit_event(shell, "generation_token", json::Json(std::string(piece))); };
    auto answer = generate_answer(sink, *cancel, req.ollama_url, req.llm_model, question, passages, persona, campaign);
    if (!answer) return std::unexpected("Generation failed: " + answer.error().message);
    result.output = std::move(*answer);
    return result;
}

}  // namespace tomeva
