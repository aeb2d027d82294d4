// A scriptable stand-in for the model server, on the loopback address.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace httplib {
class Server;
}

namespace tomeva::testkit {

struct Recorded {
    std::string method;
    std::string path;
    std::string body;
    std::string content_type;
};

struct Reply {
    int status = 200;
    std::string body;                   // sent whole unless chunks is set
    std::vector<std::string> chunks;    // sent one by one, chunked
    std::string content_type = "application/json";
    std::chrono::milliseconds delay{0};        // before the head
    std::chrono::milliseconds chunk_delay{0};  // between chunks
    bool hang = false;            // never answers (until release() or shutdown)
    bool hang_after_chunks = false;  // sends the chunks, then stays silent
    bool drop_after_chunks = false;  // sends the chunks, then closes mid-body
    // After the chunks: endless(0), endless(1), ... until the client goes
    // away, or until `endless_bytes` of them have gone out (then the body
    // ends). `endless_ended` is told once which came first: true when the
    // client went away.
    std::function<std::string(size_t)> endless;
    size_t endless_bytes = size_t(64) << 20;
    std::function<void(bool client_left)> endless_ended;
};

using Script = std::function<Reply(const Recorded&)>;

class FakeOllama {
public:
    // Without keep_alive every connection serves one request, so that the
    // fake shuts down at once even while a process-wide client holds
    // connections (an idle kept-alive connection delays shutdown by seconds).
    explicit FakeOllama(bool keep_alive = false);
    ~FakeOllama();
    FakeOllama(const FakeOllama&) = delete;
    FakeOllama& operator=(const FakeOllama&) = delete;

    std::string url() const;  // "http://127.0.0.1:PORT"
    int port() const { return port_; }

    // Replaces the default behaviour of one path.
    void on(const std::string& path, Script script);
    void clear(const std::string& path);

    // Defaults: the installed models of /api/tags, the vector width of
    // /api/embed, the text of /api/chat and /api/generate replies.
    void set_models(std::vector<std::string> names);
    void set_embed_width(size_t width);
    void set_reply_text(std::string text);

    std::vector<Recorded> requests() const;
    std::vector<Recorded> requests(const std::string& path) const;
    size_t count(const std::string& path) const;
    void reset_log();

    // Ends every hanging reply.
    void release();

    // Benchmark mode, as a real server serves one model: every request is
    // handled strictly one at a time under one lock, held from its body
    // received to its reply ready, and sleeps `per_request` (0 allowed) in
    // it; /api/embed replies are written by a fast writer (the same vectors,
    // floats in their shortest form). Off by default.
    void set_serial_embed(std::chrono::microseconds per_request);
    // The time requests held that lock, in all, since the last reset_busy().
    double busy_seconds() const;
    void reset_busy();

    // The deterministic vector the fake gives a text: a hashed bag of words,
    // so texts sharing words lie near each other.
    static std::vector<float> embed(const std::string& text, size_t width);

    // The /api/embed reply for the request's texts with vectors of `width`,
    // after `delay`. With `raw`, the first number of the vector at
    // `raw.first` is written as the token `raw.second` (NaN, Infinity, 1e39:
    // what a server that does not check its floats writes).
    static Reply embed_reply(const Recorded& r, size_t width, std::chrono::milliseconds delay = {},
                             std::optional<std::pair<size_t, std::string>> raw = std::nullopt);

private:
    Reply handle(const Recorded& r);
    Reply default_reply(const Recorded& r);
    Reply serial_reply(const Recorded& r);
    Reply fast_embed_reply(const Recorded& r);

    std::unique_ptr<httplib::Server> server_;
    std::thread thread_;
    int port_ = 0;
    mutable std::mutex mu_;
    std::condition_variable cv_;
    bool released_ = false;
    bool stopping_ = false;
    std::map<std::string, Script> scripts_;
    std::vector<Recorded> log_;
    std::vector<std::string> models_{"nomic-embed-text:latest", "qwen3:latest", "qwen2.5:3b"};
    size_t width_ = 768;
    std::string reply_text_ = "A short answer from the fake model.";
    bool serial_ = false;
    std::chrono::microseconds serial_delay_{0};
    std::mutex serial_mu_;
    std::atomic<int64_t> busy_ns_{0};
};

// One line of a streamed chat reply, with its line feed.
std::string chat_line(const std::string& content, bool done = false, bool thinking = false);

// A streamed chat reply: the body pieces sent one by one, as given (a piece
// may end mid-line or mid-character).
Reply chat_stream(std::vector<std::string> pieces);

// A server that accepts connections and closes them without a reply.
class ClosingServer {
public:
    ClosingServer();
    ~ClosingServer();
    std::string url() const;

private:
    int fd_ = -1;
    int port_ = 0;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// A port on the loopback address that nothing listens on.
int unused_port();

}  // namespace tomeva::testkit
