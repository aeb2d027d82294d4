// Collects the library's levelled log events while it lives.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "support/log.hpp"

namespace tomeva::testkit {

class LogCapture {
public:
    struct Event {
        log::Level level;
        std::string target;
        std::string message;
    };
    LogCapture();
    ~LogCapture();
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    std::vector<Event> events() const;
    // The messages of one target, in order.
    std::vector<std::string> messages(const std::string& target) const;

private:
    mutable std::mutex mu_;
    std::vector<Event> events_;
};

}  // namespace tomeva::testkit
