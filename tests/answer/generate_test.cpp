/*
 * Checks how an answer is made from retrieved passages: the prompt for each model class, the
 * clean-up of the model's text, the streamed chat request, and the guard that stops a looping
 * reply. Most stream tests go through ask(), which runs generate_answer against a scripted
 * FakeOllama and gathers the answer, the pieces and standard error in a Run. The pieces hold the
 * text as it was streamed, the answer the same text after clean-up, so the two may differ. Where a
 * reply is held open, the call runs on a second thread and the fake is released if neither cancel
 * nor time-out ends it, so that the test can fail instead of hanging.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <regex>
#include <thread>

#include <fmt/format.h>

#include "answer/generate.hpp"
#include "kit/fake_ollama.hpp"
#include "kit/kit.hpp"
#include "kit/log_capture.hpp"
#include "support/hash.hpp"
#include "support/http.hpp"
#include "support/json.hpp"
#include "support/utf8.hpp"
#include "support/words.hpp"

using namespace tomeva;
using testkit::chat_line;
using testkit::chat_stream;
using testkit::FakeOllama;
using testkit::Recorded;
using testkit::Reply;

namespace {

// The word count is taken as given, not counted from the text, so a test can tell a sum of stored
// counts from a recount. Passages with the same source also share a db_path and count as one
// source in the prompt.
RetrievedChunk passage(std::string source, int64_t page, std::string text, int64_t words,
                       MatchType kind = MatchType::Semantic) {
    RetrievedChunk c;
    c.source = std::move(source);
    c.db_path = "/books/" + c.source + ".db";
    c.text = std::move(text);
    c.page = page;
    c.word_count = words;
    c.match_type = kind;
    return c;
}

}  // namespace

// ---- prompt -------------------------------------------------------------------

TEST(AnswerPrompt, ModelClassesWithTheirTemperatureAndThinkSwitch) {
    // The small class is found even inside a name, as in my-qwen3:2b, while the other Qwen classes
    // need the name to begin with theirs: one leading space makes qwen3:8b Default. Case matters
    // too. An empty think means the switch is left out of the request, which is not the same as
    // false.
    struct Case {
        const char* model;
        ModelClass cls;
        float temperature;
        std::optional<bool> think;
    } cases[] = {
        {"qwen3:2b", ModelClass::SmallQwen3, 0.35f, false},
        {"qwen3.5:2b-instruct", ModelClass::SmallQwen3, 0.35f, false},
        {"my-qwen3:2b", ModelClass::SmallQwen3, 0.35f, false},
        {"qwen3:8b", ModelClass::Qwen3, 0.35f, false},
        {"qwen3", ModelClass::Qwen3, 0.35f, false},
        {"qwen2.5:7b", ModelClass::Qwen2, 0.3f, std::nullopt},
        {"qwen2:1.5b", ModelClass::Qwen2, 0.3f, std::nullopt},
        {"Qwen3:8b", ModelClass::Default, 0.35f, std::nullopt},
        {"llama3.1", ModelClass::Default, 0.35f, std::nullopt},
        {"qwen", ModelClass::Default, 0.35f, std::nullopt},
        {" qwen3:8b", ModelClass::Default, 0.35f, std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(select_model_class(c.model), c.cls) << c.model;
        auto p = build_answer_prompt(c.model, {}, "q", {}, std::nullopt);
        // An exact comparison of floats: the prompt must hold the very value of the literal, not
        // one that is merely close.
        EXPECT_EQ(p.temperature, c.temperature) << c.model;
        EXPECT_EQ(p.think, c.think) << c.model;
    }
}

TEST(AnswerPrompt, SystemAndTaskTextsByteForByte) {
    // Lengths and BLAKE3 digests of the fixed texts as they must reach the model.
    struct Sys {
        // The personality adds the same number of bytes for each model: helpful 140 and lorekeeper
        // 333, for example 3876 - 3736 and 4069 - 3736 for qwen3:2b. Both include the blank line
        // that parts it from the model's own text. If a single row fails, look at the model's
        // text; if one personality fails in all four models, look at the personality.
        const char* model;
        const char* personality;
        size_t bytes;
        const char* digest;
    } systems[] = {
        {"qwen3:2b", "helpful", 3876, "3da6960bfb7d8b5e5bafc4e1c89c3c3e6410880a46155b67fef959f49b7cab9e"},
        {"qwen3:2b", "lorekeeper", 4069, "fb91270571d687be9bc811f098f7f2c83e589eabc57ed1739cd36c90c0ed681a"},
        {"qwen3:2b", "", 3736, "a2bc5c81e846e5bfd84e8862999b0db551e168da9d67a45bee032e5fb2c75a55"},
        {"qwen3:8b", "helpful", 4007, "704004fdfbf91787c033e242033979757bb7c8445186e11ef88c673c45b7b575"},
        {"qwen3:8b", "lorekeeper", 4200, "569c2be4a58606a309933926e88f99a947bb40d62cd4ec115729ceb7aef6a447"},
        {"qwen3:8b", "", 3867, "faea295c101c20c6b38526417c4c6686546e24fc23dc8b232d8ed5f6abc691c8"},
        {"qwen2.5:7b", "helpful", 3848, "8e966246ee08fd18dc1a87fc5cf8272d83970646d96fa37dfc3fb80ca4ae145e"},
        {"qwen2.5:7b", "lorekeeper", 4041, "5beef92db28c62ff8dcd34685ea08ee3481f3b80b47d2493f71abde5a58f23c6"},
        {"qwen2.5:7b", "", 3708, "8d10e4b0cfe77abac4bc7e8a5dc6fb0b0692290ebaa421f4668e38be85848bf5"},
        {"llama3.1", "helpful", 3907, "8927d1e1266fd32cfa2884a8aa9500c0e3537f6dd37f09f713ab802933b2a925"},
        {"llama3.1", "lorekeeper", 4100, "b4a9bfdc8c94bbcfcb2e6266ebf04260dc9d637d29309ebe7bb8f8f5422f73c2"},
        {"llama3.1", "", 3767, "32bf3b8dde3d5a76db851d220a1287894f1886a0b520731b9514d73fbc528ee0"},
    };
    for (const auto& s : systems) {
        auto p = build_answer_prompt(s.model, Personality::from_request(s.personality), "q", {}, std::nullopt);
        // The length shows by how much a text has moved; the digest also catches a change that
        // keeps the length.
        EXPECT_EQ(p.system.size(), s.bytes) << s.model << " / " << s.personality;
        EXPECT_EQ(blake3_hex(p.system), s.digest) << s.model << " / " << s.personality;
    }
    // The guidance depends on the class alone. It opens the user message, not the system text,
    // which is why it has a table of its own.
    struct Task {
        ModelClass cls;
        size_t bytes;
        const char* digest;
    } tasks[] = {
        {ModelClass::SmallQwen3, 447, "82698d4be721d6d3bac47bda72c61097b706a12b5a02151280f60f8999d72524"},
        {ModelClass::Qwen3, 4203, "61da61504d3ea442e0dae6adb12d100e3b2d3c5eef2713f67047697f984ce001"},
        {ModelClass::Qwen2, 4168, "40c913c87c0a9dff3dd76c2817224cab5a51792d8e770bb6513b12beefe120a1"},
        {ModelClass::Default, 1646, "b03157f5e9c75f1b13301e729f665fedad9a2f024231620734cdd26383781594"},
    };
    for (const auto& t : tasks) {
        EXPECT_EQ(task_guidance(t.cls).size(), t.bytes);
        EXPECT_EQ(blake3_hex(task_guidance(t.cls)), t.digest);
    }

    auto lore = build_answer_prompt("llama3.1", Personality::from_request("lorekeeper"), "q", {}, std::nullopt);
    EXPECT_TRUE(lore.system.starts_with("You are a seasoned lorekeeper"));
    auto helpful = build_answer_prompt("llama3.1", Personality::from_request("helpful"), "q", {}, std::nullopt);
    EXPECT_TRUE(helpful.system.starts_with(
        "You are a clear, thorough GM assistant. Be direct, complete, and genuinely useful. Cover all the relevant "
        "details without padding or fuss.\n\nYou are an expert Game Master assistant"));
    auto none = build_answer_prompt("llama3.1", Personality::from_request(""), "q", {}, std::nullopt);
    EXPECT_TRUE(none.system.starts_with("You are an expert Game Master assistant"));
    // Two spaces are not an empty personality: they are kept as custom text, with the blank line
    // after them.
    auto spaces = build_answer_prompt("llama3.1", Personality::from_request("  "), "q", {}, std::nullopt);
    EXPECT_EQ(spaces.system, "  \n\n" + none.system);
    // Names of built-in personalities are matched with their case, so Helpful is taken as the text
    // itself.
    auto custom = build_answer_prompt("llama3.1", Personality::from_request("Helpful"), "q", {}, std::nullopt);
    EXPECT_EQ(custom.system, "Helpful\n\n" + none.system);
}

TEST(AnswerPrompt, UserMessageExcerptsCountsAndCampaignBlock) {
    std::string long_text;
    // Each tenth word is followed by a newline and a tab instead of a space, so the excerpt shows
    // that a run of white space becomes one space.
    for (int i = 1; i <= 450; ++i) long_text += "w" + std::to_string(i) + (i % 10 ? " " : "\n\t");
    // Page 9 goes in first and comes out last: the excerpts are numbered 1 to 3 after they have
    // been put in order.
    std::vector<RetrievedChunk> passages = {
        passage("Book B", 9, "found by\nfull   text", 4, MatchType::Fts),
        passage("Book A", 3, long_text, 450),
        passage("Book A", 4, "  near\tvector  ", 2),
    };
    std::string task(task_guidance(ModelClass::Qwen3));
    std::string want_first;
    // An excerpt ends after 300 words, with no mark of the cut. The totals in the prompt still use
    // the stored counts, 4 + 450 + 2 = 456.
    for (int i = 1; i <= 300; ++i) want_first += (i > 1 ? " w" : "w") + std::to_string(i);

    // The campaign text is trimmed before it goes between guidance and question, while the
    // question keeps its spaces, hence the two spaces after the colon in the expected message.
    auto p = build_answer_prompt("qwen3:8b", {}, " How? ", passages, std::string("\n  The party: Ana, Bo.\t\n"));
    EXPECT_EQ(p.user, task + "\n\nThe party: Ana, Bo.\n\nQuestion:  How? \n\nUse only information explicitly present in "
                             "these 3 excerpts (456 words, 2 source(s)). Campaign context above, if present, is "
                             "authoritative for names, characters, and setting details.\n\nSOURCE EXCERPTS:\n"
                             "[Excerpt 1, p.3]\n" +
                          want_first +
                          "\n\n---\n\n[Excerpt 2, p.4]\nnear vector\n\n---\n\n[Excerpt 3, p.9]\nfound by full "
                          "text\n\nAnswer:");

    // A context of nothing but white space must give the same message as no context at all,
    // without an empty paragraph. With no passages the excerpt heading stays and the list below it
    // is empty.
    for (std::optional<std::string> ctx : {std::optional<std::string>(), std::optional<std::string>(" \n\t")}) {
        auto empty = build_answer_prompt("qwen3:8b", {}, "Q", {}, ctx);
        EXPECT_EQ(empty.user, task + "\n\nQuestion: Q\n\nUse only information explicitly present in these 0 excerpts "
                                     "(0 words, 0 source(s)). Campaign context above, if present, is authoritative "
                                     "for names, characters, and setting details.\n\nSOURCE EXCERPTS:\n\n\nAnswer:");
    }
}

// ---- clean-up -------------------------------------------------------------------

TEST(CleanAnswer, EveryPass) {
    // Of several heading marks in a row the deepest wins, with six as the limit: marks of 5, 1 and
    // 7 give 6. Lead-in lines go only from the top of the text, several in a row if need be, so
    // Scenario: after a first line of text stays.
    struct Case {
        const char* in;
        const char* out;
    } cases[] = {
        {"", ""},
        {" \n\t\n ", ""},
        // headings written together
        {"## ### Combat\nText", "### Combat\nText"},
        {"# # Title", "# Title"},
        {"#### ### ## Notes", "#### Notes"},
        {"  ##### # ####### Deep\tone", "###### Deep\tone"},
        {"## Combat\n  indented", "## Combat\n  indented"},
        // lead-in lines
        {"### Session Recap\n\nThe party arrived.", "The party arrived."},
        {"**Plot Hook:**\nA stranger waits.", "A stranger waits."},
        {"Scenario: ruins\nText", "Text"},
        {"Text\nScenario: ruins", "Text\nScenario: ruins"},
        {"Plot Hook\nGM-Ready Notes", ""},
        {"# **NPC Stat Block**\n## Item description\n  Body", "Body"},
        // list de-duplication
        {"- **Longsword** — heavy blade\n- Longsword — light\n\n   more about it\nAfter",
         "- **Longsword** — heavy blade\nAfter"},
        {"- Goblin Archer - skirmisher\n- Goblin Archer: sniper", "- Goblin Archer - skirmisher"},
        {"- The Old Mill of the Valley\n- The Old Mill of the Hills", "- The Old Mill of the Valley"},
        {"3. Bandit\n- Bandit", "1. Bandit"},
        {"- ...\n- !!!\nend", "- ...\nend"},
        {"- Élan, vital\n- ÉLAN vital!", "- Élan, vital"},
        {"- A\n- A\n    indented\n  two spaces stay\n", "- A\n  two spaces stay"},
        {"- A\n\n- B\n- A\n\n", "- A\n\n- B"},
        // renumbering across lists
        {"1. A\n2. B\nA paragraph.\n1. C\n2. D", "1. A\n2. B\nA paragraph.\n3. C\n4. D"},
        {"7) Seven\n5. Five", "7) Seven\n1. Five"},
        {"1. A\n2024. Year of the flood", "1. A\n2. Year of the flood"},
        {"  4. Indented", "1. Indented"},
        // line endings and blank edges
        {"Line one\r\nLine two\r\n\r\n", "Line one\nLine two"},
        {"\n\nText\n\n", "Text"},
    };
    // Items are duplicates when their names agree without regard to case, emphasis and
    // punctuation, and the later one goes along with its indented continuation; two spaces of
    // indent are too few to belong to it. Numbers written with a full stop then run on through the
    // whole text: C after the paragraph becomes 3, and 2024. becomes 2. A number with a bracket,
    // as in 7), is neither changed nor counted.
    for (const auto& c : cases) EXPECT_EQ(clean_answer(c.in), c.out) << c.in;
}

// ---- streamed answer --------------------------------------------------------

namespace {

// What one call left behind. The pieces are filled even when the answer is an error, so a test can
// see what was shown before the failure.
struct Run {
    Result<std::string> answer;
    std::vector<std::string> pieces;
    std::string log;  // standard error
};

// A null cancel stands for a flag that is never set. GoogleTest allows one capture of standard
// error at a time, so two calls of this helper must not overlap.
Run ask(FakeOllama& s, const std::string& model = "qwen3:8b", const std::atomic<bool>* cancel = nullptr,
        const http::Client* client = nullptr) {
    std::atomic<bool> never{false};
    Run r;
    testing::internal::CaptureStderr();
    // Each piece is copied, because a string_view does not own the bytes it points to.
    r.answer = generate_answer([&](std::string_view p) { r.pieces.emplace_back(p); }, cancel ? *cancel : never,
                               s.url(), model, "What is a goblin?", {passage("Book", 1, "Goblins are small.", 3)},
                               {}, std::nullopt, client);
    // Ends the capture as well as reading it; without this the next call could not start one.
    r.log = testing::internal::GetCapturedStderr();
    return r;
}

// Each string is sent as one chunk and need not be a whole line. The handler has its own copy, so
// it can serve several requests, and a new script replaces the one before.
void script_chat(FakeOllama& s, std::vector<std::string> pieces) {
    s.on("/api/chat", [pieces](const Recorded&) { return chat_stream(pieces); });
}

// The search moves on by one byte, so overlapping matches count: aa is found twice in aaa.
size_t count_of(const std::string& hay, const std::string& needle) {
    size_t n = 0;
    for (size_t at = hay.find(needle); at != std::string::npos; at = hay.find(needle, at + 1)) ++n;
    return n;
}

}  // namespace

TEST(GenerateAnswer, RequestBodyForEachModelClass) {
    FakeOllama s;
    // The tail runs to the end of the body, so for the two classes without a think switch it also
    // proves that no such member follows the options.
    struct Case {
        const char* model;
        const char* tail;
        const char* console;
    } cases[] = {
        {"qwen3:8b", R"(,"stream":true,"options":{"num_ctx":12288,"temperature":0.35},"think":false})",
         "[generate] model=qwen3:8b chunks=1 sources=1 think=Some(false) temp=0.35"},
        {"qwen3:2b", R"(,"stream":true,"options":{"num_ctx":12288,"temperature":0.35},"think":false})",
         "[generate] model=qwen3:2b chunks=1 sources=1 think=Some(false) temp=0.35"},
        {"qwen2.5:7b", R"(,"stream":true,"options":{"num_ctx":12288,"temperature":0.3}})",
         "[generate] model=qwen2.5:7b chunks=1 sources=1 think=None temp=0.3"},
        {"llama3.1", R"(,"stream":true,"options":{"num_ctx":12288,"temperature":0.35}})",
         "[generate] model=llama3.1 chunks=1 sources=1 think=None temp=0.35"},
    };
    for (const auto& c : cases) {
        s.reset_log();
        // Made anew for each model, so the comparison below sees one message and not those of
        // earlier rounds.
        testkit::LogCapture logs;
        auto r = ask(s, c.model);
        EXPECT_EQ(logs.messages("tomeva_lib::pipeline::generate"), std::vector<std::string>{c.console});
        ASSERT_TRUE(r.answer) << r.answer.error().full();
        auto reqs = s.requests("/api/chat");
        ASSERT_EQ(reqs.size(), 1u);
        const std::string& body = reqs[0].body;
        EXPECT_TRUE(body.starts_with(std::string(R"({"model":")") + c.model + R"(","messages":[{"role":"system","content":")"))
            << body.substr(0, 80);
        EXPECT_TRUE(body.ends_with(c.tail)) << body.substr(body.size() - 100);
        EXPECT_EQ(reqs[0].content_type, "application/json");
        // Must be built from the same question and passage as in ask(). The prompt is then looked
        // for in its quoted form, as it stands inside the JSON body.
        auto prompt = build_answer_prompt(c.model, {}, "What is a goblin?", {passage("Book", 1, "Goblins are small.", 3)},
                                          std::nullopt);
        EXPECT_NE(body.find(json::quote(prompt.user)), std::string::npos);
        EXPECT_NE(body.find(R"(},{"role":"user","content":)"), std::string::npos);
    }
}

TEST(GenerateAnswer, PiecesLinesAndCharactersWhateverTheCuts) {
    FakeOllama s;
    // One reasoning line, two blank lines, a line with empty text and a broken JSON line surround
    // the real text. Blank and broken lines are skipped, the empty text still arrives as a piece,
    // and whatever follows the done line is ignored.
    std::string body = chat_line("hmm", false, true) + chat_line("Der Drache ") + "\n  \r\n" + chat_line("— Ω\n") +
                       chat_line("", false) + "{\"error\":" + "\n" + chat_line("ende", true) + chat_line("never shown") +
                       "garbage after done\n";
    std::vector<std::string> cut_sets[] = {
        {body},
        {},  // every byte its own piece
    };
    // Cuts of one byte fall inside the dash, the Ω and the line ending, so the reader has to
    // collect bytes up to a newline before it parses.
    for (size_t i = 0; i < body.size(); ++i) cut_sets[1].push_back(body.substr(i, 1));
    for (const auto& pieces : cut_sets) {
        script_chat(s, pieces);
        auto r = ask(s);
        ASSERT_TRUE(r.answer) << r.answer.error().full();
        EXPECT_EQ(*r.answer, "Der Drache — Ω\nende");
        // The same for both cut sets: a piece corresponds to a line of the stream, not to a chunk
        // of the connection.
        EXPECT_EQ(r.pieces, (std::vector<std::string>{"Der Drache ", "— Ω\n", "", "ende"}));
        EXPECT_EQ(count_of(r.log, "[generate] done in"), 1u) << r.log;
        EXPECT_EQ(count_of(r.log, "[generate] Ollama accepted request in"), 1u) << r.log;
        EXPECT_EQ(count_of(r.log, "thinking done (1 tokens), generating output"), 1u) << r.log;
    }

    // A stream that closes without a done line still answers what came.
    script_chat(s, {chat_line("first "), chat_line("second")});
    // The early close is a success for the caller, but the log has no done line, since the model
    // never reported one.
    auto r = ask(s);
    ASSERT_TRUE(r.answer);
    EXPECT_EQ(*r.answer, "first second");
    EXPECT_EQ(count_of(r.log, "done in"), 0u);
}

TEST(GenerateAnswer, ReasoningCounterAndItsLogLines) {
    FakeOllama s;
    std::vector<std::string> pieces;
    // 220 tokens are just enough to see the second group of log lines begin at 200 and end at 219.
    for (int i = 0; i < 220; ++i) pieces.push_back(chat_line("word", i == 5, true));  // done on reasoning: ignored
    pieces.push_back(chat_line("Answer"));
    pieces.push_back(chat_line(" text", true));
    script_chat(s, pieces);
    auto r = ask(s);
    ASSERT_TRUE(r.answer);
    EXPECT_EQ(*r.answer, "Answer text");
    EXPECT_EQ(r.pieces, (std::vector<std::string>{"Answer", " text"}));
    std::regex line(R"(\[generate\] thinking\.\.\. \(~(\d+) tokens\))");
    std::vector<int> counts;
    for (auto it = std::sregex_iterator(r.log.begin(), r.log.end(), line); it != std::sregex_iterator(); ++it)
        counts.push_back(std::stoi((*it)[1]));
    // The expected counts fit the rule n % 200 < 20: 1 to 19, then 200 to 219. Token 220 leaves 20
    // and logs nothing, though the closing line still reports the full 220.
    std::vector<int> want;
    for (int i = 1; i <= 19; ++i) want.push_back(i);
    for (int i = 200; i <= 219; ++i) want.push_back(i);
    EXPECT_EQ(counts, want);
    EXPECT_EQ(count_of(r.log, "[generate] thinking done (220 tokens), generating output"), 1u);

    // A reply without reasoning must not claim that thinking is done.
    script_chat(s, {chat_line("plain", true)});
    EXPECT_EQ(count_of(ask(s).log, "thinking done"), 0u);
}

TEST(GenerateAnswer, RepeatGuardAt31BytesNotAt30) {
    FakeOllama s;
    const std::string line31 = "This line is thirty-one bytes!!";
    const std::string line30 = "This line is exactly 30 bytes!";
    // The test rests on these two lengths, so an edit of the wording stops here and not at a
    // puzzling count further down.
    ASSERT_EQ(line31.size(), 31u);
    ASSERT_EQ(line30.size(), 30u);

    std::vector<std::string> pieces;
    // The second copy is indented by two spaces and still counts, because lines are compared
    // trimmed.
    for (int i = 0; i < 3; ++i) pieces.push_back(chat_line((i == 1 ? "  " : "") + line31 + "\n"));
    pieces.push_back(chat_line("after the stop"));
    pieces.push_back(chat_line("", true));
    script_chat(s, pieces);
    auto r = ask(s);
    ASSERT_TRUE(r.answer);
    EXPECT_EQ(r.pieces.size(), 3u);
    // The third copy has been shown by the time the guard trips, and it stays in the answer. The
    // guard ends the stream; it does not remove the repeats.
    EXPECT_EQ(*r.answer, line31 + "\n  " + line31 + "\n" + line31);
    EXPECT_NE(r.log.find("[generate] loop detected: '" + line31 + "'"), std::string::npos) << r.log;

    pieces.clear();
    // One byte shorter, the line may come five times: all six pieces arrive.
    for (int i = 0; i < 5; ++i) pieces.push_back(chat_line(line30 + "\n"));
    pieces.push_back(chat_line("end", true));
    script_chat(s, pieces);
    r = ask(s);
    EXPECT_EQ(r.pieces.size(), 6u);
    EXPECT_EQ(count_of(r.log, "loop detected"), 0u);
}

TEST(RepeatGuard, CountsAnywhereInTheOutputAndTheUnfinishedLine) {
    const std::string l = "A repeated line of more than thirty bytes";
    // The guard keeps state between calls and is given the whole output so far each time, not just
    // the new piece.
    RepeatGuard g;
    std::string out = l + "\nother\n" + l + "\n";
    EXPECT_FALSE(g.check(out));
    for (int i = 0; i < 30; ++i) {
        // These lines are longer than 30 bytes and so could be counted themselves; the number
        // keeps each one different.
        out += "filler line number " + std::to_string(i) + " with enough text\n";
        EXPECT_FALSE(g.check(out));
    }
    out += "  " + l;  // unfinished third occurrence, far from the first two
    EXPECT_TRUE(g.check(out));
    EXPECT_EQ(g.repeated(), l);
}

namespace {

// Feeds the text to a fresh guard in pieces of `step` bytes (whole
// characters); answers the output length at which it tripped, 0 if never.
size_t trips_at(const std::string& text, RepeatGuard& g, size_t step = 5) {
    std::string out;
    for (size_t i = 0; i < text.size();) {
        // The end moves on past UTF-8 continuation bytes, those of the form 10xxxxxx, so that no
        // character is split. With a step of 1 at a two-byte Ω, j first points at its second byte
        // and moves one further.
        size_t j = std::min(text.size(), i + step);
        while (j < text.size() && (uint8_t(text[j]) & 0xC0) == 0x80) ++j;
        out.append(text, i, j - i);
        i = j;
        // At least one byte has been added by now, so the length is never 0 and that value is free
        // to mean no trip.
        if (g.check(out)) return out.size();
    }
    return 0;
}

std::string repeated(const std::string& unit, size_t times) {
    std::string s;
    for (size_t i = 0; i < times; ++i) s += unit;
    return s;
}

// A long paragraph on one line, its words drawn without a period.
std::string long_paragraph(size_t words) {
    const char* vocab[] = {"the", "goblin", "warren", "lies", "beneath", "old", "mill", "where", "torches", "gutter",
                           "and", "scouts", "watch", "every", "path", "through", "fog", "river", "bridge", "ash"};
    std::string s;
    // A fixed start value gives the same paragraph in each run, so a failure can be repeated. The
    // unsigned product wraps at 32 bits, which the language defines.
    uint32_t x = 12345;
    for (size_t i = 0; i < words; ++i) {
        x = x * 1103515245u + 12345u;
        // Uses the upper bits, since the low bits of such a generator repeat after a short cycle.
        // The 20 must stay equal to the number of words in the list.
        s += vocab[(x >> 16) % 20];
        s += (i % 17 == 16) ? ". " : " ";
    }
    return s;
}

}  // namespace

TEST(RepeatGuard, NormalAnswersAreNeverCut) {
    std::string table = "| Level | Bonus | Feature |\n|---|---|---|\n";
    // Rows of one shape that differ in their numbers: likeness alone must not count as repetition.
    for (int i = 1; i <= 40; ++i) table += fmt::format("| {} | +{} | Feature of level {} |\n", i, 2 + i / 4, i);
    std::string list;
    for (int i = 1; i <= 30; ++i) list += fmt::format("- **Trait {}:** the scout rolls {}d6 when hiding\n", i, i % 4 + 1);
    std::string code = "```\n";
    // The die repeats after five rows, d4 to d12, but the running modifier keeps each row unique.
    for (int i = 0; i < 30; ++i) code += fmt::format("    roll(d{}) + modifier_{};\n", 4 + 2 * (i % 5), i);
    code += "```\n";
    // The last two rows are the hard ones. They do repeat: a run of 600 dots, 40 times ha on one
    // line, and ten equal lines of 30 bytes. The limits of the guard have to leave room for all of
    // them.
    struct Case {
        const char* name;
        std::string text;
    } cases[] = {
        {"table", table},
        {"list", list},
        {"code", code},
        {"paragraph of 3000 words", long_paragraph(3000) + "\n"},
        {"rules and leaders", std::string(80, '=') + "\n" + "|" + repeated("---|", 30) + "\nChapter 1 " +
                                  std::string(600, '.') + " 5\n" + repeated("ha ", 40) + "said the goblin.\n"},
        {"lines of 30 bytes", repeated("This line is exactly 30 bytes!\n", 10)},
    };
    for (const auto& c : cases) {
        // A step of 1 has the guard judge each unfinished line at each length; 64 can bring more
        // than one line at once. The guard is new each time because it remembers what it has seen.
        for (size_t step : {size_t(1), size_t(7), size_t(64)}) {
            RepeatGuard g;
            EXPECT_EQ(trips_at(c.text, g, step), 0u) << c.name << " in pieces of " << step;
        }
    }
}

TEST(RepeatGuard, AUnitLoopingWithoutALineBreakStops) {
    // None of the loops has a line break, so counting equal lines cannot catch them. The texts run
    // from 10000 to about 20000 bytes, which leaves the trip plenty of room before the end.
    const std::string sentence = "The goblin king laughs at the party and orders his archers to fire. ";
    struct Case {
        const char* name;
        std::string text;
        std::string unit;
    } cases[] = {
        {"short token", "Intro.\nThe answer is" + repeated(" ha", 5000), " ha"},
        {"one byte", repeated("!", 10000), "!"},
        {"sentence", "Scene:\n" + repeated(sentence, 200), sentence},
        {"multi-byte unit", repeated("Ω—", 4000), "Ω—"},
    };
    for (const auto& c : cases) {
        RepeatGuard g;
        size_t at = trips_at(c.text, g);
        ASSERT_GT(at, 0u) << c.name;
        // Soon after the run passes its threshold.
        EXPECT_LE(at, RepeatGuard::kRunBytes + RepeatGuard::kMaxRunUnit + 600) << c.name;
        // The unit as the output ends it, trimmed: some turn of the loop.
        ASSERT_FALSE(g.repeated().empty()) << c.name;
        // The guard may catch the loop at any point of its turn. The unit written twice contains
        // each such rotation: for ha with its leading space, a h is in there as well.
        EXPECT_NE((c.unit + c.unit).find(g.repeated()), std::string::npos) << c.name << ": " << g.repeated();
        // Rules out a mere fragment, which the search above would accept. Two bytes are allowed
        // for white space trimmed from the ends.
        EXPECT_GE(g.repeated().size() + 2, std::string(trim_white_space(c.unit)).size()) << c.name;
        // A rotation measured in bytes could begin in the middle of Ω; the reported text must
        // still consist of whole characters.
        EXPECT_TRUE(is_valid_utf8(g.repeated())) << c.name;
    }
}

TEST(GenerateAnswer, CancelBeforeTheFirstPieceAndWhileTheServerIsSilent) {
    FakeOllama s;
    // The flag is set before the call. That gives a successful, empty answer and not an error.
    std::atomic<bool> cancel{true};
    script_chat(s, {chat_line("never"), chat_line("", true)});
    auto r = ask(s, "qwen3:8b", &cancel);
    ASSERT_TRUE(r.answer) << r.answer.error().full();
    EXPECT_EQ(*r.answer, "");
    EXPECT_TRUE(r.pieces.empty());

    cancel = false;
    s.reset_log();
    s.on("/api/chat", [](const Recorded&) {
        // The first line is a lead-in that clean-up removes, which shows that a cancelled answer
        // is cleaned as well.
        Reply rep = chat_stream({chat_line("### Plot Hook\n"), chat_line("Shown so far.")});
        rep.hang_after_chunks = true;
        return rep;
    });
    // The cancel comes once the text has been shown; the fake then holds
    // the stream until released, so only the cancel can end it.
    std::promise<void> shown;
    std::string text;
    auto call = std::async(std::launch::async, [&] {
        return generate_answer(
            [&](std::string_view p) {
                // A promise can be set once and throws the second time, so it is set just by the
                // piece that completes the text.
                const bool before = text.find("Shown so far.") != std::string::npos;
                text += p;
                if (!before && text.find("Shown so far.") != std::string::npos) shown.set_value();
            },
            cancel, s.url(), "qwen3:8b", "What is a goblin?", {passage("Book", 1, "Goblins are small.", 3)}, {},
            std::nullopt);
    });
    // Cancelling before this point could end the call with nothing shown, which is the case
    // already tested above.
    ASSERT_EQ(shown.get_future().wait_for(std::chrono::minutes(2)), std::future_status::ready);
    cancel = true;
    const bool ended = call.wait_for(std::chrono::minutes(2)) == std::future_status::ready;
    if (!ended) s.release();
    auto answer = call.get();
    EXPECT_TRUE(ended) << "the cancel did not end the silent stream";
    ASSERT_TRUE(answer) << answer.error().full();
    EXPECT_EQ(*answer, "Shown so far.");
    s.release();
}

TEST(GenerateAnswer, FailuresReachTheCaller) {
    FakeOllama s;
    s.on("/api/chat", [](const Recorded&) {
        // An HTTP error is reported with its status and the raw body, while an error line in a
        // running stream gives just its message.
        return Reply{.status = 404, .body = R"({"error":"model 'nope' not found"})"};
    });
    auto r = ask(s);
    ASSERT_FALSE(r.answer);
    EXPECT_EQ(r.answer.error().message, R"(Ollama chat API returned 404 Not Found: {"error":"model 'nope' not found"})");

    // The error turns the whole answer into a failure, although a piece came before it and a done
    // line follows.
    script_chat(s, {chat_line("partial "), "{\"error\":\"model ran out of memory\"}\n", chat_line("later", true)});
    r = ask(s);
    ASSERT_FALSE(r.answer);
    EXPECT_EQ(r.answer.error().message, "model ran out of memory");

    // An error member beside a message is an ordinary line, not a failure.
    script_chat(s, {R"({"message":{"content":"x"},"done":true,"error":"odd"})" "\n"});
    r = ask(s);
    ASSERT_TRUE(r.answer);
    EXPECT_EQ(*r.answer, "x");

    auto gone = testkit::unused_port();
    std::atomic<bool> never{false};
    // No piece can come from a port where nothing listens, so the callback is left empty.
    auto refused = generate_answer({}, never, "http://127.0.0.1:" + std::to_string(gone), "m", "q", {}, {},
                                   std::nullopt);
    EXPECT_FALSE(refused);

    // A process without a descriptor for the connection names that, not the
    // server (a new client: no connection of its own to reuse).
    script_chat(s, {chat_line("fine", true)});
    http::Client fresh;
    // Lets the result be made inside the block and read after it, when descriptors are free again.
    std::optional<Result<std::string>> starved;
    {
        testkit::DescriptorsTaken none_left;
        // If a descriptor were still free, the call could succeed and the check below would say
        // nothing about the shortage.
        ASSERT_TRUE(none_left.full());
        starved = generate_answer({}, never, s.url(), "m", "q", {}, {}, std::nullopt, &fresh);
    }
    ASSERT_FALSE(*starved);
    EXPECT_EQ(starved->error().message, "Too many open files (os error 24)");
}

// The time-out starts at 0.3 s. A fake slower than that with what it does
// send meets it early, as it should: that round is tried again with a limit
// twice as long.
TEST(GenerateAnswer, StalledServerEndsWithTheReadTimeout) {
    FakeOllama s;
    auto quick = [](std::chrono::milliseconds limit) {
        http::ClientOptions o;
        o.read_timeout = limit;
        return std::make_unique<http::Client>(o);
    };
    // Only the time-out ends these replies before the guard.
    auto ask_guarded = [](FakeOllama& f, const http::Client& client) {
        // The lambda refers to the fake and the client of the caller, so the call must be finished
        // before this helper returns; get() sees to that.
        auto call = std::async(std::launch::async, [&] { return ask(f, "qwen3:8b", nullptr, &client); });
        const bool ended = call.wait_for(std::chrono::minutes(2)) == std::future_status::ready;
        if (!ended) f.release();
        EXPECT_TRUE(ended) << "the silence did not end the stream";
        return call.get();
    };
    // The word struct is needed: inside a test body the plain name finds the member function Run
    // of testing::Test first.
    struct Run r;
    // The limits are 300, 600, 1200 and so on up to 19200 ms, seven rounds at most.
    for (auto limit = std::chrono::milliseconds(300); limit <= std::chrono::seconds(20); limit *= 2) {
        FakeOllama stalled;  // a released fake hangs no more
        stalled.on("/api/chat", [](const Recorded&) {
            Reply rep = chat_stream({chat_line("started ")});
            rep.hang_after_chunks = true;
            return rep;
        });
        // The client made here is a temporary that lives to the end of the statement, and so
        // outlasts the call.
        r = ask_guarded(stalled, *quick(limit));
        // An empty list means the limit struck before the first piece, which says nothing about
        // silence after it; hence another round.
        if (!r.pieces.empty()) break;
    }
    ASSERT_FALSE(r.answer);
    EXPECT_EQ(r.answer.error().message, "operation timed out");
    // Unlike a stream that closes early, one that falls silent is a failure, even though the
    // caller has already been shown its start.
    EXPECT_EQ(r.pieces, std::vector<std::string>{"started "});

    s.on("/api/chat", [](const Recorded&) { return Reply{.hang = true}; });
    // The shortest limit will do, as nothing is due to arrive that it could cut off.
    r = ask_guarded(s, *quick(std::chrono::milliseconds(300)));
    ASSERT_FALSE(r.answer);
    EXPECT_EQ(r.answer.error().message, "operation timed out");
    s.release();

    // Pieces that keep coming within the time-out are never cut off: six
    // gaps of 0.4 times the limit each, 2.4 times it in all.
    for (auto limit = std::chrono::milliseconds(300); limit <= std::chrono::seconds(5); limit *= 2) {
        // At the first limit of 300 ms the gap is 120 ms, so the six gaps last 720 ms. A limit on
        // the whole reply would strike, one that starts again with each read does not.
        s.on("/api/chat", [gap = limit * 2 / 5](const Recorded&) {
            std::vector<std::string> pieces;
            for (int i = 0; i < 6; ++i) pieces.push_back(chat_line("tick "));
            pieces.push_back(chat_line("", true));
            Reply rep = chat_stream(pieces);
            rep.chunk_delay = gap;
            return rep;
        });
        r = ask(s, "qwen3:8b", nullptr, quick(limit).get());
        if (r.answer) break;
    }
    ASSERT_TRUE(r.answer) << r.answer.error().full();
    // The space after the last word stays: clean-up drops blank lines at the edges but not this.
    EXPECT_EQ(*r.answer, "tick tick tick tick tick tick ");
}
