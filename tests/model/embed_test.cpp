#include <gtest/gtest.h>

#include <atomic>
#include <bit>
#include <future>
#include <mutex>
#include <regex>
#include <thread>

#include "kit/fake_ollama.hpp"
#include "model/client.hpp"
#include "model/embed.hpp"
#include "support/json.hpp"
#include "support/log.hpp"

using namespace tomeva;
using testkit::FakeOllama;
using testkit::Recorded;
using testkit::Reply;

namespace {

std::string refused_url() { return "http://127.0.0.1:" + std::to_string(testkit::unused_port()); }

Reply reply(int status, std::string body) { return Reply{.status = status, .body = std::move(body)}; }

void answer_embed(FakeOllama& s, int status, std::string body) {
    s.on("/api/embed", [=](const Recorded&) { return reply(status, body); });
}

Chunk make_chunk(uint64_t id) {
    Chunk c;
    c.id = id;
    c.page = id / 3 + 1;
    c.pages = {c.page};
    c.text = c.full_text = "chunk number " + std::to_string(id) + " about goblins and longbows";
    c.element_types = {"paragraph"};
    c.word_count = 7;
    return c;
}

std::vector<Chunk> make_chunks(size_t n) {
    std::vector<Chunk> out;
    for (size_t i = 0; i < n; ++i) out.push_back(make_chunk(i));
    return out;
}

// Number of texts in each recorded embedding request.
std::vector<size_t> batch_sizes(const FakeOllama& s) {
    std::vector<size_t> out;
    for (const auto& r : s.requests("/api/embed")) out.push_back(nlohmann::json::parse(r.body)["input"].size());
    return out;
}

// Collects the library's log lines for one test.
struct LogCapture {
    std::mutex mu;
    std::vector<std::string> lines;
    LogCapture() {
        log::set_sink({[](log::Level, std::string_view) { return true; },
                       [this](log::Level, std::string_view target, std::string_view msg) {
                           std::lock_guard lk(mu);
                           lines.push_back(std::string(target) + " " + std::string(msg));
                       }});
    }
    ~LogCapture() { log::set_sink({}); }
};

}  // namespace

// ---- embed_batch / embed_text ----------------------------------------------

TEST(EmbedBatch, SendsModelAndTextsAndAnswersVectorsInOrder) {
    FakeOllama s;
    std::vector<std::string> texts = {"a \"quoted\" word\tand\nmore", "Ωμέγα — dragon"};
    auto r = embed_batch(shared_http_client(), s.url(), "nomic-embed-text", texts);
    ASSERT_TRUE(r) << r.error().full();
    ASSERT_EQ(r->size(), 2u);
    EXPECT_EQ((*r)[0], FakeOllama::embed(texts[0], 768));
    EXPECT_EQ((*r)[1], FakeOllama::embed(texts[1], 768));
    auto reqs = s.requests("/api/embed");
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].method, "POST");
    EXPECT_EQ(reqs[0].content_type, "application/json");
    EXPECT_EQ(reqs[0].body,
              R"({"model":"nomic-embed-text","input":["a \"quoted\" word\tand\nmore","Ωμέγα — dragon"]})");

    // an empty list is still sent, and answered as the server answers it
    s.reset_log();
    r = embed_batch(shared_http_client(), s.url(), "m", {});
    ASSERT_TRUE(r);
    EXPECT_TRUE(r->empty());
    EXPECT_EQ(s.requests("/api/embed").at(0).body, R"({"model":"m","input":[]})");
}

TEST(EmbedBatch, AddressIsUsedUnchanged) {
    FakeOllama s;
    auto r = embed_batch(shared_http_client(), s.url() + "/", "m", {"x"});
    ASSERT_EQ(s.requests().size(), 1u);
    EXPECT_EQ(s.requests()[0].path, "//api/embed");
    // the fake knows no such path
    EXPECT_EQ(r.error().message, "Ollama embed API returned 404 Not Found: 404 page not found");
}

