/*
 * Checks how book pages are scored, picked out and recorded as sections of a rule book, from a
 * single detector's arithmetic up to the flags and page ranges in a SQLite store. Small text
 * builders make pages whose scores can be worked out by hand, and the parameterised cases run each
 * page both through its detector and through detection over a whole book. The later tests build a
 * store with one chunk per page, run the tagging on it and read the result back with plain SQL.
 * Diagnostics go to standard error, so a test starts its capture before the call and ends it
 * before the next capture begins. Page numbers in results and in the store count from 1, while the
 * book vectors are indexed from 0.
 */
#include "index/section_tags.hpp"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sqlite3.h>

#include "index/section_tags_frame.hpp"
#include "index/store.hpp"
#include "kit/kit.hpp"
#include "kit/sql_rows.hpp"
#include "support/words.hpp"

#include <optional>
#include <random>
#include <string>
#include <vector>

namespace tomeva {
using testkit::sql_rows;

namespace {

// Every line gets its own newline, the last one included, so a caller can append further lines to
// the result without joining two of them.
std::string page_of(std::initializer_list<std::string_view> lines) {
    std::string out;
    for (auto l : lines) {
        out += l;
        out += '\n';
    }
    return out;
}

// Ends each copy with a newline for the same reason as page_of; zero times gives an empty string.
std::string repeat_line(std::string_view line, int times) {
    std::string out;
    for (int i = 0; i < times; ++i) {
        out += line;
        out += '\n';
    }
    return out;
}

// n lines of plain prose that no detector's vocabulary touches.
std::string prose_lines(int n) {
    return repeat_line("the quick brown fox jumps over the lazy dog again today", n);
}

// One page, the place it takes in a book, and the outcome expected there. An empty score differs
// from 0.0: the first means the detector declined to score the page, the second that it examined
// the page and found nothing.
struct ScoreCase {
    const char* name;
    const SectionDetector* detector;
    std::string page;
    size_t index;  // the page's 0-based position in a book of `pages` pages
    size_t pages;
    std::optional<float> score;  // nothing: skipped or rejected
    bool accepted;
};

class DetectorScores : public ::testing::TestWithParam<ScoreCase> {};

// Tests each case twice: the score computed directly, then the decision when the same page sits in
// a book of otherwise empty pages.
TEST_P(DetectorScores, ScoreAndThresholdDecision) {
    const auto& c = GetParam();
    // The position is the 0-based index over the page count, so index 9 of 20 gives 0.45 and the
    // last page never reaches 1.
    auto score = c.detector->score(c.page, float(c.index) / float(c.pages));
    // Must be an ASSERT, because the comparison below dereferences both optionals once the
    // computed one is set. The message prints -1 for a page without a score.
    ASSERT_EQ(score.has_value(), c.score.has_value()) << (score ? *score : -1.0f);
    if (score) {
        // The expected values are sums of rounded float products, so they are compared with a
        // tolerance instead of for equality.
        EXPECT_NEAR(*score, *c.score, 1e-6);
    }

    // The book needs exactly c.pages entries, or detection would place the page at another
    // position than the direct call did. The other pages stay empty, so an extra hit among them
    // would fail the test.
    std::vector<std::string> book(c.pages);
    book[c.index] = c.page;
    testing::internal::CaptureStderr();
    auto accepted = detect_section_pages(*c.detector, book);
    std::string err = testing::internal::GetCapturedStderr();
    if (c.accepted) {
        EXPECT_EQ(accepted, std::vector<uint64_t>{c.index + 1});
        // The log line carries the 1-based page number and the score rounded to two decimals, so
        // 0.3055 would print as 0.31.
        EXPECT_EQ(err, fmt::format("[{}] page {} score {:.2f}\n", section_tag(c.detector->kind), c.index + 1, *c.score));
    } else {
        EXPECT_TRUE(accepted.empty());
        EXPECT_EQ(err, "");
    }
}

// Counts as a glossary entry: a two-word term, a colon, then a longer explanation.
const std::string kLexiconEntry = "Dice Pool: the number of dice you roll";

// 20 lines, 18 of them short: heading "martial weapons", three table fields.
std::string weapons_page() {
    // These four lines, the fourteen below and two long ones make 20. The equipment score follows
    // from that: 0.2 * 18/20 for short lines, 0.25 for the heading and 0.21 for three fields, 0.64
    // in all. Adding or removing a line changes the share and every expectation built on it.
    std::string page = page_of({"Martial Weapons", "Rapier 25 finesse", "Javelin 5 thrown", "Longsword 15 versatile"});
    for (int i = 0; i < 14; ++i) page += fmt::format("Item number {}\n", i);
    return page + repeat_line("these weapons require special training to use well in any fight today", 2);
}

// Builds the table of cases. Many come in pairs that differ in one line or one page position, so
// that a changed weight, limit or window edge breaks one of the two.
std::vector<ScoreCase> score_cases() {
    std::vector<ScoreCase> v;
    // Takes the detector by reference and stores its address, so the argument has to be an object
    // that outlives the test run, never a temporary.
    auto add = [&](const char* name, const SectionDetector& d, std::string page, size_t index, size_t pages,
                   std::optional<float> score, bool accepted) {
        v.push_back({name, &d, std::move(page), index, pages, score, accepted});
    };

    // Line minimum: blank and white-space-only lines do not count.
    add("min_lines_met", kAntagonistDetector, page_of({"Sample Characters", "one", "two", "three"}), 0, 10, 0.35f,
        true);
    // Five lines, but only three with text, one fewer than in the case above. The heading would
    // have been enough for acceptance, so the missing score comes from the line count alone.
    add("min_lines_short", kAntagonistDetector, page_of({"Sample Characters", "", "   \t", "one", "two"}), 0, 10,
        std::nullopt, false);

    // Character creation: heading, step, allocation and creation-term lines.
    add("chargen_steps", kChargenDetector,
        page_of({"Character Creation", "Step 1: Choose a concept", "Step 2: Assign your attributes",
                 "the rest of this chapter explains"}),
        4, 10, 0.25f + 0.3f * 0.5f + 0.35f * 0.5f + 0.25f * 0.75f, true);
    // A page inside the window without a single hit scores 0.0, not nothing. In the case above the
    // heading gives 0.25, and the shares of step, allocation and creation-term lines are 2/4, 2/4
    // and 3/4, for a total of 0.7625.
    add("chargen_prose", kChargenDetector, prose_lines(5), 4, 10, 0.0f, false);

    // Glossary entry lines, judged at the first separator found.
    add("lexicon_entry", kLexiconDetector, repeat_line(kLexiconEntry, 4), 0, 10, 0.55f, true);
    // The term is the same as in the accepted entry, but one word after the colon is too little of
    // an explanation, and no line counts.
    add("lexicon_two_words_after", kLexiconDetector, repeat_line("Dice Pool: none", 4), 0, 10, 0.0f, false);
    // Six words stand before the colon, too many for a term, although the explanation after it is
    // short as well.
    add("lexicon_six_words_before", kLexiconDetector, repeat_line("A very long term name here: means this", 4), 0,
        10, 0.0f, false);
    // Split at the hyphen this would be a valid entry with the term "Range". The colon takes
    // precedence although it comes later in the line, which leaves far too many words in front of
    // it.
    add("lexicon_colon_first", kLexiconDetector,
        repeat_line("Range - the distance in feet to the target: see below", 4), 0, 10, 0.0f, false);
    // The same opening without a colon: now the hyphen separates, and the line counts in full.
    add("lexicon_hyphen", kLexiconDetector, repeat_line("Range - the distance in feet", 4), 0, 10, 0.55f, true);
    add("lexicon_em_dash", kLexiconDetector, repeat_line("Range \u2014 the distance in feet", 4), 0, 10, 0.55f,
        true);
    // One heading is worth 0.35 and passes without any entry line.
    add("lexicon_heading_only", kLexiconDetector, "Glossary\n" + prose_lines(3), 0, 10, 0.35f, true);
    // The 0.55 for entries is scaled by their share of the lines. Five of ten give 0.275 and are
    // refused, while six of eleven in the next case give 0.3 and pass, so the two enclose the
    // threshold.
    add("lexicon_5_of_10", kLexiconDetector, repeat_line(kLexiconEntry, 5) + prose_lines(5), 0, 10, 0.275f, false);
    add("lexicon_6_of_11", kLexiconDetector, repeat_line(kLexiconEntry, 6) + prose_lines(5), 0, 10,
        0.55f * (6.0f / 11.0f), true);
    // Window p <= 0.2: page 3 of 10 is examined, page 4 is not.
    add("lexicon_p_0_2", kLexiconDetector, repeat_line(kLexiconEntry, 4), 2, 10, 0.55f, true);
    add("lexicon_p_0_3", kLexiconDetector, repeat_line(kLexiconEntry, 4), 3, 10, std::nullopt, false);

    // Trait reference: trait lines, short lines, the penalty.
    add("trait_ratings", kSystemTraitDetector, repeat_line("Strength rating", 5), 3, 10, 0.8f, true);
    // Four of five lines are trait lines and all five are short: 0.5 * 0.8 + 0.3 is 0.7, and the
    // single penalty phrase brings it down to 0.6.
    add("trait_one_penalty", kSystemTraitDetector, repeat_line("Strength rating", 4) + "Step 1\n", 3, 10,
        0.5f * 0.8f + 0.3f - 0.1f, true);
    // Both penalty phrases stand on one line and still reject the page, so penalties are counted
    // by phrase and not by line.
    add("trait_two_penalties", kSystemTraitDetector, repeat_line("Strength rating", 4) + "Step 1, distribute\n", 3,
        10, std::nullopt, false);

    // Resolution rules: phrases that contain one another count separately.
    add("core_three", kCoreMechanicDetector, page_of({"Roll the dice pool", "against a target number", "a botch", "x"}),
        5, 10, 0.24f, false);
    // The plural adds one hit to the case above, because "dice pools" also contains "dice pool".
    // At 0.08 a phrase, the score rises from 0.24 to 0.32 and crosses the threshold.
    add("core_nested_four", kCoreMechanicDetector,
        page_of({"Roll the dice pools", "against a target number", "a botch", "x"}), 5, 10, 0.32f, true);
    // The mention of history takes 0.12 off the 0.32 of the case above, enough to refuse the page.
    add("core_history", kCoreMechanicDetector,
        page_of({"Roll the dice pools", "against a target number", "a botch", "a history of the game"}), 5, 10, 0.2f,
        false);
    // Two phrases fall short of the minimum of hits, so the page gets no score at all instead of
    // 0.16.
    add("core_two", kCoreMechanicDetector, page_of({"Roll the dice pool", "a botch", "x", "y"}), 5, 10, std::nullopt,
        false);

    // Conditions: the late-book bonus is strict at p = 0.45.
    add("condition_heading_late", kConditionDetector, "Conditions\n" + prose_lines(3), 9, 10, 0.45f, true);
    // Without the bonus the heading's 0.35 still passes; the case above gains 0.1 for standing at
    // position 0.9.
    add("condition_heading_early", kConditionDetector, "Conditions\n" + prose_lines(3), 0, 10, 0.35f, true);
    // Four names at 0.07 each give 0.28, with two of them on one line, so names are counted rather
    // than lines. Index 9 of 20 is exactly 0.45 and earns no bonus, which would have made it 0.38.
    add("condition_four_names", kConditionDetector,
        page_of({"blinded and charmed", "deafened", "prone", "x"}), 9, 20, 0.28f, true);
    // Two names are too few for a score, even at position 0.95 where the bonus would apply.
    add("condition_two_names", kConditionDetector, page_of({"blinded", "charmed", "x", "y"}), 19, 20, std::nullopt,
        false);

    // Class features: four phrases reach the threshold exactly; window edges.
    std::string features = page_of({"At 1st level you gain a feature.", "You can use it once per day.", "a", "b", "c"});
    // The four phrases sit on two lines and give 4 * 0.07 = 0.28, which is accepted, so a score
    // equal to the threshold passes.
    add("class_feature_four", kClassFeatureDetector, features, 5, 10, 0.28f, true);
    // The three window cases use a book of 100 pages to place the page in steps of 0.01: position
    // 0 is outside, 0.08 is inside and 0.86 is outside again.
    add("class_feature_before_window", kClassFeatureDetector, features, 0, 100, std::nullopt, false);
    add("class_feature_window_start", kClassFeatureDetector, features, 8, 100, 0.28f, true);
    add("class_feature_after_window", kClassFeatureDetector, features, 86, 100, std::nullopt, false);

    // Item creation: three catalogue markers reject the page even under a heading.
    add("item_creation_heading", kItemCreationDetector, "Creating Talismans\n" + prose_lines(4), 1, 10, 0.4f + 0.08f, true);
    // Each marker costs 0.1, so 0.48 drops to 0.28 and is refused. The prose shrinks as markers
    // are added, which keeps all three heading pages at five lines.
    add("item_creation_two_markers", kItemCreationDetector, "Creating Talismans\nCost: 3\nEffect: x\n" + prose_lines(2),
        1, 10, 0.4f + 0.08f - 0.2f, false);
    add("item_creation_three_markers", kItemCreationDetector,
        "Creating Talismans\nCost: 3\nFunction: y\nEffect: x\n" + prose_lines(1), 1, 10, std::nullopt, false);
    // Without a heading, the wording of the procedure alone has to carry the page: 0.36 passes
    // here.
    add("item_creation_procedure", kItemCreationDetector,
        page_of({"To create a talisman the mage must spend", "a quintessence cost and", "hours of work", "x", "y"}), 2,
        10, 0.32f + 0.04f, true);

    // Antagonists: a heading alone is enough; later in the book it gains 0.1.
    add("antagonist_heading_late", kAntagonistDetector, page_of({"Sample Characters", "one", "two", "three"}), 6, 10,
        0.45f, true);
    // Two markers are worth 0.1 each and pass only with the late bonus of 0.1. The same page at
    // position 0.5 in the next case gets no bonus and stays at 0.2.
    add("antagonist_two_markers_late", kAntagonistDetector,
        page_of({"Tactics: sly", "Quote: hello", "x", "y"}), 6, 10, 0.3f, true);
    add("antagonist_two_markers_early", kAntagonistDetector, page_of({"Tactics: sly", "Quote: hello", "x", "y"}), 5,
        10, 0.2f, false);

    // Bestiary: stat blocks, the penalty, the heading and the late-book bonus.
    std::string stat_block = page_of({"Armor Class: 15", "Hit Points: 45", "Challenge Rating 3", "Str 14 Dex 12"});
    add("bestiary_stat_block", kBestiaryDetector, stat_block, 0, 10, 0.42f, true);
    // The single penalty costs 0.15, which takes the accepted 0.42 of the plain stat block down to
    // a refused 0.27.
    add("bestiary_variant", kBestiaryDetector, stat_block + "Variant Rule\n", 0, 10, 0.27f, false);
    // A second penalty phrase withdraws the score altogether instead of subtracting another 0.15.
    add("bestiary_two_penalties", kBestiaryDetector, stat_block + "Variant Rule\nOptional Rule\n", 0, 10, std::nullopt,
        false);
    // Unlike most headings in this table, this one is not enough by itself: 0.3 is refused and
    // needs the late bonus of 0.1.
    add("bestiary_heading_early", kBestiaryDetector, "Creatures\n" + prose_lines(3), 4, 10, 0.3f, false);
    // Position 0.45 exactly still counts as early. The next case, at 0.5, gets the bonus and
    // passes with 0.4.
    add("bestiary_heading_at_0_45", kBestiaryDetector, "Creatures\n" + prose_lines(3), 9, 20, 0.3f, false);
    add("bestiary_heading_late", kBestiaryDetector, "Creatures\n" + prose_lines(3), 5, 10, 0.4f, true);
    // Two stat phrases without a heading give no score, even at position 0.9.
    add("bestiary_no_heading_two", kBestiaryDetector, page_of({"Armor Class: 15", "Hit Points: 45", "x", "y"}), 9, 10,
        std::nullopt, false);

    // Equipment: short lines, heading, table fields; attack phrases reject.
    std::string weapons = weapons_page();
    add("equipment_table", kEquipmentDetector, weapons, 3, 10, 0.64f, true);
    // The page would pass with ease without its last line, so the attack phrase acts as a veto and
    // not as a deduction.
    add("equipment_attack", kEquipmentDetector, weapons + "Melee Weapon Attack: +5 to hit\n", 3, 10, std::nullopt,
        false);
    // The added line is short too, so the share becomes 19 of 21 rather than 18 of 20. After the
    // deduction of 0.2 about 0.44 remains, which still passes.
    add("equipment_one_penalty", kEquipmentDetector, weapons + "the crafting dc is high\n",
        3, 10, 0.2f * 19.0f / 21.0f + 0.25f + 0.21f - 0.2f, true);
    // The expected 0.21 stands for three fields at 0.07, and "Thrown" and "Finesse" supply only
    // two. The third has to come from within "Bigpack", so this case breaks if phrases are ever
    // limited to whole words.
    add("equipment_short_phrase_inside_word", kEquipmentDetector,
        page_of({"Bigpack", "Thrown", "Finesse", "a", "b"}), 3, 10, 0.2f + 0.21f, true);

    // Spell lists: two progression phrases reject even under a heading.
    add("spell_list_heading_fields", kSpellListDetector,
        page_of({"Wizard Spells", "Casting Time: 1 action", "Range: 60 feet", "x", "y"}), 7, 10, 0.3f + 0.24f, true);
    // Holds the same heading as the accepted page above, which shows that the progression phrases
    // outweigh it.
    add("spell_list_progression", kSpellListDetector,
        page_of({"Wizard Spells", "Spell Slots per level", "Cantrips Known", "x", "y"}), 7, 10, std::nullopt, false);

    // Item catalogues: capitals lines and name-with-details lines.
    add("catalogue_capitals", kItemCatalogueDetector, "BLADE OF NIGHT\n" + prose_lines(9), 3, 10, 0.2f, false);
    // The same words as above without the capitals score 0.0, so the 0.2 came from the capitals
    // alone.
    add("catalogue_mixed_case", kItemCatalogueDetector, "Blade of Night\n" + prose_lines(9), 3, 10, 0.0f, false);
    // The details in brackets make the line count although it is in mixed case, and add 0.08 of
    // their own.
    add("catalogue_details", kItemCatalogueDetector, "Blade of Night (Arete 5)\n" + prose_lines(9), 3, 10,
        0.2f + 0.08f, false);
    // The bracket is never closed, so the line is not taken for a name with details.
    add("catalogue_unclosed", kItemCatalogueDetector, "A (note\n" + prose_lines(9), 3, 10, 0.0f, false);
    // One capitals line in ten already gives 0.2, yet four out of four give no more than 0.25, the
    // cap for this part.
    add("catalogue_lines_capped", kItemCatalogueDetector, repeat_line("BLADE OF NIGHT", 4), 3, 10, 0.25f, false);
    // The heading is written in capitals and so counts twice: as a capitals line, which at one
    // line in four reaches the cap of 0.25, and as a heading for 0.35.
    add("catalogue_heading", kItemCatalogueDetector, "SAMPLE DEVICES\n" + prose_lines(3), 3, 10, 0.25f + 0.35f,
        true);
    // Non-ASCII letters: lower-casing and the letter test are Unicode-aware.
    add("catalogue_unicode_capitals", kItemCatalogueDetector, "ÉPÉE NOIRE\n" + prose_lines(9), 3, 10, 0.2f, false);
    add("condition_unicode_heading", kConditionDetector, "ÉTATS — CONDITIONS\n" + prose_lines(3), 0, 10, 0.35f,
        true);
    return v;
}

// The case name becomes part of the test name, so it has to be unique and limited to letters,
// digits and underscores, as GoogleTest requires.
INSTANTIATE_TEST_SUITE_P(Cases, DetectorScores, ::testing::ValuesIn(score_cases()),
                         [](const auto& info) { return std::string(info.param.name); });

// The one-pass matcher against one substring search per phrase, on texts
// built from overlapping phrase pieces, upper case, line breaks and
// non-ASCII characters (the Kelvin sign lower-cases to "k").
TEST(PhraseMatcher, SameCountsAsSubstringSearch) {
    using section_frame::PhraseMatcher;
    // The phrases overlap on purpose. "dice pools" contains "dice pool" and "pool" from its own
    // list and "ice" from the other, and "pts per " contains "s per", so a matcher that stops at
    // the longest or first hit would miscount.
    constexpr std::string_view a[] = {"dice pool", "dice pools", "pool", "rank", "ranks", "1 to 5", "pts per "};
    constexpr std::string_view b[] = {"ice", "s per", "an", "step 1", "step 10"};
    // Both lists go into one matcher, and the results come back in the order of the lists, which
    // is why phrase_lists below has to keep the same order.
    const PhraseMatcher matcher{a, b};
    const std::vector<std::string_view> phrase_lists[] = {{std::begin(a), std::end(a)}, {std::begin(b), std::end(b)}};
    // The pieces join up into phrases when they are strung together: "ran" and the Kelvin sign
    // make "rank", "step 1" and "0" make "step 10". A newline between two pieces breaks such a
    // phrase.
    const std::string_view pieces[] = {"dice ", "DICE", " pool", "s", "ran", "\u212A", "K", " 1 to 5", "step 1",
                                       "0", " ", "\n", "pts per ", "\u00C9", "ICE", "an"};
    // A fixed seed with plain remainders gives the same texts on every platform, since the
    // standard fixes the generator's output but not that of its distributions.
    std::mt19937 rng(11);
    for (int round = 0; round < 400; ++round) {
        std::string text;
        // Between 0 and 29 pieces, so empty texts are covered as well.
        int n = int(rng() % 30);
        for (int k = 0; k < n; ++k) text += pieces[rng() % std::size(pieces)];
        // The matcher gets the text as it is and must fold the case itself, while the substring
        // searches below run on a lowered copy.
        auto hits = matcher.scan(text);
        std::string lowered = lower_case(text);
        std::vector<std::string> lines;
        // Splits at newlines and keeps what follows the last one, even if empty. An empty line
        // cannot distort the counts, because no phrase in the lists is empty.
        for (size_t pos = 0;;) {
            size_t nl = lowered.find('\n', pos);
            lines.push_back(lowered.substr(pos, nl == std::string::npos ? std::string::npos : nl - pos));
            if (nl == std::string::npos) break;
            pos = nl + 1;
        }
        for (size_t l = 0; l < 2; ++l) {
            // distinct counts a phrase once however often it occurs in the text, and with_any
            // counts a line once however many phrases it holds. For "pool pool" the first list
            // gives 1 and 1.
            uint32_t distinct = 0, with_any = 0;
            for (auto p : phrase_lists[l]) distinct += lowered.find(p) != std::string::npos;
            for (const auto& line : lines) {
                bool any = false;
                for (auto p : phrase_lists[l]) any = any || line.find(p) != std::string::npos;
                with_any += any;
            }
            EXPECT_EQ(hits[l].distinct, distinct) << text;
            EXPECT_EQ(hits[l].lines, with_any) << text;
        }
    }
}

TEST(Detectors, EmptyBookAcceptsNothingAndWritesNothing) {
    const SectionDetector* all[] = {&kChargenDetector,     &kLexiconDetector,      &kSystemTraitDetector,
                                    &kCoreMechanicDetector, &kConditionDetector,   &kClassFeatureDetector,
                                    &kItemCreationDetector, &kAntagonistDetector,  &kBestiaryDetector,
                                    &kEquipmentDetector,   &kSpellListDetector,    &kItemCatalogueDetector};
    testing::internal::CaptureStderr();
    // Passing the kind's tag along tells which of the detectors failed, as the loop runs all of
    // them in one test.
    for (auto* d : all) EXPECT_TRUE(detect_section_pages(*d, {}).empty()) << section_tag(d->kind);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

// All ten pages are equally good glossary pages, so the window alone decides: positions 0, 0.1 and
// 0.2 are inside, and pages 4 to 10 leave neither a result nor a log line.
TEST(Detectors, AcceptedPagesAscendWithOneLineEach) {
    std::string glossary = repeat_line(kLexiconEntry, 4);
    std::vector<std::string> book(10, glossary);
    testing::internal::CaptureStderr();
    auto pages = detect_lexicon_pages(book);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "[lexicon] page 1 score 0.55\n[lexicon] page 2 score 0.55\n[lexicon] page 3 score 0.55\n");
    EXPECT_EQ(pages, (std::vector<uint64_t>{1, 2, 3}));
}

// A gap is filled when two neighbouring pages differ by no more than the width: 5 and 8 differ by
// 3, so width 2 leaves them alone and width 3 adds 6 and 7. Width 1 can add nothing.
TEST(FillPageGaps, Widths) {
    struct Case {
        std::vector<uint64_t> in;
        uint64_t width;
        std::vector<uint64_t> out;
    };
    const Case cases[] = {
        {{}, 2, {}},
        {{7}, 3, {7}},
        {{5, 7}, 2, {5, 6, 7}},
        {{5, 8}, 2, {5, 8}},
        {{5, 8}, 3, {5, 6, 7, 8}},
        {{5, 7, 9}, 1, {5, 7, 9}},
        {{10, 12, 20}, 2, {10, 11, 12, 20}},
        {{1, 4, 6, 20, 22}, 3, {1, 2, 3, 4, 5, 6, 20, 21, 22}},
    };
    for (const auto& c : cases) EXPECT_EQ(fill_page_gaps(c.in, c.width), c.out) << c.in.size() << "/" << c.width;
}

TEST(ChargenPages, GapFilledWithWidthThree) {
    std::string chargen = page_of({"Character Creation", "Step 1: Choose a concept", "Step 2: Assign your attributes"});
    std::vector<std::string> book(12);
    // These are pages 3, 6 and 12. The step from 3 to 6 is within the width and gets filled, the
    // step of 6 to page 12 is not.
    book[2] = book[5] = book[11] = chargen;
    testing::internal::CaptureStderr();
    EXPECT_EQ(tag_chargen_pages(book), (std::vector<uint64_t>{3, 4, 5, 6, 12}));
    // The text is of no interest here, but the capture has to be ended before another test can
    // start one.
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(format_page_list(std::vector<uint64_t>{12, 13, 14}), "[12, 13, 14]");
    EXPECT_EQ(format_page_list({}), "[]");
}

// ---- Flags and page ranges in a book store ----

using testing::ElementsAre;
using testing::IsEmpty;

// The pages whose chunks carry the flag, ascending, each once.
std::vector<std::string> flagged_pages(const db::Db& db, std::string_view column) {
    // A column name cannot be a bound parameter in SQL, so it is pasted into the statement. The
    // order is numeric because the page column is an integer, although the rows come back as text.
    return sql_rows(db, fmt::format("SELECT DISTINCT page FROM chunks WHERE {} = 1 ORDER BY page", column));
}

std::vector<std::string> meta_rows(const db::Db& db) {
    // The typeof column shows that the numbers are stored as text. Sorting by key puts count
    // before end before start within a kind.
    return sql_rows(db, "SELECT key, value, typeof(value) FROM index_meta ORDER BY key");
}

// Lets a test leave out one step of the preparation, to see how tagging copes with a store that
// lacks those tables or columns.
struct StoreSetup {
    bool term_tables = true;
    bool flag_columns = true;
};

// A store with one chunk on each listed page (two on page 11), as the
// pipeline leaves it before tagging.
db::Db make_store(const std::filesystem::path& path, const std::vector<uint64_t>& chunk_pages, StoreSetup setup = {}) {
    // The width of 2 must match the length of the vector stored with each chunk below.
    auto store = create_store(path, "book.pdf", 2);
    // An EXPECT is used because the ASSERT macros return without a value and do not compile in a
    // function that returns a store.
    EXPECT_TRUE(store) << store.error().full();
    if (setup.term_tables) {
        EXPECT_TRUE(create_term_tables(*store));
    }
    if (setup.flag_columns) ensure_section_flag_columns(*store);
    std::vector<Chunk> chunks;
    for (uint64_t page : chunk_pages)
        for (int k = 0; k < (page == 11 ? 2 : 1); ++k) {
            Chunk c;
            // Ids run from 0 in page order. The second chunk on page 11 makes the number of chunks
            // differ from the number of pages, so that a mix-up of the two shows in the tests.
            c.id = chunks.size();
            c.page = page;
            c.pages = {page};
            c.text = c.full_text = fmt::format("text of page {}", page);
            c.element_types = {"paragraph"};
            chunks.push_back(c);
        }
    const std::vector<float> vec{0.5f, 1.0f};
    std::vector<ChunkVector> batch;
    // The batch keeps the address of each chunk, so it is filled only after the chunk vector has
    // stopped growing; a reallocation would leave the pointers dangling.
    for (const auto& c : chunks) batch.push_back({&c, vec});
    EXPECT_TRUE(store_chunk_batch(*store, batch));
    return std::move(*store);
}

// Both ends are included.
std::vector<uint64_t> page_range(uint64_t first, uint64_t last) {
    std::vector<uint64_t> out;
    for (uint64_t p = first; p <= last; ++p) out.push_back(p);
    return out;
}

// 100 pages: glossary pages 10, 12, 20 and weapon tables 40, 42, 50.
std::vector<std::string> tagged_book() {
    std::vector<std::string> book(100);
    // In a book of 100 pages these sit at positions 0.09, 0.11 and 0.19, all inside the glossary
    // window that ends at 0.2.
    for (size_t p : {10, 12, 20}) book[p - 1] = repeat_line(kLexiconEntry, 4);
    for (size_t p : {40, 42, 50}) book[p - 1] = weapons_page();
    return book;
}

// Lines of the captured standard error that begin with the tag.
std::vector<std::string> tag_lines(const std::string& err, std::string_view tag) {
    std::vector<std::string> out;
    std::string prefix = fmt::format("[{}] ", tag);
    size_t pos = 0;
    while (pos < err.size()) {
        size_t nl = err.find('\n', pos);
        // Without a final newline nl is npos, and the huge length that results makes substr take
        // the rest of the text.
        std::string line = err.substr(pos, nl - pos);
        if (line.starts_with(prefix)) out.push_back(line);
        pos = nl == std::string::npos ? err.size() : nl + 1;
    }
    return out;
}

TEST(TagSections, FlagsAndRangesWithGapWidths) {
    testkit::TempDir d;
    auto store = make_store(d / "book.db", page_range(1, 100));
    testing::internal::CaptureStderr();
    tag_sections(store, tagged_book());
    std::string err = testing::internal::GetCapturedStderr();

    // Width 2 fills page 11 (two chunks); width 1 adds nothing.
    EXPECT_THAT(flagged_pages(store, "is_lexicon"), ElementsAre("10", "11", "12", "20"));
    EXPECT_THAT(flagged_pages(store, "is_equipment"), ElementsAre("40", "42", "50"));
    // Five chunks against four pages: page 11 was added by gap filling and holds two chunks.
    EXPECT_THAT(tag_lines(err, "lexicon"),
                ElementsAre("[lexicon] page 10 score 0.55", "[lexicon] page 12 score 0.55", "[lexicon] page 20 score 0.55",
                            "[lexicon] tagged 5 chunks"));
    EXPECT_THAT(tag_lines(err, "equipment"),
                ElementsAre("[equipment] page 40 score 0.64", "[equipment] page 42 score 0.64",
                            "[equipment] page 50 score 0.64", "[equipment] tagged 3 chunks"));
    EXPECT_THAT(tag_lines(err, "bestiary"), ElementsAre("[bestiary] no bestiary pages detected"));
    // The range runs from the first to the last flagged page, so 10 to 20 also spans pages 13 to
    // 19, which carry no flag. Only the count tells that there are four.
    EXPECT_THAT(meta_rows(store),
                ElementsAre("equipment_page_count|3|text", "equipment_page_end|50|text", "equipment_page_start|40|text",
                            "lexicon_page_count|4|text", "lexicon_page_end|20|text", "lexicon_page_start|10|text"));
}

TEST(TagSections, EmptyBookLogsEveryNothingFoundLine) {
    testkit::TempDir d;
    auto store = make_store(d / "book.db", {});
    testing::internal::CaptureStderr();
    tag_sections(store, {});
    // Comparing the whole text also fixes the order in which the kinds are processed. Character
    // creation is absent, as it is tagged by a separate call.
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "[lexicon] no glossary pages detected\n"
              "[system_trait] no trait reference pages detected\n"
              "[core_mechanic] no resolution pages detected\n"
              "[antagonist] no antagonist/bestiary pages detected\n"
              "[item_creation] no item creation rules pages detected\n"
              "[item_catalogue] no item catalogue pages detected\n"
              "[spell_list] no spell list pages detected\n"
              "[equipment] no equipment pages detected\n"
              "[class_feature] no class feature pages detected\n"
              "[condition] no condition pages detected\n"
              "[bestiary] no bestiary pages detected\n");
    EXPECT_THAT(meta_rows(store), IsEmpty());
}

TEST(TagSections, PagesWithoutChunksStillRecordTheirRange) {
    testkit::TempDir d;
    // The book has 100 pages but the store has chunks for the first three only, so the update for
    // the glossary matches no row. That is no error, and the range is recorded all the same.
    auto store = make_store(d / "book.db", {1, 2, 3});
    testing::internal::CaptureStderr();
    tag_sections(store, tagged_book());
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_THAT(tag_lines(err, "lexicon").back(), "[lexicon] tagged 0 chunks");
    EXPECT_THAT(sql_rows(store, "SELECT value FROM index_meta WHERE key = 'lexicon_page_count'"), ElementsAre("4"));
}

TEST(TagSections, MissingColumnsFailTheirKindsOnly) {
    testkit::TempDir d;
    auto store = make_store(d / "book.db", page_range(1, 100), {.term_tables = true, .flag_columns = false});

    // The first column the schema lacks cannot be added: the chain stops.
    ASSERT_TRUE(store.exec("PRAGMA query_only = 1"));
    testing::internal::CaptureStderr();
    ensure_section_flag_columns(store);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "[section_tags] column init failed: attempt to write a readonly database\n");
    ASSERT_TRUE(store.exec("PRAGMA query_only = 0"));
    // Five flag columns come with the schema itself, and the failed call added none.
    EXPECT_THAT(sql_rows(store, "SELECT COUNT(*) FROM pragma_table_info('chunks') WHERE name LIKE 'is_%'"),
                ElementsAre("5"));

