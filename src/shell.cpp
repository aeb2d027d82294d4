/*
 * Ties the program to its shell: finds and makes the data folder, passes events on while
 * swallowing their failures, and supplies a shell without a window that works from a given folder
 * and sink.
 */
#include "shell.hpp"

#include "jobs.hpp"

#include <cstdlib>
#include <system_error>

namespace tomeva {

SharedState make_shared_state() { return SharedState{std::make_shared<JobManager>(), {}, {}}; }

Result<std::filesystem::path> ensure_app_data_dir(const ShellHandle& shell) {
    auto dir = shell->resolve_app_data_dir();
    if (!dir) return fail("Cannot get app data dir: " + dir.error());
    std::error_code ec;
    std::filesystem::create_directories(*dir, ec);
    // An error counts only when no folder stands at the path afterwards, so one that is already
    // there is good enough.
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
    // The XDG rules have relative values ignored, so such a value falls through to HOME like an
    // unset one.
    if (xdg && *xdg == '/') return std::filesystem::path(xdg) / kAppIdentifier;
    const char* home = std::getenv("HOME");
    if (!home || !*home) return std::unexpected(std::string("unknown path"));
    return std::filesystem::path(home) / ".local" / "share" / kAppIdentifier;
}

HeadlessShell::HeadlessShell(std::filesystem::path data_dir, EventSink sink)
    : Shell(make_shared_state()), dir_(std::move(data_dir)), sink_(std::move(sink)) {}

std::expected<std::filesystem::path, std::string> HeadlessShell::resolve_app_data_dir() const { return dir_; }

void HeadlessShell::emit(std::string_view event, const json::Json& payload) {
    // An empty sink drops the event.
    if (sink_) sink_(event, payload);
}

}  // namespace tomeva
