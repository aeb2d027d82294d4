/*
 * Gives command-line programs a common way to start, report failure and log. A task's outcome or
 * escaping exception becomes an exit status plus a report on standard error, while log directives
 * are parsed into a filter that a process-wide sink consults for each event. Log lines and
 * ordinary output share one standard output object, so after its first failed write both are
 * dropped. Because stdio buffers the text, a failure may show only at a flush, so a program should
 * flush before it reads the status. Broken pipes appear there as errors only once SIGPIPE has been
 * ignored, which must therefore happen before writing starts.
 */
#include "bin/console.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <exception>
#include <memory>
#include <tuple>

#include <fmt/format.h>

#include "support/tasks.hpp"
#include "support/utf8.hpp"
#include "support/words.hpp"

namespace tomeva::console {

namespace {

void write_stdout(std::string_view text) { standard_output().print(text); }

void write_stderr(std::string_view text) {
    std::fwrite(text.data(), 1, text.size(), stderr);
    std::fflush(stderr);
}

// Appends `text` with every line after the first indented by `indent` blanks.
void append_indented(std::string& out, std::string_view text, size_t indent) {
    // Each pass copies one line together with its line feed and then the blanks, so "a\nb" with an
    // indent of 4 becomes "a\n    b". Text that ends in a line feed leaves the blanks at its end.
    size_t start = 0;
    while (true) {
        size_t nl = text.find('\n', start);
        if (nl == std::string_view::npos) {
            out.append(text.substr(start));
            return;
        }
        out.append(text.substr(start, nl + 1 - start));
        out.append(indent, ' ');
        start = nl + 1;
    }
}

// Folds only A to Z, so the result does not depend on the process locale; bytes outside ASCII must
// match exactly.
bool ascii_iequals(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        char x = a[i], y = b[i];
        if (x >= 'A' && x <= 'Z') x = char(x - 'A' + 'a');
        if (y >= 'A' && y <= 'Z') y = char(y - 'A' + 'a');
        if (x != y) return false;
    }
    return true;
}

// Excludes the characters that have a meaning in a directive, and blanks. Since only the ends of a
// directive are trimmed, a blank around an inner "=" makes it invalid.
bool is_name_char(char c) {
    return !(c == '=' || c == '[' || c == ']' || c == '{' || c == '}' || c == ',' || c == ' ' || c == '\t' ||
             c == '\n' || c == '\r');
}

bool is_name(std::string_view s) { return !s.empty() && std::all_of(s.begin(), s.end(), is_name_char); }

// Position of the last "=" outside brackets and braces.
size_t level_separator(std::string_view s) {
    // Depth keeps the "=" of a field condition apart from the one before the level: in
    // "a[s{f=1}]=debug" the first lies at depth 2 and is passed over, the second at depth 0 is
    // taken. Without a level, "a[s{f=1}]" yields npos.
    int depth = 0;
    size_t at = std::string_view::npos;
    for (size_t i = 0; i < s.size(); ++i) {
        char c = s[i];
        if (c == '[' || c == '{') ++depth;
        else if (c == ']' || c == '}') --depth;
        else if (c == '=' && depth == 0) at = i;
    }
    return at;
}

// Splits the text between the braces at commas, each item being a name or name=value. The value
// starts after the first "=", so it may itself contain "=".
Status parse_fields(std::string_view body, std::vector<FieldMatch>& out) {
    size_t start = 0;
    // The test is <= so that an empty body, or the empty item after a trailing comma, still gets a
    // pass and is refused by is_name. "f," fails, as does "".
    while (start <= body.size()) {
        size_t comma = body.find(',', start);
        std::string_view item = body.substr(start, comma == std::string_view::npos ? std::string_view::npos
                                                                                    : comma - start);
        FieldMatch f;
        size_t eq = item.find('=');
        std::string_view name = item.substr(0, eq);
        if (!is_name(name)) return fail(fmt::format("invalid field filter: {}", item));
        f.name = std::string(name);
        if (eq != std::string_view::npos) {
            std::string_view value = item.substr(eq + 1);
            if (value.empty()) return fail(fmt::format("invalid field filter: {}", item));
            f.value = std::string(value);
        }
        out.push_back(std::move(f));
        if (comma == std::string_view::npos) break;
        start = comma + 1;
    }
    return {};
}

// target[span{fields}] into the directive.
Status parse_selector(std::string_view s, Directive& d) {
    // One message covers each malformed shape here; only a bad field item gets its own text from
    // parse_fields.
    const std::string invalid = "invalid filter directive";
    size_t open = s.find('[');
    std::string_view target = s.substr(0, open);
    if (!target.empty()) {
        if (!is_name(target)) return fail(invalid);
        d.target = std::string(target);
    }
    // Without a bracket the target is the whole selector, so an empty one has nothing to select
    // and fails. This is why "=info" is refused.
    if (open == std::string_view::npos) {
        if (target.empty()) return fail(invalid);
        return {};
    }
    if (s.back() != ']') return fail(invalid);
    // The "]" check above guarantees at least two characters from the bracket on, so the length
    // cannot wrap below zero. For "t[s]" it is 4 - 1 - 2 = 1, which leaves "s". The brace check
    // below protects its own subtraction in the same way.
    std::string_view inner = s.substr(open + 1, s.size() - open - 2);
    size_t brace = inner.find('{');
    std::string_view span = inner.substr(0, brace);
    if (!span.empty()) {
        if (!is_name(span)) return fail(invalid);
        d.span = std::string(span);
    }
    if (brace != std::string_view::npos) {
        if (inner.back() != '}') return fail(invalid);
        TOMEVA_TRY_VOID(parse_fields(inner.substr(brace + 1, inner.size() - brace - 2), d.fields));
    }
    // Brackets that hold neither a span nor a field, as in "t[]", are refused rather than read as
    // a plain target.
    if (!d.has_conditions()) return fail(invalid);
    return {};
}

// Tuples compare from left to right: having a target outranks none, then the longer target wins,
// then having a span, then the number of fields. "tomeva_index" (12) thus ranks above "tomeva"
// (6).
auto specificity(const Directive& d) {
    return std::make_tuple(d.target.has_value(), d.target ? d.target->size() : 0, d.span.has_value(),
                           d.fields.size());
}

// The level is left out on purpose of the comparison, since Filter::add uses this to find the
// entry whose level it must replace.
bool same_directive(const Directive& a, const Directive& b) {
    return a.target == b.target && a.span == b.span && a.fields == b.fields;
}

// The shorter names carry a leading blank so that all are five wide; format_line does no padding
// of its own.
std::string_view level_text(log::Level level) {
    switch (level) {
        case log::Level::Error: return "ERROR";
        case log::Level::Warn: return " WARN";
        case log::Level::Info: return " INFO";
        case log::Level::Debug: return "DEBUG";
        case log::Level::Trace: return "TRACE";
    }
    return "?????";
}

std::string_view level_colour(log::Level level) {
    switch (level) {
        case log::Level::Error: return "\x1b[31m";
        case log::Level::Warn: return "\x1b[33m";
        case log::Level::Info: return "\x1b[32m";
        case log::Level::Debug: return "\x1b[34m";
        case log::Level::Trace: return "\x1b[35m";
    }
    return "";
}

}  // namespace

