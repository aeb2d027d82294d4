#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "kit/kit.hpp"

namespace tomeva {
namespace {

using testkit::ProcResult;

const std::string kUsage = "Usage: tomeva-index --pdf <path> --db <path> [--ollama <url>] [--model <name>]\n";

ProcResult run_index(const std::vector<std::string>& args,
                     const std::vector<std::pair<std::string, std::string>>& env = {}) {
    std::vector<std::string> argv = {"/usr/bin/env", "-u", "TOMEVA_LOG", "NO_COLOR=1"};
    for (const auto& [k, v] : env) argv.push_back(k + "=" + v);
    argv.push_back((testkit::bin_dir() / "tomeva_index").string());
    argv.insert(argv.end(), args.begin(), args.end());
    return testkit::run_program(argv);
}

TEST(IndexCommandLine, UsageAndErrors) {
    struct Case {
        std::vector<std::string> args;
        int status;
        std::string out, err;
    };
    const std::vector<Case> cases = {
        {{}, 1, "", "Error: --pdf required\n"},
        {{"--pdf", "a.pdf"}, 1, "", "Error: --db required\n"},
        {{"--db", "a.db"}, 1, "", "Error: --pdf required\n"},
        {{"--pdf", "a.pdf", "--db", "a.db", "--verbose", "1"}, 1, "", "Error: Unknown argument: --verbose\n"},
        {{"--PDF", "a.pdf"}, 1, "", "Error: Unknown argument: --PDF\n"},
        {{"a.pdf"}, 1, "", "Error: Unknown argument: a.pdf\n"},
        {{"--pdf"}, 1, "", "Error: Missing value for --pdf\n"},
        {{"--pdf", "a.pdf", "--db"}, 1, "", "Error: Missing value for --db\n"},
        // Help wins wherever a flag stands, whatever follows or is missing.
        {{"-h"}, 0, kUsage, ""},
        {{"--pdf", "a.pdf", "--help"}, 0, kUsage, ""},
        {{"--db", "x", "-h", "--bogus"}, 0, kUsage, ""},
        // In a value position it is a value.
        {{"--pdf", "--help"}, 1, "", "Error: --db required\n"},
        {{"--bogus", "-h"}, 1, "", "Error: Unknown argument: --bogus\n"},
    };
    for (const auto& c : cases) {
        auto r = run_index(c.args);
        std::string shown = testing::PrintToString(c.args);
        EXPECT_EQ(r.status, c.status) << shown;
        EXPECT_EQ(r.out, c.out) << shown;
        EXPECT_EQ(r.err, c.err) << shown;
    }
}

TEST(IndexCommandLine, BrokenLogDirectiveIsReportedBeforeHelp) {
    auto r = run_index({"--help"}, {{"TOMEVA_LOG", "tomeva_lib=chatty"}});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, kUsage);
    EXPECT_THAT(r.err, testing::StartsWith("ignoring `tomeva_lib=chatty`: error parsing level filter"));
}

}  // namespace
}  // namespace tomeva
