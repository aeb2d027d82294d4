/*
 * Pins down the pure steps around an answer: which intents a question or template raises, how
 * passages become source lists, debug records and a page index, how cached campaign texts become
 * context, and how collected passages are merged with retrieved ones. Expected values are written
 * out in full, so a change of wording, order or cut length shows up as a failure. Only the
 * campaign test touches the disk, in a temporary folder.
 */
#include <gtest/gtest.h>

#include "answer/answer.hpp"
#include "answer/injection.hpp"
#include "answer/intents.hpp"
#include "kit/kit.hpp"
#include "support/json.hpp"

using namespace tomeva;
using testkit::TempDir;

namespace {

// The chunk id is ten times the page, so two passages on one page also share an id; word_count is
// 3 whatever the text.
RetrievedChunk passage(std::string source, int64_t page, std::string text, MatchType kind = MatchType::Semantic) {
    RetrievedChunk c;
    c.source = std::move(source);
    c.db_path = "/books/a.db";
    c.text = std::move(text);
    c.page = page;
    c.chunk_id = page * 10;
    c.word_count = 3;
    c.match_type = kind;
    return c;
}

}  // namespace

// Near-identical rows mark the borders: "What is Magic?" is a lexicon question but "What is
// magic?" is not, "what's" counts with a straight apostrophe but not with a curly one, and
// template "npc" works where "NPC" gives nothing. "Anything" raises no intent itself, as the
// "rules" row shows, so the flags beside it come from the template.
TEST(Intents, WordingAndTemplates) {
    struct Case {
        const char* question;
        const char* tmpl;
        IntentSet want;
    } cases[] = {
        {"How do I build a paladin?", "", {.chargen = true}},
        {"Where do I spend freebie points on Skills?", "", {.chargen = true}},
        {"What is Arete?", "", {.lexicon = true}},
        {"what is arete?", "", {.lexicon = true}},
        {"What is magic?", "", {}},
        {"What is Magic?", "", {.lexicon = true}},
        {"What is the best weapon for a knight?", "", {}},
        {"what's a botch", "", {.lexicon = true}},
        {"What is a botch?", "", {.lexicon = true, .core_mechanic = true}},
        {"What does prone do? How does it work?", "", {.condition = true}},
        {"what is ???  ", "", {}},
        {"  What is  Élan ", "", {.lexicon = true}},
        {"What’s a botch", "", {}},
        {"HOW MANY DICE DO I ROLL", "", {.core_mechanic = true}},
        {"Describe the villain", "", {.antagonist = true}},
        {"Which spells can a bard learn?", "", {.spell_list = true}},
        {"Anything", "npc",
         {.system_trait = true, .spell_list = true, .equipment = true, .class_feature = true, .bestiary = true}},
        {"Anything", "NPC", {}},
        {"Anything", "encounter", {.equipment = true, .bestiary = true}},
        {"Anything", "item", {.item_catalogue = true, .item_creation = true}},
        {"Anything", "rules", {}},
    };
    for (const auto& c : cases) EXPECT_EQ(detect_intents(c.question, c.tmpl), c.want) << c.question << " / " << c.tmpl;

    EXPECT_EQ(lexicon_subject("What is Arete?"), "arete");
    EXPECT_EQ(lexicon_subject("Explain the concept of glamour"), "explain");
    EXPECT_EQ(lexicon_subject("What does 'Arete' mean?"), "'arete");
    // With nothing but punctuation or blanks left, the subject is empty.
    EXPECT_EQ(lexicon_subject("define ?!"), "");
    EXPECT_EQ(lexicon_subject("   "), "");
    // The question goes in as typed, so its own question mark stands before the sentence's full
    // stop.
    EXPECT_TRUE(lexicon_directive("What is Arete?")
                    .starts_with("The excerpts are from the game's Glossary or Lexicon. Answer ONLY the specific "
                                 "question: What is Arete?. If the excerpts"));
}

