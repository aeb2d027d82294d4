/*
 * Adds passages picked by section tag, rather than by search, to the passages already retrieved
 * for a question. The flags from detect_intents choose the steps; a step loads tagged chunks from
 * the given stores and merges them in front of or behind the list so far. That list is handed from
 * step to step, so the order of the steps shapes the final ranking. The item_catalogue intent
 * works the other way and takes passages out. A store that fails to load is logged and skipped,
 * and the caller gets no error.
 */
#include "answer/injection.hpp"

#include "answer/intents.hpp"
#include "support/log.hpp"
#include "support/words.hpp"

namespace tomeva {

namespace {

// The chunk id is paired with the store's path, so equal ids from two stores stay distinct.
PassageKey key_of(const RetrievedChunk& c) { return {c.db_path, c.chunk_id}; }

// The distance of 0 and the Fts match type are fixed values, not the outcome of a search.
RetrievedChunk injected_passage(const BookHandle& h, const TaggedChunk& t) {
    ScoredChunk s;
    s.text = t.text;
    s.id = t.id;
    s.page = t.page;
    s.word_count = t.word_count;
    s.distance = 0.0f;
    s.match_type = MatchType::Fts;
    return make_retrieved_chunk(s, h.source, h.path, 0);
}

Result<std::vector<TaggedChunk>> load(const BookHandle& h, SectionKind kind) {
    return kind == SectionKind::Chargen ? load_chargen_chunks(h.connection) : load_tagged_chunks(h.connection, kind);
}

enum class Placement { Front, Back };

// `intent` is a pointer to a member of IntentSet, so one loop can test a different flag for each
// table row. `per_store` caps each store separately: 5 with three stores can give 15 passages.
struct Step {
    bool IntentSet::*intent;
    SectionKind kind;
    std::string_view tag;
    size_t per_store;
    Placement placement;
    std::string_view start_line;
};

// In the order they run; item_catalogue runs between bestiary and item_creation.
const Step kStepsBeforeCatalogue[] = {
    {&IntentSet::chargen, SectionKind::Chargen, "chargen", 5, Placement::Front,
     "[chargen] query matched \u2014 injecting chargen chunks"},
    {&IntentSet::lexicon, SectionKind::Lexicon, "lexicon", 3, Placement::Front,
     "[lexicon] query matched \u2014 injecting lexicon chunks"},
    {&IntentSet::system_trait, SectionKind::SystemTrait, "system_trait", 2, Placement::Back,
     "[system_trait] NPC template \u2014 appending trait reference chunks"},
    {&IntentSet::core_mechanic, SectionKind::CoreMechanic, "core_mechanic", 5, Placement::Front,
     "[core_mechanic] query matched \u2014 injecting mechanic chunks"},
    {&IntentSet::antagonist, SectionKind::Antagonist, "antagonist", 5, Placement::Front,
     "[antagonist] query matched \u2014 injecting antagonist chunks"},
    {&IntentSet::spell_list, SectionKind::SpellList, "spell_list", 2, Placement::Front,
     "[spell_list] query matched \u2014 injecting spell list chunks"},
    {&IntentSet::equipment, SectionKind::Equipment, "equipment", 2, Placement::Front,
     "[equipment] template matched \u2014 injecting equipment chunks"},
    {&IntentSet::class_feature, SectionKind::ClassFeature, "class_feature", 2, Placement::Back,
     "[class_feature] NPC template \u2014 appending class feature chunks"},
    {&IntentSet::condition, SectionKind::Condition, "condition", 3, Placement::Front,
     "[condition] query matched \u2014 injecting condition chunks"},
    {&IntentSet::bestiary, SectionKind::Bestiary, "bestiary", 3, Placement::Front,
     "[bestiary] template matched \u2014 injecting bestiary chunks"},
};
const Step kItemCreation = {&IntentSet::item_creation, SectionKind::ItemCreation, "item_creation", 3,
                            Placement::Front, "[item_creation] item template \u2014 prepending creation-rules chunks"};

std::vector<RetrievedChunk> run_step(const Step& s, const std::vector<BookHandle>& handles,
                                     std::vector<RetrievedChunk> passages, uint64_t top_k, Collected* out = nullptr) {
    eprintln("{}", s.start_line);
    Collected c = collect_tagged_chunks(handles, s.tag, s.kind, s.per_store);
    if (c.passages.empty()) return passages;
    auto merged = s.placement == Placement::Front ? merge_front(c, passages, top_k) : merge_back(passages, c, top_k);
    // Moved only after the merge, which still reads `c`. On the early return above, `out` stays
    // untouched, so the caller sees an empty collection.
    if (out) *out = std::move(c);
    return merged;
}

}  // namespace

// Takes the first `per_store` chunks of each store, in the order the loader gives them. A repeated
// key among those is dropped and not replaced by a later chunk.
Collected collect_tagged_chunks(const std::vector<BookHandle>& handles, std::string_view tag, SectionKind kind,
                                size_t per_store) {
    Collected out;
    for (const auto& h : handles) {
        auto chunks = load(h, kind);
        if (!chunks) {
            eprintln("[{}] load error: {}", tag, chunks.error().message);
            continue;
        }
        if (chunks->empty()) {
            eprintln("[{}] {} \u2014 no tagged chunks (re-index to enable)", tag, h.source);
            continue;
        }
        eprintln("[{}] {} \u2014 {} tagged, injecting up to {}", tag, h.source, chunks->size(), per_store);
        for (size_t i = 0; i < chunks->size() && i < per_store; ++i) {
            RetrievedChunk p = injected_passage(h, (*chunks)[i]);
            if (out.keys.insert(key_of(p)).second) out.passages.push_back(std::move(p));
        }
    }
    return out;
}

// All collected passages are kept, even beyond top_k; earlier ones only fill the room left. With
// top_k 8, 5 collected and 8 earlier passages with no overlap, the result is the 5 and then the
// first 3 earlier ones; with 10 collected it is those 10 alone. For a shared key the collected
// copy wins, and the skipped one uses no slot.
std::vector<RetrievedChunk> merge_front(const Collected& collected, const std::vector<RetrievedChunk>& passages,
                                        uint64_t top_k) {
    std::vector<RetrievedChunk> out = collected.passages;
    for (const auto& p : passages) {
        if (out.size() >= top_k) break;
        if (!collected.keys.count(key_of(p))) out.push_back(p);
    }
    return out;
}

// Earlier passages are never displaced: with top_k 8 and 7 of them, one new passage is appended,
// and with 8 none is. For a shared key the earlier copy stays, with its own distance and match
// type.
std::vector<RetrievedChunk> merge_back(const std::vector<RetrievedChunk>& passages, const Collected& collected,
                                       uint64_t top_k) {
    std::set<PassageKey> earlier;
    for (const auto& p : passages) earlier.insert(key_of(p));
    std::vector<RetrievedChunk> out = passages;
    for (const auto& p : collected.passages) {
        if (out.size() >= top_k) break;
        if (!earlier.count(key_of(p))) out.push_back(p);
    }
    return out;
}

std::vector<RetrievedChunk> filter_catalogue(const std::vector<BookHandle>& handles,
                                             std::vector<RetrievedChunk> passages) {
    std::set<PassageKey> keys;
    for (const auto& h : handles) {
        auto chunks = load_tagged_chunks(h.connection, SectionKind::ItemCatalogue);
        if (!chunks) {
            eprintln("[item_catalogue] load error: {}", chunks.error().message);
            continue;
        }
        if (chunks->empty()) continue;
        eprintln("[item_catalogue] {} \u2014 will filter {} catalogue chunks", h.source, chunks->size());
        // Keys are built through injected_passage so that they take the same form as those of
        // injected passages. No per-store cap applies here.
        for (const auto& t : *chunks) keys.insert(key_of(injected_passage(h, t)));
    }
    if (keys.empty()) return passages;
    size_t before = passages.size();
    std::erase_if(passages, [&](const RetrievedChunk& p) { return keys.count(key_of(p)) > 0; });
    eprintln("[item_catalogue] filtered {} catalogue chunks from item query ({} \u2192 {} results)",
             before - passages.size(), before, passages.size());
    return passages;
}

Injected inject_tagged_chunks(const std::vector<BookHandle>& handles, std::vector<RetrievedChunk> passages,
                              std::string_view question, std::string_view template_id, uint64_t top_k) {
    IntentSet intents = detect_intents(question, template_id);
    Injected out;
    // A later Front step lands ahead of an earlier one and can push the tail of the list past
    // top_k.
    for (const Step& s : kStepsBeforeCatalogue) {
        if (!(intents.*s.intent)) continue;
        Collected lexicon;
        passages = run_step(s, handles, std::move(passages), top_k, s.kind == SectionKind::Lexicon ? &lexicon : nullptr);
        if (s.kind != SectionKind::Lexicon || lexicon.passages.empty()) continue;
        out.lexicon_chunks = lexicon.passages.size();
        std::string subject = lower_case(lexicon_subject(question));
        if (subject.empty()) continue;
        bool found = false;
        // Both sides are lower-cased, so the search ignores case. The outcome affects only the log
        // line, not the passages.
        for (const auto& p : lexicon.passages) found = found || lower_case(p.text).find(subject) != std::string::npos;
        if (!found)
            eprintln("[lexicon] subject '{}' not found in lexicon chunks \u2014 directive will request explicit "
                     "admission",
                     subject);
    }
    if (intents.item_catalogue) passages = filter_catalogue(handles, std::move(passages));
    // Runs after the filter, which would otherwise also remove a creation chunk that is tagged as
    // catalogue. The filter also frees slots: with top_k 8, if 4 of 8 passages go, 3 creation
    // chunks fit in front of all 4 that remain.
    if (intents.item_creation) passages = run_step(kItemCreation, handles, std::move(passages), top_k);
    out.passages = std::move(passages);
    return out;
}

}  // namespace tomeva
