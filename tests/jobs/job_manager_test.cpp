/*
 * Runs the job manager and its commands in an in-process app whose indexing pipeline is swapped
 * for a lambda, so a test chooses how a run ends. index_book answers at once with a job id while a
 * background task does the work, so tests call tasks::wait_idle() before they read a final state.
 * That state is then checked where it lands: the job's JSON, the recorded events, library.json,
 * the store file and the book_hashes table. Where a test registers jobs beside a running app, it
 * holds the manager's mutex while doing so.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <regex>
#include <thread>

#include "jobs/job_manager.hpp"
#include "kit/held_moment.hpp"
#include "kit/in_process.hpp"
#include "kit/kit.hpp"
#include "kit/pdf_fixture.hpp"
#include "library/library_index.hpp"
#include "support/clock.hpp"
#include "support/hash.hpp"
#include "support/tasks.hpp"

using namespace tomeva;
using testkit::index_args;
using testkit::InProcessApp;
using testkit::read_all;
using testkit::write_all;
using OJ = nlohmann::ordered_json;

namespace {

using Outcome = std::expected<std::uint64_t, PipelineError>;

// A pipeline stand-in that reports one stage, writes the store file through
// the job's commit and answers `outcome`.
IndexPipelineFn fake_pipeline(Outcome outcome) {
    // The outcome is captured by value, since the returned function is called long after this one
    // has ended. The progress event goes out before the outcome is looked at, so a failing run
    // reports it too, but a failure returns before the store file is written.
    return [outcome](const ShellHandle& app, const std::string& job_id, const std::string&,
                     const std::string& store_path, const std::string&, const std::string&,
                     const std::filesystem::path&, bool, const CancelFlag&, const CommitStore& commit) -> Outcome {
        emit_job_progress(app, job_id, "extract", 0, 1, "Reading PDF\u2026");
        if (!outcome) return outcome;
        // The write is handed to the commit as a callback, together with the chunk count, so the
        // job decides what happens around it. With an empty commit the write runs directly. Only
        // the message of a commit error is carried over, so its kind falls back to the default,
        // which the job reports as "generic".
        MoveStore move = [&]() -> Status {
            write_all(store_path, "store");
            return {};
        };
        if (auto r = commit ? commit(*outcome, move) : move(); !r) return std::unexpected(PipelineError{r.error().message});
        return outcome;
    };
}

// The file name is part of the page text, so PDFs with different names also differ in content.
// Without a title, the book's name has to come from the file name.
std::filesystem::path text_pdf(const std::filesystem::path& dir, const std::string& file,
                               std::optional<std::string> title = std::nullopt) {
    testkit::PdfDoc doc;
    doc.pages.push_back(testkit::text_page({"Some words on a page of " + file}));
    doc.title = std::move(title);
    auto p = dir / file;
    testkit::write_pdf(p, doc);
    return p;
}

struct HashRow {
    std::string book_id, pdf_path;
    int64_t indexed_at;
};

// Opens its own connection on each call, so it sees what the job has committed. The step yields
// false when no row matches, which becomes nullopt; column numbers follow the order of the SELECT.
std::optional<HashRow> hash_row(const std::filesystem::path& data_dir, const std::string& hash) {
    auto conn = open_library_index(data_dir);
    auto st = conn->prepare("SELECT book_id, pdf_path, indexed_at FROM book_hashes WHERE hash = ?1");
    st->bind(1, hash);
    if (!*st->step()) return std::nullopt;
    return HashRow{st->col_text(0), st->col_text(1), st->col_int(2)};
}

// Yields a JSON null for an unknown id, because job_get answers null under "ok" and not an error.
OJ job_of(InProcessApp& app, const std::string& id) { return app.call("job_get", {{"jobId", id}})["ok"]; }

}  // namespace

TEST(JobRecord, NewJobSerialisesQueuedWithItsInitialProgress) {
    JobManager mgr;
    uint64_t before = unix_seconds_now();
    auto [id, flag] = mgr.register_job("/b/\"Été\".pdf", "Tome \"Été\"\n", JobKind::IndexOcr);
    // The same path and name are registered twice on purpose: registering does not look for
    // duplicates, so each call must give a job with its own id and its own cancel flag.
    auto [id2, flag2] = mgr.register_job("/b/\"Été\".pdf", "Tome \"Été\"\n", JobKind::IndexOcr);
    EXPECT_NE(id, id2);
    EXPECT_EQ(mgr.jobs.size(), 2u);
    EXPECT_NE(flag, flag2);
    EXPECT_FALSE(flag->load());
    // The form of a random (version 4) UUID: the third group starts with 4 and the fourth with 8,
    // 9, a or b.
    EXPECT_TRUE(std::regex_match(id, std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")));

    const Job& job = mgr.jobs.at(id).job;
    EXPECT_GE(job.started_at, before);
    // Compared as text, not as parsed JSON, so the key order, the escaping of quotes and the
    // newline, the unescaped UTF-8 and the explicit nulls are all pinned down.
    EXPECT_EQ(serialize_job(job), "{\"id\":\"" + id +
                                      "\",\"pdf_path\":\"/b/\\\"Été\\\".pdf\",\"book_name\":\"Tome \\\"Été\\\"\\n\","
                                      "\"kind\":\"indexocr\",\"status\":\"queued\",\"progress\":{\"stage\":\"queued\","
                                      "\"done\":0,\"total\":1,\"message\":\"Waiting…\"},\"started_at\":" +
                                      std::to_string(job.started_at) +
                                      ",\"finished_at\":null,\"result\":null,\"error\":null,\"error_kind\":\"generic\"}");

    // Finishing an unknown id must be harmless: the job already there keeps its status and gets no
    // finish time.
    mgr.finish_job("no-such-job", JobStatus::Done);
    EXPECT_EQ(mgr.jobs.at(id).job.status, JobStatus::Queued);
    EXPECT_FALSE(mgr.jobs.at(id).job.finished_at);
    mgr.finish_job(id, JobStatus::Failed);
    EXPECT_EQ(mgr.jobs.at(id).job.status, JobStatus::Failed);
    EXPECT_TRUE(mgr.jobs.at(id).job.finished_at);
}

TEST(IndexJob, SuccessRecordsTheBookAndTheSamePdfIsThenADuplicate) {
    InProcessApp app;
    // The 7 is the chunk count the pipeline answers; it comes back below as "chunks" in the job's
    // result.
    app.jobs().pipeline = fake_pipeline(7);
    // The blanks around the title are there to be trimmed: the book is expected as "The Lost
    // Mine".
    auto pdf = text_pdf(app.data_dir(), "lost.pdf", "  The Lost Mine  ");
    uint64_t before = unix_seconds_now();

    OJ started = app.call("index_book", index_args(pdf));
    ASSERT_EQ(started["ok"]["kind"], "started") << started.dump();
    std::string id = started["ok"]["job_id"];
    EXPECT_EQ(started["ok"].dump(), R"({"kind":"started","job_id":")" + id + "\"}");
    tasks::wait_idle();

    // The order matters: job_updated marks the step from queued to running, job_progress comes
    // from the fake pipeline, and job_finished is last.
    EXPECT_EQ(app.event_names(), (std::vector<std::string>{"job_created", "job_updated", "job_progress", "job_finished"}));
    // These events carry just the bare job id, so a listener has to fetch the job itself. Progress
    // is skipped because its payload holds more than the id.
    for (const auto& [name, payload] : app.events()) {
        if (name == "job_progress") continue;
        EXPECT_EQ(payload, OJ(id)) << name;
    }

    OJ job = job_of(app, id);
    EXPECT_EQ(job["status"], "done");
    EXPECT_EQ(job["kind"], "index");
    EXPECT_EQ(job["book_name"], "The Lost Mine");
    // The pipeline reported "extract", yet the record still holds its initial progress: progress
    // events are sent out without being written into the job.
    EXPECT_EQ(job["progress"], (OJ{{"stage", "queued"}, {"done", 0}, {"total", 1}, {"message", "Waiting…"}}));
    EXPECT_TRUE(job["finished_at"].is_number_unsigned());
    EXPECT_TRUE(job["error"].is_null());
    OJ result = job["result"];
    std::string book_id = result["id"];
    EXPECT_NE(book_id, id);
    auto store = app.data_dir() / "indexes" / (book_id + ".db");
    // ordered_json keeps its keys in a vector, so this comparison also checks their order. The id
    // names the store file, as in indexes/<id>.db.
    EXPECT_EQ(result, (OJ{{"id", book_id}, {"name", "The Lost Mine"}, {"path", store.string()},
                          {"pdf_path", pdf.string()}, {"chunks", 7}, {"indexed", true}}));
    EXPECT_TRUE(std::filesystem::exists(store));

    OJ library = OJ::parse(read_all(app.data_dir() / "library.json"));
    // The library entry is the very object the job returned as its result, not a second form of
    // it.
    EXPECT_EQ(library, (OJ{{"books", OJ::array({result})}}));
    auto row = hash_row(app.data_dir(), *hash_file(pdf));
    ASSERT_TRUE(row);
    EXPECT_EQ(row->book_id, book_id);
    EXPECT_EQ(row->pdf_path, pdf.string());
    EXPECT_GE(uint64_t(row->indexed_at), before);

    app.clear_events();
    OJ again = app.call("index_book", index_args(pdf));
    // A duplicate is answered from the hash of the file's bytes and names the book already held.
    // The checks after it make sure that no job was registered and no event sent.
    EXPECT_EQ(again["ok"].dump(),
              R"({"kind":"duplicate","existing_id":")" + book_id + R"(","existing_name":"The Lost Mine"})");
    EXPECT_TRUE(app.event_names().empty());
    EXPECT_EQ(app.jobs().jobs.size(), 1u);

    // Once the page that knows the book has saved it away, its hash no
    // longer counts.
    app.call("library_load");
    app.call("library_save", {{"books", OJ::array()}});
    OJ fresh = app.call("index_book", index_args(pdf));
    EXPECT_EQ(fresh["ok"]["kind"], "started");
    tasks::wait_idle();
    // The new run gets a new book id and takes over the row of this hash, so the row no longer
    // names the first book.
    EXPECT_NE(hash_row(app.data_dir(), *hash_file(pdf))->book_id, book_id);
}

TEST(IndexJob, ForcedJobLeavesTheLibraryAndTakesOverTheHash) {
    InProcessApp app;
    std::string seen_store;
    // This pipeline never calls its commit and writes no file, so the job's success rests on the
    // answered count alone. seen_store is written on the task and may be read only after
    // wait_idle.
    app.jobs().pipeline = [&](const ShellHandle&, const std::string&, const std::string&, const std::string& store,
                              const std::string&, const std::string&, const std::filesystem::path&, bool,
                              const CancelFlag&, const CommitStore&) -> Outcome {
        seen_store = store;
        return 3;
    };
    auto pdf = text_pdf(app.data_dir(), "dragon_hunters-guide.pdf");
    // Spacing and line breaks are part of the check: the bytes are compared later, so even a
    // rewrite with equal content would show.
    const std::string library = "{\n  \"books\": []\n}";
    write_all(app.data_dir() / "library.json", library);
    {
        // The block closes the test's connection before the job works on the same database. The
        // row gives this PDF's hash to another book, which the job must replace with b1.
        auto conn = open_library_index(app.data_dir());
        auto st = conn->prepare("INSERT INTO book_hashes VALUES (?1, 'old-book', '/old.pdf', 5)");
        st->bind(1, *hash_file(pdf));
        ASSERT_TRUE(st->run());
    }

    OJ args = index_args(pdf);
    // The given id decides both the store path, indexes/b1.db, and the id in the result, where a
    // plain index_book would make up a new one.
    args["existingBookId"] = "b1";
    OJ started = app.call("index_book_force", args);
    ASSERT_EQ(started["ok"]["kind"], "started") << started.dump();
    tasks::wait_idle();

    EXPECT_EQ(seen_store, (app.data_dir() / "indexes" / "b1.db").string());
    OJ job = job_of(app, started["ok"]["job_id"]);
    EXPECT_EQ(job["kind"], "reindex");
    EXPECT_EQ(job["status"], "done");
    EXPECT_EQ(job["result"]["id"], "b1");
    // With no title in the PDF, the name is built from the file name: the extension goes, '_' and
    // '-' become spaces and each word gets a capital.
    EXPECT_EQ(job["result"]["name"], "Dragon Hunters Guide");
    EXPECT_EQ(read_all(app.data_dir() / "library.json"), library);
    EXPECT_EQ(hash_row(app.data_dir(), *hash_file(pdf))->book_id, "b1");
}

TEST(IndexJob, UnparsableLibraryIsKeptAndTheJobFails) {
    InProcessApp app;
    app.jobs().pipeline = fake_pipeline(2);
    auto pdf = text_pdf(app.data_dir(), "a.pdf");
    // An array that is never closed, so the file exists but does not parse. It must survive byte
    // for byte, since it may still hold books.
    const std::string broken = "{\"books\": [";
    write_all(app.data_dir() / "library.json", broken);

    // Capture starts before the command and ends after wait_idle, so the line logged by the
    // background task falls inside it.
    testing::internal::CaptureStderr();
    OJ started = app.call("index_book", index_args(pdf));
    tasks::wait_idle();
    std::string log = testing::internal::GetCapturedStderr();
    std::string id = started["ok"]["job_id"];

    OJ job = job_of(app, id);
    EXPECT_EQ(job["status"], "failed");
    EXPECT_EQ(job["error_kind"], "generic");
    EXPECT_TRUE(job["result"].is_null());
    const std::string prefix = "library.json is unreadable — refusing to overwrite (would lose existing books): ";
    // rfind with position 0 can match only at the start, so this is a "starts with" check. The
    // size check after it demands some detail from the parser behind the prefix.
    ASSERT_EQ(job["error"].get<std::string>().rfind(prefix, 0), 0u) << job.dump();
    EXPECT_GT(job["error"].get<std::string>().size(), prefix.size());
    EXPECT_NE(log.find("[job " + id + "] library_append failed: " + prefix), std::string::npos) << log;
    EXPECT_EQ(read_all(app.data_dir() / "library.json"), broken);
    EXPECT_FALSE(hash_row(app.data_dir(), *hash_file(pdf)));
    EXPECT_EQ(app.event_names().back(), "job_finished");
    // No orphaned store: nothing would ever reference it.
    EXPECT_TRUE(std::filesystem::is_empty(app.data_dir() / "indexes"));
}

TEST(IndexJob, PipelineFailureSetsStatusAndErrorKind) {
    const std::string scanned = "This PDF has no selectable text layer. Use OCR to index scanned documents.";
    // The first two cases share the text "Cancelled" and differ in kind alone: the first ends as
    // cancelled, the second as failed. A cancelled job still reports the error kind "generic".
    struct Case {
        PipelineError failure;
        const char* status;
        const char* kind;
    } cases[] = {
        {{"Cancelled", ErrorKind::Cancelled}, "cancelled", "generic"},
        // The kind decides, not the text.
        {{"Cancelled"}, "failed", "generic"},
        {{"Chunking failed: OCR page 3: Cancelled"}, "failed", "generic"},
        {{"Embedding failed: Failed to connect to Ollama"}, "failed", "generic"},
        {{scanned, ErrorKind::Scanned}, "failed", "scanned"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.failure.message);
        // A new app for each case, so that a missing library.json or hash row says something about
        // this failure and not about an earlier one.
        InProcessApp app;
        app.jobs().pipeline = fake_pipeline(std::unexpected(c.failure));
        auto pdf = text_pdf(app.data_dir(), "a.pdf");
        std::string id = app.call("index_book", index_args(pdf))["ok"]["job_id"];
        tasks::wait_idle();
        OJ job = job_of(app, id);
        EXPECT_EQ(job["status"], c.status);
        EXPECT_EQ(job["error_kind"], c.kind);
        EXPECT_EQ(job["error"], c.failure.message);
        EXPECT_TRUE(job["result"].is_null());
        EXPECT_TRUE(job["finished_at"].is_number());
        EXPECT_FALSE(std::filesystem::exists(app.data_dir() / "library.json"));
        EXPECT_FALSE(hash_row(app.data_dir(), *hash_file(pdf)));
    }
}

TEST(IndexJob, CancelledBeforeItsTaskStartsNeverRunsThePipeline) {
    InProcessApp app;
    bool ran = false;
    // The generic parameter pack accepts whatever arguments the pipeline type passes, as none of
    // them matters here.
    app.jobs().pipeline = [&](auto&&...) -> Outcome {
        ran = true;
        return 1;
    };
    std::pair<std::string, CancelFlag> reg;
    {
        // Registering by hand gives a queued job with no task behind it, which fixes the moment of
        // the cancel. The block frees the mutex before the first command is called.
        std::lock_guard lk(app.jobs().mu);
        reg = app.jobs().register_job("/b/a.pdf", "A", JobKind::Reindex);
    }
    OJ cancel = app.call("job_cancel", {{"jobId", reg.first}});
    EXPECT_EQ(cancel["ok"], true);
    EXPECT_EQ(job_of(app, reg.first)["status"], "cancelled");

    IndexJobInput in;
    in.app = app.shell();
    in.job_id = reg.first;
    in.cancel = reg.second;
    in.store_path = app.data_dir() / "indexes" / "keep.db";
    in.existing_book_id = "keep";
    // Called directly on this thread, so the job is over when it returns and no wait_idle is
    // needed.
    run_index_job(in);

    EXPECT_FALSE(ran);
    OJ job = job_of(app, reg.first);
    EXPECT_EQ(job["status"], "cancelled");
    EXPECT_EQ(job["error"], "Cancelled");
    EXPECT_TRUE(job["finished_at"].is_number());
    // job_updated comes from the cancel and job_finished from the run. A second job_updated would
    // mean that the job had still gone to running.
    EXPECT_EQ(app.event_names(), (std::vector<std::string>{"job_updated", "job_finished"}));
}

TEST(IndexJob, CancellingARunningJobEndsItCancelledWhenThePipelineNotices) {
    InProcessApp app;
    // A handshake in two steps: noticed tells the test that the pipeline has seen the flag, and
    // release keeps the pipeline from returning until the test has looked at the state in between.
    std::promise<void> noticed, release;
    // A shared_future can be copied into the lambda, which a plain future cannot, so the lambda
    // itself stays copyable.
    auto release_fut = release.get_future().share();
    app.jobs().pipeline = [&, release_fut](const ShellHandle&, const std::string&, const std::string&,
                                           const std::string&, const std::string&, const std::string&,
                                           const std::filesystem::path&, bool, const CancelFlag& cancel, const CommitStore&) -> Outcome {
        // The time limit keeps a cancel that never arrives from hanging the test: the loop ends,
        // noticed is set all the same and the wait on it returns.
        const auto guard = std::chrono::steady_clock::now() + testkit::kEventGuard;
        while (!cancel->load() && std::chrono::steady_clock::now() < guard)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        noticed.set_value();
        release_fut.wait();
        return std::unexpected(PipelineError{"Cancelled", ErrorKind::Cancelled});
    };
    auto pdf = text_pdf(app.data_dir(), "a.pdf");
    std::string id = app.call("index_book", index_args(pdf))["ok"]["job_id"];
    // The job reaches running on another thread, so its status is polled up to a time limit; the
    // assertion after the loop gives the verdict.
    for (auto guard = std::chrono::steady_clock::now() + testkit::kEventGuard;
         job_of(app, id)["status"] != "running" && std::chrono::steady_clock::now() < guard;)
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    ASSERT_EQ(job_of(app, id)["status"], "running");
    EXPECT_EQ(app.call("job_active_count")["ok"], 1);

    EXPECT_EQ(app.call("job_cancel", {{"jobId", id}})["ok"], true);
    noticed.get_future().wait();
    // A cancel only asks: until the pipeline returns, the job stays running, has no finish time
    // and cannot be dismissed.
    EXPECT_EQ(job_of(app, id)["status"], "running");
    EXPECT_TRUE(job_of(app, id)["finished_at"].is_null());
    EXPECT_EQ(app.call("job_dismiss", {{"jobId", id}})["ok"], false);

    release.set_value();
    tasks::wait_idle();
    EXPECT_EQ(job_of(app, id)["status"], "cancelled");
    // The first job_updated is the step to running and the second is the cancel. No job_progress
    // appears, since this pipeline reports none.
    EXPECT_EQ(app.event_names(),
              (std::vector<std::string>{"job_created", "job_updated", "job_updated", "job_finished"}));
    EXPECT_EQ(app.call("job_active_count")["ok"], 0);
}

TEST(JobCommands, ListGetCancelDismissAndCount) {
    InProcessApp app;
    EXPECT_EQ(app.call("job_list")["ok"], OJ::array());
    EXPECT_EQ(app.call("job_active_count")["ok"], 0);

    std::map<std::string, std::string> ids;
    {
        auto& mgr = app.jobs();
        std::lock_guard lk(mgr.mu);
        for (auto [name, started, status] : {std::tuple{"old", 100, JobStatus::Done},
                                             std::tuple{"new", 300, JobStatus::Queued},
                                             std::tuple{"mid", 200, JobStatus::Running}}) {
            std::string id = mgr.register_job("/b/" + std::string(name) + ".pdf", name, JobKind::Index).first;
            // Jobs registered within the same second would share a start time, so it is set by
            // hand. Registered as 100, 300, 200, they must be listed newest first: new, mid, old.
            mgr.jobs.at(id).job.started_at = uint64_t(started);
            mgr.jobs.at(id).job.status = status;
            ids[name] = id;
        }
    }
    OJ list = app.call("job_list")["ok"];
    ASSERT_EQ(list.size(), 3u);
    EXPECT_EQ(list[0]["book_name"], "new");
    EXPECT_EQ(list[1]["book_name"], "mid");
    EXPECT_EQ(list[2]["book_name"], "old");
    // Queued and running jobs count as active, so new and mid give 2 and the done job is left out.
    EXPECT_EQ(app.call("job_active_count")["ok"], 2);
    EXPECT_EQ(app.call("job_get", {{"jobId", "nope"}})["ok"], nullptr);

    // Cancel: unknown id, a queued job (ends at once), a finished job (unchanged).
    EXPECT_EQ(app.call("job_cancel", {{"jobId", "nope"}})["ok"], false);
    EXPECT_TRUE(app.event_names().empty());
    EXPECT_EQ(app.call("job_cancel", {{"jobId", ids["new"]}})["ok"], true);
    OJ cancelled = job_of(app, ids["new"]);
    EXPECT_EQ(cancelled["status"], "cancelled");
    EXPECT_TRUE(cancelled["finished_at"].is_number());
    // True means that the job is known, not that it was stopped: its flag is set, but a final
    // status is not changed.
    EXPECT_EQ(app.call("job_cancel", {{"jobId", ids["old"]}})["ok"], true);
    EXPECT_EQ(job_of(app, ids["old"])["status"], "done");
    EXPECT_TRUE(app.jobs().jobs.at(ids["old"]).cancel->load());
    EXPECT_EQ(app.call("job_cancel", {{"jobId", ids["mid"]}})["ok"], true);
    EXPECT_EQ(job_of(app, ids["mid"])["status"], "running");
    // One update for each of the three known jobs, the finished one included, and none for the
    // unknown id.
    EXPECT_EQ(app.event_names(), (std::vector<std::string>(3, "job_updated")));
    EXPECT_EQ(app.call("job_active_count")["ok"], 1);

    // Dismiss: only final jobs, once.
    app.clear_events();
    EXPECT_EQ(app.call("job_dismiss", {{"jobId", ids["mid"]}})["ok"], false);
    EXPECT_EQ(app.call("job_dismiss", {{"jobId", "nope"}})["ok"], false);
    EXPECT_EQ(app.call("job_dismiss", {{"jobId", ids["old"]}})["ok"], true);
    EXPECT_EQ(app.call("job_dismiss", {{"jobId", ids["old"]}})["ok"], false);
    EXPECT_EQ(app.call("job_get", {{"jobId", ids["old"]}})["ok"], nullptr);
    // Of the four dismissals only the one that removed a job sent an event.
    ASSERT_EQ(app.events().size(), 1u);
    EXPECT_EQ(app.events()[0], (std::pair<std::string, OJ>{"job_dismissed", ids["old"]}));
    EXPECT_EQ(app.call("job_list")["ok"].size(), 2u);

    // A missing key and a value of the wrong type are refused before the command runs, and the
    // answer comes under "err" instead of "ok".
    EXPECT_EQ(app.call("job_get")["err"],
              "invalid args `jobId` for command `job_get`: command job_get missing required key jobId");
    EXPECT_EQ(app.call("job_cancel", {{"jobId", 5}})["err"],
              "invalid args `jobId` for command `job_cancel`: invalid type: integer `5`, expected a string");
}