TEST(EmbedBatch, FailureTexts) {
    struct Case {
        int status;
        std::string body;
        std::string message;
        std::string cause;  // empty: no cause
    };
    std::vector<Case> cases = {
        {404, R"({"error":"model \"nomic\" not found, try pulling it first"})",
         R"(Ollama embed API returned 404 Not Found: {"error":"model \"nomic\" not found, try pulling it first"})", ""},
        {500, "", "Ollama embed API returned 500 Internal Server Error: ", ""},
        {200, "<html><body>Bad gateway</body></html>", "Failed to parse Ollama embed response",
         "expected value at line 1 column 1"},
        {200, R"({"model":"m"})", "Failed to parse Ollama embed response",
         "missing field `embeddings` at line 1 column 13"},
        {200, R"({"embeddings":[[1]],"embeddings":[[2]]})", "Failed to parse Ollama embed response",
         "duplicate field `embeddings` at line 1 column 32"},
        {200, R"({"embeddings":[["x"]]})", "Failed to parse Ollama embed response",
         "invalid type: string \"x\", expected f32 at line 1 column 19"},
        {200, R"({"embeddings":[[1]]} x)", "Failed to parse Ollama embed response",
         "trailing characters at line 1 column 22"},
    };
    FakeOllama s;
    for (const auto& c : cases) {
        answer_embed(s, c.status, c.body);
        auto r = embed_batch(shared_http_client(), s.url(), "m", {"x"});
        ASSERT_FALSE(r) << c.body;
        EXPECT_EQ(r.error().message, c.message) << c.body;
        EXPECT_EQ(r.error().kind, ErrorKind::BadReply) << c.body;  // the server was reached
        if (c.cause.empty()) {
            EXPECT_TRUE(r.error().causes.empty()) << c.body;
        } else {
            EXPECT_EQ(r.error().causes, std::vector<std::string>{c.cause}) << c.body;
        }
    }
}

TEST(EmbedBatch, UnreachableServerNamesNoAddress) {
    testkit::ClosingServer closing;
    int port = testkit::unused_port();
    std::vector<std::string> addresses = {
        "http://127.0.0.1:" + std::to_string(port),
        "http://admin:hunter2@127.0.0.1:" + std::to_string(port),
        closing.url(),
        "not a url",
        "http://",
    };
    for (const auto& a : addresses) {
        auto r = embed_batch(shared_http_client(), a, "m", {"x"});
        ASSERT_FALSE(r) << a;
        EXPECT_EQ(r.error().message, "Failed to connect to Ollama") << a;
        EXPECT_EQ(r.error().causes.size(), 1u) << a;
        std::string full = r.error().full();
        for (const char* secret : {"hunter2", "admin", "127.0.0.1"}) EXPECT_EQ(full.find(secret), std::string::npos) << full;
    }
}

TEST(EmbedBatch, ExtraMembersAndIntegersAreAccepted) {
    FakeOllama s;
    answer_embed(s, 200,
                 R"({"model":"m","embeddings":[[1,-2,0.5,-0],[3e2, 1E-2 ]],"total_duration":12,"done":true})");
    auto r = embed_batch(shared_http_client(), s.url(), "m", {"x", "y"});
    ASSERT_TRUE(r) << r.error().full();
    EXPECT_EQ(*r, (std::vector<Embedding>{{1.0f, -2.0f, 0.5f, -0.0f}, {300.0f, 0.01f}}));
}

