// The start-up update check: the published version record against the
// running version, announced with `update_available`.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "support/shell.hpp"

namespace tomeva {

// The running program's version.
inline constexpr std::string_view kAppVersion = TOMEVA_VERSION;

// The HTTPS origin that serves "/version.json". Built in; test programs
// replace it at link time.
std::string update_host();

struct VersionTriple {
    uint32_t major = 0, minor = 0, patch = 0;
    auto operator<=>(const VersionTriple&) const = default;
};

// From pieces[next] on: the value of the first piece that reads as an
// unsigned 32-bit number ("+" allowed, leading zeros allowed); every piece
// passed over is consumed. None when the pieces run out.
std::optional<uint32_t> parse_version_part(std::span<const std::string_view> pieces, size_t& next);
VersionTriple version_triple(std::string_view version);
bool is_newer_version(std::string_view latest, std::string_view running = kAppVersion);

// `latest` of a version record; none when the body is not one.
std::optional<std::string> read_version_info(std::string_view body);

// One check: fetch with an 8-second limit, emit `update_available` with the
// published text when it is newer. Every failure ends it silently.
void check_for_update(ShellHandle shell);
// Runs check_for_update as a background task nothing waits for.
void start_update_check(const ShellHandle& shell);

}  // namespace tomeva
