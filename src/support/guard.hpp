// The one guard of every thread body and of every place where a throw would
// have to cross C frames (GTK, GLib and WebKit callbacks): what is thrown is
// logged and handed to the place's fault handler, and goes no further.
#pragma once

#include <string_view>
#include <utility>

namespace tomeva {

// Called first inside every guard, on its thread, with the guard's place;
// may throw or sleep. Test programs install one to inject faults.
using GuardProbe = void (*)(std::string_view where);
void set_guard_probe(GuardProbe probe) noexcept;
GuardProbe guard_probe() noexcept;

// Writes "[fault] {where}: {what}" to standard error; never throws.
void log_guard_fault(std::string_view where, std::string_view what) noexcept;

// The text of the exception being handled (inside a catch block); it stays
// valid on this thread until the next call.
std::string_view current_exception_text() noexcept;

// Runs fn; answers false when it threw, after logging what it threw and
// handing its text to on_fault (whose own throw is logged too).
template <class F, class G>
bool guard(std::string_view where, F&& fn, G&& on_fault) noexcept {
    try {
        if (GuardProbe probe = guard_probe()) probe(where);
        fn();
        return true;
    } catch (...) {
        std::string_view what = current_exception_text();
        log_guard_fault(where, what);
        try {
            on_fault(what);
        } catch (...) {
            log_guard_fault(where, current_exception_text());
        }
    }
    return false;
}

template <class F>
bool guard(std::string_view where, F&& fn) noexcept {
    return guard(where, std::forward<F>(fn), [](std::string_view) {});
}

}  // namespace tomeva