// The reply reader takes a direct route for the usual shape; whatever route it
// takes, its answers and messages must equal the general reader's.
TEST(EmbedBatch, ReplyReaderAgreesWithGeneralReader) {
    auto general = [](std::string_view body) {
        return json::read_text(body, [](json::Node n) {
            std::vector<Embedding> out;
            json::read_struct(n, "EmbedResponse",
                              {{"embeddings", json::Missing::Required, [&](json::Node v) {
                                    out = v.as_seq<Embedding>([](json::Node e) {
                                        return e.as_seq<float>([](json::Node x) { return x.as_f32(); });
                                    });
                                }}});
            return out;
        });
    };
    const std::vector<std::string> bodies = {
        R"({"embeddings":[]})",
        R"({"embeddings":[[]]})",
        R"( { "embeddings" : [ [ 0.1 , -0.25 ] , [ 1e-3 ] ] , "model" : "nomic" } )",
        "{\r\n\t\"embeddings\":[[1]]\r\n}\r\n",
        R"({"embeddings":[[18446744073709551615,18446744073709551616,-9223372036854775808,-9223372036854775809]]})",
        R"({"embeddings":[[1e400]]})",
        R"({"embeddings":[[1e-400,-1e-400]]})",
        R"({"embeddings":[[0.1234567890123456789]]})",
        R"({"embeddings":[[01]]})",
        R"({"embeddings":[[1.]]})",
        R"({"embeddings":[[-]]})",
        R"({"embeddings":[[1,]]})",
        R"({"embeddings":[[1],]})",
        R"({"embeddings":[[1]],})",
        R"({"embeddings":[[1] [2]]})",
        R"({"embeddings":[[1]]})",
        R"({"embeddings":[[null]]})",
        R"({"embeddings":null})",
        R"({"embeddings":[[1]],"model":"a\"b"})",
        R"({"embeddings":[[1]],"model":"Ωμέγα"})",
        R"({"embeddings":[[1]],"details":{"family":"bert"},"list":[1,2]})",
        R"({"embed\u0064ings":[[1]]})",
        R"({"embeddings":[[1]],"embeddings":[[2]]})",
        R"({"model":"m","embeddings":[[1]],"x":tru})",
        R"({"x":true,"y":false,"z":null,"embeddings":[[2]]})",
        R"([[[1,2]]])",
        R"({"embeddings":[[1]])",
        R"({"embeddings":[[1)",
        R"({})",
        "",
        "  ",
    };
    for (const auto& b : bodies) {
        auto want = general(b);
        auto got = read_embed_response(b);
        ASSERT_EQ(bool(got), bool(want)) << b;
        if (!want) {
            EXPECT_EQ(got.error(), want.error()) << b;
            continue;
        }
        // Bit for bit: -0 is not 0, and a NaN equals its own bits.
        auto bits = [](const std::vector<Embedding>& vectors) {
            std::vector<std::vector<uint32_t>> out;
            for (const auto& v : vectors) {
                auto& o = out.emplace_back();
                for (float x : v) o.push_back(std::bit_cast<uint32_t>(x));
            }
            return out;
        };
        EXPECT_EQ(bits(*got), bits(*want)) << b;
    }
}

TEST(EmbedText, FirstVectorOrEmptyResponse) {
    FakeOllama s;
    s.set_embed_width(5);
    auto v = embed_text(s.url(), "m", "one text");
    ASSERT_TRUE(v);
    EXPECT_EQ(*v, FakeOllama::embed("one text", 5));
    EXPECT_EQ(s.requests("/api/embed").at(0).body, R"({"model":"m","input":["one text"]})");

    answer_embed(s, 200, R"({"embeddings":[[1,2],[3]]})");
    EXPECT_EQ(*embed_text(s.url(), "m", "x"), (Embedding{1, 2}));
    // No question can be searched with a vector of width 0.
    answer_embed(s, 200, R"({"embeddings":[[]]})");
    EXPECT_EQ(embed_text(s.url(), "m", "x").error(),
              Error("Ollama returned an empty vector for model 'm': check the embedding model on the model server",
                    ErrorKind::BadReply));

    answer_embed(s, 200, R"({"embeddings":[]})");
    auto e = embed_text(s.url(), "m", "x");
    ASSERT_FALSE(e);
    EXPECT_EQ(e.error(), Error("Empty embedding response", ErrorKind::BadReply));
    answer_embed(s, 404, "gone");
    EXPECT_EQ(embed_text(s.url(), "m", "x").error(),
              Error("Ollama embed API returned 404 Not Found: gone", ErrorKind::BadReply));
}

// ---- model check and width probe --------------------------------------------

