#include "bin/console.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <regex>

#include "kit/kit.hpp"

namespace tomeva::console {
namespace {

using testkit::run_program;

TEST(ErrorReport, RendersCauseChains) {
    struct Case {
        Error error;
        std::string report;
    };
    const std::vector<Case> cases = {
        {Error("--pdf required"), "Error: --pdf required\n"},
        {Error("Cannot open database: x.db", {"unable to open database file"}),
         "Error: Cannot open database: x.db\n\nCaused by:\n    unable to open database file\n"},
        {Error("Embedding failed at chunk 16", {"Failed to connect to Ollama", "Connection refused"}),
         "Error: Embedding failed at chunk 16\n\nCaused by:\n    0: Failed to connect to Ollama\n"
         "    1: Connection refused\n"},
        {Error("top", {"a", "b", "c"}), "Error: top\n\nCaused by:\n    0: a\n    1: b\n    2: c\n"},
        // Further lines of a cause are indented under its first.
        {Error("top", {"line one\nline two"}), "Error: top\n\nCaused by:\n    line one\n    line two\n"},
        {Error("top", {"x", "first\nsecond"}),
         "Error: top\n\nCaused by:\n    0: x\n    1: first\n       second\n"},
        // The outermost message is printed as it is.
        {Error("Model 'm' not found.\nAvailable: a, b\nRun: ollama pull m"),
         "Error: Model 'm' not found.\nAvailable: a, b\nRun: ollama pull m\n"},
    };
    for (const auto& c : cases) EXPECT_EQ(error_report(c.error), c.report);

    Error many("top", std::vector<std::string>(11, "c"));
    auto report = error_report(many);
    EXPECT_THAT(report, testing::HasSubstr("\n    9: c\n   10: c\n"));
}

TEST(LogFilter, DirectivesAndBuiltInOverrides) {
    using L = log::Level;
    struct Case {
        std::string env;
        L level;
        std::string target;
        bool shown;
    };
    const std::vector<Case> cases = {
        // Built-in directives alone: every "tomeva" target at info and above.
        {"", L::Info, "tomeva_lib::pipeline::store", true},
        {"", L::Warn, "tomeva_lib::pipeline::retrieve", true},
        {"", L::Info, "tomeva_index", true},
        {"", L::Info, "tomevaxyz", true},
        {"", L::Debug, "tomeva_lib::pipeline::embed", false},
        {"", L::Error, "curl::client", false},
        // A bare level covers other targets; "tomeva=info" is more specific.
        {"debug", L::Debug, "curl::client", true},
        {"debug", L::Trace, "curl::client", false},
        {"debug", L::Debug, "tomeva_lib::pipeline::embed", false},
        {"debug", L::Info, "tomeva_lib::pipeline::embed", true},
        // The same target as a built-in is overridden by it.
        {"tomeva=warn", L::Info, "tomeva_lib::pipeline::chunk", true},
        {"tomeva_index=off", L::Info, "tomeva_index", true},
        {"tomeva=trace", L::Debug, "tomeva_lib", false},
        // A longer target decides for what it covers.
        {"tomeva_lib=warn", L::Info, "tomeva_lib::pipeline::embed", false},
        {"tomeva_lib=warn", L::Warn, "tomeva_lib::pipeline::embed", true},
        {"tomeva_lib=warn", L::Info, "tomeva_index", true},
        {"tomeva_lib=off", L::Error, "tomeva_lib::pipeline::store", false},
        {"tomeva_lib::pipeline::embed=debug", L::Debug, "tomeva_lib::pipeline::embed", true},
        {"tomeva_lib::pipeline::embed=debug", L::Debug, "tomeva_lib::pipeline::store", false},
        {"tomeva_lib::pipeline::embed", L::Trace, "tomeva_lib::pipeline::embed", true},
        // Empty pieces are skipped; the last of two equal directives wins.
        {",,info,,", L::Info, "curl::client", true},
        {"info,error", L::Warn, "curl::client", false},
        {"other=TRACE", L::Trace, "other::deep", true},
        {"3", L::Info, "other", true},
        {"3", L::Debug, "other", false},
        // Conditions never hold here: no event is emitted inside a span.
        {"tomeva_lib[embed]=off", L::Info, "tomeva_lib::pipeline::embed", true},
        {"curl[{message}]=debug", L::Debug, "curl", false},
    };
    for (const auto& c : cases) {
        std::vector<std::string> ignored;
        auto f = build_filter(c.env, "tomeva_index=info",
                              [&](std::string_view p, std::string_view) { ignored.emplace_back(p); });
        ASSERT_TRUE(f) << c.env;
        EXPECT_TRUE(ignored.empty()) << c.env;
        EXPECT_EQ(f->enabled(c.level, c.target), c.shown) << "env '" << c.env << "' target " << c.target;
    }
}

TEST(LogFilter, OrdersBySpecificityAndReplacesSameDirective) {
    using L = log::Level;
    auto f = build_filter("debug,tomeva_lib=warn,tomeva=trace,tomeva_index=debug,warn", "tomeva_index=info", {});
    ASSERT_TRUE(f);
    // Decided by tomeva_index=info (replacing =debug), then tomeva_lib=warn
    // ahead of tomeva=info (replacing =trace), then the bare warn (replacing
    // debug) last.
    const struct {
        L level;
        const char* target;
        bool shown;
    } cases[] = {
        {L::Info, "tomeva_index", true}, {L::Debug, "tomeva_index", false}, {L::Warn, "tomeva_lib", true},
        {L::Info, "tomeva_lib", false},  {L::Info, "tomeva", true},         {L::Debug, "tomeva", false},
        {L::Info, "tomeva_query", true}, {L::Warn, "other", true},          {L::Info, "other", false},
    };
    for (const auto& c : cases) EXPECT_EQ(f->enabled(c.level, c.target), c.shown) << c.target << " " << int(c.level);
}

TEST(LogFilter, UnparsablePiecesAreReportedAndLeftOut) {
    std::vector<std::pair<std::string, std::string>> ignored;
    auto f = build_filter("tomeva_lib=loud,other=debug,=info,x[{}]=info,y[s]z=info,bad target=info",
                          "tomeva_index=info", [&](std::string_view p, std::string_view why) {
                              ignored.emplace_back(std::string(p), std::string(why));
                          });
    ASSERT_TRUE(f);
    ASSERT_EQ(ignored.size(), 5u);
    EXPECT_EQ(ignored[0].first, "tomeva_lib=loud");
    EXPECT_THAT(ignored[0].second, testing::StartsWith("error parsing level filter"));
    for (const char* word : {"off", "error", "warn", "info", "debug", "trace", "0-5"})
        EXPECT_THAT(ignored[0].second, testing::HasSubstr(word));
    EXPECT_EQ(ignored[1], std::make_pair(std::string("=info"), std::string("invalid filter directive")));
    EXPECT_EQ(ignored[2], std::make_pair(std::string("x[{}]=info"), std::string("invalid field filter: ")));
    EXPECT_EQ(ignored[3].second, "invalid filter directive");
    EXPECT_EQ(ignored[4].first, "bad target=info");
    // The good piece still applies, and the broken tomeva_lib one does not.
    EXPECT_TRUE(f->enabled(log::Level::Debug, "other"));
    EXPECT_FALSE(f->enabled(log::Level::Debug, "tomeva_lib"));

    auto bad = build_filter("", "tomeva_index=loud", {});
    ASSERT_FALSE(bad);
    EXPECT_THAT(bad.error().message, testing::StartsWith("error parsing level filter"));
}

TEST(LogLine, FormatsTimeLevelAndTarget) {
    using namespace std::chrono;
    auto t = sys_days{2024y / 3 / 5} + 7h + 8min + 9s + 12345us;
    EXPECT_EQ(format_line(t, log::Level::Info, "tomeva_lib::pipeline::store", "FTS index built", false),
              "2024-03-05T07:08:09.012345Z  INFO tomeva_lib::pipeline::store: FTS index built\n");
    EXPECT_EQ(format_line(t, log::Level::Warn, "t", "m", false), "2024-03-05T07:08:09.012345Z  WARN t: m\n");
    EXPECT_EQ(format_line(t, log::Level::Error, "t", "m", false), "2024-03-05T07:08:09.012345Z ERROR t: m\n");
    EXPECT_EQ(format_line(t, log::Level::Debug, "t", "m", false), "2024-03-05T07:08:09.012345Z DEBUG t: m\n");

    auto coloured = format_line(t, log::Level::Info, "tomeva_lib::pipeline::store", "FTS index built", true);
    EXPECT_THAT(coloured, testing::HasSubstr("\x1b["));
    EXPECT_EQ(std::regex_replace(coloured, std::regex("\x1b\\[[0-9;]*m"), ""),
              "2024-03-05T07:08:09.012345Z  INFO tomeva_lib::pipeline::store: FTS index built\n");
}

TEST(LogLine, NoColorValues) {
    EXPECT_TRUE(colour_enabled(nullptr));
    EXPECT_TRUE(colour_enabled(""));
    EXPECT_TRUE(colour_enabled("\xff\xfe"));
    EXPECT_FALSE(colour_enabled("1"));
    EXPECT_FALSE(colour_enabled("false"));
}

TEST(RedactUrl, HidesUserInformation) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"http://localhost:11434", "http://localhost:11434"},
        {"http://user:secret@10.0.0.2:11434/base", "http://***@10.0.0.2:11434/base"},
        {"https://token@host", "https://***@host"},
        {"http://host/path?to=a@b", "http://host/path?to=a@b"},
        {"localhost:11434", "localhost:11434"},
        {"", ""},
    };
    for (const auto& [url, shown] : cases) EXPECT_EQ(redact_url_credentials(url), shown) << url;
}

