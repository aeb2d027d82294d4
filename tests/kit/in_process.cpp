/*
 * Runs commands through the command table inside the test process and records what the headless
 * shell emits. call() turns the callback answer into a blocking one, while events are appended
 * under mu_, so they can arrive from other threads.
 */
#include "kit/in_process.hpp"
#include "jobs/app_state.hpp"

#include <future>

#include "commands/dispatch.hpp"
#include "support/json.hpp"

namespace tomeva::testkit {

InProcessApp::InProcessApp() {
    shell_ = std::make_shared<HeadlessShell>(dir_.path(), [this](std::string_view name, const json::Json& payload) {
        std::lock_guard lk(mu_);
        events_.emplace_back(std::string(name), payload);
    });
}

InProcessApp::OJ InProcessApp::call(const std::string& name, const OJ& args) {
    // The callback shares ownership, so the promise outlives set_value() even if get() wakes and
    // this function returns first.
    auto done = std::make_shared<std::promise<Answer>>();
    auto fut = done->get_future();
    if (!command_table().dispatch(shell_, name, json::from_json(args), [done](Answer a) { done->set_value(a); }))
        return OJ{{"err", command_not_found(name)}};
    // Waits without a time limit, so the command must answer.
    Answer a = fut.get();
    if (!a) return OJ{{"err", a.error()}};
    return OJ{{"ok", OJ::parse(*a)}};
}

std::vector<std::pair<std::string, InProcessApp::OJ>> InProcessApp::events() const {
    std::lock_guard lk(mu_);
    return events_;
}

std::vector<std::string> InProcessApp::event_names() const {
    std::vector<std::string> out;
    for (const auto& [name, _] : events()) out.push_back(name);
    return out;
}

void InProcessApp::clear_events() {
    std::lock_guard lk(mu_);
    events_.clear();
}

}  // namespace tomeva::testkit
