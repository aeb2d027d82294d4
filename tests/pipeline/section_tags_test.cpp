/*
 * Checks how book pages are scored, tagged and listed by kind of section. The scoring cases sit in
 * one table, where a row holds a detector, a page text and the page's place in a book. A
 * parameterised test takes a row first through the detector's own score() and then through
 * detect_section_pages, and compares the score, the accepted page numbers and the exact text on
 * stderr. Positions go in 0-based and page numbers come out 1-based. The plain tests after the
 * table cover empty books, the order of accepted pages, the filling of gaps between pages and the
 * printed page list.
 */
#include "pipeline/section_tags.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace tomeva {
namespace {

// Ends the last line with a newline too, so two pages can be joined with + without their lines
// running together. An empty entry becomes a blank line.
std::string page_of(std::initializer_list<std::string_view> lines) {
    std::string out;
    for (auto l : lines) {
        out += l;
        out += '\n';
    }
    return out;
}

// Gives an empty string for a count of zero or less.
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
    // The count matters as much as the text, because these lines enlarge the total that a share is
    // taken from: nine of them after one line in capitals make that line one in ten.
    return repeat_line("the quick brown fox jumps over the lazy dog again today", n);
}

struct ScoreCase {
    // Becomes part of the test's name in GoogleTest, so it must be unique and hold only letters,
    // digits and underscores.
    const char* name;
    // Not owned: the detector has to outlive the table.
    const SectionDetector* detector;
    std::string page;
    size_t index;  // the page's 0-based position in a book of `pages` pages
    size_t pages;
    // A page that was examined but matched nothing holds 0.0 instead, as in chargen_prose.
    std::optional<float> score;  // nothing: skipped or rejected
    // Kept apart from the score because thresholds differ between detectors: 0.3 is enough for the
    // antagonist detector but not for the bestiary one.
    bool accepted;
};

class DetectorScores : public ::testing::TestWithParam<ScoreCase> {};

TEST_P(DetectorScores, ScoreAndThresholdDecision) {
    const auto& c = GetParam();
    // Both numbers become float before the division, since whole numbers would give 0 for every
    // page. The first page is at 0 and the last stays below 1: index 9 of 10 is 0.9.
    auto score = c.detector->score(c.page, float(c.index) / float(c.pages));
    // Stops the test on a mismatch, because the code below reads both scores once one of them is
    // known to exist. In the message -1 means that no score came back.
    ASSERT_EQ(score.has_value(), c.score.has_value()) << (score ? *score : -1.0f);
    if (score) {
        EXPECT_NEAR(*score, *c.score, 1e-6);
    }

    // The other pages stay empty, so only the page under test may be accepted, while the size of
    // the book puts it at the same position as in the direct call above.
    std::vector<std::string> book(c.pages);
    book[c.index] = c.page;
    // GoogleTest allows one stderr capture at a time, so it is closed right after the call and
    // before anything is compared.
    testing::internal::CaptureStderr();
    auto accepted = detect_section_pages(*c.detector, book);
    std::string err = testing::internal::GetCapturedStderr();
    if (c.accepted) {
        EXPECT_EQ(accepted, std::vector<uint64_t>{c.index + 1});
        // The whole text is compared, so a line about another page would fail the case. Scores
        // show two decimals: 0.7625 in chargen_steps is written as 0.76.
        EXPECT_EQ(err, fmt::format("[{}] page {} score {:.2f}\n", c.detector->tag, c.index + 1, *c.score));
    } else {
        EXPECT_TRUE(accepted.empty());
        EXPECT_EQ(err, "");
    }
}

// Two words before the colon and six after it: a page of nothing but this line scores 0.55.
const std::string kLexiconEntry = "Dice Pool: the number of dice you roll";

