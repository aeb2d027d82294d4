/*
 * Finds many fixed phrases in a page with one pass of an automaton, and turns page scores into
 * flags and page ranges in a book store. PhraseMatcher builds its tables in the constructor, and
 * scan then only reads them, returning hits per phrase list. A section kind goes through
 * detection, gap filling, the flag update in one transaction and, once that has succeeded, the
 * `index_meta` rows. Character creation takes this path through run_chargen_tagging, the other
 * kinds through the rule table in tag_sections. The flag columns have to exist before either of
 * them writes.
 */
#include "index/section_tags.hpp"

#include <algorithm>
#include <cstring>

#include "index/section_tags_frame.hpp"
#include "index/store.hpp"
#include "support/log.hpp"
#include "support/words.hpp"

namespace tomeva {

namespace section_frame {

namespace {

// Tests eight bytes at a time: the mask holds the top bit of each byte, which is set in every byte
// of a non-ASCII UTF-8 sequence. The test is the same for either byte order.
bool is_ascii(std::string_view text) {
    size_t i = 0;
    for (; i + 8 <= text.size(); i += 8) {
        // Copied rather than read through a cast pointer, because the text may start at an address
        // that is not aligned for a 64-bit read.
        uint64_t w;
        std::memcpy(&w, text.data() + i, 8);
        if (w & 0x8080808080808080u) return false;
    }
    // The tail the word loop leaves: for 19 bytes, two words cover 16 and the last 3 are tested
    // singly.
    for (; i < text.size(); ++i)
        if (static_cast<unsigned char>(text[i]) >= 0x80) return false;
    return true;
}

}  // namespace

// Builds the automaton in three steps: byte classes, a trie, then failure links folded into the
// edges. The order of `lists` is the order of the hits that scan returns. Phrases have to be given
// in lower case, since the classes of 'A' to 'Z' are overwritten with those of 'a' to 'z' before
// the trie is built.
PhraseMatcher::PhraseMatcher(std::initializer_list<Phrases> lists) : lists_(lists.size()) {
    std::vector<std::string_view> phrases;
    uint32_t list = 0;
    for (auto l : lists) {
        for (auto p : l) {
            phrases.push_back(p);
            // A phrase's id is its position in `phrases`, so this entry gives the list of the
            // phrase just pushed.
            phrase_list_.push_back(list);
        }
        ++list;
    }
    // Gives each distinct phrase byte a small number, so a state needs a row of `classes_` edges
    // instead of 256. Class 0 reads as "not assigned"; bytes that occur in no phrase keep it and
    // lead back to the root.
    for (auto p : phrases)
        for (unsigned char c : p)
            if (!byte_class_[c]) byte_class_[c] = uint8_t(classes_++);
    // Upper-case ASCII letters read as their lower-case forms.
    for (unsigned char c = 'A'; c <= 'Z'; ++c) byte_class_[c] = byte_class_[c - 'A' + 'a'];

    // The trie; kNone marks a missing edge until the automaton is complete.
    constexpr uint32_t kNone = UINT32_MAX;
    // One entry per state with the ids of the phrases ending there. It grows in step with the rows
    // of `next_`, so its size is also the number of the next new state.
    std::vector<std::vector<uint32_t>> ends(1);
    // The root's row. The classes must all be counted by now, because every row offset is a
    // multiple of `classes_`.
    next_.assign(classes_, kNone);
    for (uint32_t id = 0; id < phrases.size(); ++id) {
        uint32_t s = 0;
        for (unsigned char c : phrases[id]) {
            uint32_t& edge = next_[size_t(s) * classes_ + byte_class_[c]];
            if (edge == kNone) {
                edge = uint32_t(ends.size());
                ends.emplace_back();
                next_.resize(next_.size() + classes_, kNone);
            }
            // Read again through the index: the resize above may have moved the table and left
            // `edge` dangling.
            s = next_[size_t(s) * classes_ + byte_class_[c]];
        }
        ends[s].push_back(id);
    }

    // Breadth first: failure links, missing edges taken from the failure
    // state, and each state's matches extended by its failure state's.
    std::vector<uint32_t> fail(ends.size(), 0), queue;
    // The root's children fail to the root itself, and a byte that starts no phrase stays there.
    for (uint32_t c = 0; c < classes_; ++c) {
        uint32_t& t = next_[c];
        if (t == kNone) {
            t = 0;
        } else {
            queue.push_back(t);
        }
    }
    // The queue grows while it is walked. A failure state is always shallower than its state, so
    // its row and its matches are already complete when they are copied from here.
    for (size_t head = 0; head < queue.size(); ++head) {
        uint32_t s = queue[head];
        // A phrase that is the tail of another is reported with it: at the end of "ranged weapon
        // attack:", "weapon attack:" has been found too.
        ends[s].insert(ends[s].end(), ends[fail[s]].begin(), ends[fail[s]].end());
        for (uint32_t c = 0; c < classes_; ++c) {
            uint32_t& t = next_[size_t(s) * classes_ + c];
            uint32_t via_fail = next_[size_t(fail[s]) * classes_ + c];
            // Taking over the failure state's edge spares scan any backtracking. With "the threat"
            // and "threats" as phrases, an "s" after "the threat" goes straight to the end of
            // "threats".
            if (t == kNone) {
                t = via_fail;
            } else {
                fail[t] = via_fail;
                queue.push_back(t);
            }
        }
    }
    // Flattens the id lists: the ids of state s lie in `out_` from out_start_[s] up to, but not
    // including, out_start_[s + 1]. The leading 0 gives the first state its start.
    out_start_.push_back(0);
    for (const auto& e : ends) {
        out_.insert(out_.end(), e.begin(), e.end());
        out_start_.push_back(uint32_t(out_.size()));
    }
    // Edges hold the target's row offset, with kMatches set where phrases end.
    for (auto& t : next_) t = t * classes_ | (ends[t].empty() ? 0 : kMatches);
}

// The byte classes fold upper case for ASCII letters alone, so other text is lowered first. Pure
// ASCII pages skip that copy.
std::vector<ListHits> PhraseMatcher::scan(std::string_view text) const {
    if (!is_ascii(text)) {
        std::string lowered = lower_case(text);
        return scan_lowered(lowered);
    }
    return scan_lowered(text);
}

// Takes one table step per byte. Matching ignores word boundaries, so "ap:" is also found inside
// "cap:".
std::vector<ListHits> PhraseMatcher::scan_lowered(std::string_view text) const {
    std::vector<ListHits> hits(lists_);
    std::vector<uint32_t> last_line(lists_, UINT32_MAX);
    std::vector<char> found(phrase_list_.size(), 0);
    uint32_t line = 0, row = 0;
    for (char ch : text) {
        auto c = static_cast<unsigned char>(ch);
        if (c == '\n') ++line;
        uint32_t edge = next_[row + byte_class_[c]];
        // `row` is the state number times `classes_`, which saves a multiplication per byte; the
        // state number is worked out below only when a phrase has ended.
        row = edge & ~kMatches;
        if (!(edge & kMatches)) continue;
        uint32_t s = row / classes_;
        for (uint32_t k = out_start_[s]; k < out_start_[s + 1]; ++k) {
            uint32_t id = out_[k];
            auto& h = hits[phrase_list_[id]];
            // A repeated phrase raises `distinct` once per page, while `lines` counts each line on
            // which some phrase of the list ends, once per list.
            if (!found[id]) {
                found[id] = 1;
                ++h.distinct;
            }
            if (last_line[phrase_list_[id]] != line) {
                last_line[phrase_list_[id]] = line;
                ++h.lines;
            }
        }
    }
    return hits;
}

}  // namespace section_frame

std::vector<uint64_t> detect_section_pages(const SectionDetector& detector, std::span<const std::string> pages) {
    std::vector<uint64_t> accepted;
    const float n = float(pages.size());
    // The position runs from 0 to just below 1: page 11 of 20 has index 10 and position 0.5. An
    // empty book never reaches the division.
    for (size_t i = 0; i < pages.size(); ++i) {
        auto score = detector.score(pages[i], float(i) / n);
        if (!score || *score < detector.threshold) continue;
        eprintln("[{}] page {} score {:.2f}", section_tag(detector.kind), i + 1, *score);
        accepted.push_back(i + 1);
    }
    return accepted;
}

std::vector<uint64_t> detect_chargen_pages(std::span<const std::string> p) { return detect_section_pages(kChargenDetector, p); }
std::vector<uint64_t> detect_lexicon_pages(std::span<const std::string> p) { return detect_section_pages(kLexiconDetector, p); }
std::vector<uint64_t> detect_system_trait_pages(std::span<const std::string> p) {
    return detect_section_pages(kSystemTraitDetector, p);
}
std::vector<uint64_t> detect_core_mechanic_pages(std::span<const std::string> p) {
    return detect_section_pages(kCoreMechanicDetector, p);
}
std::vector<uint64_t> detect_condition_pages(std::span<const std::string> p) {
    return detect_section_pages(kConditionDetector, p);
}
std::vector<uint64_t> detect_class_feature_pages(std::span<const std::string> p) {
    return detect_section_pages(kClassFeatureDetector, p);
}
std::vector<uint64_t> detect_item_creation_pages(std::span<const std::string> p) {
    return detect_section_pages(kItemCreationDetector, p);
}
std::vector<uint64_t> detect_antagonist_pages(std::span<const std::string> p) {
    return detect_section_pages(kAntagonistDetector, p);
}
std::vector<uint64_t> detect_bestiary_pages(std::span<const std::string> p) {
    return detect_section_pages(kBestiaryDetector, p);
}
std::vector<uint64_t> detect_equipment_pages(std::span<const std::string> p) {
    return detect_section_pages(kEquipmentDetector, p);
}
std::vector<uint64_t> detect_spell_list_pages(std::span<const std::string> p) {
    return detect_section_pages(kSpellListDetector, p);
}
std::vector<uint64_t> detect_item_catalogue_pages(std::span<const std::string> p) {
    return detect_section_pages(kItemCatalogueDetector, p);
}

std::vector<uint64_t> fill_page_gaps(std::span<const uint64_t> pages, uint64_t width) {
    if (pages.size() < 2) return {pages.begin(), pages.end()};
    std::vector<uint64_t> out;
    for (uint64_t p : pages) {
        // Width 2 turns {3, 5, 9} into {3, 4, 5, 9}: 5 is within 3 + 2 and brings 4 along, 9 is
        // beyond 5 + 2. At most width - 1 pages are added per gap.
        if (!out.empty() && p <= out.back() + width)
            for (uint64_t q = out.back() + 1; q < p; ++q) out.push_back(q);
        out.push_back(p);
    }
    return out;
}

std::string format_page_list(std::span<const uint64_t> pages) {
    std::string out = "[";
    for (size_t i = 0; i < pages.size(); ++i) {
        if (i) out += ", ";
        out += std::to_string(pages[i]);
    }
    return out + "]";
}

namespace {

// One row of the tagging table: the kind, its detector, the gap width and
// the line printed when no page is found.
struct SectionTagRule {
    // Has to agree with the detector's own kind: this one selects the flag column and the range
    // rows, the detector's one labels the score lines.
    SectionKind kind;
    const SectionDetector* detector;
    // Passed to fill_page_gaps; 1 adds nothing, since neighbouring pages have no page between
    // them.
    uint64_t gap_width;
    std::string_view nothing_found;
};

// In the order tag_sections runs them.
const SectionTagRule kSectionTagRules[] = {
    {SectionKind::Lexicon, &kLexiconDetector, 2, "[lexicon] no glossary pages detected"},
    {SectionKind::SystemTrait, &kSystemTraitDetector, 2, "[system_trait] no trait reference pages detected"},
    {SectionKind::CoreMechanic, &kCoreMechanicDetector, 3, "[core_mechanic] no resolution pages detected"},
    {SectionKind::Antagonist, &kAntagonistDetector, 3, "[antagonist] no antagonist/bestiary pages detected"},
    {SectionKind::ItemCreation, &kItemCreationDetector, 2, "[item_creation] no item creation rules pages detected"},
    {SectionKind::ItemCatalogue, &kItemCatalogueDetector, 2, "[item_catalogue] no item catalogue pages detected"},
    {SectionKind::SpellList, &kSpellListDetector, 3, "[spell_list] no spell list pages detected"},
    {SectionKind::Equipment, &kEquipmentDetector, 1, "[equipment] no equipment pages detected"},
    {SectionKind::ClassFeature, &kClassFeatureDetector, 2, "[class_feature] no class feature pages detected"},
    {SectionKind::Condition, &kConditionDetector, 2, "[condition] no condition pages detected"},
    {SectionKind::Bestiary, &kBestiaryDetector, 3, "[bestiary] no bestiary pages detected"},
};

constexpr uint64_t kChargenGapWidth = 3;

// A failed prepare or step reads as "no table", so callers then skip the range rows instead of
// reporting an error.
bool has_index_meta(const db::Db& store) {
    auto st = store.prepare("SELECT COUNT(*) FROM sqlite_master WHERE type='table' AND name='index_meta'");
    if (!st) return false;
    auto row = st->step();
    return row && *row && st->col_int(0) >= 1;
}

struct PageSpan {
    uint64_t first, last, count;
};
// `pages` must not be empty, or the iterators dereferenced here point past the end; both callers
// test that first. The count is the length of the list, not the width of the span: {3, 4, 5, 9}
// gives 3, 9 and 4.
PageSpan page_span(std::span<const uint64_t> pages) {
    auto [lo, hi] = std::minmax_element(pages.begin(), pages.end());
    return {*lo, *hi, pages.size()};
}

}  // namespace

// Only ever sets flags to 1; a flag left on a page outside the list stays as it was.
Result<uint64_t> set_section_flag(const db::Db& store, SectionKind kind, std::span<const uint64_t> pages) {
    auto tx = TOMEVA_TRY(db::Transaction::begin(store));
    // The column name comes from the fixed table of section kinds.
    auto st = TOMEVA_TRY(store.prepare(fmt::format("UPDATE chunks SET {} = 1 WHERE page = ?1", flag_column(kind))));
    uint64_t changed = 0;
    for (uint64_t page : pages) {
        st.bind(1, int64_t(page));
        TOMEVA_TRY_VOID(st.run());
        // SQLite reports the rows of the latest update, so they are summed page by page. Rows
        // whose flag was already 1 count as well.
        changed += uint64_t(store.changes());
        // SQLite refuses a new binding on a statement that has been stepped and not reset.
        TOMEVA_TRY_VOID(st.reset());
    }
    TOMEVA_TRY_VOID(tx.commit());
    return changed;
}

void record_section_pages(const db::Db& store, SectionKind kind, std::span<const uint64_t> pages) {
    if (pages.empty() || !has_index_meta(store)) return;
    auto span = page_span(pages);
    std::string_view tag = section_tag(kind);
    const std::pair<std::string, uint64_t> rows[] = {
        {fmt::format("{}_page_start", tag), span.first},
        {fmt::format("{}_page_end", tag), span.last},
        {fmt::format("{}_page_count", tag), span.count},
    };
    // A row that fails does not keep the remaining ones from being written.
    for (const auto& [key, value] : rows) (void)set_index_meta(store, key, value);
}

Result<uint64_t> write_chargen_flags(const db::Db& store, std::span<const uint64_t> pages) {
    if (pages.empty()) return 0;
    return set_section_flag(store, SectionKind::Chargen, pages);
}

Status record_chargen_pages(const db::Db& store, std::span<const uint64_t> pages) {
    if (pages.empty() || !has_index_meta(store)) return {};
    auto span = page_span(pages);
    TOMEVA_TRY_VOID(set_index_meta(store, "chargen_page_start", span.first));
    TOMEVA_TRY_VOID(set_index_meta(store, "chargen_page_end", span.last));
    TOMEVA_TRY_VOID(set_index_meta(store, "chargen_page_count", span.count));
    return {};
}

void tag_sections(const db::Db& store, std::span<const std::string> pages, const std::function<bool()>& stopped) {
    for (const auto& rule : kSectionTagRules) {
        // Asked between kinds, so a kind already begun is finished. The first test is needed
        // because calling an empty std::function throws.
        if (stopped && stopped()) return;
        std::string_view tag = section_tag(rule.kind);
        auto found = fill_page_gaps(detect_section_pages(*rule.detector, pages), rule.gap_width);
        if (found.empty()) {
            eprintln("{}", rule.nothing_found);
            continue;
        }
        auto changed = set_section_flag(store, rule.kind, found);
        // Leaves before the range rows, so no range is recorded for flags that were rolled back.
        if (!changed) {
            eprintln("[{}] tagging failed: {}", tag, changed.error().message);
            continue;
        }
        record_section_pages(store, rule.kind, found);
        eprintln("[{}] tagged {} chunks", tag, *changed);
    }
}

void ensure_section_flag_columns(const db::Db& store) {
    for (const auto& info : kTaggedSectionKinds) {
        if (auto r = ensure_flag_column(store, info.kind); !r) {
            eprintln("[section_tags] column init failed: {}", r.error().message);
            return;
        }
    }
}

std::vector<uint64_t> tag_chargen_pages(std::span<const std::string> pages) {
    return fill_page_gaps(detect_chargen_pages(pages), kChargenGapWidth);
}

void run_chargen_tagging(std::span<const std::string> pages, const WithStore& with_store) {
    auto found = tag_chargen_pages(pages);
    if (found.empty()) {
        eprintln("[chargen] no character creation pages detected");
        return;
    }
    eprintln("[chargen] detected {} chargen pages: {}", found.size(), format_page_list(found));
    // The callback borrows `found` and has to run before this function returns. With no pages
    // found, `with_store` is not called at all.
    with_store([&](const db::Db& store) {
        auto changed = write_chargen_flags(store, found);
        if (!changed) {
            eprintln("[chargen] tagging failed: {}", changed.error().message);
            return;
        }
        eprintln("[chargen] tagged {} chunks", *changed);
        (void)record_chargen_pages(store, found);
    });
}

}  // namespace tomeva
