/*
 * Checks the HTTP client against servers running inside the test process: a scripted fake, one
 * that drops connections and a proxy stub. The tests draw one line throughout: a failure before
 * the response head comes back as a transport error, while one in the middle of the body comes
 * back as a response with body_error set. Tests of hanging transfers run the call on a second
 * thread, wait for it under a generous guard and release the fake if the call has not ended, so
 * that a failure is reported instead of blocking the run. The others cover proxy variables and
 * exceptions thrown by callbacks.
 */
#include <gtest/gtest.h>
#include <httplib.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <future>
#include <optional>
#include <malloc.h>
#include <stdexcept>
#include <thread>

#include "kit/fake_ollama.hpp"
#include "support/http.hpp"

using namespace tomeva;
using namespace std::chrono_literals;
using testkit::FakeOllama;
using testkit::Reply;

namespace {

// Sets environment variables for one scope.
class EnvScope {
public:
    // Clears all eight proxy variables first, so that settings of the machine cannot decide a
    // test. Only these eight are saved, so pass no other names: a different variable would be lost
    // when the scope ends.
    explicit EnvScope(std::vector<std::pair<std::string, std::string>> vars) {
        for (const char* k : {"HTTP_PROXY", "http_proxy", "HTTPS_PROXY", "https_proxy", "ALL_PROXY", "all_proxy",
                              "NO_PROXY", "no_proxy"}) {
            // The value is copied into a string before unsetenv, which may make the pointer from
            // getenv invalid.
            if (const char* v = std::getenv(k)) saved_.emplace_back(k, v);
            unsetenv(k);
        }
        for (const auto& [k, v] : vars) setenv(k.c_str(), v.c_str(), 1);
        set_ = std::move(vars);
    }
    ~EnvScope() {
        // Removal comes before restoring: a variable that was both set here and present earlier
        // would otherwise end up deleted.
        for (const auto& [k, _] : set_) unsetenv(k.c_str());
        for (const auto& [k, v] : saved_) setenv(k.c_str(), v.c_str(), 1);
    }

private:
    std::vector<std::pair<std::string, std::string>> saved_, set_;
};

// Only a hang reaches it.
constexpr auto kGuard = 120s;

// Polls `done` until it holds or the guard has passed.
bool wait_until(const std::function<bool()>& done) {
    // Uses the steady clock, so a change of the system time neither shortens nor extends the wait.
    const auto until = std::chrono::steady_clock::now() + kGuard;
    while (!done()) {
        if (std::chrono::steady_clock::now() > until) return false;
        std::this_thread::sleep_for(1ms);
    }
    return true;
}

}  // namespace

TEST(Http, StatusBodyAndReasonPhrase) {
    FakeOllama s;
    s.on("/x", [](const testkit::Recorded&) { return Reply{.status = 404, .body = R"({"error":"nope"})"}; });
    http::Client c;
    auto r = c.post_json(s.url() + "/x", "{}");
    // A 404 is still a complete exchange, so the result holds a response and not an error.
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 404);
    EXPECT_EQ(r->body, R"({"error":"nope"})");
    EXPECT_EQ(http::status_text(404), "404 Not Found");
    EXPECT_EQ(http::status_text(500), "500 Internal Server Error");
    EXPECT_EQ(s.requests("/x").at(0).content_type, "application/json");
}

TEST(Http, ConnectionRefusedAndDropBeforeHead) {
    http::Client c;
    auto r = c.get("http://127.0.0.1:" + std::to_string(testkit::unused_port()) + "/api/tags");
    ASSERT_FALSE(r);
    // A refused connection and one closed before any reply are reported as the same kind.
    EXPECT_EQ(r.error().kind, http::TransportError::Kind::Connect);
    testkit::ClosingServer closing;
    r = c.get(closing.url() + "/api/tags");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, http::TransportError::Kind::Connect);
    r = c.get("not a url");
    ASSERT_FALSE(r);
}

TEST(Http, StreamedPiecesAndDropMidBody) {
    FakeOllama s;
    s.on("/s", [](const testkit::Recorded&) {
        return Reply{.chunks = {"ab", "cd", "ef"}, .chunk_delay = 20ms};
    });
    http::Client c;
    http::Request req;
    req.url = s.url() + "/s";
    std::string got;
    long head = 0;
    req.on_head = [&](long st) { head = st; };
    req.on_data = [&](std::string_view p) {
        got += p;
        // Returning true lets the transfer go on.
        return true;
    };
    auto r = c.send(req);
    ASSERT_TRUE(r);
    EXPECT_EQ(head, 200);
    EXPECT_EQ(got, "abcdef");
    EXPECT_FALSE(r->body_error);

    // Takes the place of the earlier reply for this path. The same request is sent again, so the
    // text gathered so far has to be cleared first.
    s.on("/s", [](const testkit::Recorded&) { return Reply{.chunks = {"ab"}, .drop_after_chunks = true}; });
    got.clear();
    r = c.send(req);
    // The head had arrived before the drop, so the call succeeds, keeps the piece it received and
    // reports the loss through body_error.
    ASSERT_TRUE(r);
    EXPECT_EQ(got, "ab");
    EXPECT_TRUE(r->body_error);
}