std::vector<ScoreCase> score_cases() {
    std::vector<ScoreCase> v;
    // Stores the address of the detector, not a copy, so pass only objects that live as long as
    // the test program.
    auto add = [&](const char* name, const SectionDetector& d, std::string page, size_t index, size_t pages,
                   std::optional<float> score, bool accepted) {
        v.push_back({name, &d, std::move(page), index, pages, score, accepted});
    };

    // Line minimum: blank and white-space-only lines do not count.
    add("min_lines_met", kAntagonistDetector, page_of({"Sample Characters", "one", "two", "three"}), 0, 10, 0.35f,
        true);
    // Five lines, of which three count; the case above has four and is scored.
    add("min_lines_short", kAntagonistDetector, page_of({"Sample Characters", "", "   \t", "one", "two"}), 0, 10,
        std::nullopt, false);

    // Character creation: heading, step, allocation and creation-term lines.
    add("chargen_steps", kChargenDetector,
        page_of({"Character Creation", "Step 1: Choose a concept", "Step 2: Assign your attributes",
                 "the rest of this chapter explains"}),
        4, 10, 0.25f + 0.3f * 0.5f + 0.35f * 0.5f + 0.25f * 0.75f, true);
    add("chargen_prose", kChargenDetector, prose_lines(5), 4, 10, 0.0f, false);

    // Glossary entry lines, judged at the first separator found.
    add("lexicon_entry", kLexiconDetector, repeat_line(kLexiconEntry, 4), 0, 10, 0.55f, true);
    add("lexicon_two_words_after", kLexiconDetector, repeat_line("Dice Pool: none", 4), 0, 10, 0.0f, false);
    add("lexicon_six_words_before", kLexiconDetector, repeat_line("A very long term name here: means this", 4), 0,
        10, 0.0f, false);
    // The colon decides although the hyphen stands earlier. Split at the hyphen, the line would
    // have the same one-word term as lexicon_hyphen below, which scores 0.55.
    add("lexicon_colon_first", kLexiconDetector,
        repeat_line("Range - the distance in feet to the target: see below", 4), 0, 10, 0.0f, false);
    add("lexicon_hyphen", kLexiconDetector, repeat_line("Range - the distance in feet", 4), 0, 10, 0.55f, true);
    add("lexicon_em_dash", kLexiconDetector, repeat_line("Range \u2014 the distance in feet", 4), 0, 10, 0.55f,
        true);
    add("lexicon_heading_only", kLexiconDetector, "Glossary\n" + prose_lines(3), 0, 10, 0.35f, true);
    // Five entries in ten lines give 0.55 * 0.5 = 0.275, which is refused. Six in eleven give 0.55
    // * 6 / 11 = 0.3, which passes, so these two cases hold the threshold between them.
    add("lexicon_5_of_10", kLexiconDetector, repeat_line(kLexiconEntry, 5) + prose_lines(5), 0, 10, 0.275f, false);
    add("lexicon_6_of_11", kLexiconDetector, repeat_line(kLexiconEntry, 6) + prose_lines(5), 0, 10,
        0.55f * (6.0f / 11.0f), true);
    // Window p <= 0.2: page 3 of 10 is examined, page 4 is not.
    add("lexicon_p_0_2", kLexiconDetector, repeat_line(kLexiconEntry, 4), 2, 10, 0.55f, true);
    add("lexicon_p_0_3", kLexiconDetector, repeat_line(kLexiconEntry, 4), 3, 10, std::nullopt, false);

    // Trait reference: trait lines, short lines, the penalty.
    add("trait_ratings", kSystemTraitDetector, repeat_line("Strength rating", 5), 3, 10, 0.8f, true);
    // Four of five lines name a trait: 0.5 * 0.8 = 0.4, plus 0.3 for short lines, minus 0.1 for
    // the penalty, makes 0.6.
    add("trait_one_penalty", kSystemTraitDetector, repeat_line("Strength rating", 4) + "Step 1\n", 3, 10,
        0.5f * 0.8f + 0.3f - 0.1f, true);
    // Differs from the case above by one more phrase on the same line. The second penalty removes
    // the score altogether instead of taking off another 0.1.
    add("trait_two_penalties", kSystemTraitDetector, repeat_line("Strength rating", 4) + "Step 1, distribute\n", 3,
        10, std::nullopt, false);

    // Resolution rules: phrases that contain one another count separately.
    add("core_three", kCoreMechanicDetector, page_of({"Roll the dice pool", "against a target number", "a botch", "x"}),
        5, 10, 0.24f, false);
    // Only "pool" has become "pools", yet the longer phrase counts besides the shorter one inside
    // it. Three phrases at 0.08 gave 0.24 and were refused; four give 0.32 and pass.
    add("core_nested_four", kCoreMechanicDetector,
        page_of({"Roll the dice pools", "against a target number", "a botch", "x"}), 5, 10, 0.32f, true);
    // The last line now takes 0.12 off the 0.32 above, which leaves 0.2, too little to pass.
    add("core_history", kCoreMechanicDetector,
        page_of({"Roll the dice pools", "against a target number", "a botch", "a history of the game"}), 5, 10, 0.2f,
        false);
    // Two phrases are too few to be scored at all, so the result is empty and not 0.16.
    add("core_two", kCoreMechanicDetector, page_of({"Roll the dice pool", "a botch", "x", "y"}), 5, 10, std::nullopt,
        false);

    // Conditions: the late-book bonus is strict at p = 0.45.
    add("condition_heading_late", kConditionDetector, "Conditions\n" + prose_lines(3), 9, 10, 0.45f, true);
    add("condition_heading_early", kConditionDetector, "Conditions\n" + prose_lines(3), 0, 10, 0.35f, true);
    // Index 9 of 20 is exactly 0.45, where the bonus of 0.1 does not apply yet. Four names at 0.07
    // give 0.28, and two of them share a line, so names are counted and not lines.
    add("condition_four_names", kConditionDetector,
        page_of({"blinded and charmed", "deafened", "prone", "x"}), 9, 20, 0.28f, true);
    add("condition_two_names", kConditionDetector, page_of({"blinded", "charmed", "x", "y"}), 19, 20, std::nullopt,
        false);

    // Class features: four phrases reach the threshold exactly; window edges.
    std::string features = page_of({"At 1st level you gain a feature.", "You can use it once per day.", "a", "b", "c"});
    add("class_feature_four", kClassFeatureDetector, features, 5, 10, 0.28f, true);
    // The same page gets no score at 0.0 or at 0.86, and its full 0.28 at 0.08.
    add("class_feature_before_window", kClassFeatureDetector, features, 0, 100, std::nullopt, false);
    add("class_feature_window_start", kClassFeatureDetector, features, 8, 100, 0.28f, true);
    add("class_feature_after_window", kClassFeatureDetector, features, 86, 100, std::nullopt, false);

    // Item creation: three catalogue markers reject the page even under a heading.
    add("item_creation_heading", kItemCreationDetector, "Creating Talismans\n" + prose_lines(4), 1, 10, 0.4f + 0.08f, true);
    // Two markers only lower the score: 0.48 - 0.2 = 0.28, which is refused. The third marker in
    // the next case leaves no score.
    add("item_creation_two_markers", kItemCreationDetector, "Creating Talismans\nCost: 3\nEffect: x\n" + prose_lines(2),
        1, 10, 0.4f + 0.08f - 0.2f, false);
    add("item_creation_three_markers", kItemCreationDetector,
        "Creating Talismans\nCost: 3\nFunction: y\nEffect: x\n" + prose_lines(1), 1, 10, std::nullopt, false);
    // Passes without a heading: 0.32 + 0.04 = 0.36.
    add("item_creation_procedure", kItemCreationDetector,
        page_of({"To create a talisman the mage must spend", "a quintessence cost and", "hours of work", "x", "y"}), 2,
        10, 0.32f + 0.04f, true);

    // Antagonists: a heading alone is enough; later in the book it gains 0.1.
    add("antagonist_heading_late", kAntagonistDetector, page_of({"Sample Characters", "one", "two", "three"}), 6, 10,
        0.45f, true);
    // At 0.6 the bonus lifts 0.2 to 0.3, which is just enough here. The next case is the same page
    // at 0.5, where the bonus does not apply and 0.2 is refused.
    add("antagonist_two_markers_late", kAntagonistDetector,
        page_of({"Tactics: sly", "Quote: hello", "x", "y"}), 6, 10, 0.3f, true);
    add("antagonist_two_markers_early", kAntagonistDetector, page_of({"Tactics: sly", "Quote: hello", "x", "y"}), 5,
        10, 0.2f, false);

    // Bestiary: stat blocks, the penalty, the heading and the late-book bonus.
    std::string stat_block = page_of({"Armor Class: 15", "Hit Points: 45", "Challenge Rating 3", "Str 14 Dex 12"});
    add("bestiary_stat_block", kBestiaryDetector, stat_block, 0, 10, 0.42f, true);
    // One penalty takes off 0.15: 0.42 - 0.15 = 0.27. A second one, in the next case, leaves no
    // score.
    add("bestiary_variant", kBestiaryDetector, stat_block + "Variant Rule\n", 0, 10, 0.27f, false);
    add("bestiary_two_penalties", kBestiaryDetector, stat_block + "Variant Rule\nOptional Rule\n", 0, 10, std::nullopt,
        false);
    add("bestiary_heading_early", kBestiaryDetector, "Creatures\n" + prose_lines(3), 4, 10, 0.3f, false);
    // At exactly 0.45 the heading still earns only 0.3 and is refused. At 0.5, in the next case,
    // 0.1 is added and 0.4 passes.
    add("bestiary_heading_at_0_45", kBestiaryDetector, "Creatures\n" + prose_lines(3), 9, 20, 0.3f, false);
    add("bestiary_heading_late", kBestiaryDetector, "Creatures\n" + prose_lines(3), 5, 10, 0.4f, true);
    add("bestiary_no_heading_two", kBestiaryDetector, page_of({"Armor Class: 15", "Hit Points: 45", "x", "y"}), 9, 10,
        std::nullopt, false);

    // Equipment: short lines, heading, table fields; attack phrases reject.
    std::string weapons = page_of({"Martial Weapons", "Rapier 25 finesse", "Javelin 5 thrown", "Longsword 15 versatile"});
    // These short lines bring the page to 18, and the two long ones below to 20 in all. The
    // short-line share is then 0.2 * 18 / 20 = 0.18, and with 0.25 and 0.21 the page scores 0.64.
    for (int i = 0; i < 14; ++i) weapons += fmt::format("Item number {}\n", i);
    weapons += repeat_line("these weapons require special training to use well in any fight today", 2);
    add("equipment_table", kEquipmentDetector, weapons, 3, 10, 0.64f, true);
    add("equipment_attack", kEquipmentDetector, weapons + "Melee Weapon Attack: +5 to hit\n", 3, 10, std::nullopt,
        false);
    // The added line is short as well, so the share becomes 19 of 21, about 0.18. With 0.25 and
    // 0.21 added and the penalty of 0.2 taken off, about 0.44 is left, which still passes.
    add("equipment_one_penalty", kEquipmentDetector, weapons + "the crafting dc is high\n",
        3, 10, 0.2f * 19.0f / 21.0f + 0.25f + 0.21f - 0.2f, true);
    add("equipment_short_phrase_inside_word", kEquipmentDetector,
        page_of({"Bigpack", "Thrown", "Finesse", "a", "b"}), 3, 10, 0.2f + 0.21f, true);

    // Spell lists: two progression phrases reject even under a heading.
    add("spell_list_heading_fields", kSpellListDetector,
        page_of({"Wizard Spells", "Casting Time: 1 action", "Range: 60 feet", "x", "y"}), 7, 10, 0.3f + 0.24f, true);
    add("spell_list_progression", kSpellListDetector,
        page_of({"Wizard Spells", "Spell Slots per level", "Cantrips Known", "x", "y"}), 7, 10, std::nullopt, false);

    // Item catalogues: capitals lines and name-with-details lines.
    add("catalogue_capitals", kItemCatalogueDetector, "BLADE OF NIGHT\n" + prose_lines(9), 3, 10, 0.2f, false);
    // The words of the case above in mixed case: without the capitals nothing is earned.
    add("catalogue_mixed_case", kItemCatalogueDetector, "Blade of Night\n" + prose_lines(9), 3, 10, 0.0f, false);
    // The closed bracket after the name earns 0.2 + 0.08 = 0.28; the unclosed one in the next case
    // earns nothing.
    add("catalogue_details", kItemCatalogueDetector, "Blade of Night (Arete 5)\n" + prose_lines(9), 3, 10,
        0.2f + 0.08f, false);
    add("catalogue_unclosed", kItemCatalogueDetector, "A (note\n" + prose_lines(9), 3, 10, 0.0f, false);
    // One line in ten already earns 0.2 above, but four out of four stop at 0.25. Such lines alone
    // therefore do not get a page accepted here; the heading below adds the 0.35 that does.
    add("catalogue_lines_capped", kItemCatalogueDetector, repeat_line("BLADE OF NIGHT", 4), 3, 10, 0.25f, false);
    add("catalogue_heading", kItemCatalogueDetector, "SAMPLE DEVICES\n" + prose_lines(3), 3, 10, 0.25f + 0.35f,
        true);
    // Non-ASCII letters: lower-casing and the letter test are Unicode-aware.
    add("catalogue_unicode_capitals", kItemCatalogueDetector, "ÉPÉE NOIRE\n" + prose_lines(9), 3, 10, 0.2f, false);
    add("condition_unicode_heading", kConditionDetector, "ÉTATS — CONDITIONS\n" + prose_lines(3), 0, 10, 0.35f,
        true);
    return v;
}

