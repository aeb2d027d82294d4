// The frame shared by the console programs: process entry and exit status,
// the error report, and the levelled logger that serves the library's events.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <optional>
#include <source_location>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "support/error.hpp"
#include "support/log.hpp"

namespace tomeva::console {

// ---- Process entry -------------------------------------------------------

// A program's main task; it gets the arguments after the program name.
using MainTask = std::function<Status(const std::vector<std::string>& args)>;

// A broken invariant, never a reaction to input: ends the run with status 101.
class InternalFault : public std::runtime_error {
public:
    explicit InternalFault(const std::string& message,
                           std::source_location where = std::source_location::current())
        : std::runtime_error(message), where_(where) {}
    const std::source_location& where() const { return where_; }

private:
    std::source_location where_;
};

inline constexpr int kExitOk = 0;
inline constexpr int kExitError = 1;
inline constexpr int kExitFault = 101;

// Runs the task on the calling thread to completion, then waits until the
// work it spawned has returned; the outcome is passed on unchanged (also an
// escaping exception, after the wait).
Status run_main_task(const MainTask& task, const std::vector<std::string>& args);

// Calls `entry` with argv[1..]; on an error writes the error report to
// standard error, on an exception a fault report. Flushes standard output
// and answers the exit status: 0 success, 1 error, 101 internal fault.
int process_entry(int argc, char** argv, const MainTask& entry);

// "Error: " and the message, then "Caused by:" and the causes (indented by
// four blanks for one cause, numbered in a field of five for several);
// ends with a line feed.
std::string error_report(const Error& error);

// Prints the usage text and a line feed on standard output, flushes it and
// ends the process at once with status 0.
[[noreturn]] void exit_with_usage(std::string_view usage);

// The address with the user information of its authority (the part before
// "@", which may hold a password or token) shown as "***"; other addresses
// unchanged.
std::string redact_url_credentials(std::string_view url);

// ---- Standard output -----------------------------------------------------

// The program's standard output, shared by its report and the log lines.
// The first failed write is kept and later writes are skipped; with SIGPIPE
// ignored, a reader that went away shows here as the failure EPIPE.
class Output {
public:
    void print(std::string_view text);
    void flush();
    bool failed() const { return failed_.load() != 0; }
    // "Cannot write to standard output" caused by the system error.
    Status status() const;

private:
    std::atomic<int> failed_{0};
};

Output& standard_output();

// Writes to a closed pipe fail with EPIPE instead of ending the process.
void ignore_broken_pipe();

// ---- Logging -------------------------------------------------------------

// The environment variable that holds the log filter's directives.
inline constexpr const char* kLogFilterVar = "TOMEVA_LOG";

enum class LevelFilter { Off = 0, Error, Warn, Info, Debug, Trace };

struct FieldMatch {
    std::string name;
    std::optional<std::string> value;
    bool operator==(const FieldMatch&) const = default;
};

// [target][[span]{field[=value]}][=level]; a target alone means every level.
struct Directive {
    std::optional<std::string> target;
    std::optional<std::string> span;
    std::vector<FieldMatch> fields;
    LevelFilter level = LevelFilter::Trace;

    // A span or field condition: such a directive applies only inside a
    // matching span, and no event here is emitted inside one.
    bool has_conditions() const { return span.has_value() || !fields.empty(); }
};

// Level names (any letter case), "off", or the numbers 0-5 (0 is off).
Result<LevelFilter> parse_level_filter(std::string_view text);
Result<Directive> parse_directive(std::string_view text);

// Directives ordered from the most to the least specific.
class Filter {
public:
    // Places the directive by specificity; replaces the same directive
    // (same target and conditions) already present.
    void add(Directive d);
    // The first directive that applies decides; none applying hides the event.
    bool enabled(log::Level level, std::string_view target) const;

private:
    std::vector<Directive> dirs_;
};

using IgnoredFn = std::function<void(std::string_view piece, std::string_view reason)>;

// The filter of a variable's value (pieces split at ","; empty ones skipped,
// unparsable ones handed to `ignored` and left out) with "tomeva=info" and
// the program's own directive added last.
Result<Filter> build_filter(std::string_view env_value, std::string_view program_directive,
                            const IgnoredFn& ignored);

// One log line: UTC time with six fraction digits, the level right-aligned
// in five, the target, ": ", the message and a line feed.
std::string format_line(std::chrono::system_clock::time_point time, log::Level level,
                        std::string_view target, std::string_view message, bool colour);

// Colour stays on unless the value is present, not empty and valid UTF-8.
bool colour_enabled(const char* no_color_value);

// Reads NO_COLOR and the log filter variable, builds the filter with
// `program_directive` ("tomeva_index=info", ...) and installs the logger,
// writing to standard output, as the sink of the library's events. A second
// installation in one process is an internal fault.
Status init_logging(std::string_view program_directive);

}  // namespace tomeva::console