TEST(CheckEmbedModel, PrefixTestAndNotFoundText) {
    struct Case {
        std::vector<std::string> installed;
        std::string configured;
        std::string error;  // empty: passes
    };
    std::vector<Case> cases = {
        {{"nomic-embed-text:latest"}, "nomic-embed-text", ""},
        {{"nomic-embed-text:latest"}, "nomic", ""},
        {{"qwen3:latest", "nomic-embed-text:v1.5"}, "nomic-embed-text:v1.5", ""},
        {{"nomic-embed-text:latest"}, "Nomic-embed-text",
         "Model 'Nomic-embed-text' not found.\nAvailable: nomic-embed-text:latest\nRun: ollama pull Nomic-embed-text"},
        {{"nomic-embed-text"}, "nomic-embed-text:latest",
         "Model 'nomic-embed-text:latest' not found.\nAvailable: nomic-embed-text\nRun: ollama pull "
         "nomic-embed-text:latest"},
        {{"qwen3:latest", "qwen2.5:3b"}, "mxbai-embed-large",
         "Model 'mxbai-embed-large' not found.\nAvailable: qwen3:latest, qwen2.5:3b\nRun: ollama pull mxbai-embed-large"},
        {{}, "nomic-embed-text", "Model 'nomic-embed-text' not found.\nAvailable: \nRun: ollama pull nomic-embed-text"},
    };
    FakeOllama s;
    for (const auto& c : cases) {
        s.set_models(c.installed);
        auto r = check_embed_model(shared_http_client(), s.url(), c.configured);
        if (c.error.empty()) {
            EXPECT_TRUE(r) << c.configured << ": " << r.error().full();
        } else {
            ASSERT_FALSE(r) << c.configured;
            EXPECT_EQ(r.error(), Error(c.error));
        }
    }
    EXPECT_EQ(s.requests("/api/tags").at(0).method, "GET");
}

TEST(CheckEmbedModel, StatusIsIgnoredAndShapeIsStrict) {
    FakeOllama s;
    s.on("/api/tags", [](const Recorded&) { return reply(500, R"({"models":[{"name":"nomic-embed-text:latest"}]})"); });
    EXPECT_TRUE(check_embed_model(shared_http_client(), s.url(), "nomic-embed-text"));

    for (std::string body : {R"({"error":"boom"})", R"({"models":[{"model":"x"}]})", "<html>503</html>",
                             R"({"models":null})"}) {
        s.on("/api/tags", [=](const Recorded&) { return reply(200, body); });
        auto r = check_embed_model(shared_http_client(), s.url(), "nomic-embed-text");
        ASSERT_FALSE(r) << body;
        EXPECT_EQ(r.error().message, "Failed to parse Ollama model list") << body;
        EXPECT_EQ(r.error().causes.size(), 1u) << body;
    }
    auto r = check_embed_model(shared_http_client(), refused_url(), "nomic-embed-text");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "Cannot connect to Ollama. Is it running?");
    EXPECT_EQ(r.error().causes.size(), 1u);
}

TEST(ProbeEmbeddingDim, WidthOfTheProbeVector) {
    FakeOllama s;
    EXPECT_EQ(probe_embedding_dim(s.url(), "nomic-embed-text"), 768u);
    EXPECT_EQ(s.requests("/api/embed").at(0).body, R"({"model":"nomic-embed-text","input":["dimension probe"]})");
    s.set_embed_width(3);
    EXPECT_EQ(probe_embedding_dim(s.url(), "m"), 3u);
    answer_embed(s, 200, R"({"embeddings":[]})");
    EXPECT_EQ(probe_embedding_dim(s.url(), "m").error(), Error("Empty embedding response", ErrorKind::BadReply));
}

// ---- embed_chunks ----------------------------------------------------------

