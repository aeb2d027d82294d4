// The application handle as commands, jobs and tasks see it: the data
// directory, event emission and the shared state.
#pragma once

#include <atomic>
#include <expected>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "support/error.hpp"
#include "support/json.hpp"

namespace tomeva {

class JobManager;

using CancelFlag = std::shared_ptr<std::atomic<bool>>;
inline CancelFlag make_cancel_flag() { return std::make_shared<std::atomic<bool>>(false); }

struct GenCancelFlag {
    CancelFlag flag = make_cancel_flag();
};
struct PullCancelFlag {
    CancelFlag flag = make_cancel_flag();
};

// The three values shared by every command and task of the process.
struct SharedState {
    std::shared_ptr<JobManager> jobs;
    GenCancelFlag gen_cancel;
    PullCancelFlag pull_cancel;
};

// The reverse-domain identifier that names the data directory.
inline constexpr std::string_view kAppIdentifier = "app.tomeva.tomeva";

class Shell {
public:
    explicit Shell(SharedState state) : state_(std::move(state)) {}
    virtual ~Shell() = default;

    // The per-user data folder joined with the identifier (not created), or
    // the resolver's description of its failure.
    virtual std::expected<std::filesystem::path, std::string> resolve_app_data_dir() const = 0;
    // Delivers an event to the front end; failures are swallowed.
    virtual void emit(std::string_view event, const json::Json& payload) = 0;

    SharedState& state() { return state_; }

private:
    SharedState state_;
};

using ShellHandle = std::shared_ptr<Shell>;

// Resolves and creates the data directory on every call.
// Errors: "Cannot get app data dir: {}", "Cannot create app data dir: {}".
Result<std::filesystem::path> ensure_app_data_dir(const ShellHandle& shell);

// Emits an event; a failure is ignored.
void emit_event(const ShellHandle& shell, std::string_view event, const json::Json& payload);

// The per-user data folder on this system ($XDG_DATA_HOME or ~/.local/share)
// joined with the identifier.
std::expected<std::filesystem::path, std::string> system_app_data_dir();

}  // namespace tomeva