    testing::internal::CaptureStderr();
    tag_sections(store, tagged_book());
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_THAT(tag_lines(err, "lexicon").back(), "[lexicon] tagged 5 chunks");
    // Tagging does not add missing columns, so the kind fails with SQLite's own message while the
    // glossary, whose column is in the schema, goes through.
    EXPECT_THAT(tag_lines(err, "equipment").back(), "[equipment] tagging failed: no such column: is_equipment");
    // No equipment rows appear: a kind whose flags could not be written records no page range
    // either.
    EXPECT_THAT(meta_rows(store), ElementsAre("lexicon_page_count|4|text", "lexicon_page_end|20|text",
                                              "lexicon_page_start|10|text"));
}

TEST(SectionFlags, FailedUpdateRollsBackTheKind) {
    testkit::TempDir d;
    auto store = make_store(d / "book.db", page_range(1, 20));
    // ABORT undoes the failing statement but leaves an open transaction open, so the function has
    // to roll back by itself to clear pages 10 and 11.
    ASSERT_TRUE(store.exec("CREATE TRIGGER refuse BEFORE UPDATE ON chunks WHEN NEW.page = 12 "
                           "BEGIN SELECT RAISE(ABORT, 'page 12 refused'); END"));
    auto r = set_section_flag(store, SectionKind::Condition, std::vector<uint64_t>{10, 11, 12});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "page 12 refused");
    EXPECT_THAT(flagged_pages(store, "is_condition"), IsEmpty());
    // Autocommit is on only when no transaction is open, so this proves the rollback ended it and
    // the connection can be used again.
    EXPECT_TRUE(sqlite3_get_autocommit(store.handle()));

    // Rows already flagged count again.
    auto twice = set_section_flag(store, SectionKind::Condition, std::vector<uint64_t>{10, 11});
    // Page 11 is flagged already, yet both its chunks count, because the result is the number of
    // matched rows and not of changed values.
    auto again = set_section_flag(store, SectionKind::Condition, std::vector<uint64_t>{11});
    ASSERT_TRUE(twice && again);
    EXPECT_EQ(*twice, 3u);
    EXPECT_EQ(*again, 2u);
}

