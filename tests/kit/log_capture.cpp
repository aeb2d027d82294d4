/*
 * Installs a sink that accepts events of each level and target and copies them under a mutex; the
 * readers copy them out under the same mutex.
 */
#include "kit/log_capture.hpp"

namespace tomeva::testkit {

LogCapture::LogCapture() {
    log::set_sink({[](log::Level, std::string_view) { return true; },
                   [this](log::Level level, std::string_view target, std::string_view message) {
                       std::lock_guard lk(mu_);
                       events_.push_back({level, std::string(target), std::string(message)});
                   }});
}

LogCapture::~LogCapture() { log::set_sink({}); }

std::vector<LogCapture::Event> LogCapture::events() const {
    std::lock_guard lk(mu_);
    return events_;
}

std::vector<std::string> LogCapture::messages(const std::string& target) const {
    std::vector<std::string> out;
    // Loops over a copy, so the lock is released before the filtering starts.
    for (const auto& e : events())
        if (e.target == target) out.push_back(e.message);
    return out;
}

}  // namespace tomeva::testkit
