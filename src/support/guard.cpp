/*
 * Keeps the process-wide probe that guards call first, writes fault lines to standard error and
 * turns the exception being handled into text.
 */
#include "support/guard.hpp"

#include <atomic>
#include <cstdio>
#include <exception>
#include <string>

namespace tomeva {

namespace {

std::atomic<GuardProbe> installed{nullptr};

}  // namespace

void set_guard_probe(GuardProbe probe) noexcept { installed.store(probe); }

GuardProbe guard_probe() noexcept { return installed.load(std::memory_order_relaxed); }

void log_guard_fault(std::string_view where, std::string_view what) noexcept {
    std::fprintf(stderr, "[fault] %.*s: %.*s\n", int(where.size()), where.data(), int(what.size()), what.data());
    std::fflush(stderr);
}

std::string_view current_exception_text() noexcept {
    thread_local std::string text;
    try {
        // Rethrown to learn its type, so a call outside a catch block ends in std::terminate. The
        // text is copied because what() belongs to the exception.
        throw;
    } catch (const std::exception& e) {
        try {
            text = e.what();
        } catch (...) {
            return "out of memory";
        }
    } catch (...) {
        return "unknown exception";
    }
    return text;
}

}  // namespace tomeva
