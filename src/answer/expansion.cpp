/*
 * Turns a question into a short model-written passage for embedding, and gives back the question
 * itself when that fails. collect_key_terms reads the stores' heaviest terms and key_terms_hint
 * sorts, thins and formats them; the caller passes that hint on to expand_query.
 * expand_query_detailed adds it to the system prompt, sends one request and strips the reply's
 * opener, with the failure kept beside the text, and expand_query logs the outcome. A failed
 * expansion therefore reaches the caller as plain text, not as an error.
 */
#include "answer/expansion.hpp"

#include <algorithm>
#include <chrono>
#include <memory>

#include "answer/generate.hpp"
#include "answer/retrieve.hpp"
#include "model/chat.hpp"
#include "support/http.hpp"
#include "support/log.hpp"
#include "support/utf8.hpp"
#include "support/words.hpp"

namespace tomeva {

namespace {

constexpr std::string_view kLogTarget = "tomeva_lib::pipeline::hyde";

constexpr std::string_view kPassagePrompt =
    "You are an expert on tabletop RPGs. Write a short passage (2-3 sentences) that reads as if it could appear "
    "directly in an RPG sourcebook and is strongly relevant to the following question. Use the terminology and "
    "phrasing that would appear in the actual source material. IMPORTANT: Do not invent specific names, stats, or "
    "details you are not certain of \u2014 focus on vocabulary and phrasing rather than invented facts. Do not "
    "explain yourself \u2014 just write the passage.";

// Matched with exact letter case and in this order; the trailing space keeps a longer word from
// matching.
constexpr std::string_view kLeadIns[] = {
    "Certainly. ", "Certainly! ", "Certainly, ", "Sure. ",   "Sure! ",    "Sure, ",
    "Of course. ", "Of course! ", "Here is ",    "Here's ", "Based on ", "According to ",
};

std::string first_chars(std::string_view s, size_t n) {
    size_t i = 0;
    for (size_t k = 0; k < n && i < s.size(); ++k) next_code_point(s, i);
    return std::string(s.substr(0, i));
}

}  // namespace

// Terms of equal weight keep the order they were gathered in, which follows the order of the
// stores.
void sort_terms_by_weight(std::vector<IndexTerm>& terms) {
    std::stable_sort(terms.begin(), terms.end(), [](const IndexTerm& a, const IndexTerm& b) { return a.weight > b.weight; });
}

bool eq_ignore_case(std::string_view a, std::string_view b) { return lower_case(a) == lower_case(b); }

std::string format_key_terms_hint(const std::vector<IndexTerm>& terms) {
    std::string list;
    for (size_t i = 0; i < terms.size() && i < 25; ++i) {
        if (i > 0) list += ", ";
        list += terms[i].term;
    }
    return " Key terms for this game system: " + list + ".";
}

std::optional<std::string> key_terms_hint(std::vector<IndexTerm> terms) {
    if (terms.size() >= 2) {
        sort_terms_by_weight(terms);
        std::vector<IndexTerm> kept;
        kept.push_back(std::move(terms[0]));
        // Only neighbours are compared, so Orc 9, orc 9, Elf 5, ORC 2 leaves Orc, Elf and ORC: the
        // last follows Elf and stays.
        for (size_t i = 1; i < terms.size(); ++i)
            if (!eq_ignore_case(terms[i].term, kept.back().term)) kept.push_back(std::move(terms[i]));
        terms = std::move(kept);
    }
    if (terms.empty()) return std::nullopt;
    return format_key_terms_hint(terms);
}

std::optional<std::string> collect_key_terms(
    const std::vector<std::pair<std::string, std::filesystem::path>>& stores) {
    std::vector<IndexTerm> terms;
    for (const auto& [name, path] : stores) {
        auto store = open_book_store(path);
        // A store that does not open, has no table or rejects the query is passed over, so one bad
        // book does not cost the others their terms.
        if (!store || !table_exists(*store)) continue;
        auto rows = store->prepare("SELECT term, weight FROM terms ORDER BY weight DESC LIMIT ?1");
        if (!rows) continue;
        rows->bind(1, int64_t(30));
        while (auto t = read_term_row(*rows)) terms.push_back(std::move(*t));
    }
    auto hint = key_terms_hint(std::move(terms));
    if (hint) eprintln("[vocab_hint] {}", *hint);
    return hint;
}

std::string strip_lead_in(std::string_view text) {
    std::string_view t = trim_white_space(text);
    // Returns at the first match, so one phrase goes: "Sure! Here is a crypt." becomes "Here is a
    // crypt."
    for (std::string_view p : kLeadIns)
        if (t.starts_with(p)) return std::string(trim_white_space(t.substr(p.size())));
    return std::string(t);
}

Expansion expand_query_detailed(std::string_view url, std::string_view model, std::string_view question,
                                const std::optional<std::string>& hint, const std::atomic<bool>* cancel,
                                const http::Client* client) {
    ChatRequest body;
    body.model = std::string(model);
    std::string system(kPassagePrompt);
    if (hint && !hint->empty()) system += "\n\n" + *hint;
    body.messages = {{"system", std::move(system)}, {"user", std::string(question)}};
    body.stream = false;
    body.options = {4096, 0.3f};
    if (model.starts_with("qwen3")) body.think = false;

    auto sent = (client ? *client : generation_http_client())
                    .post_json(std::string(url) + "/api/chat", write_chat_request(body), cancel);
    // Every failure below goes through here, so text holds the question and failure the reason.
    // The checks run from transport to body to parsing, since each needs the one before to have
    // passed.
    auto fallback = [&](std::string why) { return Expansion{std::string(question), std::move(why)}; };
    if (!sent) return fallback(sent.error().message);
    if (sent->body_error) return fallback(*sent->body_error);
    auto reply = read_chat_response(sent->body);
    if (!reply) return fallback(reply.error().message);
    return Expansion{strip_lead_in(reply->message.content), std::nullopt};
}

std::string expand_query(std::string_view url, std::string_view model, std::string_view question,
                         const std::optional<std::string>& hint, const std::atomic<bool>* cancel) {
    Expansion e = expand_query_detailed(url, model, question, hint, cancel);
    if (e.failure)
        log::warn(kLogTarget, "HyDE failed: {} \u2014 using raw query", *e.failure);
    else
        log::info(kLogTarget, "HyDE: {}\u2026", first_chars(e.text, 120));
    // The move is needed because e.text is a member, which a return would copy; the log line above
    // has to read it first.
    return std::move(e.text);
}

}  // namespace tomeva