// The frame as a process, through the test program that drives it.
testkit::ProcResult probe(const std::vector<std::string>& actions,
                          const std::vector<std::pair<std::string, std::string>>& env = {}) {
    std::vector<std::string> argv = {"/usr/bin/env", "-u", kLogFilterVar, "-u", "NO_COLOR"};
    for (const auto& [k, v] : env) argv.push_back(k + "=" + v);
    argv.push_back((testkit::bin_dir() / "console_probe").string());
    argv.insert(argv.end(), actions.begin(), actions.end());
    return run_program(argv);
}

TEST(ConsoleProcess, ExitStatusesAndErrorReport) {
    auto ok = probe({"init", "print:done"});
    EXPECT_EQ(ok.status, 0);
    EXPECT_EQ(ok.out, "done\n");
    EXPECT_EQ(ok.err, "");

    auto failed = probe({"init", "print:before", "fail:Embedding failed at chunk 16|Failed to connect|refused"});
    EXPECT_EQ(failed.status, 1);
    EXPECT_EQ(failed.out, "before\n");
    EXPECT_EQ(failed.err,
              "Error: Embedding failed at chunk 16\n\nCaused by:\n    0: Failed to connect\n    1: refused\n");

    auto help = probe({"init", "print:first", "help", "fail:never"});
    EXPECT_EQ(help.status, 0);
    EXPECT_EQ(help.out, "first\nUsage: console-probe <action>...\n");
    EXPECT_EQ(help.err, "");

    for (const char* action : {"throw", "fault"}) {
        auto faulted = probe({"init", action});
        EXPECT_EQ(faulted.status, 101) << action;
        EXPECT_THAT(faulted.err, testing::HasSubstr("internal fault")) << action;
    }

    auto twice = probe({"init", "init"});
    EXPECT_EQ(twice.status, 101);
    EXPECT_THAT(twice.err, testing::HasSubstr("Unable to install global subscriber"));
}

