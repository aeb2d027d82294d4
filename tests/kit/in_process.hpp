// Commands run in the test process against a headless shell on a fresh data
// folder, with every emitted event recorded.
#pragma once

#include <filesystem>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "jobs/job_manager.hpp"
#include "kit/kit.hpp"
#include "support/shell.hpp"

namespace tomeva::testkit {

class InProcessApp {
public:
    using OJ = nlohmann::ordered_json;
    InProcessApp();

    const std::filesystem::path& data_dir() const { return dir_.path(); }
    const ShellHandle& shell() const { return shell_; }
    JobManager& jobs() { return *shell_->state().jobs; }

    // Runs the command and waits for its answer: {"ok": value} or {"err": text}.
    OJ call(const std::string& name, const OJ& args = OJ::object());

    // (event name, payload) in emission order.
    std::vector<std::pair<std::string, OJ>> events() const;
    std::vector<std::string> event_names() const;
    void clear_events();

private:
    TempDir dir_;
    mutable std::mutex mu_;
    std::vector<std::pair<std::string, OJ>> events_;
    ShellHandle shell_;
};

}  // namespace tomeva::testkit