void Output::print(std::string_view text) {
    if (failed()) return;
    // errno is cleared first so that a value left by an earlier call is not taken for this
    // failure. EIO stands in when the library sets none, because 0 in failed_ means that nothing
    // has failed.
    errno = 0;
    if (std::fwrite(text.data(), 1, text.size(), stdout) != text.size()) failed_ = errno ? errno : EIO;
}

void Output::flush() {
    if (failed()) return;
    errno = 0;
    if (std::fflush(stdout) != 0) failed_ = errno ? errno : EIO;
}

Status Output::status() const {
    const int err = failed_.load();
    if (!err) return {};
    return fail("Cannot write to standard output", os_error_text(err));
}

Output& standard_output() {
    static Output out;
    return out;
}

void ignore_broken_pipe() { std::signal(SIGPIPE, SIG_IGN); }

// ---- Process entry -------------------------------------------------------

Status run_main_task(const MainTask& task, const std::vector<std::string>& args) {
    Status outcome;
    std::exception_ptr fault;
    try {
        outcome = task(args);
    } catch (...) {
        fault = std::current_exception();
    }
    // The wait comes before the rethrow, so spawned work has returned before the exception unwinds
    // the caller's frames, which that work might still use.
    tasks::wait_idle();
    if (fault) std::rethrow_exception(fault);
    return outcome;
}