TEST(SectionFlags, RangeInsertFailures) {
    testkit::TempDir d;
    auto store = make_store(d / "book.db", page_range(1, 20));
    // Refuses just the row for the end of the range, the second of the three written, which makes
    // visible whether the third is still attempted.
    ASSERT_TRUE(store.exec("CREATE TRIGGER refuse BEFORE INSERT ON index_meta WHEN NEW.key LIKE '%_page_end' "
                           "BEGIN SELECT RAISE(ABORT, 'end refused'); END"));
    const std::vector<uint64_t> pages{4, 5, 6};

    // An ordinary kind attempts all three rows; chargen stops at the first failure.
    record_section_pages(store, SectionKind::Bestiary, pages);
    auto chargen = record_chargen_pages(store, pages);
    ASSERT_FALSE(chargen);
    EXPECT_EQ(chargen.error().message, "end refused");
    // The bestiary has its count, written after the refused row, and chargen does not. In both
    // cases the start stays, so the rows are not undone together.
    EXPECT_THAT(meta_rows(store), ElementsAre("bestiary_page_count|3|text", "bestiary_page_start|4|text",
                                              "chargen_page_start|4|text"));
}

TEST(SectionFlags, StoreWithoutIndexMetaGetsFlagsOnly) {
    testkit::TempDir d;
    auto store = make_store(d / "book.db", page_range(1, 100), {.term_tables = false});
    testing::internal::CaptureStderr();
    tag_sections(store, tagged_book());
    // A missing table counts as success here, because there is nowhere to put the range and the
    // flags do not depend on it.
    EXPECT_TRUE(record_chargen_pages(store, std::vector<uint64_t>{3}));
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_THAT(tag_lines(err, "lexicon").back(), "[lexicon] tagged 5 chunks");
    EXPECT_THAT(flagged_pages(store, "is_lexicon"), ElementsAre("10", "11", "12", "20"));
    EXPECT_THAT(sql_rows(store, "SELECT COUNT(*) FROM sqlite_master WHERE name = 'index_meta'"), ElementsAre("0"));
}

