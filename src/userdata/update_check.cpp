/*
 * Fetches the published version record and tells the shell when it names a newer version than the
 * running one. start_update_check puts check_for_update on a background task, which fetches the
 * record, takes its text through read_version_info and lets is_newer_version compare both versions
 * as number triples.
 */
#include "userdata/update_check.hpp"

#include <chrono>
#include <vector>

#include "model/client.hpp"
#include "support/http.hpp"
#include "support/json.hpp"
#include "support/tasks.hpp"

namespace tomeva {

// Without the weak attribute, a test program's own definition would clash with this one as a
// duplicate symbol.
[[gnu::weak]] std::string update_host() { return "https://tomeva.app"; }

namespace {

std::optional<uint32_t> read_piece(std::string_view p) {
    if (p.starts_with('+')) p.remove_prefix(1);
    if (p.empty()) return std::nullopt;
    uint64_t v = 0;
    for (char c : p) {
        if (c < '0' || c > '9') return std::nullopt;
        // v is at most UINT32_MAX before this step, so the 64-bit sum cannot wrap: 4294967295 is
        // accepted, 4294967296 refused.
        v = v * 10 + uint64_t(c - '0');
        if (v > UINT32_MAX) return std::nullopt;
    }
    return uint32_t(v);
}

}  // namespace

std::optional<uint32_t> parse_version_part(std::span<const std::string_view> pieces, size_t& next) {
    while (next < pieces.size()) {
        auto v = read_piece(pieces[next++]);
        if (v) return v;
    }
    return std::nullopt;
}

VersionTriple version_triple(std::string_view version) {
    std::vector<std::string_view> pieces;
    size_t i = 0;
    for (;;) {
        size_t dot = version.find('.', i);
        if (dot == std::string_view::npos) {
            pieces.push_back(version.substr(i));
            break;
        }
        pieces.push_back(version.substr(i, dot - i));
        i = dot + 1;
    }
    size_t next = 0;
    VersionTriple t;
    // The three calls share next, so their order matters. "1.2" gives 1.2.0; in "1.x.3" the "x" is
    // passed over and the result is 1.3.0.
    t.major = parse_version_part(pieces, next).value_or(0);
    t.minor = parse_version_part(pieces, next).value_or(0);
    t.patch = parse_version_part(pieces, next).value_or(0);
    return t;
}

bool is_newer_version(std::string_view latest, std::string_view running) {
    return version_triple(latest) > version_triple(running);
}

std::optional<std::string> read_version_info(std::string_view body) {
    auto r = json::read_text(body, [](json::Node n) {
        if (n.kind() != json::Kind::Object) n.invalid_type("struct VersionInfo");
        std::string latest;
        json::read_struct(n, "VersionInfo",
                          {{"latest", json::Missing::Required, [&](json::Node v) { latest = v.as_string(); }}});
        return latest;
    });
    if (!r) return std::nullopt;
    return *r;
}

void check_for_update(ShellHandle shell) {
    http::Request req;
    req.url = update_host() + "/version.json";
    req.timeout = std::chrono::seconds(8);
    auto resp = shared_http_client(ClientSlot::Startup).send(req);
    if (!resp || resp->body_error) return;
    auto latest = read_version_info(resp->body);
    // A text without any number counts as 0.0.0 and is therefore never newer.
    if (!latest || !is_newer_version(*latest)) return;
    emit_event(shell, "update_available", json::Json(*latest));
}

void start_update_check(const ShellHandle& shell) {
    // The lambda holds its own copy of the handle, since the task can outlive the caller's
    // reference.
    tasks::spawn([shell] { check_for_update(shell); }, "update_check");
}

}  // namespace tomeva