std::string error_report(const Error& error) {
    std::string out = "Error: ";
    out += error.message;
    if (error.causes.size() == 1) {
        out += "\n\nCaused by:\n    ";
        append_indented(out, error.causes.front(), 4);
    } else if (!error.causes.empty()) {
        out += "\n\nCaused by:";
        for (size_t i = 0; i < error.causes.size(); ++i) {
            // Causes are numbered from 0. The field of five plus ": " makes 7 columns, hence the
            // indent of 7 that lines up the further lines of a cause.
            out += fmt::format("\n{:>5}: ", i);
            append_indented(out, error.causes[i], 7);
        }
    }
    out += '\n';
    return out;
}

int process_entry(int argc, char** argv, const MainTask& entry) {
    std::vector<std::string> args;
    for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
    int status = kExitOk;
    try {
        auto outcome = entry(args);
        if (!outcome) {
            write_stderr(error_report(outcome.error()));
            status = kExitError;
        }
    } catch (const InternalFault& f) {
        write_stderr(fmt::format("internal fault at {}:{}: {}\n", f.where().file_name(), f.where().line(),
                                 f.what()));
        status = kExitFault;
    } catch (const std::exception& e) {
        write_stderr(fmt::format("internal fault in the main task: {}\n", e.what()));
        status = kExitFault;
    } catch (...) {
        write_stderr("internal fault in the main task: unknown exception\n");
        status = kExitFault;
    }
    std::fflush(stdout);
    return status;
}

void exit_with_usage(std::string_view usage) {
    write_stdout(usage);
    write_stdout("\n");
    // _Exit neither flushes stdio buffers nor runs exit handlers, so without this flush the usage
    // text could be lost.
    std::fflush(stdout);
    std::_Exit(kExitOk);
}

std::string redact_url_credentials(std::string_view url) {
    size_t scheme = url.find("://");
    if (scheme == std::string_view::npos) return std::string(url);
    size_t start = scheme + 3;
    // The authority ends at the first "/", "?" or "#", so an "@" in the path or query is not taken
    // for the end of the credentials.
    size_t end = url.find_first_of("/?#", start);
    std::string_view authority = url.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    size_t at = authority.rfind('@');
    if (at == std::string_view::npos) return std::string(url);
    std::string out(url.substr(0, start));
    out += "***";
    out += url.substr(start + at);
    return out;
}

// ---- Logging -------------------------------------------------------------

Result<LevelFilter> parse_level_filter(std::string_view text) {
    static constexpr std::array<std::pair<std::string_view, LevelFilter>, 6> names{{
        {"off", LevelFilter::Off},
        {"error", LevelFilter::Error},
        {"warn", LevelFilter::Warn},
        {"info", LevelFilter::Info},
        {"debug", LevelFilter::Debug},
        {"trace", LevelFilter::Trace},
    }};
    // The position in the table is also the accepted digit, so the entries must stay in the order
    // 0 to 5. The length test keeps "10" from matching as 1.
    for (size_t i = 0; i < names.size(); ++i) {
        if (ascii_iequals(text, names[i].first)) return names[i].second;
        if (text.size() == 1 && text[0] == char('0' + i)) return names[i].second;
    }
    return fail(fmt::format("error parsing level filter: `{}` is none of off, error, warn, info, debug, "
                            "trace or a number 0-5",
                            text));
}

Result<Directive> parse_directive(std::string_view text) {
    std::string_view s = trim_white_space(text);
    Directive d;
    size_t eq = level_separator(s);
    if (eq != std::string_view::npos) {
        // Once there is a level separator the rest must be a valid level; "tomeva=" and
        // "tomeva=loud" fail instead of being read as a target.
        d.level = TOMEVA_TRY(parse_level_filter(s.substr(eq + 1)));
        TOMEVA_TRY_VOID(parse_selector(s.substr(0, eq), d));
        return d;
    }
    // A bare word is tried as a level first: "debug" sets the level for every target, whereas
    // "tomeva" falls through to the selector and keeps the default level Trace.
    if (s.find('[') == std::string_view::npos) {
        if (auto level = parse_level_filter(s)) {
            d.level = *level;
            return d;
        }
    }
    TOMEVA_TRY_VOID(parse_selector(s, d));
    return d;
}

void Filter::add(Directive d) {
    for (auto& e : dirs_) {
        if (same_directive(e, d)) {
            e.level = d.level;
            return;
        }
    }
    auto key = specificity(d);
    // Inserting before the first strictly less specific entry keeps the list sorted and ties in
    // order of arrival. A tie between plain directives does not affect enabled(): two different
    // targets of equal length cannot both be prefixes of one event target.
    auto at = std::find_if(dirs_.begin(), dirs_.end(), [&](const Directive& e) { return specificity(e) < key; });
    dirs_.insert(at, std::move(d));
}