// Statements run on the connection, as SQLite reports them.
int trace_statement(unsigned, void* ctx, void* p, void*) {
    // For this event SQLite passes the prepared statement as the third argument. The vector takes
    // a copy of its text, so the entry stays valid after the statement is finalised.
    static_cast<std::vector<std::string>*>(ctx)->push_back(sqlite3_sql(static_cast<sqlite3_stmt*>(p)));
    return 0;
}

TEST(ChargenTagging, DetectedPagesFlaggedAndRecorded) {
    testkit::TempDir d;
    auto store = make_store(d / "book.db", page_range(1, 12));
    std::string chargen = page_of({"Character Creation", "Step 1: Choose a concept", "Step 2: Assign your attributes"});
    std::vector<std::string> book(12);
    book[2] = book[5] = chargen;

    int calls = 0;
    testing::internal::CaptureStderr();
    // The function does not receive the store but a callback that lends it out for the time of one
    // piece of work. Counting the calls shows whether it was asked for at all.
    run_chargen_tagging(book, [&](const auto& work) {
        ++calls;
        work(store);
    });
    // The 0.93 comes from three lines: 0.25 for the heading, 0.3 * 2/3 for steps, 0.35 * 2/3 for
    // allocation and 0.25 * 3/3 for creation terms.
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "[chargen] page 3 score 0.93\n[chargen] page 6 score 0.93\n"
              "[chargen] detected 4 chargen pages: [3, 4, 5, 6]\n[chargen] tagged 4 chunks\n");
    EXPECT_EQ(calls, 1);
    EXPECT_THAT(flagged_pages(store, "is_chargen"), ElementsAre("3", "4", "5", "6"));
    EXPECT_THAT(meta_rows(store), ElementsAre("chargen_page_count|4|text", "chargen_page_end|6|text",
                                              "chargen_page_start|3|text"));

    // Nothing found: the store is not asked for.
    testing::internal::CaptureStderr();
    run_chargen_tagging(std::vector<std::string>(12), [&](const auto&) { ++calls; });
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "[chargen] no character creation pages detected\n");
    EXPECT_EQ(calls, 1);

    // An empty page list writes nothing, not even a transaction.
    std::vector<std::string> statements;
    // Traces each statement as it starts, a BEGIN included, so even an empty transaction would
    // show up in the list.
    sqlite3_trace_v2(store.handle(), SQLITE_TRACE_STMT, trace_statement, &statements);
    auto none = write_chargen_flags(store, {});
    ASSERT_TRUE(none);
    EXPECT_EQ(*none, 0u);
    EXPECT_TRUE(record_chargen_pages(store, {}));
    EXPECT_THAT(statements, IsEmpty());
    // The trace has to end here: statements is destroyed before store, and anything run while the
    // store closes would otherwise write to a dead vector.
    sqlite3_trace_v2(store.handle(), 0, nullptr, nullptr);
}

}  // namespace
}  // namespace tomeva
