/*
 * Turns a caught exception into text and writes faults to standard error, for callers that must
 * not let a throw escape.
 */
#include "guard.hpp"

#include <cstdio>
#include <exception>
#include <string>

namespace tomeva::app {

void log_boundary_fault(std::string_view where, std::string_view what) noexcept {
    std::fprintf(stderr, "[window] %.*s: %.*s\n", int(where.size()), where.data(), int(what.size()), what.data());
    std::fflush(stderr);
}

std::string_view current_exception_text() noexcept {
    // Kept per thread so that the view outlives the catch block.
    thread_local std::string text;
    try {
        // Rethrows the exception in flight to learn its type; outside a catch block this would end
        // the process.
        throw;
    } catch (const std::exception& e) {
        try {
            // Copying the message can itself run out of memory; the literal returned then needs no
            // allocation. The next call on the same thread overwrites this text.
            text = e.what();
        } catch (...) {
            return "out of memory";
        }
    } catch (...) {
        return "unknown exception";
    }
    return text;
}

}  // namespace tomeva::app
