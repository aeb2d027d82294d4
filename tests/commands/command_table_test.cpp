/*
 * Holds the command table to a written-out list of names and run modes, and checks what a dispatch
 * promises: a known name is found and an answer comes back through the callback, even when the
 * handler throws or the arguments are wrong. Sync commands must answer on the calling thread
 * before dispatch returns, task commands on another thread. Each test passes the answer through a
 * promise, so waiting on the future works for both modes.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>
#include <vector>

#include "commands/dispatch.hpp"
#include "jobs/app_state.hpp"
#include "kit/kit.hpp"

using namespace tomeva;
using namespace std::chrono_literals;

namespace {

struct Expected {
    const char* name;
    RunMode mode;
};

constexpr RunMode S = RunMode::Sync, T = RunMode::Task;

// The desktop program's whole command table: 32 run inside the invocation,
// 12 as tasks.
const Expected kTable[] = {
    {"settings_load", S},        {"settings_save", S},         {"library_load", S},
    {"library_save", S},         {"rename_book", S},           {"check_paths", S},
    {"relink_book", S},          {"hash_source_file", S},      {"campaigns_load", S},
    {"campaigns_save", S},       {"campaign_import_file", T},  {"campaign_refresh_file", T},
    {"campaign_delete_file", S}, {"index_book", S},            {"index_book_ocr", S},
    {"index_book_force", S},     {"reindex_book", S},          {"reindex_book_ocr", S},
    {"delete_book", S},          {"job_list", T},              {"job_get", T},
    {"job_cancel", T},           {"job_dismiss", T},           {"job_active_count", T},
    {"query_books", T},          {"cancel_generation", T},     {"scratchpad_save", S},
    {"scratchpad_list", S},      {"scratchpad_load", S},       {"scratchpad_delete", S},
    {"scratchpad_get_dir", S},   {"write_pdf_export", S},      {"dev_log_append", S},
    {"dev_append_log", S},       {"dev_read_text_file", S},    {"is_dev_build", S},
    {"backup_create", S},        {"backup_restore", S},        {"list_ollama_models", T},
    {"pull_ollama_model", T},    {"cancel_pull_model", T},     {"is_ocr_available", S},
    {"reset_ocr_models", S},     {"get_app_data_dir", S},
};

// Beside the program's 44: the read-only content check the page runs before
// it relinks a moved PDF.
const Expected kExtra[] = {{"relink_book_check", S}};

}  // namespace

// Every name is found and answers once (without arguments, mostly an argument
// error): a sync command on the calling thread before dispatch returns, a task
// command later from a thread of its own.
TEST(CommandTable, FortyFourNamesWithTheirRunModes) {
    // The size is checked apart from the modes, so an entry dropped from this list is noticed too.
    // The command in kExtra is dispatched below but does not count towards the 44.
    ASSERT_EQ(std::size(kTable), 44u);
    size_t tasks = 0;
    for (const auto& e : kTable) tasks += e.mode == T;
    EXPECT_EQ(tasks, 12u);

    // Declared before the shell, so that the folder outlives the local handle to it.
    testkit::TempDir dir;
    ShellHandle shell = std::make_shared<HeadlessShell>(dir.path());
    std::vector<Expected> all(std::begin(kTable), std::end(kTable));
    all.insert(all.end(), std::begin(kExtra), std::end(kExtra));
    const auto caller = std::this_thread::get_id();
    for (const auto& e : all) {
        // A new promise for each command. It can be set once, and a second set_value throws, so a
        // command that answered twice would not go unnoticed.
        std::promise<std::thread::id> answered;
        auto on_thread = answered.get_future();
        bool found = command_table().dispatch(shell, e.name, json::Value{},
                                              [&](Answer) { answered.set_value(std::this_thread::get_id()); });
        // Ends the test on an unknown name, before get() below would wait for its answer.
        ASSERT_TRUE(found) << "missing from the table: " << e.name;
        if (e.mode == S) {
            // A wait of zero does not give a late answer time to arrive: the future is ready only
            // if the callback has already run.
            EXPECT_EQ(on_thread.wait_for(0s), std::future_status::ready) << e.name;
        }
        // For a task, get() blocks until the answer is there, which also keeps the promise alive
        // while the other thread needs it. The comparison covers both modes: same thread for sync,
        // a different one for a task.
        EXPECT_EQ(on_thread.get() == caller, e.mode == S) << e.name;
    }
}

TEST(CommandTable, HandlerThatThrowsStillAnswers) {
    // A dispatcher of its own, so handlers that throw can be tried without touching the real
    // table.
    Dispatcher d;
    d.add("boom", RunMode::Sync, [](const ShellHandle&, const Args&) -> Result<json::Json> {
        throw std::runtime_error("bad state");
    });
    // An int is not a std::exception and has no message to pass on, hence "unknown exception" in
    // the answer. Leaving a thread uncaught, it would end the whole program.
    d.add("boom_task", RunMode::Task, [](const ShellHandle&, const Args&) -> Result<json::Json> { throw 7; });
    testkit::TempDir dir;
    ShellHandle shell = std::make_shared<HeadlessShell>(dir.path());
    for (auto [name, want] : {std::pair{"boom", "Internal error in boom: bad state"},
                              std::pair{"boom_task", "Internal error in boom_task: unknown exception"}}) {
        std::promise<Answer> p;
        ASSERT_TRUE(d.dispatch(shell, name, json::Value{}, [&](Answer a) { p.set_value(std::move(a)); }));
        EXPECT_EQ(p.get_future().get(), Answer(std::unexpected<std::string>(want)));
    }
}

// Task commands report their argument errors from their task, after the
// dispatch call has returned.
TEST(CommandTable, TaskArgumentErrorComesFromTheTask) {
    testkit::TempDir dir;
    ShellHandle shell = std::make_shared<HeadlessShell>(dir.path());
    std::promise<Answer> p;
    // An empty object, unlike the null value passed in the first test: the arguments are there,
    // but jobId is not among them.
    auto payload = json::parse("{}");
    bool found = command_table().dispatch(shell, "job_get", *payload, [&](Answer a) { p.set_value(std::move(a)); });
    ASSERT_TRUE(found);
    // get() waits for the task, so the message can be compared without any timing.
    EXPECT_EQ(p.get_future().get().error(),
              "invalid args `jobId` for command `job_get`: command job_get missing required key jobId");
}