TEST(EmbedChunks, BatchesInOrderWithTheirVectorsAndLogLines) {
    LogCapture logs;
    FakeOllama s;
    s.set_embed_width(8);
    auto chunks = make_chunks(33);
    std::vector<std::vector<EmbeddedChunk>> handed;
    auto n = embed_chunks(s.url(), "nomic-embed-text", chunks, 16, [&](std::vector<EmbeddedChunk> b) -> Status {
        handed.push_back(std::move(b));
        return {};
    });
    ASSERT_TRUE(n) << n.error().full();
    EXPECT_EQ(*n, 33u);
    EXPECT_EQ(batch_sizes(s), (std::vector<size_t>{16, 16, 1}));
    // the model check comes first, once
    auto all = s.requests();
    ASSERT_EQ(all.size(), 4u);
    EXPECT_EQ(all[0].path, "/api/tags");

    ASSERT_EQ(handed.size(), 3u);
    size_t next = 0;
    for (const auto& batch : handed) {
        for (const auto& e : batch) {
            const Chunk& c = chunks[next++];
            EXPECT_EQ(e.id, c.id);
            EXPECT_EQ(e.page, c.page);
            EXPECT_EQ(e.pages, c.pages);
            EXPECT_EQ(e.text, c.text);
            EXPECT_EQ(e.element_types, c.element_types);
            EXPECT_EQ(e.word_count, c.word_count);
            EXPECT_EQ(e.embedding, FakeOllama::embed(c.full_text, 8));
        }
    }
    EXPECT_EQ(next, 33u);

    ASSERT_EQ(logs.lines.size(), 4u);
    EXPECT_EQ(logs.lines[0], "tomeva_lib::pipeline::embed Embedding 33 chunks with nomic-embed-text (batch 16)");
    std::regex progress(R"(tomeva_lib::pipeline::embed Embedded (\d+)/33 \((\d+\.\d|inf)/s ETA \d+s\))");
    const char* counts[] = {"16", "32", "33"};
    for (size_t i = 0; i < 3; ++i) {
        std::smatch m;
        ASSERT_TRUE(std::regex_match(logs.lines[i + 1], m, progress)) << logs.lines[i + 1];
        EXPECT_EQ(m[1], counts[i]);
    }
    for (const auto& l : logs.lines) EXPECT_EQ(l.find(std::to_string(s.port())), std::string::npos) << l;
}

TEST(EmbedChunks, FailedRequestNamesTheBatchStart) {
    FakeOllama s;
    std::atomic<int> calls{0};
    s.on("/api/embed", [&](const Recorded& r) {
        if (++calls == 3) return reply(500, "boom");
        auto n = nlohmann::json::parse(r.body)["input"].size();
        nlohmann::json v = nlohmann::json::array();
        for (size_t i = 0; i < n; ++i) v.push_back({1.0, 2.0});
        return reply(200, nlohmann::json{{"embeddings", v}}.dump());
    });
    size_t handled = 0;
    auto n = embed_chunks(s.url(), "nomic-embed-text", make_chunks(33), 16, [&](std::vector<EmbeddedChunk> b) -> Status {
        handled += b.size();
        return {};
    });
    ASSERT_FALSE(n);
    EXPECT_EQ(n.error(), Error("Embedding failed at chunk 32", {"Ollama embed API returned 500 Internal Server Error: boom"}));
    EXPECT_EQ(handled, 32u);
}

TEST(EmbedChunks, VectorCountMismatchFailsTheBatch) {
    for (size_t answered : {15u, 17u, 0u}) {
        FakeOllama s;
        s.on("/api/embed", [&](const Recorded&) {
            nlohmann::json v = nlohmann::json::array();
            for (size_t i = 0; i < answered; ++i) v.push_back({0.5});
            return reply(200, nlohmann::json{{"embeddings", v}}.dump());
        });
        bool called = false;
        auto n = embed_chunks(s.url(), "nomic-embed-text", make_chunks(20), 16, [&](std::vector<EmbeddedChunk>) -> Status {
            called = true;
            return {};
        });
        ASSERT_FALSE(n);
        EXPECT_EQ(n.error(), Error("Embedding failed at chunk 0",
                                   {"server returned " + std::to_string(answered) + " vectors for 16 texts"}));
        EXPECT_FALSE(called);
        EXPECT_EQ(s.count("/api/embed"), 1u);
    }
}

TEST(EmbedChunks, EmptyListSendsNothing) {
    FakeOllama s;
    bool called = false;
    auto n = embed_chunks(refused_url(), "m", {}, 16, [&](std::vector<EmbeddedChunk>) -> Status {
        called = true;
        return {};
    });
    EXPECT_EQ(n, 0u);
    n = embed_chunks(s.url(), "m", {}, 16, [&](std::vector<EmbeddedChunk>) -> Status {
        called = true;
        return {};
    });
    EXPECT_EQ(n, 0u);
    EXPECT_TRUE(s.requests().empty());
    EXPECT_FALSE(called);
}

