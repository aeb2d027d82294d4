/*
 * Runs an HTTP server on a loopback port in its own thread and answers model API calls from
 * scripts or built-in defaults. A request is logged first, then turned into a Reply by the script
 * for its path or by the default, and last sent with the delays, hangs or chunks which that Reply
 * asks for. mu_ guards the settings, the log and the flags, and cv_ wakes the handlers that wait
 * for release or shutdown. Two helpers at the end cover other failures: a server that closes
 * without answering and a port with no listener.
 */
#include "kit/fake_ollama.hpp"

#include <arpa/inet.h>
#include <charconv>
#include <cmath>
#include <httplib.h>
#include <netinet/in.h>
#include <nlohmann/json.hpp>
#include <sys/socket.h>
#include <unistd.h>

namespace tomeva::testkit {

using nlohmann::ordered_json;

FakeOllama::FakeOllama(bool keep_alive) : server_(std::make_unique<httplib::Server>()) {
    if (!keep_alive) server_->set_keep_alive_max_count(1);
    // A hanging or delayed reply occupies its worker until it ends, so the pool has to be wide
    // enough for other requests to be served meanwhile.
    server_->new_task_queue = [] { return new httplib::ThreadPool(48); };
    // replies go out at once, as a real server sends them (no Nagle stall)
    server_->set_tcp_nodelay(true);
    auto route = [this](const httplib::Request& req, httplib::Response& res) {
        Recorded r{req.method, req.path, req.body, req.get_header_value("Content-Type")};
        bool serial;
        std::chrono::microseconds serial_delay;
        {
            // The mode is copied and mu_ let go, because the steps below sleep, wait or run
            // scripts and must not hold mu_ while they do.
            std::lock_guard lk(mu_);
            serial = serial_;
            serial_delay = serial_delay_;
        }
        Reply rep;
        if (serial) {
            // serial_mu_ is taken first and mu_ only briefly inside it; keep that order. Logging
            // under serial_mu_ makes the log follow the order of serving.
            std::lock_guard one_at_a_time(serial_mu_);
            const auto start = std::chrono::steady_clock::now();
            {
                std::lock_guard lk(mu_);
                log_.push_back(r);
            }
            rep = serial_reply(r);
            if (serial_delay.count() > 0) std::this_thread::sleep_for(serial_delay);
            // The clock started once the lock was held, so the wait for it is not counted but the
            // sleep is: two overlapping requests with a 5 ms sleep add at least 10 ms.
            busy_ns_ += std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - start)
                            .count();
        } else {
            {
                std::lock_guard lk(mu_);
                log_.push_back(r);
            }
            rep = handle(r);
        }
        // This delay comes after serial_mu_ is released, so it neither blocks other requests nor
        // counts as busy time. Shutdown cuts it short.
        if (rep.delay.count() > 0) {
            std::unique_lock lk(mu_);
            cv_.wait_for(lk, rep.delay, [&] { return stopping_; });
        }
        if (rep.hang) {
            std::unique_lock lk(mu_);
            // released_ is never set back, so after one release() later hanging replies end at
            // once with 503 too.
            cv_.wait(lk, [&] { return released_ || stopping_; });
            res.status = 503;
            return;
        }
        res.status = rep.status;
        // With no chunks but one of these flags set, the reply still goes out chunked:
        // hang_after_chunks alone sends the head and then nothing.
        if (rep.chunks.empty() && !rep.hang_after_chunks && !rep.drop_after_chunks && !rep.endless) {
            res.set_content(rep.body, rep.content_type);
            return;
        }
        // httplib calls the provider after this handler has returned, so its state lives in shared
        // pointers and rep is captured as a copy.
        auto chunks = std::make_shared<std::vector<std::string>>(rep.chunks);
        auto idx = std::make_shared<size_t>(0);
        // The endless part: bytes sent, and whether the body ended by itself.
        struct Endless {
            size_t sent = 0;
            bool ended = false;
        };
        auto endless = std::make_shared<Endless>();
        res.set_chunked_content_provider(
            rep.content_type, [this, chunks, idx, rep, endless](size_t, httplib::DataSink& sink) {
                if (*idx < chunks->size()) {
                    // The pause falls between chunks and not before the first: three chunks with
                    // 10 ms take about 20 ms.
                    if (*idx > 0 && rep.chunk_delay.count() > 0) {
                        std::unique_lock lk(mu_);
                        cv_.wait_for(lk, rep.chunk_delay, [&] { return stopping_; });
                    }
                    const std::string& c = (*chunks)[(*idx)++];
                    if (!sink.write(c.data(), c.size())) return false;
                    return true;
                }
                // The limit is checked before each piece, so the last one may pass it: with a
                // limit of 10 and pieces of 4 bytes, three go out, 12 bytes in all.
                if (rep.endless && endless->sent < rep.endless_bytes) {
                    bool stopping;
                    {
                        std::lock_guard lk(mu_);
                        stopping = stopping_;
                    }
                    // Without this check the destructor would have to wait until the client left
                    // or the byte limit was met.
                    if (stopping) return false;
                    // idx runs on past the chunks: after two of them it stands at 2, which gives
                    // endless(0), and then 3 gives endless(1).
                    const std::string c = rep.endless((*idx)++ - chunks->size());
                    endless->sent += c.size();
                    return sink.write(c.data(), c.size());
                }
                // Reached only when the byte limit is met, not when a write failed or shutdown
                // broke the body off. The releaser below reads the flag.
                if (rep.endless) endless->ended = true;
                if (rep.hang_after_chunks) {
                    std::unique_lock lk(mu_);
                    cv_.wait(lk, [&] { return released_ || stopping_; });
                    return false;
                }
                // Returning false cuts the connection before the closing chunk, so the client sees
                // a broken body; sink.done() sends that chunk and ends the body properly.
                if (rep.drop_after_chunks) return false;
                sink.done();
                return true;
            },
            [rep, endless](bool) {
                // Runs when httplib is finished with the response, however it went. Shutdown
                // during the endless part also leaves ended false and so reports true.
                if (rep.endless_ended) rep.endless_ended(!endless->ended);
            });
    };
    // The pattern matches whatever the path is, so an unknown one reaches default_reply() and gets
    // its 404.
    server_->Get(".*", route);
    server_->Post(".*", route);
    server_->Delete(".*", route);
    // Binding before the thread starts makes the port known here, so url() needs no waiting.
    port_ = server_->bind_to_any_port("127.0.0.1");
    // The constructor returns only once the server reports that it is running, so a test can
    // connect straight away.
    thread_ = std::thread([this] { server_->listen_after_bind(); });
    while (!server_->is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

FakeOllama::~FakeOllama() {
    {
        std::lock_guard lk(mu_);
        stopping_ = true;
    }
    // Handlers must be woken before the join: the listening thread ends only after its workers do,
    // and one still waiting on cv_ would hold it up.
    cv_.notify_all();
    server_->stop();
    if (thread_.joinable()) thread_.join();
}

std::string FakeOllama::url() const { return "http://127.0.0.1:" + std::to_string(port_); }

void FakeOllama::on(const std::string& path, Script script) {
    std::lock_guard lk(mu_);
    // A request that has already copied the earlier script finishes with that one.
    scripts_[path] = std::move(script);
}

void FakeOllama::clear(const std::string& path) {
    std::lock_guard lk(mu_);
    scripts_.erase(path);
}

void FakeOllama::set_models(std::vector<std::string> names) {
    std::lock_guard lk(mu_);
    models_ = std::move(names);
}

void FakeOllama::set_embed_width(size_t width) {
    std::lock_guard lk(mu_);
    width_ = width;
}

void FakeOllama::set_reply_text(std::string text) {
    std::lock_guard lk(mu_);
    reply_text_ = std::move(text);
}

std::vector<Recorded> FakeOllama::requests() const {
    std::lock_guard lk(mu_);
    // The caller gets a copy, which stays valid while more requests are logged or the log is
    // reset.
    return log_;
}

std::vector<Recorded> FakeOllama::requests(const std::string& path) const {
    std::lock_guard lk(mu_);
    std::vector<Recorded> out;
    for (const auto& r : log_)
        if (r.path == path) out.push_back(r);
    return out;
}

size_t FakeOllama::count(const std::string& path) const { return requests(path).size(); }

void FakeOllama::reset_log() {
    std::lock_guard lk(mu_);
    log_.clear();
}

void FakeOllama::release() {
    {
        std::lock_guard lk(mu_);
        released_ = true;
    }
    cv_.notify_all();
}

void FakeOllama::set_serial_embed(std::chrono::microseconds per_request) {
    std::lock_guard lk(mu_);
    // Requests that have already read the mode go on without the lock, so call this before sending
    // any. Nothing turns the mode off again.
    serial_ = true;
    serial_delay_ = per_request;
}

double FakeOllama::busy_seconds() const { return double(busy_ns_.load()) / 1e9; }

void FakeOllama::reset_busy() { busy_ns_ = 0; }

Reply FakeOllama::serial_reply(const Recorded& r) {
    bool scripted;
    {
        std::lock_guard lk(mu_);
        scripted = scripts_.count(r.path) > 0;
    }
    // A script for the path wins over the fast writer, so scripted embed replies work the same in
    // both modes.
    if (!scripted && r.path == "/api/embed") return fast_embed_reply(r);
    return handle(r);
}

// The default /api/embed reply, written without a value tree.
Reply FakeOllama::fast_embed_reply(const Recorded& r) {
    size_t width;
    {
        std::lock_guard lk(mu_);
        width = width_;
    }
    Reply rep;
    // With exceptions turned off, bad JSON gives a discarded value, which becomes a 400 below.
    auto body = nlohmann::json::parse(r.body, nullptr, false);
    if (body.is_discarded() || !body.contains("input")) {
        rep.status = 400;
        rep.body = R"({"error":"invalid request"})";
        return rep;
    }
    std::string& out = rep.body;
    // An estimate of 12 bytes a number that saves regrowing the string: two texts at width 768
    // reserve 64 + 2 * 768 * 12 = 18496 bytes.
    out.reserve(64 + body["input"].size() * width * 12);
    out += "{\"model\":";
    out += nlohmann::json(body.value("model", "")).dump();
    out += ",\"embeddings\":[";
    char num[32];
    bool first_vec = true;
    // A single string works as well as an array, since iterating over a JSON string yields the
    // string itself once.
    for (const auto& t : body["input"]) {
        if (!first_vec) out += ',';
        first_vec = false;
        out += '[';
        const auto v = embed(t.get<std::string>(), width);
        for (size_t i = 0; i < v.size(); ++i) {
            if (i) out += ',';
            // to_chars gives the shortest digits that read back as the same float, and 32 bytes
            // are enough for that form.
            auto [end, ec] = std::to_chars(num, num + sizeof num, v[i]);
            out.append(num, end);
        }
        out += ']';
    }
    out += "]}";
    return rep;
}

Reply FakeOllama::embed_reply(const Recorded& r, size_t width, std::chrono::milliseconds delay,
                              std::optional<std::pair<size_t, std::string>> raw) {
    // Unlike the default replies this parse throws on bad JSON, so scripts should pass a valid
    // embed request.
    auto body = nlohmann::json::parse(r.body);
    std::string out = "{\"embeddings\":[";
    size_t i = 0;
    for (const auto& t : body["input"]) {
        if (i) out += ',';
        auto v = nlohmann::json(embed(t.get<std::string>(), width)).dump();
        // The token is spliced into the text because a JSON value cannot hold it as a number: with
        // the token NaN, "[1.0,0.0]" becomes "[NaN,0.0]". Looking for "]" as well covers a vector
        // of width 1.
        if (raw && raw->first == i) v = "[" + raw->second + v.substr(v.find_first_of(",]"));
        out += v;
        ++i;
    }
    Reply rep;
    rep.body = out + "]}";
    rep.delay = delay;
    return rep;
}

Reply FakeOllama::handle(const Recorded& r) {
    // The script is copied and then run without mu_, so it may itself call on(), requests() or
    // release() without deadlock, and clear() cannot destroy it while it runs.
    Script s;
    {
        std::lock_guard lk(mu_);
        auto it = scripts_.find(r.path);
        if (it != scripts_.end()) s = it->second;
    }
    // An empty Script passed to on() also falls through to the default.
    return s ? s(r) : default_reply(r);
}

std::vector<float> FakeOllama::embed(const std::string& text, size_t width) {
    std::vector<float> v(width, 0.0f);
    // A width of 0 has no bucket to add to, and both the modulo and v[0] below need at least one.
    if (width == 0) return v;
    std::string word;
    auto flush = [&] {
        if (word.empty()) return;
        uint64_t h = 1469598103934665603ull;
        // The arithmetic wraps at 64 bits and uses no per-run seed, so a word gets the same bucket
        // and sign in every run.
        for (unsigned char c : word) h = (h ^ c) * 1099511628211ull;
        // The top bit picks the sign, so different words that share a bucket may add up or cancel
        // out.
        v[h % width] += (h >> 63) ? 1.0f : -1.0f;
        word.clear();
    };
    for (unsigned char c : text) {
        // Bytes from 0x80 up count as part of a word, which keeps UTF-8 letters together. c is
        // unsigned because isalnum() must not be given a negative char value.
        if (std::isalnum(c) || c >= 0x80)
            word += char(std::tolower(c));
        else
            flush();
    }
    flush();
    double norm = 0;
    for (float f : v) norm += double(f) * f;
    // No words, or words that cancelled out, leave nothing to scale; a fixed unit vector avoids
    // dividing by zero.
    if (norm == 0) {
        v[0] = 1.0f;
        return v;
    }
    // Scales to length 1: "old old road" with its two words in different buckets gives sizes 2 and
    // 1, which become about 0.894 and 0.447.
    float inv = float(1.0 / std::sqrt(norm));
    for (float& f : v) f *= inv;
    return v;
}

Reply FakeOllama::default_reply(const Recorded& r) {
    std::vector<std::string> models;
    size_t width;
    std::string text;
    {
        // All settings are copied under one lock, so a setter called meanwhile does not change a
        // reply half way.
        std::lock_guard lk(mu_);
        models = models_;
        width = width_;
        text = reply_text_;
    }
    Reply rep;
    if (r.path == "/api/tags") {
        ordered_json list = ordered_json::array();
        for (const auto& m : models)
            list.push_back({{"name", m}, {"model", m}, {"modified_at", "2026-01-01T00:00:00Z"}, {"size", 1000}});
        rep.body = ordered_json{{"models", list}}.dump();
        return rep;
    }
    auto body = nlohmann::json::parse(r.body, nullptr, false);
    if (r.path == "/api/embed") {
        if (body.is_discarded() || !body.contains("input")) {
            rep.status = 400;
            rep.body = R"({"error":"invalid request"})";
            return rep;
        }
        ordered_json vecs = ordered_json::array();
        // Each float is stored as a double here, so 0.1f is written as 0.10000000149011612 where
        // fast_embed_reply() writes 0.1; both read back as the same float.
        for (const auto& t : body["input"]) vecs.push_back(embed(t.get<std::string>(), width));
        rep.body = ordered_json{{"model", body.value("model", "")}, {"embeddings", vecs}}.dump();
        return rep;
    }
    // A missing "stream" counts as true, so a client has to send false to get a chat reply in one
    // piece. /api/generate below does not look at it.
    bool stream = !body.is_discarded() && body.value("stream", true);
    if (r.path == "/api/chat") {
        if (!stream) {
            rep.body = ordered_json{{"model", body.value("model", "")},
                                    {"message", {{"role", "assistant"}, {"content", text}}},
                                    {"done", true}}
                           .dump();
            return rep;
        }
        rep.content_type = "application/x-ndjson";
        std::string word;
        auto piece = [&](const std::string& w) {
            rep.chunks.push_back(
                ordered_json{{"message", {{"role", "assistant"}, {"content", w}}}, {"done", false}}.dump() + "\n");
        };
        for (char c : text) {
            word += c;
            // A piece ends after each space: "A short answer" goes out as "A ", "short " and
            // "answer", then an empty piece with done set to true.
            if (c == ' ') {
                piece(word);
                word.clear();
            }
        }
        if (!word.empty()) piece(word);
        rep.chunks.push_back(
            ordered_json{{"message", {{"role", "assistant"}, {"content", ""}}}, {"done", true}}.dump() + "\n");
        return rep;
    }
    if (r.path == "/api/generate") {
        rep.body = ordered_json{{"model", body.value("model", "")}, {"response", text}, {"done", true}}.dump();
        return rep;
    }
    if (r.path == "/api/pull") {
        rep.content_type = "application/x-ndjson";
        rep.chunks = {"{\"status\":\"pulling manifest\"}\n",
                      "{\"status\":\"downloading\",\"digest\":\"sha256:1\",\"total\":100,\"completed\":50}\n",
                      "{\"status\":\"downloading\",\"digest\":\"sha256:1\",\"total\":100,\"completed\":100}\n",
                      "{\"status\":\"success\"}\n"};
        return rep;
    }
    rep.status = 404;
    rep.body = "404 page not found";
    rep.content_type = "text/plain";
    return rep;
}

std::string chat_line(const std::string& content, bool done, bool thinking) {
    ordered_json msg = {{"role", "assistant"}, {"content", content}};
    if (thinking) msg["thinking"] = true;
    return ordered_json{{"model", "m"}, {"message", msg}, {"done", done}}.dump() + "\n";
}

Reply chat_stream(std::vector<std::string> pieces) {
    Reply rep;
    rep.content_type = "application/x-ndjson";
    // No closing line is added, so a test that wants a finished reply puts one last, such as
    // chat_line("", true).
    rep.chunks = std::move(pieces);
    return rep;
}

ClosingServer::ClosingServer() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    // The zeroed address leaves the port at 0, which lets the kernel choose a free one;
    // getsockname() then reads it back.
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    ::listen(fd_, 16);
    thread_ = std::thread([this] {
        while (!stop_) {
            int c = ::accept(fd_, nullptr, nullptr);
            // accept() fails once the destructor has shut the socket down, which ends the thread.
            if (c < 0) break;
            char buf[4096];
            // Waits at most 200 ms for request bytes, so a silent client cannot block the next one
            // for long. Reading before the close matters, since closing with unread input resets
            // the connection.
            timeval tv{0, 200000};
            setsockopt(c, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
            (void)::recv(c, buf, sizeof buf, 0);
            ::close(c);
        }
    });
}

ClosingServer::~ClosingServer() {
    // On Linux the shutdown below wakes a thread blocked in accept(), which a close alone would
    // not do, and the join relies on that.
    stop_ = true;
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    if (thread_.joinable()) thread_.join();
}

std::string ClosingServer::url() const { return "http://127.0.0.1:" + std::to_string(port_); }

int unused_port() {
    // Binds without listening to learn a free port and then gives it up. Nothing reserves it
    // afterwards, so use it soon.
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    int port = ntohs(a.sin_port);
    ::close(fd);
    return port;
}

}  // namespace tomeva::testkit