TEST(AnswerRecords, SourcesAndDebugPayloads) {
    // One text at the 120-byte excerpt limit and one a byte over: the first must come back uncut,
    // the second as 120 bytes and an ellipsis.
    std::string t120(120, 'a'), t121(121, 'b');
    // A cut at 120 bytes would split the three-byte dash, so the excerpt must end before it, after
    // 119.
    std::string straddle = std::string(119, 'c') + "\u2014" + "tail";  // the dash begins at byte 120
    std::vector<RetrievedChunk> ps = {passage("Book \"A\\", 4, t120), passage("Book \"A\\", 4, t121, MatchType::Fts),
                                      passage("B", 9, straddle)};
    ps[1].distance = 0.0f;
    ps[0].distance = 0.35f;
    // JSON has no NaN, so this distance must come out as null, while the 0.0 above stays a number.
    ps[2].distance = std::nanf("");
    ps[0].term_hits = 2;
    // Sources are not merged: the first two passages share book and page and are both listed.
    EXPECT_EQ(serialize_sources(sources_of(ps)),
              R"([{"source":"Book \"A\\","page":4},{"source":"Book \"A\\","page":4},{"source":"B","page":9}])");
    EXPECT_EQ(serialize_sources({}), "[]");
    EXPECT_EQ(json::to_compact(debug_retrieval_json({})), "[]");
    // The float 0.35f must print as 0.35, not with the digits it shows once widened to double,
    // 0.3499999940395355.
    EXPECT_EQ(json::to_compact(debug_retrieval_json(ps)),
              R"([{"chunk_id":40,"source":"Book \"A\\","page":4,"match_type":"Semantic","distance":0.35,"word_count":3,"term_hits":2,"text_excerpt":")" +
                  t120 +
                  R"("},{"chunk_id":40,"source":"Book \"A\\","page":4,"match_type":"Fts","distance":0.0,"word_count":3,"term_hits":0,"text_excerpt":")" +
                  std::string(120, 'b') +
                  "\u2026\"},{\"chunk_id\":90,\"source\":\"B\",\"page\":9,\"match_type\":\"Semantic\",\"distance\":null,"
                  "\"word_count\":3,\"term_hits\":0,\"text_excerpt\":\"" +
                  std::string(119, 'c') + "\u2026\"}]");
    EXPECT_EQ(json::to_compact(query_result_json({"out", {{"B", 2}}})), R"({"output":"out","sources":[{"source":"B","page":2}]})");
}

TEST(AnswerRecords, PageIndex) {
    EXPECT_EQ(build_page_index({}), "No matching passages found in your indexed books.");
    std::string t200(200, 'x');
    // 201 bytes: a cut at 200 leaves two spaces at the end, which must go before the ellipsis is
    // added, leaving the 198 letters.
    std::string t201 = std::string(198, 'y') + "   ";
    std::string wide(100, 'z');
    for (int i = 0; i < 50; ++i) wide += "\u00e9";  // 150 characters, 200 bytes
    wide += "\u00e9";                                // 151 characters, 202 bytes
    std::vector<RetrievedChunk> ps = {passage("alpha", 12, t200), passage("alpha", 3, t201), passage("alpha", 12, "short"),
                                      passage("Zeta", 7, wide)};
    // The page list is grouped by book, "Zeta" before "alpha" as uppercase sorts first in byte
    // order, with pages ascending and page 12 named once. The excerpts keep the passage order and
    // show both passages of page 12.
    EXPECT_EQ(build_page_index(ps), "## Relevant Pages\n\n**Zeta** \u2014 p.7\n\n**alpha** \u2014 p.3, p.12\n\n---\n\n"
                                    "## Excerpts\n\n**1. alpha p.12** \u2014 " +
                                        t200 + "\n\n**2. alpha p.3** \u2014 " + std::string(198, 'y') +
                                        "\u2026\n\n**3. alpha p.12** \u2014 short\n\n**4. Zeta p.7** \u2014 " + wide +
                                        "\u2026\n\n");
}

