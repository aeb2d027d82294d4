/*
 * Builds one HTTP client per slot on first use, and turns addresses, status codes and failed sends
 * into the URLs, verdicts and error texts that model requests share. The clients are static and
 * are not replaced once built, so a returned reference stays good between calls.
 */
#include "model/client.hpp"

#include <array>
#include <memory>
#include <mutex>

#include <fmt/format.h>

#include "support/http.hpp"
#include "support/utf8.hpp"

namespace tomeva {

// ---- clients ------------------------------------------------------------------

const http::Client& shared_http_client(ClientSlot slot) {
    constexpr size_t kSlots = 3;
    // One flag per slot, so building one client does not hold up another's first use. kSlots must
    // cover ClientSlot's highest value.
    static std::array<std::once_flag, kSlots> once;
    static std::array<std::unique_ptr<http::Client>, kSlots> clients;
    size_t i = static_cast<size_t>(slot);
    std::call_once(once[i], [&] { clients[i] = std::make_unique<http::Client>(); });
    return *clients[i];
}

std::string silence_text(std::chrono::milliseconds limit) {
    // 300000 ms reads as "300 s" and 1500 ms as "1.5 s".
    return fmt::format("Ollama did not answer within {:g} s", double(limit.count()) / 1000.0);
}

// ---- shared by the model requests ---------------------------------------------

namespace model_client {

std::string error_body_text(const http::Response& r) { return r.body_error ? std::string() : utf8_lossy(r.body); }

std::string endpoint(std::string_view address, std::string_view path) {
    std::string url(address);
    url.append(path);
    return url;
}

bool is_success(long status) { return status >= 200 && status <= 299; }

std::unexpected<Error> transport_failure(const http::TransportError& e, Silence silence, std::string unreachable) {
    if (e.kind == http::TransportError::Kind::Cancelled) return fail_cancelled();
    // With no limit set there is no figure to name, so a timeout falls through to `unreachable`.
    if (e.kind == http::TransportError::Kind::Timeout && silence) return fail(silence_text(*silence));
    // Not the server's fault: the resource error is the message itself.
    if (e.kind == http::TransportError::Kind::Resource) return fail(e.message);
    return fail(std::move(unreachable), e.message);
}

}  // namespace model_client

}  // namespace tomeva