INSTANTIATE_TEST_SUITE_P(Cases, DetectorScores, ::testing::ValuesIn(score_cases()),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(Detectors, EmptyBookAcceptsNothingAndWritesNothing) {
    // Kept by hand: a detector that is not listed here is not checked against an empty book.
    const SectionDetector* all[] = {&kChargenDetector,     &kLexiconDetector,      &kSystemTraitDetector,
                                    &kCoreMechanicDetector, &kConditionDetector,   &kClassFeatureDetector,
                                    &kItemCreationDetector, &kAntagonistDetector,  &kBestiaryDetector,
                                    &kEquipmentDetector,   &kSpellListDetector,    &kItemCatalogueDetector};
    testing::internal::CaptureStderr();
    for (auto* d : all) EXPECT_TRUE(detect_section_pages(*d, {}).empty()) << d->tag;
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

TEST(Detectors, AcceptedPagesAscendWithOneLineEach) {
    std::string glossary = repeat_line(kLexiconEntry, 4);
    // Every page would score 0.55, so only the position tells them apart: indexes 0 to 2 lie at or
    // below 0.2, and the other seven pages must leave no line on stderr.
    std::vector<std::string> book(10, glossary);
    testing::internal::CaptureStderr();
    auto pages = detect_lexicon_pages(book);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "[lexicon] page 1 score 0.55\n[lexicon] page 2 score 0.55\n[lexicon] page 3 score 0.55\n");
    EXPECT_EQ(pages, (std::vector<uint64_t>{1, 2, 3}));
}

TEST(FillPageGaps, Widths) {
    struct Case {
        std::vector<uint64_t> in;
        // The largest difference between two neighbouring pages that is still filled, not the
        // number of pages missing between them: 5 and 8 differ by 3, so width 2 leaves them alone
        // and width 3 adds 6 and 7. Width 1 never has anything to add.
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
    // These are pages 3, 6 and 12. The first two differ by 3, so 4 and 5 are filled in; 6 and 12
    // differ by 6 and stay apart.
    book[2] = book[5] = book[11] = chargen;
    testing::internal::CaptureStderr();
    EXPECT_EQ(tag_chargen_pages(book), (std::vector<uint64_t>{3, 4, 5, 6, 12}));
    // Ends the capture and drops the text, as the score lines are not the subject here.
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(format_page_list(std::vector<uint64_t>{12, 13, 14}), "[12, 13, 14]");
    EXPECT_EQ(format_page_list({}), "[]");
}

}  // namespace
}  // namespace tomeva
