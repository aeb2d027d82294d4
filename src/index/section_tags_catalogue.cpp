// Detectors of catalogue sections: antagonists, bestiary, equipment, spell
// lists, item catalogues.
#include <optional>
#include <unicode/uchar.h>

#include "index/page_filters.hpp"
#include "index/section_tags.hpp"
#include "index/section_tags_frame.hpp"
#include "support/utf8.hpp"
#include "support/words.hpp"

namespace tomeva {

using namespace section_frame;

namespace {

// Antagonists, villains, sample characters.
constexpr std::string_view kAntagonistHeadings[] = {
    "antagonist", "antagonists", "bestiary", "creatures", "storytelling characters",
    "storyteller characters", "threats", "the threat", "rogues gallery", "rogues' gallery",
    "sample characters", "sample npcs", "sample character", "ready-made characters", "enemies",
    "opposition", "notable characters"};
// "roleplaying hint" contains "roleplaying", so it counts as two distinct markers.
constexpr std::string_view kAntagonistMarkers[] = {
    "tactics", "roleplaying", "roleplaying hint", "storytelling hint", "storytelling notes",
    "background:", "appearance:", "personality:", "motivation:", "goals:", "nature:", "demeanor:",
    "demeanour:", "notable powers", "special powers", "special abilities", "quote:", "sire:",
    "haven:", "pack:", "concept:"};

// Monster stat blocks.
constexpr std::string_view kBestiaryPenalty[] = {
    "roleplaying hint", "storytelling hint", "background:", "personality:", "appearance:",
    "variant rule", "dungeon master", "adventure design", "this variant", "optional rule"};
// One of these anywhere in the text counts as a heading; the line it stands on is not examined.
// "paracritters" also contains the stat phrase "paracritter" and so scores in both lists.
constexpr std::string_view kBestiaryHeadings[] = {
    "bestiary", "monsters", "creatures", "monster manual", "encounter tables", "paracritters",
    "critters", "adversaries"};
constexpr std::string_view kBestiaryStatPhrases[] = {
    "challenge rating", "legendary actions", "legendary resistance", "lair actions", "multiattack",
    "fort/ref/will", "space/reach", "special attacks", "special qualities", "spell-like abilities",
    "critter powers", "paracritter", "hit points:", "armor class:", "reactions:",
    "melee weapon attack:", "ranged weapon attack:"};

// Weapons, armour, gear.
constexpr std::string_view kEquipmentAttackPhrases[] = {
    "melee weapon attack:", "ranged weapon attack:", "weapon attack:", "spell attack:"};
// "magic item creation" contains "item creation", so that one phrase makes two penalties and is
// enough to reject a page.
constexpr std::string_view kEquipmentPenalty[] = {
    "to create", "crafting dc", "item creation", "magic item creation", "nonmagical weapons",
    "nonmagical attacks"};
constexpr std::string_view kEquipmentHeadings[] = {
    "melee weapons", "ranged weapons", "simple weapons", "martial weapons", "light armor",
    "medium armor", "heavy armor", "adventuring gear", "firearms", "explosives", "cyberware",
    "bioware", "nanoware", "genetech", "drones", "vehicles"};
// Matched inside words as well, so short entries such as "gp" can be hit by ordinary text. That is
// why equipment_score wants three different ones when there is no heading.
constexpr std::string_view kEquipmentFields[] = {
    "thrown", "two-handed", "finesse", "versatile", "gp", "lb.", "range incr", "masterwork",
    "damage value", "ap:", "availability:", "nuyen", "restriction:", "recoil", "capacity:",
    "rating:", "cost:", "weight:"};

// Spell lists and spell descriptions.
constexpr std::string_view kSpellListPenalty[] = {"spell slots", "spells per day", "cantrips known"};
constexpr std::string_view kSpellListHeadings[] = {
    "spell list", "spell lists", "arcane spells", "divine spells", "occult spells", "druid spells",
    "ranger spells", "bard spells", "wizard spells", "sorcerer spells", "warlock spells",
    "cleric spells", "paladin spells", "spells known", "spells prepared", "complex forms",
    "rituals", "cantrips", "orisons"};
// "cantrip" and "complex form" are also found inside the headings "cantrips" and "complex forms",
// so those headings bring an entry phrase with them.
constexpr std::string_view kSpellEntryPhrases[] = {
    "casting time:", "cast time:", "range:", "duration:", "components:", "saving throw:",
    "spell resistance:", "concentration, up to", "verbal, somatic", "somatic, material",
    "1 action", "1 bonus action", "1 reaction", "instantaneous", "1st-level", "2nd-level",
    "3rd-level", "4th-level", "5th-level", "6th-level", "7th-level", "8th-level", "9th-level",
    "cantrip", "complex form", "fading value:", "action type:"};

// Catalogues of ready-made items and devices.
constexpr std::string_view kItemCatalogueHeadings[] = {
    "sample devices", "sample items", "sample equipment", "example devices", "example items",
    "example equipment", "weird science devices", "weird science items", "devices and gadgets",
    "wonders and devices", "equipment list", "gear list", "items available", "catalog",
    "catalogue", "item catalog", "available items", "available devices", "available equipment",
    "notable devices", "notable items", "devices include", "items include", "ready-made items",
    "pre-made items"};
// The blank at the end of "pts per " and "points per " keeps them from matching "pts perhaps" or a
// line that ends in "per". "not available for purchase" counts twice, as it contains "not
// available".
constexpr std::string_view kItemCatalogueFields[] = {
    "cost:", "function:", "effect:", "power:", "limitation:", "pts per ", "points per ",
    "not for sale", "not available for purchase", "not available", "arete 5", "arete 6", "arete 7",
    "arete 8", "quintessence per use", "quintessence per activation", "requires:", "description:",
    "item bonus", "weapon property", "armor property", "rarity: common", "rarity: uncommon",
    "rarity: rare"};

// Lists of one phrase each, because a scan reports counts per list and not which phrase was found.
// bestiary_score needs to know that both are present.
constexpr std::string_view kHitPoints[] = {"hit points:"};
constexpr std::string_view kArmorClass[] = {"armor class:"};

// A heading alone gives 0.35 and passes the threshold of 0.25. Without one, three markers are
// needed (0.3), or two in the later part of the book (0.1 + 0.2).
std::optional<float> antagonist_score(std::string_view page, float p) {
    // Built on the first call and shared by all later ones. The order of the lists here fixes the
    // indices into `hits` below.
    static const PhraseMatcher matcher{kAntagonistHeadings, kAntagonistMarkers};
    // The lines serve for the length test alone; the matcher reads the whole page. No phrase
    // contains a line break, so one that is split over two lines is not found.
    auto lines = page_lines(page);
    if (lines.size() < 4) return std::nullopt;
    auto hits = matcher.scan(page);
    float heading = flag(hits[0].any());
    uint32_t a = hits[1].distinct;
    return cap((p > 0.55f ? 0.1f : 0.0f) + 0.35f * heading + std::min(0.1f * float(a), 0.55f));
}

// Stat phrases carry the score and prose about monsters lowers it. Three phrases that include "hit
// points:" and "armor class:" give 0.27 + 0.15 = 0.42 and pass 0.4 without a heading; one penalty
// phrase brings that down to 0.27.
std::optional<float> bestiary_score(std::string_view page, float p) {
    static const PhraseMatcher matcher{kBestiaryPenalty, kBestiaryHeadings, kBestiaryStatPhrases, kHitPoints,
                                       kArmorClass};
    auto lines = page_lines(page);
    if (lines.size() < 4) return std::nullopt;
    auto hits = matcher.scan(page);
    uint32_t penalty = hits[0].distinct;
    if (penalty >= 2) return std::nullopt;
    bool heading = hits[1].any();
    uint32_t a = hits[2].distinct;
    // Without a heading, one or two stat phrases are too little evidence, wherever the page lies.
    if (a < 3 && !heading) return std::nullopt;
    // Both phrases are in the stat list too, so the pair is worth 0.18 there and another 0.15
    // here.
    bool statblock = hits[3].any() && hits[4].any();
    return clamp01((p > 0.45f ? 0.1f : 0.0f) + 0.3f * flag(heading) + std::min(0.09f * float(a), 0.55f) +
                   0.15f * flag(statblock) - 0.15f * float(penalty));
}

// The position is not used. On a page of 20 lines with 12 short ones, the layout gives 0.2 * 12 /
// 20 = 0.12: a heading lifts that to 0.37 and passes 0.35, three fields reach 0.33 and fail, four
// reach 0.40.
std::optional<float> equipment_score(std::string_view page, float) {
    static const PhraseMatcher matcher{kEquipmentAttackPhrases, kEquipmentPenalty, kEquipmentHeadings,
                                       kEquipmentFields};
    auto lines = page_lines(page);
    if (lines.size() < 5) return std::nullopt;
    auto hits = matcher.scan(page);
    // A single attack line, as found in a stat block, rules the page out however many equipment
    // fields it has.
    if (hits[0].any()) return std::nullopt;
    uint32_t penalty = hits[1].distinct;
    if (penalty >= 2) return std::nullopt;
    bool heading = hits[2].any();
    uint32_t a = hits[3].distinct;
    if (a < 3 && !heading) return std::nullopt;
    // Lines of fewer than ten words, as in tables and price lists. The length test above also
    // keeps the division by the line count from meeting zero.
    uint32_t b = 0;
    for (auto line : lines)
        if (count_words(line) < 10) ++b;
    return clamp01(std::min(0.2f * float(b) / float(lines.size()), 0.2f) + 0.25f * flag(heading) +
                   std::min(0.07f * float(a), 0.45f) - 0.2f * float(penalty));
}

// A heading alone gives 0.3 and passes 0.28; without one, four entry phrases are needed (0.32),
// although two get past the gate. "cantrips known" by itself is a penalty, a heading and an entry
// phrase at once: 0.3 + 0.08 - 0.15 = 0.23, which fails.
std::optional<float> spell_list_score(std::string_view page, float) {
    static const PhraseMatcher matcher{kSpellListPenalty, kSpellListHeadings, kSpellEntryPhrases};
    auto lines = page_lines(page);
    if (lines.size() < 5) return std::nullopt;
    auto hits = matcher.scan(page);
    uint32_t penalty = hits[0].distinct;
    if (penalty >= 2) return std::nullopt;
    bool heading = hits[1].any();
    uint32_t a = hits[2].distinct;
    if (a < 2 && !heading) return std::nullopt;
    return clamp01(0.3f * flag(heading) + std::min(0.08f * float(a), 0.55f) - 0.15f * float(penalty));
}

// "Name words (details)": a closing bracket at or after the first opening
// one, and one to six words before it.
bool is_name_with_details(std::string_view line) {
    // "Boots of Speed (rare)" has three words before the bracket and matches; "(rare) Boots" has
    // none and does not. What follows the closing bracket is ignored.
    size_t open = line.find('(');
    if (open == std::string_view::npos || line.find(')', open) == std::string_view::npos) return false;
    size_t words = count_words(line.substr(0, open));
    return words >= 1 && words <= 6;
}

// One to five words, every letter upper case, at least one letter.
bool is_capitals_line(std::string_view line) {
    size_t words = count_words(line);
    if (words < 1 || words > 5) return false;
    bool letter = false;
    size_t i = 0;
    while (i < line.size()) {
        auto cp = UChar32(next_code_point(line, i));
        // Digits, blanks and signs are passed over, so "RING +2" qualifies, while "123" ends
        // without a letter and does not.
        if (!u_hasBinaryProperty(cp, UCHAR_ALPHABETIC)) continue;
        // Letters of scripts without case are alphabetic but not upper case, so they fail here
        // too.
        if (!u_hasBinaryProperty(cp, UCHAR_UPPERCASE)) return false;
        letter = true;
    }
    return letter;
}

// The line count is the sole reason to reject a page; there are no penalty phrases. A heading
// (0.35) or four fields (0.32) pass 0.3 alone. Layout alone stops at 0.25 and needs one field
// more, for 0.33.
std::optional<float> item_catalogue_score(std::string_view page, float) {
    static const PhraseMatcher matcher{kItemCatalogueHeadings, kItemCatalogueFields};
    auto lines = page_lines(page);
    if (lines.size() < 4) return std::nullopt;
    auto hits = matcher.scan(page);
    float heading = flag(hits[0].any());
    uint32_t a = hits[1].distinct;
    uint32_t b = 0, c = 0;
    for (auto line : lines) {
        // The two tests are independent: "BOOTS (RARE)" passes both and counts twice.
        if (is_name_with_details(line)) ++b;
        if (is_capitals_line(line)) ++c;
    }
    // The factor 2 lets the layout share reach its cap of 0.25 when one line in eight matches.
    return cap(std::min(2.0f * float(b + c) / float(lines.size()), 0.25f) + 0.35f * heading +
               std::min(0.08f * float(a), 0.35f));
}

}  // namespace

// The thresholds are tuned to the weights in the score functions above, so a changed weight or cap
// shifts which pages are accepted.
const SectionDetector kAntagonistDetector{SectionKind::Antagonist, 0.25f, antagonist_score};
const SectionDetector kBestiaryDetector{SectionKind::Bestiary, 0.4f, bestiary_score};
const SectionDetector kEquipmentDetector{SectionKind::Equipment, 0.35f, equipment_score};
const SectionDetector kSpellListDetector{SectionKind::SpellList, 0.28f, spell_list_score};
const SectionDetector kItemCatalogueDetector{SectionKind::ItemCatalogue, 0.3f, item_catalogue_score};

}  // namespace tomeva