// The cancel is set once the request is seen (and the first piece has
// come): only it can end a reply the fake holds until released.
TEST(Http, CancelAbandonsHangingTransfer) {
    FakeOllama s;
    s.on("/hang", [](const testkit::Recorded&) { return Reply{.hang = true}; });
    s.on("/slow", [](const testkit::Recorded&) { return Reply{.chunks = {"x"}, .hang_after_chunks = true}; });
    http::Client c;
    // The first path never sends a head, the second goes silent after one piece, so the cancel is
    // tried in both phases of a transfer.
    for (const char* path : {"/hang", "/slow"}) {
        std::atomic<bool> cancel{false};
        std::promise<void> piece;
        std::atomic<bool> told{false};
        http::Request req;
        req.url = s.url() + path;
        req.cancel = &cancel;
        req.on_data = [&](std::string_view) {
            // A promise can be fulfilled only once and throws the second time, so later pieces
            // must not reach set_value.
            if (!told.exchange(true)) piece.set_value();
            return true;
        };
        auto call = std::async(std::launch::async, [&] { return c.send(req); });
        if (std::string_view(path) == "/hang")
            ASSERT_TRUE(wait_until([&] { return s.count(path) == 1; })) << path;
        else
            ASSERT_EQ(piece.get_future().wait_for(kGuard), std::future_status::ready) << path;
        // Without this check, a transfer that ended by itself could pass for a cancelled one.
        EXPECT_NE(call.wait_for(0s), std::future_status::ready) << path << ": ended before the cancel";
        cancel = true;
        const bool ended = call.wait_for(kGuard) == std::future_status::ready;
        // If the cancel had no effect, get() below would wait for as long as the fake holds the
        // reply.
        if (!ended) s.release();
        auto r = call.get();
        EXPECT_TRUE(ended) << path << ": the cancel did not end the transfer";
        ASSERT_FALSE(r) << path;
        EXPECT_EQ(r.error().kind, http::TransportError::Kind::Cancelled) << path;
    }
    s.release();
}

// The silence limit starts at 0.3 s; a fake slower than that to send its
// first piece meets the limit before the head, as it should, and the round
// is tried again with a limit twice as long.
TEST(Http, ReadTimeoutEndsSilentStream) {
    std::optional<std::expected<http::Response, http::TransportError>> r;
    // Doubles from 0.3 s through 0.6 s and 1.2 s up to 38.4 s, eight rounds at most.
    for (auto limit = 300ms; limit <= 40s; limit *= 2) {
        FakeOllama s;  // a released fake hangs no more
        s.on("/slow", [](const testkit::Recorded&) { return Reply{.chunks = {"x"}, .hang_after_chunks = true}; });
        http::Client c(http::ClientOptions{.read_timeout = limit});
        auto call = std::async(std::launch::async, [&] { return c.get(s.url() + "/slow"); });
        const bool ended = call.wait_for(kGuard) == std::future_status::ready;
        if (!ended) s.release();
        r = call.get();
        ASSERT_TRUE(ended) << "the silence after the first piece did not end the stream";
        s.release();
        // A Timeout error means that the limit struck before the head, so a longer one is tried. A
        // response, or an error of another kind, ends the loop and is judged below.
        if (*r || r->error().kind != http::TransportError::Kind::Timeout) break;
    }
    ASSERT_TRUE(*r) << r->error().message;
    EXPECT_EQ((*r)->body, "x");
    EXPECT_TRUE((*r)->body_error);
    // Tells a silence in the body from a dropped connection, which sets body_error as well.
    EXPECT_TRUE((*r)->timed_out);
}

