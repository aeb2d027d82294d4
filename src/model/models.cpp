/*
 * Lists the models installed on the model server and pulls new ones, both over the shared HTTP
 * client. Listing is one GET whose whole body is parsed at once. A pull is a POST whose reply
 * arrives in pieces: on_head records the status, on_data cuts the bytes into lines, and each
 * parsed line goes to the caller's callback until the transfer ends, a line fails or the cancel
 * flag is set. The two handlers share locals of pull_ollama_model by reference, so they are good
 * only during that call.
 */
#include "model/models.hpp"

#include "model/client.hpp"
#include "support/http.hpp"
#include "support/json.hpp"
#include "support/utf8.hpp"

namespace tomeva {

using model_client::endpoint;
using model_client::is_success;

namespace {

// The handlers write into values that start out empty or 0, so a member whose handler does not run
// keeps that start value.
Result<std::vector<OllamaModel>> read_model_list(std::string_view body) {
    return json::read_text(body, [](json::Node n) {
        std::vector<OllamaModel> models;
        json::read_struct(n, "ListResponse",
                          {{"models", json::Missing::Default, [&](json::Node v) {
                                models = v.as_seq<OllamaModel>([](json::Node e) {
                                    OllamaModel m;
                                    json::read_struct(
                                        e, "OllamaModel",
                                        {{"name", json::Missing::Default, [&](json::Node x) { m.name = x.as_string(); }},
                                         {"model", json::Missing::Default,
                                          [&](json::Node x) { m.model = x.as_string(); }},
                                         {"modified_at", json::Missing::Default,
                                          [&](json::Node x) { m.modified_at = x.as_string(); }},
                                         {"size", json::Missing::Default, [&](json::Node x) { m.size = x.as_u64(); }}});
                                    return m;
                                });
                            }}});
        return models;
    });
}

Result<PullStatus> read_pull_status(std::string_view line) {
    return json::read_text(line, [](json::Node n) {
        PullStatus s;
        // Turns a JSON null into an unset optional, so the callback never sees a made-up count.
        auto opt_u64 = [](json::Node x) -> std::optional<uint64_t> {
            if (x.is_null()) return std::nullopt;
            return x.as_u64();
        };
        json::read_struct(n, "PullStatus",
                          {{"status", json::Missing::Default, [&](json::Node x) { s.status = x.as_string(); }},
                           {"completed", json::Missing::Optional, [&](json::Node x) { s.completed = opt_u64(x); }},
                           {"total", json::Missing::Optional, [&](json::Node x) { s.total = opt_u64(x); }},
                           {"error", json::Missing::Optional, [&](json::Node x) {
                                // A null error stays unset; otherwise pull_ollama_model would take
                                // the line for a failed pull.
                                if (!x.is_null()) s.error = x.as_string();
                            }}});
        return s;
    });
}

}  // namespace

Result<std::vector<OllamaModel>> list_ollama_models(std::string_view address) {
    auto sent = shared_http_client().get(endpoint(address, "/api/tags"));
    if (!sent) return fail("Cannot connect to Ollama. Is it running?", sent.error().message);
    // Tested before parsing: a body that broke off must not be read as if it were complete.
    if (sent->body_error) return fail("Failed to parse Ollama model list", *sent->body_error);
    auto models = read_model_list(sent->body);
    if (!models) return fail("Failed to parse Ollama model list", models.error());
    return std::move(*models);
}

Status pull_ollama_model(std::string_view address, std::string_view model, std::atomic<bool>& cancel,
                         const std::function<void(const PullStatus&)>& on_progress) {
    // A flag still set from an earlier pull would otherwise end this one at once.
    cancel.exchange(false);

    json::Json body = json::Json::object();
    body["name"] = std::string(model);

    long status = 0;
    std::string buffer;           // bytes not yet cut into lines
    std::optional<Error> failed;  // ends the transfer from inside a piece
    http::Request req;
    req.method = "POST";
    req.url = endpoint(address, "/api/pull");
    req.body = json::to_compact(body);
    req.headers.emplace_back("content-type", "application/json");
    // Polled between pieces too: a silent server does not hold a cancellation.
    req.cancel = &cancel;
    req.on_head = [&](long s) { status = s; };
    req.on_data = [&](std::string_view piece) {
        buffer.append(piece);
        if (!is_success(status)) return true;  // the error body, read whole
        size_t start = 0;
        // Lines are views into buffer, so nothing is erased until the loop is done. The piece
        // {"status":"a"}\n{"st hands on one line and leaves {"st for the next piece to complete.
        for (size_t nl; (nl = buffer.find('\n', start)) != std::string::npos;) {
            std::string_view line = std::string_view(buffer).substr(start, nl - start);
            start = nl + 1;
            if (line.empty()) continue;
            auto progress = read_pull_status(line);
            if (!progress) {
                failed = progress.error().wrap("Failed to parse Ollama pull progress");
                return false;
            }
            if (progress->error) {
                failed = Error("Ollama pull failed: " + *progress->error);
                return false;
            }
            on_progress(*progress);
        }
        buffer.erase(0, start);
        return true;
    };

    auto sent = shared_http_client().send(req);
    if (!sent) {
        if (sent.error().kind == http::TransportError::Kind::Cancelled) return fail_cancelled();
        return fail("Failed to connect to Ollama", sent.error().message);
    }
    // Looked at before status and body_error, so a transfer that on_data stopped is reported with
    // its own reason and not as a lost connection.
    if (failed) return fail(std::move(*failed));
    // on_data gathered the error body in buffer without cutting it, so the text is taken from
    // there.
    if (!is_success(sent->status))
        return fail("Ollama pull API returned " + http::status_text(sent->status) + ": " +
                    (sent->body_error ? std::string() : utf8_lossy(buffer)));
    // The lines so far were fine, yet the reply broke off; without this test a partial pull would
    // count as done.
    if (sent->body_error) return fail("Connection lost while pulling model", *sent->body_error);
    return {};
}

}  // namespace tomeva
