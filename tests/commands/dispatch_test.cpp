/*
 * Puts small made-up commands through a Dispatcher and compares the whole answer, success or error
 * text, with the one expected. sample_table registers the handlers, and call sends one command to
 * them and waits for its answer. The last two tests leave that table aside: one feeds raw lines to
 * the command runner and reads its exit status, the other asks for the app data folder directly.
 */
#include <gtest/gtest.h>

#include <future>
#include <stdexcept>

#include "commands/dispatch.hpp"
#include "jobs/app_state.hpp"
#include "kit/kit.hpp"

using namespace tomeva;

namespace {

struct Sample {
    std::string id;
    uint64_t n = 0;
};

Dispatcher sample_table() {
    Dispatcher d;
    // The order of the two reads decides which error is reported. For {"pdfPath":5} both keys are
    // bad, yet the answer speaks of pdfPath alone, because its read ends the handler before
    // ollamaUrl is looked at.
    d.add("echo", RunMode::Sync, [](const ShellHandle&, const Args& a) -> Result<json::Json> {
        std::string p = a.string("pdfPath");
        std::string u = a.string("ollamaUrl");
        return json::Json(p + "|" + u);
    });
    // An absent bookId and a null one both come back empty and give "none:p", while dbPath has no
    // such leeway and its absence is an error.
    d.add("opt", RunMode::Sync, [](const ShellHandle&, const Args& a) -> Result<json::Json> {
        auto id = a.optional_string("bookId");
        std::string path = a.string("dbPath");
        return json::Json(id ? *id + ":" + path : "none:" + path);
    });
    d.add("nothing", RunMode::Sync, [](const ShellHandle&, const Args&) -> Result<json::Json> { return nullptr; });
    // The wrapped text is what the answer carries: the table below expects "outer sentence" and
    // nothing of the inner message.
    d.add("fails", RunMode::Sync, [](const ShellHandle&, const Args&) -> Result<json::Json> {
        return fail(Error("Cannot read campaigns.json").wrap("outer sentence"));
    });
    // An int has no what() text, so the expected answer says "unknown exception". The same throw
    // is registered in both run modes, since each has to turn it into an answer.
    d.add("throws_int", RunMode::Sync, [](const ShellHandle&, const Args&) -> Result<json::Json> { throw 7; });
    d.add("throws_int_task", RunMode::Task, [](const ShellHandle&, const Args&) -> Result<json::Json> { throw 7; });
    d.add("throws_std", RunMode::Task,
          [](const ShellHandle&, const Args&) -> Result<json::Json> { throw std::runtime_error("boom"); });
    d.add("rec", RunMode::Task, [](const ShellHandle&, const Args& a) -> Result<json::Json> {
        // A field missing inside the record is reported under the argument's own name, so
        // {"id":"x"} gives an error about `entry` that ends in "missing field `n`".
        Sample s = a.record("entry", [](json::Node n) {
            Sample s;
            json::read_struct(n, "Sample",
                              {{"id", json::Missing::Required, [&](json::Node v) { s.id = v.as_string(); }},
                               {"n", json::Missing::Required, [&](json::Node v) { s.n = v.as_u64(); }}});
            return s;
        });
        return json::Json(s.id + std::to_string(s.n));
    });
    return d;
}

// The payload must be valid JSON, as the parse result is dereferenced unchecked. The promise lets
// one helper serve both run modes: get() blocks until the callback has run, which also keeps p
// alive while the callback refers to it. A second answer would make set_value throw.
Answer call(const Dispatcher& d, const std::string& name, std::string_view payload, bool* found = nullptr) {
    testkit::TempDir dir;
    ShellHandle shell = std::make_shared<HeadlessShell>(dir.path());
    auto v = json::parse(payload);
    std::promise<Answer> p;
    bool ok = d.dispatch(shell, name, *v, [&](Answer a) { p.set_value(std::move(a)); });
    if (found) *found = ok;
    // With no handler found there is no answer to wait for, and get() would block for good.
    if (!ok) return std::unexpected(command_not_found(name));
    return p.get_future().get();
}

}  // namespace