bool Filter::enabled(log::Level level, std::string_view target) const {
    for (const auto& d : dirs_) {
        if (d.has_conditions()) continue;
        // Targets match as plain text prefixes, so "tomeva" also covers "tomeva_index".
        if (d.target && !target.starts_with(*d.target)) continue;
        // Returns at the first match even when it says no, so a specific "off" beats a broader
        // "debug". The comparison relies on log::Level counting in step with LevelFilter, from
        // Error up to Trace.
        return d.level != LevelFilter::Off && int(level) <= int(d.level);
    }
    return false;
}

Result<Filter> build_filter(std::string_view env_value, std::string_view program_directive,
                            const IgnoredFn& ignored) {
    Filter filter;
    size_t start = 0;
    while (start <= env_value.size()) {
        size_t comma = env_value.find(',', start);
        std::string_view piece =
            env_value.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start);
        if (!trim_white_space(piece).empty()) {
            if (auto d = parse_directive(piece)) {
                filter.add(std::move(*d));
            } else if (ignored) {
                ignored(piece, d.error().message);
            }
        }
        if (comma == std::string_view::npos) break;
        start = comma + 1;
    }
    // Being added last, the two built-in directives replace entries of the same target:
    // "tomeva=debug" in the variable ends up as info, while a longer target such as
    // "tomeva_x=debug" stays in force. Failure to parse them is returned, not passed to `ignored`.
    filter.add(TOMEVA_TRY(parse_directive("tomeva=info")));
    filter.add(TOMEVA_TRY(parse_directive(program_directive)));
    return filter;
}

std::string format_line(std::chrono::system_clock::time_point time, log::Level level, std::string_view target,
                        std::string_view message, bool colour) {
    using namespace std::chrono;
    auto us = duration_cast<microseconds>(time.time_since_epoch()).count();
    auto secs = us / 1000000;
    auto frac = us % 1000000;
    // Division truncates toward zero, so times before 1970 leave a negative remainder. At -1
    // microsecond, secs 0 and frac -1 become -1 and 999999, printed as 23:59:59.999999 on the last
    // day of 1969.
    if (frac < 0) {
        frac += 1000000;
        secs -= 1;
    }
    std::time_t t = std::time_t(secs);
    std::tm tm{};
    // The _r form fills the local tm instead of a shared static buffer, so threads can format
    // lines at the same time.
    gmtime_r(&t, &tm);
    auto stamp = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:06}Z", tm.tm_year + 1900, tm.tm_mon + 1,
                             tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, frac);
    if (!colour) return fmt::format("{} {} {}: {}\n", stamp, level_text(level), target, message);
    return fmt::format("\x1b[2m{}\x1b[0m {}{}\x1b[0m \x1b[2m{}:\x1b[0m {}\n", stamp, level_colour(level),
                       level_text(level), target, message);
}

bool colour_enabled(const char* no_color_value) {
    if (!no_color_value || !*no_color_value) return true;
    return !is_valid_utf8(no_color_value);
}

Status init_logging(std::string_view program_directive) {
    static std::atomic<bool> installed{false};
    const bool colour = colour_enabled(std::getenv("NO_COLOR"));
    const char* raw = std::getenv(kLogFilterVar);
    // A value that is not valid UTF-8 counts as empty, which leaves just the built-in directives.
    std::string_view env_value = raw && is_valid_utf8(raw) ? std::string_view(raw) : std::string_view();
    auto filter = TOMEVA_TRY(build_filter(env_value, program_directive, [](std::string_view piece, std::string_view why) {
        eprintln("ignoring `{}`: {}", piece, why);
    }));
    // The exchange lets exactly one caller see false, even among threads. It comes after the
    // filter is built, so a bad program directive returns its error without using up the single
    // installation.
    if (installed.exchange(true))
        throw InternalFault("Unable to install global subscriber: a process-wide logger is already installed");
    // The sink outlives this call, so its closure shares ownership of the filter; being const, it
    // can be read by several threads without a lock.
    auto shared = std::make_shared<const Filter>(std::move(filter));
    log::set_sink(log::Sink{
        [shared](log::Level level, std::string_view target) { return shared->enabled(level, target); },
        [colour](log::Level level, std::string_view target, std::string_view message) {
            write_stdout(format_line(std::chrono::system_clock::now(), level, target, message, colour));
        },
    });
    return {};
}

}  // namespace tomeva::console
