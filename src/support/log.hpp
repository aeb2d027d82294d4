// Levelled, targeted log events. Nothing is written until a program installs
// a sink (the console programs do); the desktop program logs plain
// "[tag] ..." lines to standard error with eprintln instead.
#pragma once

#include <fmt/format.h>
#include <functional>
#include <string>
#include <string_view>

namespace tomeva::log {

enum class Level { Error = 1, Warn, Info, Debug, Trace };

struct Sink {
    std::function<bool(Level, std::string_view target)> enabled;
    std::function<void(Level, std::string_view target, std::string_view message)> write;
};

void set_sink(Sink sink);
bool enabled(Level level, std::string_view target);
void write(Level level, std::string_view target, std::string_view message);

template <class... A>
void event(Level level, std::string_view target, fmt::format_string<A...> f, A&&... args) {
    if (!enabled(level, target)) return;
    write(level, target, fmt::format(f, std::forward<A>(args)...));
}
template <class... A>
void info(std::string_view target, fmt::format_string<A...> f, A&&... args) {
    event(Level::Info, target, f, std::forward<A>(args)...);
}
template <class... A>
void warn(std::string_view target, fmt::format_string<A...> f, A&&... args) {
    event(Level::Warn, target, f, std::forward<A>(args)...);
}
template <class... A>
void debug(std::string_view target, fmt::format_string<A...> f, A&&... args) {
    event(Level::Debug, target, f, std::forward<A>(args)...);
}

}  // namespace tomeva::log

namespace tomeva {

// One line on standard error, written in one piece.
void eprint_line(std::string_view line);
template <class... A>
void eprintln(fmt::format_string<A...> f, A&&... args) {
    eprint_line(fmt::format(f, std::forward<A>(args)...));
}

}  // namespace tomeva
