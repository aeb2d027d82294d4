// Long commands and the threads behind commands and jobs, through the
// command runner: the bounded pool, starts that find no thread, and thread
// bodies that throw.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "commands/long_commands.hpp"
#include "kit/fake_ollama.hpp"
#include "kit/kit.hpp"
#include "kit/pdf_fixture.hpp"
#include "support/hash.hpp"

using namespace tomeva;
using testkit::cmd_line;
using testkit::index_args;
using testkit::TempDir;
using OJ = nlohmann::ordered_json;
namespace fs = std::filesystem;

namespace {

const std::string kWaitIdle = R"({"wait":true})";
const std::string kThreads = R"({"threads":true})";

fs::path small_pdf(const fs::path& path) {
    auto lines = testkit::word_lines(2, 40, 10, [](size_t p, size_t w) { return fmt::format("word{}x{} ", p, w); });
    testkit::write_pdf(path, testkit::text_doc(lines, 10));
    return path;
}

std::vector<OJ> counts(const testkit::CmdRun& run) {
    std::vector<OJ> out;
    for (const auto& l : run.lines)
        if (l.contains("threads")) out.push_back(l);
    return out;
}

}  // namespace

// Two hundred hashes of a 64 MiB file at once: they wait their turn on the
// pool, so that at most its threads run and hold the file open, and every
// one answers the file's hash.
TEST(LongCommands, ManyHashesRunOnTheBoundedPool) {
    TempDir data, files;
    const fs::path big = files / "big.pdf";
    {
        std::string block(1 << 20, '\0');
        for (size_t i = 0; i < block.size(); ++i) block[i] = char((i * 131) >> 7);
        std::FILE* f = std::fopen(big.c_str(), "wb");
        ASSERT_TRUE(f);
        for (int m = 0; m < 64; ++m) std::fwrite(block.data(), 1, block.size(), f);
        std::fclose(f);
    }
    const size_t calls = 200;
    std::vector<std::string> lines = {kThreads};
    for (size_t i = 0; i < calls; ++i) lines.push_back(cmd_line("hash_source_file", {{"path", big.string()}}));
    lines.push_back(kThreads);
    lines.push_back(kWaitIdle);
    auto run = testkit::run_cmd(data.path(), lines);
    auto seen = counts(run);
    ASSERT_EQ(seen.size(), 2u) << run.stderr_text;
    EXPECT_LE(seen[1]["threads"].get<int>() - seen[0]["threads"].get<int>(), int(kLongCommandThreads)) << seen[1];
    EXPECT_LE(seen[1]["fds"].get<int>() - seen[0]["fds"].get<int>(), int(kLongCommandThreads)) << seen[1];
    auto answers = run.answers();
    ASSERT_EQ(answers.size(), calls) << run.stderr_text;
    const std::string hash = *hash_file(big);
    for (const auto& a : answers) ASSERT_EQ(a, (OJ{{"ok", hash}}));
}

// A command or job whose thread cannot start answers why, and leaves
// nothing behind: no job, no event, nothing to wait for.
TEST(LongCommands, AStartWithoutAThreadAnswersAnErrorAndLeavesNoJob) {
    TempDir data, books;
    auto pdf = small_pdf(books / "book.pdf");
    const std::string reason = "Resource temporarily unavailable";
    struct Case {
        std::string thread;
        std::string line;
        std::string error;
    };
    const std::vector<Case> cases = {
        {"index-job", cmd_line("index_book", index_args(pdf)), "Cannot start the index job: " + reason},
        {"job_list", cmd_line("job_list"), "Cannot start job_list: " + reason},
    };
    for (const auto& c : cases) {
        auto run = testkit::run_cmd(data.path(), {c.line, kWaitIdle, cmd_line("job_active_count")},
                                    {{"TOMEVA_TEST_NO_THREAD", c.thread}});
        auto answers = run.answers();
        ASSERT_EQ(answers.size(), 2u) << c.thread << run.stderr_text;
        EXPECT_EQ(answers[0], (OJ{{"err", c.error}})) << c.thread;
        EXPECT_EQ(answers[1], (OJ{{"ok", 0}})) << c.thread;
        EXPECT_TRUE(run.events().empty()) << c.thread << run.events().front().dump();
        EXPECT_EQ(run.status, 0) << c.thread;
    }
}

// A throw in the body of a job's thread, or of the embedding stream's
// thread, fails the job with the thrown text; the process goes on.
TEST(LongCommands, AThrowInAThreadBodyFailsItsJob) {
    TempDir books;
    testkit::FakeOllama server;
    server.set_embed_width(8);
    auto pdf = small_pdf(books / "book.pdf");
    for (const std::string place : {"index-job", "embed stream"}) {
        TempDir data;
        auto run = testkit::run_cmd(
            data.path(), {OJ{{"arm", place}}.dump(), cmd_line("index_book", index_args(pdf, server.url())),
                          OJ{{"wait_event", "job_finished"}, {"payload", "$0.job_id"}}.dump(), kWaitIdle,
                          cmd_line("job_get", {{"jobId", "$0.job_id"}}), kWaitIdle, cmd_line("job_active_count")});
        ASSERT_EQ(run.status, 0) << place << run.stderr_text;
        auto answers = run.answers();
        ASSERT_EQ(answers.size(), 3u) << place << run.stderr_text;
        OJ job = answers[1]["ok"];
        EXPECT_EQ(job["status"], "failed") << place << job.dump();
        EXPECT_NE(job["error"].get<std::string>().find("injected fault at " + place), std::string::npos) << job.dump();
        EXPECT_EQ(answers[2], (OJ{{"ok", 0}})) << place;
        EXPECT_NE(run.stderr_text.find("[fault] " + place + ": injected fault at " + place), std::string::npos)
            << run.stderr_text;
    }
}