TEST(AnswerRecords, CampaignContextFromCachedTexts) {
    TempDir dir;
    std::filesystem::create_directories(dir.path() / "campaign_files");
    auto cached = [&](const std::string& id, const std::string& text) {
        testkit::write_all(dir.path() / "campaign_files" / (id + ".txt"), text);
    };
    std::string many;
    for (int i = 0; i < 3000; ++i) many += "w" + std::to_string(i) + (i % 7 ? " " : "\n\n");
    cached("long", many);
    cached("spaced", "\n\n  Ana   meets Bo\n in the  tavern.  \n\n");
    cached("blank", " \n\t ");
    // A lone lead byte is not valid UTF-8, so this text must be left out of the context.
    cached("bad", "caf\xC3");
    // The id "../x" would resolve to this file. It exists so that the entry can only be missing
    // because of its id, not for want of a file.
    testkit::write_all(dir.path() / "x.txt", "outside the cache folder");

    std::string want_long;
    // Of the 3000 words the first 2500 are expected, joined by single spaces although the file
    // also has blank lines between them. The short "spaced" text keeps its inner spacing and loses
    // only the blanks at its ends.
    for (int i = 0; i < 2500; ++i) want_long += (i ? " w" : "w") + std::to_string(i);
    auto ctx = build_campaign_context(
        {{"missing", "Gone"}, {"spaced", "Session 1"}, {"../x", "Escape"}, {"blank", "Blank"}, {"bad", "Bad"},
         {"long", "Long"}},
        dir.path());
    ASSERT_TRUE(ctx);
    EXPECT_EQ(*ctx,
              "CAMPAIGN CONTEXT \u2014 the GM's own campaign material (player characters, session history, locations, "
              "ongoing events). Treat this as established, authoritative fact about THIS campaign. Use these names, "
              "characters, and details directly; do NOT treat them as excerpts to quote or as something to refuse "
              "for lack of a source.\n\n## Session 1\nAna   meets Bo\n in the  tavern.\n\n---\n\n## Long\n" +
                  want_long);
    // When no entry yields text there is no context at all, rather than the introduction alone.
    EXPECT_EQ(build_campaign_context({{"blank", "Blank"}, {"missing", "Gone"}}, dir.path()), std::nullopt);
    EXPECT_EQ(build_campaign_context({}, dir.path()), std::nullopt);
}

TEST(Injection, FrontAndBackPlacement) {
    auto chunk = [](int64_t id, MatchType m = MatchType::Semantic) {
        RetrievedChunk c = passage("A", id, "t" + std::to_string(id), m);
        c.chunk_id = id;
        return c;
    };
    auto ids = [](const std::vector<RetrievedChunk>& v) {
        std::vector<int64_t> out;
        for (const auto& c : v) out.push_back(c.chunk_id);
        return out;
    };
    std::vector<RetrievedChunk> retrieved;
    for (int64_t i = 1; i <= 8; ++i) retrieved.push_back(chunk(i));
    Collected five;
    for (int64_t i : {20, 21, 3, 22, 23}) {
        five.passages.push_back(chunk(i, MatchType::Fts));
        // The key repeats the db_path that passage() sets and the chunk's id; the two must agree
        // for a duplicate to be recognised. Chunk 3 is the one that is also in retrieved.
        five.keys.insert({"/books/a.db", i});
    }
    // The five come first and 3 is not repeated, so 1, 2 and 4 fill the remaining three places.
    EXPECT_EQ(ids(merge_front(five, retrieved, 8)), (std::vector<int64_t>{20, 21, 3, 22, 23, 1, 2, 4}));
    // A limit below five does not shorten the collected passages; it only leaves no room for
    // retrieved ones.
    EXPECT_EQ(ids(merge_front(five, retrieved, 0)), (std::vector<int64_t>{20, 21, 3, 22, 23}));
    EXPECT_EQ(ids(merge_front(five, retrieved, 3)), (std::vector<int64_t>{20, 21, 3, 22, 23}));

    std::vector<RetrievedChunk> some(retrieved.begin(), retrieved.begin() + 5);
    // Here the retrieved passages lead and the collected ones fill up to eight: 3 is already
    // present, and 23 finds no place.
    EXPECT_EQ(ids(merge_back(some, five, 8)), (std::vector<int64_t>{1, 2, 3, 4, 5, 20, 21, 22}));
    EXPECT_EQ(ids(merge_back(retrieved, five, 8)), ids(retrieved));
    // A limit already reached adds nothing, and it does not cut the retrieved list either.
    EXPECT_EQ(ids(merge_back(some, five, 0)), ids(some));
}
