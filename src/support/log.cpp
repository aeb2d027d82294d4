/*
 * Keeps one process-wide sink under a reader-writer lock, so events from several threads can run
 * its callbacks at once while replacing it waits for them.
 */
#include "support/log.hpp"

#include <cstdio>
#include <mutex>
#include <shared_mutex>

namespace tomeva::log {

namespace {
std::shared_mutex mu;
Sink current;
}  // namespace

void set_sink(Sink sink) {
    std::unique_lock lk(mu);
    current = std::move(sink);
}

bool enabled(Level level, std::string_view target) {
    std::shared_lock lk(mu);
    return current.enabled && current.write && current.enabled(level, target);
}

void write(Level level, std::string_view target, std::string_view message) {
    // Held while the callback runs, so a callback must not call set_sink, which would wait for it.
    std::shared_lock lk(mu);
    if (current.write) current.write(level, target, message);
}

}  // namespace tomeva::log

namespace tomeva {

void eprint_line(std::string_view line) {
    std::string s(line);
    s += '\n';
    std::fwrite(s.data(), 1, s.size(), stderr);
}

}  // namespace tomeva
