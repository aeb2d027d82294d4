// The one guard at every place where a throw would have to cross C frames:
// GTK, GLib and WebKit callbacks and the loops of the window's threads.
#pragma once

#include <exception>
#include <string_view>
#include <utility>

#include "window_probe.hpp"

namespace tomeva::app {

// Writes "[window] {where}: {what}" to standard error; never throws.
void log_boundary_fault(std::string_view where, std::string_view what) noexcept;

// The text of the exception being handled (inside a catch block).
std::string_view current_exception_text() noexcept;

// Runs fn; answers false when it threw, after logging what it threw and
// handing its text to on_fault (whose own throw is logged too).
template <class F, class G>
bool guard(std::string_view where, F&& fn, G&& on_fault) noexcept {
    try {
        if (WindowProbe* probe = window_probe()) probe->at_boundary(where);
        fn();
        return true;
    } catch (...) {
        std::string_view what = current_exception_text();
        log_boundary_fault(where, what);
        try {
            on_fault(what);
        } catch (...) {
            log_boundary_fault(where, current_exception_text());
        }
    }
    return false;
}

template <class F>
bool guard(std::string_view where, F&& fn) noexcept {
    return guard(where, std::forward<F>(fn), [](std::string_view) {});
}

}  // namespace tomeva::app
