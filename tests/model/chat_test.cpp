#include <gtest/gtest.h>

#include <cmath>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "model/chat.hpp"

using namespace tomeva;

// ---- chat and generation records ------------------------------------------

TEST(WireRecords, ChatRequestBodies) {
    auto request = [](std::string model, bool stream, uint64_t ctx, float temp, std::optional<bool> think) {
        return ChatRequest{std::move(model), {{"system", "S"}, {"user", "U"}}, stream, {ctx, temp}, think};
    };
    struct Case {
        ChatRequest req;
        std::string body;
    } cases[] = {
        {request("qwen3:8b", false, 4096, 0.3f, false),
         R"({"model":"qwen3:8b","messages":[{"role":"system","content":"S"},{"role":"user","content":"U"}],)"
         R"("stream":false,"options":{"num_ctx":4096,"temperature":0.3},"think":false})"},
        {request("llama3", false, 4096, 0.3f, std::nullopt),
         R"({"model":"llama3","messages":[{"role":"system","content":"S"},{"role":"user","content":"U"}],)"
         R"("stream":false,"options":{"num_ctx":4096,"temperature":0.3}})"},
        {request("my-qwen3:2b", true, 12288, 0.35f, false),
         R"({"model":"my-qwen3:2b","messages":[{"role":"system","content":"S"},{"role":"user","content":"U"}],)"
         R"("stream":true,"options":{"num_ctx":12288,"temperature":0.35},"think":false})"},
        {request("m", true, 1, NAN, std::nullopt),
         R"({"model":"m","messages":[{"role":"system","content":"S"},{"role":"user","content":"U"}],)"
         R"("stream":true,"options":{"num_ctx":1,"temperature":null}})"},
        {request("m", true, 1, INFINITY, std::nullopt),
         R"({"model":"m","messages":[{"role":"system","content":"S"},{"role":"user","content":"U"}],)"
         R"("stream":true,"options":{"num_ctx":1,"temperature":null}})"},
        {ChatRequest{"m", {{"user", "say \"hi\" \\ now\tthen\nΩμέγα — \x01\x7f/"}}, false, {2, 1.0f}, true},
         "{\"model\":\"m\",\"messages\":[{\"role\":\"user\",\"content\":\"say \\\"hi\\\" \\\\ now\\tthen\\nΩμέγα — "
         "\\u0001\x7f/\"}],\"stream\":false,\"options\":{\"num_ctx\":2,\"temperature\":1.0},\"think\":true}"},
    };
    for (const auto& c : cases) EXPECT_EQ(write_chat_request(c.req), c.body);
}

TEST(WireRecords, GenerateRequestBodiesInNameOrder) {
    GenerateRequest summary;
    summary.think = false;
    summary.stream = false;
    summary.prompt = "Condense this.";
    summary.options = GenerateOptions{16384, 0.2};
    summary.model = "qwen2.5:3b";
    EXPECT_EQ(write_generate_request(summary),
              R"({"model":"qwen2.5:3b","options":{"num_ctx":16384,"temperature":0.2},"prompt":"Condense this.",)"
              R"("stream":false,"think":false})");
    GenerateRequest warm;
    warm.model = "qwen3:latest";
    warm.keep_alive = "5m";
    EXPECT_EQ(write_generate_request(warm), R"({"keep_alive":"5m","model":"qwen3:latest"})");
    EXPECT_EQ(write_generate_request({}), "{}");
    GenerateRequest partial;
    partial.options = GenerateOptions{std::nullopt, 0.7};
    EXPECT_EQ(write_generate_request(partial), R"({"options":{"temperature":0.7}})");
}

