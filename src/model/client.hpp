// The model-server client's shared parts: the process-wide clients, the
// request cancel and silence types, and the reading of failed requests that
// every model request shares.
//
// Server addresses are used as given: the endpoint path is appended to them
// unchanged. No address is ever written into an error text or a log line
// (an address may carry credentials).
#pragma once

#include <atomic>
#include <chrono>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "support/error.hpp"

namespace tomeva {

namespace http {
class Client;
struct Response;
struct TransportError;
}  // namespace http

// ---- process-wide clients -------------------------------------------------

// The process-wide clients, one per module that talks to the model server.
enum class ClientSlot {
    ModelServer,     // embeddings, the model check, the model list and pulls
    Summariser,      // the campaign summariser
    Startup,         // the start-up tasks (warm-up, update check)
};

// The slot's client, created on first use with default settings (no
// time-outs, proxy variables honoured, connections reused). Concurrent first
// uses create it once.
const http::Client& shared_http_client(ClientSlot slot = ClientSlot::ModelServer);

// ---- cancelling and silence -------------------------------------------------

// An optional flag that abandons a request in flight (polled every 50 ms);
// a request it stops fails with the bare "Cancelled".
using RequestCancel = const std::atomic<bool>*;

// The longest the server may stay silent on a request before it fails with
// "Ollama did not answer within {} s"; none: wait as long as it takes.
using Silence = std::optional<std::chrono::milliseconds>;

// The silence that indexing waits through.
inline constexpr std::chrono::milliseconds kIndexSilenceLimit{300'000};

// "Ollama did not answer within 300 s" for that limit.
std::string silence_text(std::chrono::milliseconds limit);

// ---- shared by the model requests ---------------------------------------------

namespace model_client {

// The body of a failed reply as text; empty when it could not be read.
std::string error_body_text(const http::Response& r);

// {address}{path}.
std::string endpoint(std::string_view address, std::string_view path);

bool is_success(long status);

// A request that got no reply: "Cancelled", the silence text when the
// server fell silent, the system's text when this process lacked what a
// connection needs ("Too many open files (os error 24)"), else
// `unreachable` over the transport's text.
std::unexpected<Error> transport_failure(const http::TransportError& e, Silence silence, std::string unreachable);

}  // namespace model_client

}  // namespace tomeva
