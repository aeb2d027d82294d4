// HTTP client layer over libcurl.
//
// A Client is a configuration plus a connection cache; create one per purpose
// and keep it for the life of the process. Requests honour the proxy
// variables HTTP_PROXY, HTTPS_PROXY, ALL_PROXY and NO_PROXY (upper or lower
// case), follow redirects, and can be abandoned through a cancel flag, which
// is polled at least every 50 ms. Exceptions thrown by the callbacks of a
// request leave send() only after the transfer has been cleaned up.
#pragma once

#include <atomic>
#include <chrono>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tomeva::http {

using Millis = std::chrono::milliseconds;

struct ClientOptions {
    std::optional<Millis> timeout;          // whole request
    std::optional<Millis> connect_timeout;
    std::optional<Millis> read_timeout;     // longest silence while waiting for bytes
    bool redirects_https_only = false;
};

struct Request {
    std::string method = "GET";
    std::string url;
    std::string body;
    std::vector<std::pair<std::string, std::string>> headers;
    std::optional<Millis> timeout;  // overrides the client's whole-request time-out
    std::optional<Millis> read_timeout;  // overrides the client's longest silence
    const std::atomic<bool>* cancel = nullptr;
    const std::atomic<bool>* stop = nullptr;  // a second flag with the effect of `cancel`
    // Called once the response head has arrived, before any body piece.
    std::function<void(long status)> on_head;
    // When set, body pieces go here instead of Response::body; answer false
    // to stop the transfer (Response::stopped).
    std::function<bool(std::string_view)> on_data;
};

struct Response {
    long status = 0;
    std::string body;
    std::optional<std::string> body_error;  // receiving failed after the head
    bool timed_out = false;                 // body_error: the server fell silent or took too long
    bool stopped = false;
};

struct TransportError {
    // Resource: this process ran out of what a connection needs (descriptors,
    // memory); the message is the system's text.
    enum class Kind { Connect, Timeout, Cancelled, Resource } kind;
    std::string message;
};

class Client {
public:
    explicit Client(ClientOptions opts = {});
    ~Client();
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;

    std::expected<Response, TransportError> send(const Request& req) const;

    // Convenience: a JSON POST ("application/json") and a GET; `silence`
    // overrides the client's read time-out.
    std::expected<Response, TransportError> post_json(const std::string& url, std::string body,
                                                      const std::atomic<bool>* cancel = nullptr,
                                                      std::optional<Millis> silence = std::nullopt) const;
    std::expected<Response, TransportError> get(const std::string& url, const std::atomic<bool>* cancel = nullptr,
                                                std::optional<Millis> silence = std::nullopt) const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// "404 Not Found": the status and its standard reason phrase.
std::string status_text(long status);

}  // namespace tomeva::http