TEST(WireRecords, ReplyReaders) {
    auto chat = read_chat_response(
        R"({"model":"m","created_at":"t","message":{"role":"assistant","content":"hello","thinking":7},"done":true})");
    ASSERT_TRUE(chat) << chat.error().full();
    EXPECT_EQ(chat->message.content, "hello");
    for (const char* bad : {R"({"error":"model not found"})", R"({"message":{"role":"assistant"}})",
                            R"({"message":{"content":5}})", "not json"})
        EXPECT_FALSE(read_chat_response(bad)) << bad;

    struct Case {
        const char* line;
        bool ok;
        std::string content;
        bool thinking;
        bool done;
    } cases[] = {
        {R"({"model":"m","message":{"role":"assistant","content":"Hi"},"done":false})", true, "Hi", false, false},
        {R"({"message":{"content":"hmm","thinking":true},"done":false,"eval_count":3})", true, "hmm", true, false},
        {R"({"message":{"content":"","thinking":false},"done":true})", true, "", false, true},
        {R"({"message":{"thinking":true,"content":"x"},"done":true})", true, "x", true, true},
        {R"([{"content":"x"},true])", true, "x", false, true},
        {R"([{"content":"x","thinking":true},false])", true, "x", true, false},
        {R"({"message":{"content":"x","thinking":"weighing"},"done":false})", false},
        {R"({"message":{"content":"x","thinking":null},"done":false})", false},
        {R"({"message":{"content":"x"},"done":"false"})", false},
        {R"({"message":{"content":7},"done":false})", false},
        {R"({"message":{"content":"x","content":"y"},"done":false})", false},
        {R"([{"content":"x"}])", false},
        {R"({"message":{"content":"x"}})", false},
        {R"({"message":{"content":"x"},"done":false,"done":true})", false},
        {R"({"message":{"content":"x"},"done":false} tail)", false},
        {R"({"error":"model 'x' not found"})", false},
    };
    for (const auto& c : cases) {
        auto r = read_stream_chunk(c.line);
        ASSERT_EQ(bool(r), c.ok) << c.line;
        if (!c.ok) continue;
        EXPECT_EQ(r->message.content, c.content) << c.line;
        EXPECT_EQ(r->message.thinking, c.thinking) << c.line;
        EXPECT_EQ(r->done, c.done) << c.line;
    }

    EXPECT_EQ(read_generate_response(R"({"model":"m","response":"A summary.","done":true})"), "A summary.");
    EXPECT_EQ(read_generate_response(R"({"response":5})"), "");
    EXPECT_EQ(read_generate_response(R"({"error":"x"})"), "");
    EXPECT_EQ(read_generate_response("[1,2]"), "");
    EXPECT_FALSE(read_generate_response("<html>"));
}

// ---- streamed-reply line reader ---------------------------------------------

namespace {

struct Seen {
    std::string content;
    bool thinking;
    bool done;
    bool operator==(const Seen&) const = default;
};

std::vector<Seen> read_in_pieces(std::string_view body, const std::vector<size_t>& cuts) {
    StreamLineReader reader;
    std::vector<Seen> out;
    auto keep = [&](const StreamChunk& c) {
        out.push_back({c.message.content, c.message.thinking, c.done});
        return true;
    };
    size_t at = 0;
    for (size_t cut : cuts) {
        reader.feed(body.substr(at, cut - at), keep);
        at = cut;
    }
    reader.feed(body.substr(at), keep);
    return out;
}

}  // namespace

TEST(StreamLineReader, SameRecordsWhateverThePieces) {
    const std::string body =
        "{\"message\":{\"role\":\"assistant\",\"content\":\"Der Drache — \xCE\xA9\"},\"done\":false}\r\n"
        "\n"
        "   \n"
        "{\"message\":{\"content\":\"hmm \xF0\x9F\x90\x89\",\"thinking\":true},\"done\":false}\n"
        "{\"error\":\"not a chunk\"}\n"
        "{\"message\":{\"content\":\"bro\xFFken\"},\"done\":false}\n"
        "\xC3\x28\n"
        "  {\"message\":{\"content\":\"end\",\"thinking\":false},\"done\":true}  \n"
        "{\"message\":{\"content\":\"never read\"},\"done\":false}";
    const std::vector<Seen> want = {
        {"Der Drache — Ω", false, false},
        {"hmm 🐉", true, false},
        {"broken", false, false},
        {"end", false, true},
    };
    EXPECT_EQ(read_in_pieces(body, {}), want);
    std::vector<size_t> every_byte;
    for (size_t i = 1; i < body.size(); ++i) every_byte.push_back(i);
    EXPECT_EQ(read_in_pieces(body, every_byte), want);
    for (size_t i = 1; i < body.size(); ++i) ASSERT_EQ(read_in_pieces(body, {i}), want) << "cut at " << i;
}

TEST(StreamLineReader, ErrorReplyYieldsNothingAndStopLeavesTheRest) {
    EXPECT_TRUE(read_in_pieces("{\"error\":\"model 'x' not found\"}\n", {}).empty());

    StreamLineReader reader;
    int seen = 0;
    auto first_only = [&](const StreamChunk&) {
        ++seen;
        return false;
    };
    std::string two = "{\"message\":{\"content\":\"a\"},\"done\":false}\n{\"message\":{\"content\":\"b\"},\"done\":true}\n";
    EXPECT_FALSE(reader.feed(two, first_only));
    EXPECT_FALSE(reader.feed(two, first_only));
    EXPECT_EQ(seen, 1);
}
