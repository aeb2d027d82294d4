/*
 * Checks the listing and pulling of Ollama models against a fake HTTP server, partly through the
 * command runner and partly by calling the library functions directly. The runner tests pin down
 * the exact JSON that leaves the process, while the direct calls walk tables of server replies and
 * compare error texts and relayed statuses. A reply is installed for a path before the call that
 * fetches it, and the requests the server recorded can be counted afterwards. Commands run as
 * tasks, so where two may overlap their answers are compared without regard to order, or a wait
 * line separates them.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <set>

#include "kit/fake_ollama.hpp"
#include "kit/kit.hpp"
#include "model/models.hpp"

using namespace tomeva;
using namespace std::chrono_literals;
using nlohmann::ordered_json;
using testkit::FakeOllama;
using testkit::Recorded;
using testkit::Reply;

namespace {

// Builds a loopback address from a port reported as unused, so the connection attempt itself fails
// and no HTTP reply is involved.
std::string refused_url() { return "http://127.0.0.1:" + std::to_string(testkit::unused_port()); }

// The handler keeps its own copy of the reply and returns it for each request, so the argument may
// go out of scope while the server still runs. FailureTexts relies on a later call replacing the
// reply set by an earlier one.
void answer_pull(FakeOllama& s, Reply r) {
    s.on("/api/pull", [r](const Recorded&) { return r; });
}

// Member order matters: ordered_json keeps insertion order and the tests compare dump() text, so
// these members must stand in the order in which the process writes them. The two counts are taken
// as JSON so that a caller can pass nullptr for a count the server left out or sent as null.
ordered_json progress(const std::string& model, ordered_json completed, ordered_json total, const std::string& status) {
    return {{"event", "model_pull_progress"},
            {"payload", {{"model", model}, {"completed", completed}, {"total", total}, {"status", status}}}};
}

}  // namespace

// ---- list_ollama_models ------------------------------------------------------

TEST(ListOllamaModels, CommandAnswersTheServersList) {
    FakeOllama s;
    // The first model carries digest and details, which the answer must drop, and a size above the
    // 32-bit limit of 4294967295. The second has a name only, so its other members must come back
    // as empty strings and 0.
    s.on("/api/tags", [](const Recorded&) {
        return Reply{.body = R"({"models":[)"
                             R"({"name":"qwen3:latest","model":"qwen3:latest","modified_at":"2025-05-01T10:00:00.5+02:00",)"
                             R"("size":5200000000,"digest":"abc","details":{"family":"qwen3"}},)"
                             R"({"name":"alpha:1"}]})"};
    });
    testkit::TempDir dir;
    auto run = testkit::run_cmd(dir.path(), {testkit::cmd_line("list_ollama_models", {{"ollamaUrl", s.url()}}),
                                             testkit::cmd_line("list_ollama_models", {{"ollamaUrl", refused_url()}}),
                                             testkit::cmd_line("list_ollama_models")});
    ASSERT_EQ(run.status, 0) << run.stderr_text;
    auto answers = run.answers();
    ASSERT_EQ(answers.size(), 3u);
    // the commands run as tasks: match the answers by content, not order
    ordered_json want_ok = {{"ok",
                             {{{"name", "qwen3:latest"},
                               {"model", "qwen3:latest"},
                               {"modified_at", "2025-05-01T10:00:00.5+02:00"},
                               {"size", 5200000000ull}},
                              {{"name", "alpha:1"}, {"model", ""}, {"modified_at", ""}, {"size", 0}}}}};
    ordered_json want_refused = {{"err", "Cannot connect to Ollama. Is it running?"}};
    ordered_json want_args = {
        {"err",
         "invalid args `ollamaUrl` for command `list_ollama_models`: command list_ollama_models missing required key "
         "ollamaUrl"}};
    // The size was fixed at three and the three wanted values differ, so finding each of them also
    // rules out a stray or repeated answer.
    for (const auto& want : {want_ok, want_refused, want_args})
        EXPECT_NE(std::find(answers.begin(), answers.end(), want), answers.end()) << want.dump();
    // member order of each model as the front end receives it
    for (const auto& a : answers)
        if (a.contains("ok")) {
            // Comparing the text also tells 0 from 0.0, which == on JSON values takes as equal.
            EXPECT_EQ(a.dump(), want_ok.dump());
        }
    // Only the first command reaches this server: the second goes to another port and the third
    // fails on its arguments before any request.
    EXPECT_EQ(s.count("/api/tags"), 1u);
}

// The HTTP status plays no part in listing: a 500 with a well-formed list still succeeds. A
// missing models member means an empty list, but a null one is an error, and one bad member in one
// model fails the whole list. The failures share a single message, whatever the cause.
TEST(ListOllamaModels, ReplyShapes) {
    struct Case {
        int status;
        std::string body;
        std::vector<std::string> names;  // expected names, when it succeeds
        bool ok;
    };
    std::vector<Case> cases = {
        {200, R"({"other":1})", {}, true},
        {200, R"({"models":[]})", {}, true},
        {500, R"({"models":[{"name":"a"},{"name":"b","size":0}]})", {"a", "b"}, true},
        {200, R"({"models":[{"name":"a","size":-1}]})", {}, false},
        {200, R"({"models":[{"name":"a","size":1.5}]})", {}, false},
        {200, R"({"models":[{"name":5}]})", {}, false},
        {200, R"({"models":null})", {}, false},
        {200, "<html>Bad gateway</html>", {}, false},
        {200, "", {}, false},
    };
    FakeOllama s;
    for (const auto& c : cases) {
        // The handler refers to c, which lives for this pass only. That holds because the call
        // below finishes within the pass and the next pass replaces the handler before it asks
        // again.
        s.on("/api/tags", [&](const Recorded&) { return Reply{.status = c.status, .body = c.body}; });
        auto r = list_ollama_models(s.url());
        ASSERT_EQ(bool(r), c.ok) << c.body;
        if (!c.ok) {
            EXPECT_EQ(r.error().message, "Failed to parse Ollama model list") << c.body;
            continue;
        }
        std::vector<std::string> names;
        for (const auto& m : *r) names.push_back(m.name);
        EXPECT_EQ(names, c.names) << c.body;
    }
}

// ---- pull_ollama_model -------------------------------------------------------

TEST(PullOllamaModel, CommandRelaysEveryProgressLine) {
    FakeOllama s;
    // three progress lines (one split across pieces), a blank line, a CRLF
    // line end, the success line, and a tail without a line feed
    answer_pull(s, Reply{.chunks = {"{\"status\":\"pulling manifest\"}\n",
                                    "{\"status\":\"downloading\",\"digest\":\"sha256:1\",\"total\":1000,\"comp",
                                    "leted\":500}\n\n",
                                    "{\"status\":\"verifying sha256 digest\",\"completed\":null}\r\n",
                                    "{\"status\":\"success\"}\n",
                                    "{\"status\":\"never relayed\"}"},
                         .content_type = "application/x-ndjson"});
    testkit::TempDir dir;
    auto run = testkit::run_cmd(dir.path(), {testkit::cmd_line("pull_ollama_model", {{"ollamaUrl", s.url()}, {"model", "llama3.2"}})});
    ASSERT_EQ(run.status, 0) << run.stderr_text;
    // The blank line gives no event, and the digest is dropped. A missing count and a null one
    // both come out as null. The last entry is the command's own answer; run.lines shows its
    // member n, which run.answers() leaves out.
    std::vector<ordered_json> want = {
        progress("llama3.2", nullptr, nullptr, "pulling manifest"),
        progress("llama3.2", 500, 1000, "downloading"),
        progress("llama3.2", nullptr, nullptr, "verifying sha256 digest"),
        progress("llama3.2", nullptr, nullptr, "success"),
        {{"ok", nullptr}, {"n", 0}},
    };
    ASSERT_EQ(run.lines.size(), want.size());
    // Position counts here: the events must follow the order of the server's lines, and the answer
    // must come after the last of them.
    for (size_t i = 0; i < want.size(); ++i) EXPECT_EQ(run.lines[i].dump(), want[i].dump());

    auto reqs = s.requests("/api/pull");
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].method, "POST");
    // The command's argument is called model, but the request sends it under name.
    EXPECT_EQ(reqs[0].body, R"({"name":"llama3.2"})");
    EXPECT_EQ(reqs[0].content_type, "application/json");
}

// With an error status the raw body becomes part of the message and nothing in it is relayed, not
// even the well-formed line of the 404 case. With status 200 the lines before the bad one are
// relayed and those after it are not. A line of blanks and tabs is a parse failure, unlike the
// empty line that CommandRelaysEveryProgressLine sees skipped.
TEST(PullOllamaModel, FailureTexts) {
    struct Case {
        Reply reply;
        std::string error;
        std::vector<std::string> statuses;  // progress relayed before the failure
    };
    std::vector<Case> cases = {
        {Reply{.status = 500, .body = R"({"error":"disk full"})"},
         R"(Ollama pull API returned 500 Internal Server Error: {"error":"disk full"})",
         {}},
        {Reply{.status = 404, .chunks = {"{\"status\":\"a\"}\n", "no\n"}}, "Ollama pull API returned 404 Not Found: {\"status\":\"a\"}\nno\n", {}},
        {Reply{.chunks = {"{\"status\":\"pulling manifest\"}\n", "{\"error\":\"pull model manifest: file does not exist\"}\n",
                          "{\"status\":\"after\"}\n"}},
         "Ollama pull failed: pull model manifest: file does not exist",
         {"pulling manifest"}},
        {Reply{.chunks = {"{\"status\":\"a\"}\n", "not json\n"}}, "Failed to parse Ollama pull progress", {"a"}},
        {Reply{.chunks = {" \t\r\n"}}, "Failed to parse Ollama pull progress", {}},
        {Reply{.chunks = {"{\"status\":\"a\",\"completed\":-1}\n"}}, "Failed to parse Ollama pull progress", {}},
        {Reply{.chunks = {"{\"status\":\"a\"}\n", "{\"status\":\"downloading\",\"comp"}, .drop_after_chunks = true},
         "Connection lost while pulling model",
         {"a"}},
    };
    FakeOllama s;
    for (const auto& c : cases) {
        answer_pull(s, c.reply);
        // A new flag that stays false, so that no case can end through cancellation.
        std::atomic<bool> flag{false};
        std::vector<std::string> statuses;
        auto r = pull_ollama_model(s.url(), "m", flag, [&](const PullStatus& p) { statuses.push_back(p.status); });
        ASSERT_FALSE(r) << c.error;
        EXPECT_EQ(r.error().message, c.error);
        EXPECT_EQ(statuses, c.statuses) << c.error;
    }
    std::atomic<bool> flag{false};
    // The address holds a user name and a password. The full error text, and not just its first
    // message, must leave them out, hence the search for the password with the @ behind it.
    auto r = pull_ollama_model("http://user:pw@127.0.0.1:" + std::to_string(testkit::unused_port()), "m", flag,
                               [](const PullStatus&) {});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "Failed to connect to Ollama");
    EXPECT_EQ(r.error().full().find("pw@"), std::string::npos);
}

// Without the wait line the two tasks could overlap and the cancel could hit the running pull. No
// pull reply is installed, so the four events come from the fake server's own default answer.
TEST(PullOllamaModel, EarlierCancellationDoesNotStopTheNextPull) {
    FakeOllama s;
    testkit::TempDir dir;
    auto run = testkit::run_cmd(dir.path(), {testkit::cmd_line("cancel_pull_model"), R"({"wait":true})",
                                             testkit::cmd_line("pull_ollama_model", {{"ollamaUrl", s.url()}, {"model", "m"}})});
    ASSERT_EQ(run.status, 0) << run.stderr_text;
    auto answers = run.answers();
    ASSERT_EQ(answers.size(), 2u);
    EXPECT_EQ(answers[0].dump(), R"({"ok":null})");
    EXPECT_EQ(answers[1].dump(), R"({"ok":null})");
    EXPECT_EQ(run.events("model_pull_progress").size(), 4u);
}

TEST(PullOllamaModel, CancellationReachesAPullWhoseServerFellSilent) {
    FakeOllama s;
    // After one line the server sends nothing more and keeps the connection open, so the pull can
    // end only through the cancel. A cancel sent before the pull had begun would have no effect on
    // it, as EarlierCancellationDoesNotStopTheNextPull shows, and the pull would then hang.
    answer_pull(s, Reply{.chunks = {"{\"status\":\"pulling manifest\"}\n"}, .hang_after_chunks = true});
    testkit::TempDir dir;
    // The cancel comes once the pull has relayed the line before the silence.
    const ordered_json relayed{{"wait_event", "model_pull_progress"},
                               {"match", {{"status", "pulling manifest"}}},
                               {"timeout_ms", std::chrono::milliseconds(testkit::kEventGuard).count()}};
    auto run = testkit::run_cmd(dir.path(), {testkit::cmd_line("pull_ollama_model", {{"ollamaUrl", s.url()}, {"model", "m"}}),
                                             relayed.dump(), testkit::cmd_line("cancel_pull_model")});
    ASSERT_EQ(run.status, 0) << run.stderr_text;
    ASSERT_EQ(run.lines.size(), 3u);
    EXPECT_EQ(run.lines[0].dump(), progress("m", nullptr, nullptr, "pulling manifest").dump());
    // the two answers come from two tasks
    std::multiset<std::string> answers;
    for (const auto& a : run.answers()) answers.insert(a.dump());
    EXPECT_EQ(answers, (std::multiset<std::string>{R"({"ok":null})", R"({"err":"Cancelled"})"}));
}
