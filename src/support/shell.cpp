/*
 * Finds and creates the data directory, and passes events to the shell without letting a throw
 * reach the caller.
 */
#include "support/shell.hpp"

#include <cstdlib>
#include <system_error>

namespace tomeva {

Result<std::filesystem::path> ensure_app_data_dir(const ShellHandle& shell) {
    auto dir = shell->resolve_app_data_dir();
    if (!dir) return fail("Cannot get app data dir: " + dir.error());
    std::error_code ec;
    std::filesystem::create_directories(*dir, ec);
    // An error counts only if no directory is there afterwards.
    if (ec && !std::filesystem::is_directory(*dir)) return fail("Cannot create app data dir: " + os_error_text(ec.value()));
    return *dir;
}

void emit_event(const ShellHandle& shell, std::string_view event, const json::Json& payload) {
    try {
        shell->emit(event, payload);
    } catch (...) {
        // a failed emission changes nothing
    }
}

std::expected<std::filesystem::path, std::string> system_app_data_dir() {
    const char* xdg = std::getenv("XDG_DATA_HOME");
    // A relative XDG_DATA_HOME is treated as unset; /data gives /data/app.tomeva.tomeva.
    if (xdg && *xdg == '/') return std::filesystem::path(xdg) / kAppIdentifier;
    const char* home = std::getenv("HOME");
    // An empty HOME would give a path relative to the working directory.
    if (!home || !*home) return std::unexpected(std::string("unknown path"));
    return std::filesystem::path(home) / ".local" / "share" / kAppIdentifier;
}

}  // namespace tomeva