TEST(EmbedChunks, HandlerErrorEndsTheLoopUnchanged) {
    FakeOllama s;
    int batches = 0;
    auto n = embed_chunks(s.url(), "nomic-embed-text", make_chunks(40), 16, [&](std::vector<EmbeddedChunk>) -> Status {
        if (++batches == 2) return fail("Cancelled");
        return {};
    });
    EXPECT_EQ(n.error(), Error("Cancelled"));
    EXPECT_EQ(batches, 2);
    // The third request may have left while the second batch was handled.
    auto sizes = batch_sizes(s);
    ASSERT_GE(sizes.size(), 2u);
    ASSERT_LE(sizes.size(), 3u);
    EXPECT_EQ(sizes[0], 16u);
    EXPECT_EQ(sizes[1], 16u);
}

TEST(EmbedChunks, ModelCheckErrorsPassThrough) {
    FakeOllama s;
    s.set_models({"qwen3:latest"});
    auto handler = [](std::vector<EmbeddedChunk>) -> Status { return {}; };
    auto n = embed_chunks(s.url(), "nomic-embed-text", make_chunks(3), 16, handler);
    EXPECT_EQ(n.error(),
              Error("Model 'nomic-embed-text' not found.\nAvailable: qwen3:latest\nRun: ollama pull nomic-embed-text"));
    EXPECT_EQ(s.count("/api/embed"), 0u);
    n = embed_chunks(refused_url(), "nomic-embed-text", make_chunks(3), 16, handler);
    EXPECT_EQ(n.error().message, "Cannot connect to Ollama. Is it running?");
}

// ---- the embedding stream ---------------------------------------------------

// Only a hang reaches it.
constexpr std::chrono::seconds kGuard{120};