TEST(Dispatcher, ExactNamesOnly) {
    auto d = sample_table();
    for (const char* name : {"Echo", "echo ", "ech"}) {
        // Starts as true so that the check below shows call really stored false.
        bool found = true;
        auto a = call(d, name, "{}", &found);
        EXPECT_FALSE(found);
        EXPECT_EQ(a.error(), std::string("Command ") + name + " not found");
    }
}

TEST(Dispatcher, ArgumentErrorsNameKeyAndCommand) {
    auto d = sample_table();
    struct Case {
        const char* name;
        const char* payload;
        // Answers hold JSON text, so an expected string keeps its quotes and a null result reads
        // "null".
        Answer want;
    } cases[] = {
        {"echo", R"({"pdfPath":"a","ollamaUrl":"u","extra":1})", "\"a|u\""},
        // the first failing input ends the command; later keys are not examined
        {"echo", R"({"pdfPath":5})",
         std::unexpected<std::string>("invalid args `pdfPath` for command `echo`: invalid type: integer `5`, expected a string")},
        {"echo", R"({"pdfPath":"a"})",
         std::unexpected<std::string>("invalid args `ollamaUrl` for command `echo`: command echo missing required key ollamaUrl")},
        {"echo", R"([1])",
         std::unexpected<std::string>("invalid args `pdfPath` for command `echo`: command echo missing required key pdfPath")},
        {"opt", R"({"dbPath":"p"})", "\"none:p\""},
        {"opt", R"({"bookId":null,"dbPath":"p"})", "\"none:p\""},
        {"opt", R"({"bookId":"b","dbPath":"p"})", "\"b:p\""},
        {"opt", R"({"bookId":"b"})",
         std::unexpected<std::string>("invalid args `dbPath` for command `opt`: command opt missing required key dbPath")},
        {"nothing", "{}", "null"},
        {"fails", "{}", std::unexpected<std::string>("outer sentence")},
        // every command answers once, whatever its handler throws
        {"throws_int", "{}", std::unexpected<std::string>("Internal error in throws_int: unknown exception")},
        {"throws_int_task", "{}", std::unexpected<std::string>("Internal error in throws_int_task: unknown exception")},
        {"throws_std", "{}", std::unexpected<std::string>("Internal error in throws_std: boom")},
        {"rec", R"({"entry":{"id":"x","n":2}})", "\"x2\""},
        {"rec", R"({"entry":{"id":"x"}})",
         std::unexpected<std::string>("invalid args `entry` for command `rec`: missing field `n`")},
        {"rec", R"({})", std::unexpected<std::string>("invalid args `entry` for command `rec`: command rec missing required key entry")},
    };
    for (const auto& c : cases) EXPECT_EQ(call(d, c.name, c.payload), c.want) << c.name << " " << c.payload;
}

TEST(CommandRunner, UnknownCommandAndBadLines) {
    testkit::TempDir dir;
    auto run = testkit::run_cmd(dir.path(), {testkit::cmd_line("no_such_command"), "not json", R"({"wait":true})"});
    // Three lines go in and two answers come out with status 0, so a bad line does not end the
    // run.
    EXPECT_EQ(run.status, 0) << run.stderr_text;
    auto a = run.answers();
    ASSERT_EQ(a.size(), 2u);
    EXPECT_EQ(a[0]["err"], "Command no_such_command not found");
    EXPECT_TRUE(a[1].contains("err"));
}

TEST(AppDataDir, CreatedOnDemandOrFailsWithText) {
    testkit::TempDir dir;
    // Neither "a" nor "b" exists yet, so both levels have to be made; the second call below must
    // accept the folder it finds.
    ShellHandle shell = std::make_shared<HeadlessShell>(dir / "a" / "b");
    auto r = ensure_app_data_dir(shell);
    ASSERT_TRUE(r);
    EXPECT_TRUE(std::filesystem::is_directory(dir / "a" / "b"));
    EXPECT_TRUE(ensure_app_data_dir(shell));
    // A plain file where a parent folder is needed makes creation fail with ENOTDIR, which is
    // number 20 on Linux.
    testkit::write_all(dir / "file", "x");
    ShellHandle blocked = std::make_shared<HeadlessShell>(dir / "file" / "sub");
    auto e = ensure_app_data_dir(blocked);
    ASSERT_FALSE(e);
    EXPECT_EQ(e.error().message, "Cannot create app data dir: Not a directory (os error 20)");
}