TEST(ConsoleProcess, LogLinesOnStandardOutput) {
    const std::vector<std::string> actions = {"init", "print:report line",
                                              "log|info|tomeva_lib::pipeline::store|DB initialised: a.db (dim=8)",
                                              "log|debug|tomeva_lib::pipeline::store|hidden debug",
                                              "log|warn|curl::client|hidden other", "print:after"};
    auto plain = probe(actions, {{"NO_COLOR", "1"}});
    EXPECT_EQ(plain.status, 0);
    EXPECT_EQ(plain.err, "");
    std::regex line(
        "report line\n"
        "\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\d\\.\\d{6}Z  INFO tomeva_lib::pipeline::store: "
        "DB initialised: a\\.db \\(dim=8\\)\n"
        "after\n");
    EXPECT_TRUE(std::regex_match(plain.out, line)) << plain.out;

    for (const char* value : std::vector<const char*>{"", nullptr}) {
        auto coloured = value ? probe(actions, {{"NO_COLOR", value}}) : probe(actions);
        EXPECT_THAT(coloured.out, testing::HasSubstr("\x1b["));
        EXPECT_THAT(coloured.out, testing::HasSubstr("DB initialised: a.db (dim=8)"));
        EXPECT_THAT(coloured.out, testing::Not(testing::HasSubstr("hidden")));
    }

    auto debug = probe(actions, {{"NO_COLOR", "1"}, {kLogFilterVar, "debug"}});
    EXPECT_THAT(debug.out, testing::HasSubstr("WARN curl::client: hidden other"));
    EXPECT_THAT(debug.out, testing::Not(testing::HasSubstr("hidden debug")));

    // A broken piece is reported even on the usage path; the others apply.
    auto ignored = probe({"init", "log|debug|other|shown", "help"},
                         {{"NO_COLOR", "1"}, {kLogFilterVar, "tomeva=loud,,other=debug"}});
    EXPECT_EQ(ignored.status, 0);
    EXPECT_THAT(ignored.err, testing::StartsWith("ignoring `tomeva=loud`: error parsing level filter"));
    EXPECT_EQ(std::count(ignored.err.begin(), ignored.err.end(), '\n'), 1);
    EXPECT_THAT(ignored.out, testing::HasSubstr("DEBUG other: shown\nUsage: console-probe"));
}

}  // namespace
}  // namespace tomeva::console