// Waits (up to the guard) for the fake to have seen n embedding requests.
bool wait_for_embeds(const FakeOllama& s, size_t n) {
    const auto until = std::chrono::steady_clock::now() + kGuard;
    while (s.count("/api/embed") < n && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return s.count("/api/embed") >= n;
}

TEST(EmbedStream, RequestsRunAheadOfTheConsumerOneAtATime) {
    FakeOllama s;
    s.set_embed_width(4);
    std::atomic<int> in_flight{0}, most{0};
    s.on("/api/embed", [&](const Recorded& r) {
        int now = ++in_flight;
        most = std::max(most.load(), now);
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
        nlohmann::json v = nlohmann::json::array();
        const auto body = nlohmann::json::parse(r.body);
        for (const auto& t : body["input"]) v.push_back(FakeOllama::embed(t.get<std::string>(), 4));
        --in_flight;
        return reply(200, nlohmann::json{{"embeddings", v}}.dump());
    });
    auto chunks = make_chunks(20);
    EmbedStream stream(s.url(), "nomic-embed-text", {.probe = true});
    stream.add(std::span(chunks).first(16));
    // probe and first batch leave before the book is complete
    ASSERT_TRUE(wait_for_embeds(s, 2));
    stream.add(std::span(chunks).subspan(16));
    stream.finish();
    // the last batch leaves although nobody took the first
    ASSERT_TRUE(wait_for_embeds(s, 3));
    EXPECT_EQ(stream.width(), 4u);

    auto first = stream.next();
    ASSERT_TRUE(first && *first) << (first ? "" : first.error().full());
    EXPECT_EQ((*first)->first, 0u);
    ASSERT_EQ((*first)->vectors.size(), 16u);
    EXPECT_EQ((*first)->vectors[3], FakeOllama::embed(chunks[3].full_text, 4));
    auto second = stream.next();
    ASSERT_TRUE(second && *second);
    EXPECT_EQ((*second)->first, 16u);
    EXPECT_EQ((*second)->vectors.size(), 4u);
    auto end = stream.next();
    ASSERT_TRUE(end);
    EXPECT_FALSE(*end);

    EXPECT_EQ(most.load(), 1);
    auto all = s.requests();
    ASSERT_EQ(all.size(), 4u);
    EXPECT_NE(all[0].body.find("dimension probe"), std::string::npos);
    EXPECT_EQ(all[1].path, "/api/tags");
    EXPECT_EQ(batch_sizes(s), (std::vector<size_t>{1, 16, 4}));
}

TEST(EmbedStream, StopAbandonsTheRequestInFlight) {
    FakeOllama s;
    s.on("/api/embed", [](const Recorded&) { return Reply{.hang = true}; });
    auto chunks = make_chunks(3);
    auto stream = std::make_unique<EmbedStream>(s.url(), "nomic-embed-text", EmbedStream::Options{});
    stream->add(chunks);
    stream->finish();
    ASSERT_TRUE(wait_for_embeds(s, 1));
    // The fake holds the request until released: only the stop ends it.
    auto stopped = std::async(std::launch::async, [&] {
        stream->stop();
        auto next = stream->next();
        stream.reset();
        return next;
    });
    const bool ended = stopped.wait_for(kGuard) == std::future_status::ready;
    if (!ended) s.release();
    auto next = stopped.get();
    EXPECT_TRUE(ended) << "the stop waited for the request in flight";
    EXPECT_EQ(next.error(), cancelled_error());
    s.release();
}

// Indexing requests give up on a server that accepts and then stays silent;
// the limit is the caller's (indexing passes 300 s). A limit starts at
// 0.3 s; a fake slower than that with what it does send (the model list, the
// head) meets it earlier, as it should, and the case is tried again with a
// limit twice as long.
TEST(EmbedChunks, SilentServerFailsAfterTheLimit) {
    using namespace std::chrono_literals;
    EXPECT_EQ(silence_text(kIndexSilenceLimit), "Ollama did not answer within 300 s");
    EXPECT_EQ(silence_text(300ms), "Ollama did not answer within 0.3 s");
    std::vector<Chunk> chunks{make_chunk(0), make_chunk(1)};
    auto no_op = [](std::vector<EmbeddedChunk>) -> Status { return {}; };
    // The error for a limit, its silence text in place of "{}".
    struct Case {
        const char* name;
        std::string path;
        Reply reply;
        std::string message;
        std::vector<std::string> causes;
    } cases[] = {
        {"embed request", "/api/embed", Reply{.hang = true}, "Embedding failed at chunk 0", {"{}"}},
        {"embed body", "/api/embed", Reply{.chunks = {"{\"embeddings\":["}, .hang_after_chunks = true},
         "Embedding failed at chunk 0", {"Failed to parse Ollama embed response", "{}"}},
        {"model check", "/api/tags", Reply{.hang = true}, "{}", {}},
    };
    for (auto& c : cases) {
        Error want, got;
        for (auto limit = 300ms; limit <= 20s; limit *= 2) {
            auto with_limit = [&](const std::string& t) { return t == "{}" ? silence_text(limit) : t; };
            want = Error(with_limit(c.message));
            for (const auto& cause : c.causes) want.causes.push_back(with_limit(cause));
            FakeOllama s;  // a released fake hangs no more
            s.on(c.path, [r = c.reply](const Recorded&) { return r; });
            auto call = std::async(std::launch::async, [&] {
                return embed_chunks(s.url(), "nomic-embed-text", chunks, 16, no_op, nullptr, limit);
            });
            const bool ended = call.wait_for(kGuard) == std::future_status::ready;
            if (!ended) s.release();
            auto r = call.get();
            ASSERT_TRUE(ended) << c.name << ": the silence did not end the request";
            ASSERT_FALSE(r) << c.name;
            got = r.error();
            s.release();
            if (got.message == want.message && got.causes == want.causes) break;
        }
        EXPECT_EQ(got.message, want.message) << c.name;
        EXPECT_EQ(got.causes, want.causes) << c.name;
    }
}

TEST(ProbeEmbeddingDim, SilenceAndWidthZeroFailAtTheProbe) {
    using namespace std::chrono_literals;
    FakeOllama s;
    s.on("/api/embed", [](const Recorded&) { return Reply{.hang = true}; });
    auto r = probe_embedding_dim(s.url(), "nomic-embed-text", nullptr, 300ms);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "Ollama did not answer within 0.3 s");
    s.release();
    answer_embed(s, 200, R"({"embeddings":[[]]})");
    r = probe_embedding_dim(s.url(), "nomic-embed-text");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message,
              "Ollama returned an empty vector for model 'nomic-embed-text': check the embedding model on the model "
              "server");
}
