/*
 * Gives a windowless shell a fresh job manager at construction, then answers its data directory
 * from the stored path and passes events straight to the sink, when one is set.
 */
#include "jobs/app_state.hpp"

#include "jobs/job_manager.hpp"

namespace tomeva {

SharedState make_shared_state() { return SharedState{std::make_shared<JobManager>(), {}, {}}; }

HeadlessShell::HeadlessShell(std::filesystem::path data_dir, EventSink sink)
    : Shell(make_shared_state()), dir_(std::move(data_dir)), sink_(std::move(sink)) {}

std::expected<std::filesystem::path, std::string> HeadlessShell::resolve_app_data_dir() const { return dir_; }

void HeadlessShell::emit(std::string_view event, const json::Json& payload) {
    if (sink_) sink_(event, payload);
}

}  // namespace tomeva