TEST(Http, ProxyVariablesInBothCases) {
    // A proxy stub: answers every request itself and records the target.
    httplib::Server proxy;
    std::mutex mu;
    std::vector<std::string> seen;
    proxy.Get(".*", [&](const httplib::Request& req, httplib::Response& res) {
        // Requests are handled on the server's own threads, so the list is locked while it grows.
        std::lock_guard lk(mu);
        seen.push_back(req.target);
        res.set_content("via proxy", "text/plain");
    });
    // Zero seconds plus 300,000 microseconds, that is 0.3 s.
    proxy.set_read_timeout(0, 300000);
    // One request per connection: stop() then has no kept-alive reader to wait for.
    proxy.set_keep_alive_max_count(1);
    // Bound before the thread starts, so the port is known here without waiting for it.
    int port = proxy.bind_to_any_port("127.0.0.1");
    std::thread th([&] { proxy.listen_after_bind(); });
    while (!proxy.is_running()) std::this_thread::sleep_for(1ms);
    std::string purl = "http://127.0.0.1:" + std::to_string(port);
    // Made before any variable is set and used for every case, so the client has to look at the
    // environment at each request.
    http::Client c;
    for (const char* var : {"HTTP_PROXY", "http_proxy", "ALL_PROXY", "all_proxy"}) {
        EnvScope env({{var, purl}});
        auto r = c.get("http://models.invalid/api/tags");
        ASSERT_TRUE(r) << var;
        EXPECT_EQ(r->body, "via proxy") << var;
    }
    for (const char* var : {"NO_PROXY", "no_proxy"}) {
        // The proxy is set as well, so only the exception list can be what sends the request
        // direct.
        EnvScope env({{"HTTP_PROXY", purl}, {var, "models.invalid"}});
        auto r = c.get("http://models.invalid/api/tags");
        EXPECT_FALSE(r) << var;  // went direct: the name does not resolve
    }
    {
        EnvScope env({{"HTTPS_PROXY", purl}});
        auto r = c.get("https://models.invalid/x");
        EXPECT_FALSE(r);  // the stub cannot tunnel, but it was asked
    }
    proxy.stop();
    // After the join no server thread is left, so the list can be read without the lock.
    th.join();
    // One entry for each of the four proxy variables: the direct requests never came here, and the
    // https attempt is not a GET that the handler would record.
    ASSERT_EQ(seen.size(), 4u);
    // A proxy is sent the full address, not just the path, which shows that the client treated the
    // stub as one.
    EXPECT_EQ(seen[0], "http://models.invalid/api/tags");
}

// A callback's exception leaves send() as itself, after the transfer's
// handles were released: repeated throws must not grow the heap.
TEST(Http, CallbackExceptionsAreCarriedPastTheTransfer) {
    FakeOllama s;
    s.on("/x", [](const testkit::Recorded&) { return Reply{.body = "some body"}; });
    http::Client c;
    struct Case {
        const char* name;
        bool on_head;
    } cases[] = {{"head callback", true}, {"data callback", false}};
    for (const auto& k : cases) {
        // Sends one request whose head or body callback throws, and returns the text of the
        // exception that came out of send().
        auto once = [&] {
            http::Request r;
            r.url = s.url() + "/x";
            if (k.on_head)
                r.on_head = [](long) { throw std::runtime_error("from the head"); };
            else
                r.on_data = [](std::string_view) -> bool { throw std::runtime_error("from the body"); };
            try {
                (void)c.send(r);
            } catch (const std::runtime_error& e) {
                return std::string(e.what());
            }
            return std::string("no exception");
        };
        EXPECT_EQ(once(), k.on_head ? "from the head" : "from the body") << k.name;
        for (int i = 0; i < 10; ++i) once();  // warm caches and connection pools
        // Bytes in use according to glibc's allocator, read only after the warm-up so that memory
        // kept on purpose does not count as growth.
        size_t before = mallinfo2().uordblks;
        for (int i = 0; i < 100; ++i) once();
        size_t after = mallinfo2().uordblks;
        // Allows 1,000,000 bytes for 100 throws, or 10,000 each. The difference is printed only on
        // failure, when the second figure is the larger one, so the unsigned subtraction cannot
        // wrap.
        EXPECT_LT(after, before + 1'000'000) << k.name << ": heap grew by " << (after - before);
        // The client still works afterwards.
        auto ok = c.get(s.url() + "/x");
        ASSERT_TRUE(ok) << k.name;
        EXPECT_EQ(ok->body, "some body");
    }
}

TEST(Http, SilenceLimitPerRequestAndCancel) {
    FakeOllama s;
    s.on("/hang", [](const testkit::Recorded&) { return Reply{.hang = true}; });
    http::Client c;
    // The client has no limit of its own: only the request's ends this one,
    // and not before its time.
    auto t0 = std::chrono::steady_clock::now();
    auto call = std::async(std::launch::async, [&] { return c.get(s.url() + "/hang", nullptr, 300ms); });
    bool ended = call.wait_for(kGuard) == std::future_status::ready;
    if (!ended) s.release();
    auto r = call.get();
    ASSERT_TRUE(ended) << "the request's silence limit was not applied";
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, http::TransportError::Kind::Timeout);
    // The clock was read before the call started, so the time measured cannot be shorter than the
    // call itself.
    EXPECT_GE(std::chrono::steady_clock::now() - t0, 300ms);

    // A cancel ends a request whose limit is far off.
    s.reset_log();
    std::atomic<bool> cancel{false};
    // Ten minutes, well beyond the two-minute guard, so the limit cannot be what ends the call in
    // time.
    call = std::async(std::launch::async, [&] { return c.get(s.url() + "/hang", &cancel, 600'000ms); });
    ASSERT_TRUE(wait_until([&] { return s.count("/hang") == 1; }));
    cancel = true;
    ended = call.wait_for(kGuard) == std::future_status::ready;
    if (!ended) s.release();
    r = call.get();
    EXPECT_TRUE(ended) << "the cancel did not end the request";
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, http::TransportError::Kind::Cancelled);
    s.release();
}
