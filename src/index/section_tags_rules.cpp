// Detectors of rules sections: character creation, glossary, trait
// reference, resolution rules, conditions, class features, item creation.
#include <optional>

#include "index/page_filters.hpp"
#include "index/section_tags.hpp"
#include "index/section_tags_frame.hpp"
#include "support/words.hpp"

namespace tomeva {

using namespace section_frame;

namespace {

// Character creation.
constexpr std::string_view kChargenHeadings[] = {
    "character creation", "creating characters", "creating a character", "character generation",
    "making characters", "making a character", "building your character", "how to create",
    "the creation process", "chargen", "character design"};
// Matching is by substring, so "step 1" is also found in "step 10". The list is judged by lines,
// not by distinct phrases: a line with both "step 1" and "first step" still counts once.
constexpr std::string_view kChargenSteps[] = {
    "step 1", "step 2", "step 3", "step 4", "step 5", "step one", "step two", "step three",
    "step four", "step five", "stage 1", "stage 2", "stage one", "stage two", "phase 1", "phase 2",
    "phase one", "phase two", "first step", "second step", "third step", "step-by-step", "step by step"};
// Short verbs match inside longer words too: "place" is found in "replace", "pick" in "picking".
// One such line weighs little, because chargen_score uses the share of lines and not the bare
// count.
constexpr std::string_view kChargenAllocation[] = {
    "distribute", "spend", "assign", "allocate", "prioritise", "prioritize", "choose", "select",
    "pick", "place", "put points", "free points", "bonus points", "starting points",
    "creation points", "freebie", "merit points", "flaw points", "primary", "secondary",
    "tertiary", "dots in", "points in", "points among", "points between", "raising",
    "increase your", "improve your"};
// "character creation" stands here and among the headings, so a page with that phrase gains the
// heading part and a creation-term line as well.
constexpr std::string_view kChargenTerms[] = {
    "character creation", "character generation", "creating a character", "creating your character",
    "make a character", "build a character", "new character", "character concept", "attributes",
    "skills", "abilities", "backgrounds", "advantages", "disadvantages", "flaws", "merits",
    "archetype", "nature", "demeanour", "demeanor", "concept", "history", "backstory", "starting",
    "beginning character", "experience points", "starting experience", "clan", "class", "race",
    "origin", "lineage", "tradition", "template", "character type"};

// Glossary.
constexpr std::string_view kLexiconHeadings[] = {
    "lexicon", "glossary", "key terms", "terminology", "definitions", "game terms", "important terms",
    "terms and definitions"};
// Tried in this order; the first one found in a line decides.
constexpr std::string_view kLexiconSeparators[] = {": ", " - ", " \u2014 "};

// Trait reference.
constexpr std::string_view kSystemTraitPenalty[] = {
    "step 1", "step 2", "step 3", "distribute", "freebie", "spend points", "starting points",
    "bonus points"};
// A plural contains its singular, so "ratings" never adds a line that "rating" has not already
// marked. That is harmless here, as system_trait_score reads only the line count of this list.
constexpr std::string_view kSystemTraitWords[] = {
    "dots", "rating", "ratings", "ranks", "rank", "attribute", "attributes", "skill", "skills",
    "ability", "abilities", "trait", "traits", "1 to 5", "1-5", "one to five", "sphere", "spheres",
    "discipline", "disciplines", "advantage", "advantages", "background", "backgrounds", "virtue",
    "virtues", "willpower", "humanity"};

// Dice and resolution rules.
constexpr std::string_view kCoreMechanicPhrases[] = {
    "dice pool", "dice pools", "target number", "botch", "botches", "reroll", "re-roll",
    "automatic success", "automatic failure", "opposed roll", "contested roll", "extended action",
    "extended roll", "number of successes", "combat maneuver", "combat maneuvers",
    "combat maneuver bonus", "combat maneuver defense", "cmb", "cmd", "base attack bonus",
    "attack of opportunity", "attacks of opportunity", "iterative attack", "full-attack",
    "full attack action", "fortitude save", "reflex save", "will save", "concentration check",
    "concentration dc", "damage reduction", "spell resistance", "flanking", "proficiency bonus",
    "action surge", "death saving throw", "ability score improvement", "matrix action",
    "matrix actions", "device rating", "data processing", "biofeedback", "dumpshock", "hot-sim",
    "cold-sim", "attack rating", "sleaze"};
// Each distinct phrase costs core_mechanic_score 0.12, however often it occurs. "tradition" is
// also found in "traditional".
constexpr std::string_view kCoreMechanicPenalty[] = {
    "tradition", "technocracy", "camarilla", "sabbat", "in the year", "century", "history of"};

// Conditions.
constexpr std::string_view kConditionHeadings[] = {
    "conditions", "condition summary", "status effects", "conditions and effects",
    "conditions of combat", "special conditions", "appendix a"};
// Counted as distinct names over the whole page, so repeating "prone" ten times still counts one.
// Names match inside words as well: "studying" contains "dying".
constexpr std::string_view kConditionNames[] = {
    "blinded", "charmed", "deafened", "exhaustion", "frightened", "grappled", "incapacitated",
    "invisible", "paralyzed", "petrified", "poisoned", "prone", "restrained", "stunned",
    "unconscious", "confused", "cowering", "dazzled", "entangled", "fascinated", "fatigued",
    "flat-footed", "helpless", "nauseated", "panicked", "shaken", "sickened", "staggered", "dying",
    "bleeding out"};

// Class features.
constexpr std::string_view kClassFeatureHeadings[] = {
    "class features", "class feature", "archetype features", "subclass features", "rogue talents",
    "ninja tricks", "bloodline powers", "mercies", "ki pool", "grit", "panache",
    "positive qualities", "negative qualities", "adept powers", "metamagic", "initiation"};
// Counted as distinct phrases, so a page needs variety and not repetition to score. "you can" also
// matches "you cannot".
constexpr std::string_view kClassFeaturePhrases[] = {
    "at 1st level", "at 2nd level", "at 3rd level", "at 4th level", "at 5th level", "at 6th level",
    "at 7th level", "at 8th level", "at 9th level", "at 10th level", "at 11th level",
    "at 14th level", "starting at", "when you reach", "beginning at", "you gain", "you can",
    "you may", "the character gains", "once per", "bonus action", "as a reaction", "sneak attack",
    "bardic inspiration", "channel divinity", "wild shape", "action surge", "second wind",
    "arcane recovery", "divine smite", "uncanny dodge", "evasion", "bonus feat", "rogue talent",
    "weapon training", "weapon and armor proficiency", "positive quality", "negative quality",
    "adept power"};

// Item creation.
constexpr std::string_view kItemCreationPenalty[] = {
    "cost:", "function:", "effect:", "pts per ", "points per ", "not for sale",
    "not available for purchase", "arete 5", "arete 6", "arete 7", "arete 8",
    "quintessence per use", "sample devices", "example items", "weird science devices"};
// Only asked whether any phrase occurs; several headings on a page score no more than one, and
// overlaps such as "item creation" within "magic item creation" change nothing.
constexpr std::string_view kItemCreationHeadings[] = {
    "creating talismans", "creating fetishes", "creating devices", "creating wonders",
    "creating artifacts", "creating relics", "creating items", "creating magical items",
    "creating imbued items", "creating enchanted items", "creating hypertech", "item creation",
    "artifact creation", "talisman creation", "device creation", "fetish creation",
    "wonder creation", "crafting items", "crafting rules", "crafting and enchanting",
    "enchanting items", "imbuing items", "binding spirits", "building devices",
    "forging artifacts", "hypertech creation", "constructing devices", "procedure creation",
    "designing a construct", "building constructs", "creating fetishes", "creating tokens",
    "creating merits", "magic item creation", "crafting magic items", "item crafting",
    "downtime crafting", "creating potions", "creating scrolls", "creating wondrous items"};
// Overlapping phrases count separately here: "extended arete roll" holds both "extended arete" and
// "arete roll" and so adds 2 × 0.08. Check such overlaps before adding a phrase, since two
// distinct ones are enough to pass the entry test in item_creation_score.
constexpr std::string_view kItemCreationProcedure[] = {
    "to create a", "to create the", "to craft a", "to craft the", "to build a", "to build the",
    "to bind a", "to bind the", "to enchant a", "to enchant the", "to imbue a", "to imbue the",
    "to forge a", "to construct a", "in order to create", "in order to craft", "the mage must",
    "the crafter must", "the creator must", "the artificer must", "the craftsman must",
    "the smith must", "the character must", "creation ritual", "ritual of creation",
    "binding ritual", "arete roll", "extended arete", "extended roll", "successes needed",
    "successes required", "total successes", "effect rank", "rank of the talisman",
    "rank of the device", "quintessence cost", "quintessence per rank", "quintessence equal",
    "primal energy cost", "primal energy equal", "hours to create", "days to create",
    "hours of work", "time required", "time to craft", "time to create", "channels quintessence",
    "channel quintessence", "spend quintessence", "spend primal energy", "craft dc",
    "crafting dc", "gold piece cost", "gp cost", "spell prerequisite", "feat prerequisite",
    "days of work", "workweek", "dots of", "merit dots", "rite of", "performs the rite"};
// Singular and plural are separate entries, so the word "talismans" alone counts two. Four
// distinct entries already reach the limit of 0.15 (4 × 0.04 = 0.16).
constexpr std::string_view kItemCreationObjects[] = {
    "talisman", "talismans", "fetish", "fetishes", "device", "devices", "wonder", "wonders",
    "artifact", "artifacts", "gadget", "gadgets", "hypertech", "relic", "relics",
    "enchanted item", "enchanted object", "magical item", "magic item", "imbued item",
    "imbued object", "foci", "focus", "magical focus", "ritual item", "ritual object", "token",
    "tokens", "construct", "constructs"};

std::optional<float> chargen_score(std::string_view page, float) {
    // Built once, on the first call, and only read afterwards. The order of the lists fixes the
    // indices into hits below: 0 headings, 1 steps, 2 allocation, 3 terms. Reordering them here
    // without changing the indices would swap the weights.
    static const PhraseMatcher matcher{kChargenHeadings, kChargenSteps, kChargenAllocation, kChargenTerms};
    auto lines = page_lines(page);
    // Besides turning away tiny pages, this keeps the divisor of the ratios from being zero.
    if (lines.size() < 3) return std::nullopt;
    // Step, allocation and creation-term lines: a line may count in all three.
    auto hits = matcher.scan(page);
    float heading = flag(hits[0].any());
    // These counts come from splitting the raw page at "\n", while n comes from page_lines. The
    // min in the sum holds each part to its weight even if the two ways of counting differ.
    uint32_t a = hits[1].lines, b = hits[2].lines, c = hits[3].lines;
    size_t n = lines.size();
    // The weights add up to 1.15, so a page where everything matches is cut to 1.0 by cap.
    return cap(0.25f * heading + 0.3f * std::min(1.0f, ratio(a, n)) + 0.35f * std::min(1.0f, ratio(b, n)) +
               0.25f * std::min(1.0f, ratio(c, n)));
}

// Tells whether a line reads as a short term, a separator and an explanation: "Botch: a roll that
// fails badly" has one word before ": " and enough after it.
bool is_glossary_entry(std::string_view line) {
    for (auto sep : kLexiconSeparators) {
        size_t at = line.find(sep);
        // Only an absent separator moves on to the next one. "Hit Points - the damage you can
        // take: a measure" is judged at ": ", where more than five words come before, and is
        // refused although " - " would have fitted.
        if (at == std::string_view::npos) continue;
        size_t before = count_words(line.substr(0, at));
        // The tail is counted from the separator on, so the separator is part of the text handed
        // to count_words. A line that begins with a separator has no term before it and is
        // refused.
        return before >= 1 && before <= 5 && count_words(line.substr(at)) >= 3;
    }
    return false;
}

// Combines a heading with the share of glossary-shaped lines: 18 entries in 30 lines under a
// heading give 0.35 + 0.55 × 0.6 = 0.68. Without a heading the score ends at 0.55.
std::optional<float> lexicon_score(std::string_view page, float p) {
    static const PhraseMatcher matcher{kLexiconHeadings};
    // Tested before the page is split or scanned, so a refusal by p costs no text work.
    if (p > 0.2f) return std::nullopt;
    auto lines = page_lines(page);
    if (lines.size() < 4) return std::nullopt;
    float heading = flag(matcher.scan(page)[0].any());
    uint32_t a = 0;
    for (auto line : lines)
        if (is_glossary_entry(line)) ++a;
    return cap(0.35f * heading + 0.55f * std::min(1.0f, ratio(a, lines.size())));
}

// Rewards trait words and short lines and takes off for wording of a creation procedure. With 40
// lines, 20 holding trait words, 30 short and one penalty phrase: 0.25 + 0.225 - 0.1 = 0.375.
std::optional<float> system_trait_score(std::string_view page, float) {
    static const PhraseMatcher matcher{kSystemTraitPenalty, kSystemTraitWords};
    auto lines = page_lines(page);
    if (lines.size() < 5) return std::nullopt;
    auto hits = matcher.scan(page);
    uint32_t penalty = hits[0].distinct;
    // One penalty phrase only lowers the score; two different ones refuse the page. The same
    // phrase repeated stays at one.
    if (penalty >= 2) return std::nullopt;
    uint32_t a = hits[1].lines;
    uint32_t b = 0;
    for (auto line : lines)
        if (count_words(line) < 12) ++b;
    size_t n = lines.size();
    // Needs clamp01 and not cap: with no matching and no short line, one penalty would leave -0.1,
    // which becomes 0.
    return clamp01(0.5f * std::min(1.0f, ratio(a, n)) + 0.3f * std::min(1.0f, ratio(b, n)) - 0.1f * float(penalty));
}

// Scores by the number of different phrases, without regard to page length. Five phrases and one
// penalty give 0.4 - 0.12 = 0.28; from nine phrases on the gain stays at 0.7.
std::optional<float> core_mechanic_score(std::string_view page, float) {
    static const PhraseMatcher matcher{kCoreMechanicPhrases, kCoreMechanicPenalty};
    auto lines = page_lines(page);
    if (lines.size() < 4) return std::nullopt;
    auto hits = matcher.scan(page);
    uint32_t a = hits[0].distinct, penalty = hits[1].distinct;
    // Nested phrases count each: "dice pools" and "botches" alone give four, because their
    // singulars are in the list too.
    if (a < 3) return std::nullopt;
    // The gain is limited before the penalty is taken off, so penalties still lower a page with
    // very many phrases. Three phrases and three penalties would give -0.12 and end at 0.
    return clamp01(std::min(0.08f * float(a), 0.7f) - 0.12f * float(penalty));
}

// Sums a bonus for p above 0.45, the distinct condition names and a heading. At p = 0.5 with four
// names and no heading: 0.1 + 0.28 = 0.38. The names stop adding at the eighth (0.56 cut to 0.5).
std::optional<float> condition_score(std::string_view page, float p) {
    static const PhraseMatcher matcher{kConditionHeadings, kConditionNames};
    auto lines = page_lines(page);
    if (lines.size() < 4) return std::nullopt;
    auto hits = matcher.scan(page);
    bool heading = hits[0].any();
    uint32_t a = hits[1].distinct;
    // Either three names or a heading is enough; a heading with no names still scores 0.35.
    if (a < 3 && !heading) return std::nullopt;
    return cap((p > 0.45f ? 0.1f : 0.0f) + std::min(0.07f * float(a), 0.5f) + 0.35f * flag(heading));
}

// Heading part plus 0.07 for each distinct phrase, up to 0.55: three phrases under a heading give
// 0.21 + 0.3 = 0.51. Both ends of the p range, 0.08 and 0.85, are still accepted.
std::optional<float> class_feature_score(std::string_view page, float p) {
    static const PhraseMatcher matcher{kClassFeatureHeadings, kClassFeaturePhrases};
    if (p < 0.08f || p > 0.85f) return std::nullopt;
    auto lines = page_lines(page);
    if (lines.size() < 5) return std::nullopt;
    auto hits = matcher.scan(page);
    // A heading here is a phrase anywhere in the page, not a line of its own; "grit" is also found
    // in "integrity".
    bool heading = hits[0].any();
    uint32_t a = hits[1].distinct;
    if (a < 2 && !heading) return std::nullopt;
    return cap(std::min(0.07f * float(a), 0.55f) + 0.3f * flag(heading));
}

std::optional<float> item_creation_score(std::string_view page, float p) {
    static const PhraseMatcher matcher{kItemCreationPenalty, kItemCreationHeadings, kItemCreationProcedure,
                                       kItemCreationObjects};
    if (p < 0.08f || p > 0.75f) return std::nullopt;
    auto lines = page_lines(page);
    if (lines.size() < 5) return std::nullopt;
    auto hits = matcher.scan(page);
    uint32_t penalty = hits[0].distinct;
    // Up to two penalty phrases only cost 0.1 each; a third distinct one refuses the page,
    // whatever else it holds.
    if (penalty >= 3) return std::nullopt;
    bool heading = hits[1].any();
    uint32_t a = hits[2].distinct, b = hits[3].distinct;
    // Item words cannot carry a page alone: without a heading, at least two different procedure
    // phrases are needed.
    if (a < 2 && !heading) return std::nullopt;
    return clamp01(0.4f * flag(heading) + std::min(0.08f * float(a), 0.4f) + std::min(0.04f * float(b), 0.15f) -
                   0.1f * float(penalty));
}

}  // namespace

// The score functions have internal linkage and are reached from other files through these
// records. A namespace-scope const is itself local to its file unless an extern declaration came
// first, so section_tags.hpp has to stay included above.
const SectionDetector kChargenDetector{SectionKind::Chargen, 0.22f, chargen_score};
const SectionDetector kLexiconDetector{SectionKind::Lexicon, 0.28f, lexicon_score};
const SectionDetector kSystemTraitDetector{SectionKind::SystemTrait, 0.3f, system_trait_score};
const SectionDetector kCoreMechanicDetector{SectionKind::CoreMechanic, 0.3f, core_mechanic_score};
const SectionDetector kConditionDetector{SectionKind::Condition, 0.28f, condition_score};
const SectionDetector kClassFeatureDetector{SectionKind::ClassFeature, 0.28f, class_feature_score};
const SectionDetector kItemCreationDetector{SectionKind::ItemCreation, 0.3f, item_creation_score};

}  // namespace tomeva
