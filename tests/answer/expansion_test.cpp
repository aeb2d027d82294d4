/*
 * Checks how a chat model turns a question into a short passage: the removal of the model's
 * lead-in phrase, the hint built from weighted index terms, and the request itself. The request
 * tests set a handler on a FakeOllama, call the function against its address, then compare the
 * returned text, the recorded body or the captured log with what is expected. When the request
 * fails, the caller gets the question back unchanged, so the failure tests look for that text.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include "answer/expansion.hpp"
#include "kit/fake_ollama.hpp"
#include "kit/log_capture.hpp"
#include "support/http.hpp"
#include "support/json.hpp"

using namespace tomeva;
using testkit::FakeOllama;
using testkit::Recorded;
using testkit::Reply;

namespace {

IndexTerm term(std::string t, float w) {
    IndexTerm x;
    x.term = std::move(t);
    x.weight = w;
    return x;
}

// The content is quoted as JSON here, so a test may pass newlines or quotes and the body still
// parses. It is one whole object with done set, which suits a request that asks for no stream.
Reply chat_reply(const std::string& content) {
    return Reply{.body = R"({"model":"m","message":{"role":"assistant","content":)" + json::quote(content) +
                         R"(},"done":true})"};
}

}  // namespace

// The match is case-sensitive and needs text after the phrase: the lower-case sure! and a lone
// Sure! stay as they are. At most one phrase goes, so Certainly! is cut and the Here is behind it
// remains. White space around the text and after the phrase is dropped as well.
TEST(StripLeadIn, OnePhraseAtMost) {
    struct Case {
        const char* in;
        const char* out;
    } cases[] = {
        {"Sure! The paladin's aura protects allies.", "The paladin's aura protects allies."},
        {"sure! The paladin's aura protects allies.", "sure! The paladin's aura protects allies."},
        {"Certainly! Here is a passage about grappling.", "Here is a passage about grappling."},
        {"  \n Here's  a passage\n", "a passage"},
        {"Based on, the rules", "Based on, the rules"},
        {"Sure!", "Sure!"},
        {"According to the rules, x.", "the rules, x."},
        {"Of course. \tDone", "Done"},
        {" \t\n", ""},
        {"", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(strip_lead_in(c.in), c.out) << c.in;
}

TEST(KeyTermsHint, SortedNeighboursMergedAtMost25) {
    EXPECT_EQ(key_terms_hint({}), std::nullopt);
    // The weights order the terms 9, 5, 5, 1, which brings the two spellings of grapple side by
    // side. They differ in case alone, so the first one stands for both.
    EXPECT_EQ(key_terms_hint({term("Grapple", 5), term("Armor Class", 9), term("grapple", 5), term("Edge", 1)}),
              " Key terms for this game system: Armor Class, Grapple, Edge.");
    // Equal terms that are not neighbours after the sort stay twice.
    EXPECT_EQ(key_terms_hint({term("Grapple", 5), term("Trip", 5), term("grapple", 5)}),
              " Key terms for this game system: Grapple, Trip, grapple.");
    // Case is ignored beyond ASCII too: É and é match, while the longer Élans is a term of its
    // own.
    EXPECT_EQ(key_terms_hint({term("ÉLAN", 2), term("élan", 2), term("Élans", 2)}),
              " Key terms for this game system: ÉLAN, Élans.");
    std::vector<IndexTerm> many;
    for (int i = 0; i < 40; ++i) many.push_back(term("t" + std::to_string(i), float(i)));
    std::string want = " Key terms for this game system: ";
    // The input rises in weight, the reverse of the wanted order. The 25 heaviest are t39 down to
    // t15, and t15 takes the full stop instead of a comma.
    for (int i = 39; i >= 15; --i) want += "t" + std::to_string(i) + (i > 15 ? ", " : ".");
    EXPECT_EQ(key_terms_hint(many), want);
}

TEST(ExpandQuery, RequestBodyAndPassage) {
    FakeOllama s;
    // Outer spaces and a lead-in in one reply show that the passage is trimmed and stripped before
    // it is returned and logged.
    s.on("/api/chat", [](const Recorded&) { return chat_reply("  Sure! Grappling uses the CMB.  "); });
    testkit::LogCapture logs;
    std::string hint = " Key terms for this game system: CMB.";
    EXPECT_EQ(expand_query(s.url(), "qwen3:latest", " How does grapple work? ", hint), "Grappling uses the CMB.");
    auto req = s.requests("/api/chat");
    ASSERT_EQ(req.size(), 1u);
    EXPECT_EQ(req[0].content_type, "application/json");
    // Compared byte for byte, so the order of the members and the printed form of 0.3 count. The
    // blank line before the hint is a JSON escape in a raw literal; the hint's own leading space
    // follows it, and the question keeps its outer spaces.
    EXPECT_EQ(req[0].body,
              R"({"model":"qwen3:latest","messages":[{"role":"system","content":"You are an expert on tabletop RPGs. )"
              R"(Write a short passage (2-3 sentences) that reads as if it could appear directly in an RPG sourcebook )"
              R"(and is strongly relevant to the following question. Use the terminology and phrasing that would )"
              R"(appear in the actual source material. IMPORTANT: Do not invent specific names, stats, or details you )"
              R"(are not certain of — focus on vocabulary and phrasing rather than invented facts. Do not explain )"
              R"(yourself — just write the passage.\n\n Key terms for this game system: CMB."},)"
              R"({"role":"user","content":" How does grapple work? "}],"stream":false,)"
              R"("options":{"num_ctx":4096,"temperature":0.3},"think":false})");
    EXPECT_EQ(logs.messages("tomeva_lib::pipeline::hyde"), std::vector<std::string>{"HyDE: Grappling uses the CMB.…"});

    // The flag tells whether the request has a think member, whose value is then false. It goes
    // with names that begin with qwen3 in lower case, so Qwen3:8b gets a body without it.
    struct Think {
        const char* model;
        bool think;
    } models[] = {{"qwen3.5:2b", true}, {"qwen3-coder", true}, {"Qwen3:8b", false}, {"qwen2.5:3b", false},
                  {"qwen", false}};
    for (const auto& m : models) {
        // Clears the recorded requests, so at(0) below is the one for this model.
        s.reset_log();
        expand_query(s.url(), m.model, "q", std::nullopt);
        const std::string body = s.requests("/api/chat").at(0).body;
        EXPECT_EQ(body.ends_with(R"(,"think":false})"), m.think) << m.model;
        EXPECT_EQ(body.find(R"("think")") != std::string::npos, m.think) << m.model;
        // Without a hint the system text ends right after its last sentence, with no blank line
        // left over.
        EXPECT_NE(body.find(R"(just write the passage."},{"role":"user")"), std::string::npos) << m.model;
    }

    // An empty reply is an empty passage, not the question.
    s.on("/api/chat", [](const Recorded&) { return chat_reply(" \n "); });
    EXPECT_EQ(expand_query(s.url(), "m", "q", std::nullopt), "");
}

// Content that is missing or not text counts as a failure, unlike blank content, which gives an
// empty passage.
TEST(ExpandQuery, EveryFailureGivesTheQuestion) {
    FakeOllama s;
    std::string q = "What is Arete?";
    struct Case {
        const char* what;
        Reply reply;
    } cases[] = {
        {"404 error object", Reply{.status = 404, .body = R"({"error":"model 'x' not found"})"}},
        {"not JSON", Reply{.body = "<html>"}},
        {"no content", Reply{.body = R"({"message":{"role":"assistant"}})"}},
        {"content not text", Reply{.body = R"({"message":{"content":5}})"}},
    };
    testkit::LogCapture logs;
    for (const auto& c : cases) {
        s.on("/api/chat", [r = c.reply](const Recorded&) { return r; });
        auto e = expand_query_detailed(s.url(), "m", q, std::nullopt);
        EXPECT_EQ(e.text, q) << c.what;
        EXPECT_TRUE(e.failure) << c.what;
    }
    EXPECT_EQ(expand_query("http://127.0.0.1:" + std::to_string(testkit::unused_port()), "m", q, std::nullopt), q);
    auto warnings = logs.messages("tomeva_lib::pipeline::hyde");
    // The four detailed calls report through their failure member and log nothing under this
    // target; the single message comes from the plain expand_query call.
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_TRUE(warnings[0].starts_with("HyDE failed: ") && warnings[0].ends_with(" — using raw query")) << warnings[0];

    // A trailing slash of the address is kept.
    s.reset_log();
    expand_query(s.url() + "/", "m", q, std::nullopt);
    EXPECT_EQ(s.count("//api/chat"), 1u);
}

TEST(ExpandQuery, SilentServerEndsByTimeOutOrCancel) {
    FakeOllama s;
    s.on("/api/chat", [](const Recorded&) { return Reply{.hang = true}; });
    http::ClientOptions o;
    o.read_timeout = std::chrono::milliseconds(300);
    http::Client quick(o);
    // The cancel pointer is null, so the 300 ms read limit of this client is what ends the wait.
    auto e = expand_query_detailed(s.url(), "m", "q", std::nullopt, nullptr, &quick);
    EXPECT_EQ(e.text, "q");
    EXPECT_TRUE(e.failure);

    // Without a limit only the cancel, set once the request is in, ends the
    // reply the fake holds until released.
    std::atomic<bool> cancel{false};
    auto call = std::async(std::launch::async, [&] { return expand_query_detailed(s.url(), "m", "q", std::nullopt, &cancel); });
    const auto guard = std::chrono::steady_clock::now() + std::chrono::minutes(2);
    // The timed-out call already counted as one, so a count of two means the second request has
    // arrived and the cancel meets a call that is waiting. The guard turns a lost request into a
    // failed check instead of an endless loop.
    while (s.count("/api/chat") < 2 && std::chrono::steady_clock::now() < guard)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ASSERT_EQ(s.count("/api/chat"), 2u);
    cancel = true;
    const bool ended = call.wait_for(std::chrono::minutes(2)) == std::future_status::ready;
    // Releasing the fake lets get() return even if the cancel did nothing, so the test fails
    // rather than hangs.
    if (!ended) s.release();
    e = call.get();
    EXPECT_TRUE(ended) << "the cancel did not end the request";
    EXPECT_EQ(e.text, "q");
    EXPECT_TRUE(e.failure);
    // If the cancel worked, this is the first release of the held replies.
    s.release();
}
