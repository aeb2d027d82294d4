// Index jobs end to end: the command runner on a fresh data folder, the real
// pipeline and the fake model server.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <random>

#include <fmt/format.h>

#include "kit/fake_ollama.hpp"
#include "kit/held_moment.hpp"
#include "kit/image_fixture.hpp"
#include "kit/kit.hpp"
#include "kit/pdf_fixture.hpp"
#include "jobs/index_start.hpp"
#include "library/library_index.hpp"
#include "support/hash.hpp"
#include "support/sqlite.hpp"

using namespace tomeva;
using testkit::cmd_line;
using testkit::FakeOllama;
using testkit::index_args;
using testkit::read_all;
using testkit::TempDir;
using testkit::write_all;
using OJ = nlohmann::ordered_json;
namespace fs = std::filesystem;

namespace {

constexpr size_t kWidth = 8;

// `pages` pages of `words` distinct words each, ten to a line, each line
// ending in a space.
fs::path word_pdf(const fs::path& path, int pages, int words) {
    auto lines = testkit::word_lines(size_t(pages), size_t(words), 10,
                                     [](size_t p, size_t w) { return fmt::format("word{}x{}", p, w); });
    for (auto& page : lines)
        for (auto& line : page) line += ' ';
    testkit::write_pdf(path, testkit::text_doc(lines, 10));
    return path;
}

// One page that holds only a JPEG picture of printed text.
fs::path scanned_pdf(const TempDir& tmp) {
    testkit::PdfDoc text;
    std::vector<std::string> lines;
    for (int i = 0; i < 12; ++i) lines.push_back("The dragon sleeps under the old mountain " + std::to_string(i));
    text.pages.push_back(testkit::text_page(lines, 20));
    testkit::write_pdf(tmp / "printed.pdf", text);
    auto r = testkit::run_program({"/usr/bin/pdftoppm", "-jpeg", "-singlefile", "-scale-to-x", "1275", "-scale-to-y", "1650",
                                   (tmp / "printed.pdf").string(), (tmp / "page").string()});
    EXPECT_EQ(r.status, 0) << r.err;
    testkit::PdfDoc scan;
    testkit::PdfPage page;
    page.image = testkit::PdfImage{1275, 1650, read_all(tmp / "page.jpg"), true, 3};
    scan.pages.push_back(page);
    testkit::write_pdf(tmp / "scanned.pdf", scan);
    return tmp / "scanned.pdf";
}

testkit::Reply embed_reply(const testkit::Recorded& r) {
    auto body = nlohmann::json::parse(r.body);
    nlohmann::json vecs = nlohmann::json::array();
    for (const auto& t : body["input"]) vecs.push_back(FakeOllama::embed(t.get<std::string>(), kWidth));
    testkit::Reply rep;
    rep.body = nlohmann::json{{"embeddings", vecs}}.dump();
    return rep;
}

// The width probe answers at once; the batches are held by the fake until
// its release() or its end, so only a cancel ends the job.
void held_batches(FakeOllama& server) {
    server.on("/api/embed", [](const testkit::Recorded& r) {
        if (r.body.find("dimension probe") != std::string::npos) return embed_reply(r);
        return testkit::Reply{.hang = true};
    });
}

std::string wait_finished(const std::string& ref, int timeout_ms = 60000) {
    return OJ{{"wait_event", "job_finished"}, {"payload", ref}, {"timeout_ms", timeout_ms}}.dump();
}
const std::string kWaitIdle = R"({"wait":true})";

// The events of one job, in order.
std::vector<OJ> job_events(const testkit::CmdRun& run, const std::string& id) {
    std::vector<OJ> out;
    for (const auto& e : run.events()) {
        const OJ& p = e["payload"];
        if (p == id || (p.is_object() && p.value("job_id", "") == id)) out.push_back(e);
    }
    return out;
}

std::vector<std::string> indexes_files(const fs::path& data_dir) {
    std::vector<std::string> out;
    if (!fs::exists(data_dir / "indexes")) return out;
    for (const auto& e : fs::directory_iterator(data_dir / "indexes")) out.push_back(e.path().filename().string());
    return out;
}

std::optional<std::string> registered_book(const fs::path& data_dir, const std::string& hash) {
    auto conn = open_library_index(data_dir);
    auto st = conn->prepare("SELECT book_id FROM book_hashes WHERE hash = ?1");
    st->bind(1, hash);
    if (!*st->step()) return std::nullopt;
    return st->col_text(0);
}

}  // namespace

TEST(IndexJobsEndToEnd, TextPdfIndexesAndIsThenADuplicate) {
    TempDir data, books;
    FakeOllama server;
    server.set_embed_width(kWidth);
    auto pdf = word_pdf(books / "the_sunken-keep.pdf", 3, 60);

    auto run = testkit::run_cmd(data.path(), {cmd_line("index_book", index_args(pdf, server.url())),
                                              wait_finished("$0.job_id"),
                                              cmd_line("job_get", {{"jobId", "$0.job_id"}}), kWaitIdle,
                                              cmd_line("index_book", index_args(pdf, server.url()))});
    auto answers = run.answers();
    ASSERT_EQ(answers.size(), 3u) << run.stderr_text;
    std::string id = answers[0]["ok"]["job_id"];
    OJ job = answers[1]["ok"];
    ASSERT_EQ(job["status"], "done") << job.dump();
    EXPECT_EQ(job["book_name"], "The Sunken Keep");

    auto events = job_events(run, id);
    ASSERT_GE(events.size(), 4u);
    EXPECT_EQ(events.front()["event"], "job_created");
    EXPECT_EQ(events[1]["event"], "job_updated");
    EXPECT_EQ(events.back()["event"], "job_finished");
    std::vector<std::string> stages;
    for (size_t i = 2; i + 1 < events.size(); ++i) {
        ASSERT_EQ(events[i]["event"], "job_progress") << events[i].dump();
        std::string stage = events[i]["payload"]["stage"];
        if (stages.empty() || stages.back() != stage) stages.push_back(stage);
    }
    ASSERT_FALSE(stages.empty());
    EXPECT_EQ(stages.front(), "extract");
    EXPECT_EQ(stages.back(), "done");
    auto pos = [&](const std::string& s) { return std::find(stages.begin(), stages.end(), s) - stages.begin(); };
    EXPECT_LT(pos("embed"), pos("fts"));
    EXPECT_LT(pos("fts"), pos("done"));

    OJ result = job["result"];
    EXPECT_EQ(OJ::parse(read_all(data / "library.json"))["books"], OJ::array({result}));
    EXPECT_EQ(registered_book(data.path(), *hash_file(pdf)), result["id"].get<std::string>());
    EXPECT_TRUE(fs::exists(result["path"].get<std::string>()));
    EXPECT_EQ(answers[2]["ok"], (OJ{{"kind", "duplicate"}, {"existing_id", result["id"]},
                                    {"existing_name", "The Sunken Keep"}}));
}

TEST(IndexJobsEndToEnd, ScannedPdfFailsAsScannedAndIndexesByOcr) {
    TempDir data, books;
    FakeOllama server;
    server.set_embed_width(kWidth);
    auto pdf = scanned_pdf(books);
    // The OCR models as installed, so that no download is needed.
    testkit::install_ocr_models(data / "models" / "ocr");

    auto run = testkit::run_cmd(
        data.path(), {cmd_line("index_book", index_args(pdf, server.url())), wait_finished("$0.job_id"),
                      cmd_line("job_get", {{"jobId", "$0.job_id"}}), kWaitIdle,
                      cmd_line("index_book_ocr", index_args(pdf, server.url())), wait_finished("$2.job_id", 120000),
                      cmd_line("job_get", {{"jobId", "$2.job_id"}})});
    auto answers = run.answers();
    ASSERT_EQ(answers.size(), 4u) << run.stderr_text;
    OJ plain = answers[1]["ok"];
    EXPECT_EQ(plain["status"], "failed");
    EXPECT_EQ(plain["error_kind"], "scanned");
    EXPECT_EQ(plain["error"], "This PDF has no selectable text layer. Use OCR to index scanned documents.");

    OJ ocr = answers[3]["ok"];
    ASSERT_EQ(ocr["status"], "done") << ocr.dump();
    EXPECT_EQ(ocr["kind"], "indexocr");
    EXPECT_GT(ocr["result"]["chunks"].get<uint64_t>(), 0u);
    EXPECT_EQ(OJ::parse(read_all(data / "library.json"))["books"].size(), 1u);
}

// The embedding batches are held until all three jobs have sent one.
TEST(IndexJobsEndToEnd, ThreeBooksIndexInParallel) {
    TempDir data, books;
    FakeOllama server(true);
    server.set_embed_width(kWidth);
    testkit::HeldMoment batch;
    server.on("/api/embed", [&batch](const testkit::Recorded& r) {
        if (r.body.find("dimension probe") == std::string::npos) batch.hold();
        return embed_reply(r);
    });
    auto all_three = std::async(std::launch::async, [&batch] {
        const bool reached = batch.wait_reached(3);
        batch.release();
        return reached;
    });
    std::vector<std::string> lines;
    int pages = 2;  // three different books
    for (const char* name : {"one.pdf", "two.pdf", "three.pdf"})
        lines.push_back(cmd_line("index_book", index_args(word_pdf(books / name, pages++, 60), server.url())));
    lines.push_back(kWaitIdle);
    lines.push_back(cmd_line("job_list"));

    auto run = testkit::run_cmd(data.path(), lines);
    auto answers = run.answers();
    ASSERT_EQ(answers.size(), 4u) << run.stderr_text;
    OJ jobs = answers[3]["ok"];
    ASSERT_EQ(jobs.size(), 3u);
    for (const auto& j : jobs) EXPECT_EQ(j["status"], "done") << j.dump();

    // Every job was running before the first one finished.
    size_t updated = 0;
    for (const auto& e : run.events()) {
        if (e["event"] == "job_updated") ++updated;
        if (e["event"] == "job_finished") break;
    }
    EXPECT_EQ(updated, 3u);
    EXPECT_TRUE(all_three.get()) << "the three jobs were not embedding at once";
    EXPECT_EQ(OJ::parse(read_all(data / "library.json"))["books"].size(), 3u);
}

// The cancel ends a job that waits on an embedding batch (its second) that
// the server holds until the test's end: only the cancel can end it.
TEST(IndexJobsEndToEnd, CancelEndsAJobWaitingOnItsBatchAndLeavesNoStore) {
    TempDir data, books;
    FakeOllama server(true);
    server.set_embed_width(kWidth);
    auto batches = std::make_shared<std::atomic<int>>(0);
    server.on("/api/embed", [batches](const testkit::Recorded& r) {
        if (r.body.find("dimension probe") != std::string::npos || (*batches)++ == 0) return embed_reply(r);
        return testkit::Reply{.hang = true};
    });
    auto pdf = word_pdf(books / "long.pdf", 96, 30);

    // The progress at the start of the stage and after the first batch.
    OJ embedding{{"wait_event", "job_progress"}, {"count", 2},
                 {"match", {{"job_id", "$0.job_id"}, {"stage", "embed"}}}, {"timeout_ms", 100000}};
    auto run = testkit::run_cmd_within(testkit::kEventGuard, data.path(),
                                       {cmd_line("index_book", index_args(pdf, server.url())), embedding.dump(),
                                        cmd_line("job_cancel", {{"jobId", "$0.job_id"}}),
                                        wait_finished("$0.job_id", 100000), kWaitIdle,
                                        cmd_line("job_get", {{"jobId", "$0.job_id"}})});
    server.release();
    ASSERT_TRUE(run.ended) << run.stderr_text;
    EXPECT_EQ(*batches, 2);
    auto answers = run.answers();
    OJ job = answers.back()["ok"];
    ASSERT_EQ(answers.size(), 3u) << run.stderr_text;  // no timeout line
    EXPECT_EQ(answers[1]["ok"], true);
    EXPECT_EQ(job["status"], "cancelled");
    EXPECT_EQ(job["error"], "Cancelled");
    EXPECT_TRUE(indexes_files(data.path()).empty());
    EXPECT_FALSE(fs::exists(data / "library.json"));
}

// A file that only a repair could open: the cancel reaches the reader while
// it repairs the file. The reader is held in the middle of the file until the
// cancel is set, so any block it reads after the hold is read after the cancel.
TEST(IndexJobsEndToEnd, CancelStopsTheRepairOfADamagedFile) {
    TempDir data, memory(testkit::memory_folder());
    const fs::path pdf = memory / "damaged.pdf";
    testkit::write_sparse(pdf, "%PDF-1.4\n1 0 obj\n<< /Type /Page >>\nendobj\n", uint64_t(2) << 30);
    auto run = testkit::run_cmd_within(testkit::kEventGuard, data.path(),
                                       {cmd_line("index_book", index_args(pdf)), R"({"await_hold":"repair"})",
                                        cmd_line("job_cancel", {{"jobId", "$0.job_id"}}),
                                        wait_finished("$0.job_id", 100000), kWaitIdle,
                                        cmd_line("job_get", {{"jobId", "$0.job_id"}})},
                                       {{"TOMEVA_TEST_HOLD_REPAIR", pdf.string()}});
    ASSERT_TRUE(run.ended) << run.stderr_text;
    auto answers = run.answers();
    ASSERT_EQ(answers.size(), 3u) << run.stderr_text;  // no timeout line
    EXPECT_EQ(answers[1]["ok"], true);
    EXPECT_EQ(answers[2]["ok"]["status"], "cancelled") << answers[2].dump();
    EXPECT_EQ(answers[2]["ok"]["error"], "Cancelled");
    EXPECT_NE(run.stderr_text.find("[hold] repair held"), std::string::npos) << run.stderr_text;
    EXPECT_EQ(run.stderr_text.find("[hold] repair read on after the hold"), std::string::npos) << run.stderr_text;
}

// A damaged file in which a repair could find no page is read whole by the
// check before the repair: the cancel stops that read too. The check holds
// after its first block until the cancel is set, so any block it reads after
// the hold is read after the cancel.
TEST(IndexJobsEndToEnd, CancelStopsTheCheckBeforeTheRepair) {
    TempDir data, memory(testkit::memory_folder());
    const fs::path pdf = memory / "damaged.pdf";
    testkit::write_sparse(pdf, "%PDF-1.4\n1 0 obj\n<< /Type /Catalog >>\nendobj\n", uint64_t(16) << 30);
    OJ reading{{"wait_event", "job_progress"}, {"match", {{"job_id", "$0.job_id"}, {"stage", "extract"}}},
               {"timeout_ms", 120000}};
    auto run = testkit::run_cmd(data.path(),
                                {cmd_line("index_book", index_args(pdf)), reading.dump(),
                                 cmd_line("job_cancel", {{"jobId", "$0.job_id"}}), wait_finished("$0.job_id", 120000),
                                 cmd_line("job_get", {{"jobId", "$0.job_id"}})},
                                {{"TOMEVA_TEST_HOLD_CHECK", pdf.string()}});
    auto answers = run.answers();
    ASSERT_EQ(answers.size(), 3u) << run.stderr_text;  // no timeout line
    EXPECT_EQ(answers[1]["ok"], true);
    EXPECT_EQ(answers[2]["ok"]["status"], "cancelled") << answers[2].dump();
    EXPECT_EQ(answers[2]["ok"]["error"], "Cancelled");
    EXPECT_NE(run.stderr_text.find("[hold] check held after its first block"), std::string::npos) << run.stderr_text;
    EXPECT_EQ(run.stderr_text.find("[hold] check read on after the hold"), std::string::npos) << run.stderr_text;
}

TEST(IndexJobsEndToEnd, FailedReindexKeepsTheOldStore) {
    TempDir data, books;
    FakeOllama server;
    server.set_embed_width(kWidth);
    auto pdf = word_pdf(books / "keep.pdf", 2, 60);
    auto first = testkit::run_cmd(data.path(), {cmd_line("index_book", index_args(pdf, server.url())), kWaitIdle,
                                                cmd_line("job_get", {{"jobId", "$0.job_id"}})});
    ASSERT_EQ(first.answers().size(), 2u) << first.stderr_text;
    OJ job = first.answers()[1]["ok"];
    ASSERT_EQ(job["status"], "done") << job.dump();
    std::string store = job["result"]["path"];
    std::string before = read_all(store);
    std::string library = read_all(data / "library.json");

    // The width probe passes; every batch is refused.
    server.on("/api/embed", [](const testkit::Recorded& r) {
        if (r.body.find("dimension probe") != std::string::npos) return embed_reply(r);
        testkit::Reply rep;
        rep.status = 500;
        rep.body = "model crashed";
        return rep;
    });
    OJ reindex = testkit::reindex_args(job["result"], server.url());
    auto second = testkit::run_cmd(data.path(), {cmd_line("reindex_book", reindex), kWaitIdle,
                                                 cmd_line("job_get", {{"jobId", "$0.job_id"}})});
    ASSERT_EQ(second.answers().size(), 2u) << second.stderr_text;
    OJ failed = second.answers()[1]["ok"];
    EXPECT_EQ(failed["status"], "failed") << failed.dump();
    EXPECT_EQ(failed["kind"], "reindex");
    // The job and the log line keep the whole chain.
    EXPECT_EQ(failed["error"], "Embedding failed: Embedding failed at chunk 0: Ollama embed API returned 500 Internal "
                               "Server Error: model crashed");
    EXPECT_NE(second.stderr_text.find("[job " + failed["id"].get<std::string>() +
                                      "] failed: Embedding failed: Embedding failed at chunk 0: Ollama embed API "
                                      "returned 500 Internal Server Error: model crashed\n"),
              std::string::npos)
        << second.stderr_text;
    EXPECT_EQ(read_all(store), before);
    EXPECT_EQ(read_all(data / "library.json"), library);
}

// delete_book of a book whose job runs stops that job and deletes only once
// it has ended: its last step would otherwise bring the store back.
TEST(IndexJobsEndToEnd, DeletingABookCancelsItsRunningJobFirst) {
    TempDir data, books;
    FakeOllama server(true);
    server.set_embed_width(kWidth);
    held_batches(server);
    auto pdf = word_pdf(books / "long.pdf", 6, 30);
    OJ force = index_args(pdf, server.url());
    force["existingBookId"] = "b1";
    const fs::path store = data / "indexes" / "b1.db";
    OJ batch_running{{"wait_event", "job_progress"},
                     {"match", {{"job_id", "$0.job_id"}, {"stage", "embed"}}},
                     {"timeout_ms", 30000}};
    auto run = testkit::run_cmd(data.path(), {cmd_line("index_book_force", force), batch_running.dump(),
                                              cmd_line("delete_book", {{"bookId", "b1"}, {"dbPath", store.string()}}),
                                              R"({"await": 1})", cmd_line("job_get", {{"jobId", "$0.job_id"}}),
                                              kWaitIdle});
    auto answers = run.answers();
    ASSERT_EQ(answers.size(), 3u) << run.stderr_text;
    EXPECT_EQ(answers[1]["ok"], nullptr);
    // Already ended when the deletion answered.
    EXPECT_EQ(answers[2]["ok"]["status"], "cancelled") << answers[2].dump();
    EXPECT_FALSE(fs::exists(store));
    EXPECT_TRUE(indexes_files(data.path()).empty());
}

// A job that is slow to stop once cancelled (held at its stop until the
// deletion has answered): the deletion does not wait for it beyond its
// bound. It answers, while the job still runs, that the book is still being
// indexed and removes nothing; once the job has stopped, the deletion goes
// through.
TEST(IndexJobsEndToEnd, DeletingABookWhoseJobDoesNotStopAnswersThatItIsStillIndexed) {
    TempDir data, books;
    FakeOllama server(true);
    server.set_embed_width(kWidth);
    held_batches(server);
    auto pdf = word_pdf(books / "long.pdf", 6, 30);
    OJ force = index_args(pdf, server.url());
    force["existingBookId"] = "b1";
    const fs::path store = data / "indexes" / "b1.db";
    fs::create_directories(store.parent_path());
    write_all(store, "the old store");
    OJ batch_running{{"wait_event", "job_progress"},
                     {"match", {{"job_id", "$0.job_id"}, {"stage", "embed"}}},
                     {"timeout_ms", 30000}};
    OJ del{{"bookId", "b1"}, {"dbPath", store.string()}};
    auto run = testkit::run_cmd(data.path(), {R"({"hold_stop":true})", cmd_line("index_book_force", force),
                                              batch_running.dump(), cmd_line("delete_book", del),
                                              cmd_line("job_get", {{"jobId", "$0.job_id"}}), R"({"await":1})",
                                              R"({"await_hold":"job stop"})", R"({"release":"job stop"})",
                                              wait_finished("$0.job_id"), cmd_line("delete_book", del), kWaitIdle});
    auto answers = run.answers();
    ASSERT_EQ(answers.size(), 4u) << run.stderr_text;
    EXPECT_EQ(answers[1]["err"], kStillIndexing);
    EXPECT_EQ(answers[2]["ok"]["status"], "running") << answers[2].dump();
    // The refusal came before the job ended.
    auto at = [&](auto pred) { return std::find_if(run.lines.begin(), run.lines.end(), pred) - run.lines.begin(); };
    auto refused = at([](const OJ& l) { return l.contains("err"); });
    auto finished = at([](const OJ& l) { return l.value("event", "") == "job_finished"; });
    EXPECT_LT(refused, finished);
    EXPECT_EQ(answers[3]["ok"], nullptr);
    EXPECT_FALSE(fs::exists(store));
    EXPECT_TRUE(indexes_files(data.path()).empty());
}

TEST(IndexJobsEndToEnd, UnreadableLibraryLeavesNoStoreAndStaleStoresAreSwept) {
    TempDir data, books;
    FakeOllama server;
    server.set_embed_width(kWidth);
    auto pdf = word_pdf(books / "new.pdf", 2, 60);
    // Left by a killed run.
    fs::create_directories(data / "indexes");
    for (const char* suffix : {"", "-wal", "-shm"}) write_all(data / ("old.db.0badf00d.tmp" + std::string(suffix)), "x");
    const std::string broken = "{\"books\": [";
    write_all(data / "library.json", broken);
    for (int attempt = 0; attempt < 2; ++attempt) {
        auto run = testkit::run_cmd(data.path(), {cmd_line("index_book", index_args(pdf, server.url())), kWaitIdle,
                                                  cmd_line("job_get", {{"jobId", "$0.job_id"}})});
        ASSERT_EQ(run.answers().size(), 2u) << run.stderr_text;
        OJ job = run.answers()[1]["ok"];
        EXPECT_EQ(job["status"], "failed");
        EXPECT_EQ(job["error"].get<std::string>().rfind("library.json is unreadable", 0), 0u) << job.dump();
        EXPECT_TRUE(indexes_files(data.path()).empty()) << attempt;
        EXPECT_EQ(read_all(data / "library.json"), broken);
    }
}

TEST(IndexJobsEndToEnd, DeleteAndHostileIdsThroughTheCommandRunner) {
    TempDir data, books;
    auto pdf = word_pdf(books / "a.pdf", 1, 10);
    fs::create_directories(data / "indexes");
    auto store = data / "indexes" / "b1.db";
    for (const char* suffix : {"", "-wal", "-shm"}) write_all(store.string() + suffix, "x");
    write_all(data / "library.json", "{\n  \"books\": []\n}");
    {
        auto conn = open_library_index(data.path());
        ASSERT_TRUE(conn->exec("INSERT INTO book_hashes VALUES ('h1', 'b1', '/a.pdf', 1)"));
    }
    OJ force = index_args(pdf);
    force["existingBookId"] = std::string("..\0", 3);
    OJ entry{{"id", "../../outside"}, {"name", "A"}, {"path", store.string()}, {"pdf_path", pdf.string()},
             {"chunks", 1}, {"indexed", true}};
    OJ reindex = testkit::reindex_args(entry);

    auto run = testkit::run_cmd(data.path(),
                                {cmd_line("delete_book", {{"bookId", "b1"}, {"dbPath", (data / "library.json").string()}}),
                                 cmd_line("delete_book", {{"bookId", "b1"}, {"dbPath", store.string()}}),
                                 cmd_line("index_book_force", force), cmd_line("reindex_book", reindex),
                                 cmd_line("job_active_count")});
    auto answers = run.answers();
    ASSERT_EQ(answers.size(), 5u) << run.stderr_text;
    EXPECT_EQ(answers[0]["err"], "Failed to delete index: " + (data / "library.json").string() +
                                     " is not a book store in the indexes folder");
    EXPECT_EQ(answers[1]["ok"], nullptr);
    EXPECT_EQ(answers[2]["err"], "Invalid book id: " + std::string("..\0", 3));
    EXPECT_EQ(answers[3]["err"], "Invalid book id: ../../outside");
    EXPECT_EQ(answers[4]["ok"], 0);
    EXPECT_TRUE(run.events().empty());
    EXPECT_TRUE(fs::exists(data / "library.json"));
    EXPECT_TRUE(indexes_files(data.path()).empty());
    EXPECT_FALSE(registered_book(data.path(), "h1"));
}

// Page trees of every shape are read whole by an index job, each node once:
// a chain as deep as its 60 pages, 40 nodes each listing the node below
// twice, a root that claims two billion pages. A job not finished within a
// minute is a hang.
TEST(IndexJobsEndToEnd, PageTreesAreReadWhole) {
    TempDir data, books;
    FakeOllama server;
    server.set_embed_width(kWidth);
    for (const auto& c : testkit::kPageTreeCases) {
        SCOPED_TRACE(c.name);
        auto lines = testkit::word_lines(c.pages, 80, 10,
                                         [&](size_t p, size_t w) { return fmt::format("{}{}x{}", c.name, p, w); });
        testkit::PdfDoc doc = testkit::text_doc(lines, 10);
        c.shape(doc);
        const fs::path pdf = books / (std::string(c.name) + ".pdf");
        testkit::write_pdf(pdf, doc);
        auto run = testkit::run_cmd(data.path(), {cmd_line("index_book", index_args(pdf, server.url())),
                                                  wait_finished("$0.job_id"), cmd_line("job_get", {{"jobId", "$0.job_id"}})});
        ASSERT_EQ(run.answers().size(), 2u) << run.stderr_text;
        const OJ job = run.answers()[1]["ok"];
        ASSERT_EQ(job["status"], "done") << job.dump();
        EXPECT_EQ(job["error"], nullptr);
        const std::string store = job["result"]["path"];
        auto conn = db::open(store);
        ASSERT_TRUE(conn);
        auto st = conn->prepare("SELECT COUNT(DISTINCT page), MIN(page), MAX(page) FROM chunks");
        ASSERT_TRUE(st && *st->step());
        EXPECT_EQ(st->col_int(0), int64_t(c.pages));
        EXPECT_EQ(st->col_int(1), 1);
        EXPECT_EQ(st->col_int(2), int64_t(c.pages));
    }
}

// The desktop road killed at random points of a re-index: the old store and
// library.json survive every time, and the next run leaves no staged store.
TEST(IndexJobsEndToEnd, KilledReindexKeepsTheOldStoreAndLibrary) {
    TempDir data, books;
    FakeOllama server;
    server.set_embed_width(kWidth);
    auto pdf = word_pdf(books / "long.pdf", 64, 30);
    auto first = testkit::run_cmd(data.path(), {cmd_line("index_book", index_args(pdf, server.url())), kWaitIdle,
                                                cmd_line("job_get", {{"jobId", "$0.job_id"}})});
    ASSERT_EQ(first.answers().size(), 2u) << first.stderr_text;
    OJ entry = first.answers()[1]["ok"]["result"];
    ASSERT_TRUE(entry.is_object()) << first.stderr_text;
    const std::string store = entry["path"];
    const std::string before = read_all(store), library = read_all(data / "library.json");

    // Each run is killed while the server holds one of its embedding batches,
    // picked at random (the commit comes after the last one), or at its first
    // progress line while the first batch is held.
    size_t batches = 0;
    for (const auto& r : server.requests("/api/embed")) batches += r.body.find("dimension probe") == std::string::npos;
    ASSERT_GT(batches, 1u);
    struct Round {
        std::atomic<size_t> batches{0};
        size_t hold_at = 1;
        testkit::HeldMoment held;
    };
    OJ reindex = testkit::reindex_args(entry, server.url());
    const std::string input = cmd_line("reindex_book", reindex) + "\n" + kWaitIdle + "\n";
    const auto seed = testkit::kill_seed();
    std::mt19937 rng(seed);
    std::uniform_int_distribution<size_t> which(1, batches);
    for (int round = 0; round < 6; ++round) {
        auto r = std::make_shared<Round>();
        const bool at_start = round % 3 == 0;
        r->hold_at = at_start ? 1 : which(rng);
        SCOPED_TRACE(at_start ? fmt::format("killed at its first progress line (TOMEVA_KILL_SEED={})", seed)
                              : fmt::format("killed in batch {} of {} (TOMEVA_KILL_SEED={})", r->hold_at, batches, seed));
        server.on("/api/embed", [r](const testkit::Recorded& req) {
            if (req.body.find("dimension probe") == std::string::npos && ++r->batches >= r->hold_at) r->held.hold();
            return embed_reply(req);
        });
        {
            testkit::LiveProgram run(testkit::cmd_program(data.path()), input);
            if (at_start)
                EXPECT_TRUE(run.wait_for_out(R"({"event":"job_progress")")) << run.err();
            else
                EXPECT_TRUE(r->held.wait_reached()) << run.err();
            EXPECT_TRUE(run.kill());
        }
        r->held.release();
        EXPECT_EQ(read_all(store), before);
        EXPECT_EQ(read_all(data / "library.json"), library);
    }
    server.clear("/api/embed");
    auto last = testkit::run_cmd(data.path(), {cmd_line("reindex_book", reindex), kWaitIdle,
                                               cmd_line("job_get", {{"jobId", "$0.job_id"}})});
    ASSERT_EQ(last.answers().size(), 2u) << last.stderr_text;
    EXPECT_EQ(last.answers()[1]["ok"]["status"], "done");
    EXPECT_EQ(indexes_files(data.path()), std::vector<std::string>{fs::path(store).filename().string()});
}

// A server that answers what no store can use fails the job, and the job
// keeps the whole chain of its cause. The book has three batches (0, 16, 32).
TEST(IndexJobsEndToEnd, UnusableEmbeddingRepliesFailTheJobWithTheirCause) {
    TempDir books;
    auto pdf = word_pdf(books / "forty.pdf", 40, 60);
    const std::string at = "Embedding failed: Embedding failed at chunk ";
    const std::string not_finite = "a value that is not a finite number (NaN or infinite)";
    struct Case {
        const char* name;
        std::function<testkit::Reply(size_t batch, const testkit::Recorded&)> batch;  // batch -1: the probe
        std::string error;
    } cases[] = {
        {"the width changes within the book",
         [](size_t b, const testkit::Recorded& r) { return FakeOllama::embed_reply(r, b == 1 ? kWidth / 2 : kWidth); },
         at + "16: vector width changed from 8 to 4"},
        {"batches narrower than the probe",
         [](size_t b, const testkit::Recorded& r) { return FakeOllama::embed_reply(r, b == size_t(-1) ? kWidth : 4); },
         at + "0: vector width changed from 8 to 4"},
        {"NaN in a batch",
         [](size_t b, const testkit::Recorded& r) {
             return b == 1 ? FakeOllama::embed_reply(r, kWidth, {}, std::pair<size_t, std::string>{2, "NaN"})
                           : FakeOllama::embed_reply(r, kWidth);
         },
         at + "16: the vector of chunk 18 holds " + not_finite},
        {"an infinite value",
         [](size_t b, const testkit::Recorded& r) {
             return b == 0 ? FakeOllama::embed_reply(r, kWidth, {}, std::pair<size_t, std::string>{0, "-Infinity"})
                           : FakeOllama::embed_reply(r, kWidth);
         },
         at + "0: the vector of chunk 0 holds " + not_finite},
        {"a value too large for a float",
         [](size_t b, const testkit::Recorded& r) {
             return b == 2 ? FakeOllama::embed_reply(r, kWidth, {}, std::pair<size_t, std::string>{0, "1e39"})
                           : FakeOllama::embed_reply(r, kWidth);
         },
         at + "32: the vector of chunk 32 holds " + not_finite},
        {"NaN at the probe",
         [](size_t b, const testkit::Recorded& r) {
             return b == size_t(-1) ? FakeOllama::embed_reply(r, kWidth, {}, std::pair<size_t, std::string>{0, "NaN"})
                                    : FakeOllama::embed_reply(r, kWidth);
         },
         "Embedding failed: Ollama returned a vector with " + not_finite + " for model 'nomic-embed-text'"},
        {"a 500 at the probe",
         [](size_t b, const testkit::Recorded& r) {
             if (b != size_t(-1)) return FakeOllama::embed_reply(r, kWidth);
             return testkit::Reply{.status = 500, .body = "model crashed"};
         },
         "Embedding failed: Ollama embed API returned 500 Internal Server Error: model crashed"},
        {"empty vectors at the probe",
         [](size_t b, const testkit::Recorded& r) {
             return b == size_t(-1) ? testkit::Reply{.body = R"({"embeddings":[[]]})"} : FakeOllama::embed_reply(r, kWidth);
         },
         "Embedding failed: Ollama returned an empty vector for model 'nomic-embed-text': check the embedding model "
         "on the model server"},
        {"a 500 in one batch",
         [](size_t b, const testkit::Recorded& r) {
             if (b != 2) return FakeOllama::embed_reply(r, kWidth);
             return testkit::Reply{.status = 500, .body = "model crashed"};
         },
         at + "32: Ollama embed API returned 500 Internal Server Error: model crashed"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir data;
        FakeOllama server;
        auto batches = std::make_shared<std::atomic<size_t>>(0);
        server.on("/api/embed", [&c, batches](const testkit::Recorded& r) {
            if (r.body.find("dimension probe") != std::string::npos) return c.batch(size_t(-1), r);
            return c.batch((*batches)++, r);
        });
        auto run = testkit::run_cmd(data.path(), {cmd_line("index_book", index_args(pdf, server.url())),
                                                  wait_finished("$0.job_id"),
                                                  cmd_line("job_get", {{"jobId", "$0.job_id"}})});
        ASSERT_EQ(run.answers().size(), 2u) << run.stderr_text;
        const OJ job = run.answers()[1]["ok"];
        EXPECT_EQ(job["status"], "failed") << job.dump();
        EXPECT_EQ(job["error"], c.error);
        EXPECT_TRUE(indexes_files(data.path()).empty());
        EXPECT_FALSE(fs::exists(data / "library.json"));
    }
}

// However close together the starts of one new PDF come, one job makes one
// book: the others answer the duplicate of that job's book. A job that
// fails lets the next start go ahead.
TEST(IndexJobsEndToEnd, StartsOfOnePdfSideBySideMakeOneBook) {
    TempDir books;
    FakeOllama server(true);
    server.set_embed_width(kWidth);
    auto pdf = word_pdf(books / "twice.pdf", 2, 60);
    for (size_t calls : {2u, 4u}) {
        for (int trial = 0; trial < 3; ++trial) {
            SCOPED_TRACE(fmt::format("{} calls, trial {}", calls, trial));
            TempDir data;
            std::vector<std::string> lines(calls, cmd_line("index_book", index_args(pdf, server.url())));
            lines.push_back(kWaitIdle);
            lines.push_back(cmd_line("job_list"));
            auto run = testkit::run_cmd(data.path(), lines);
            auto answers = run.answers();
            ASSERT_EQ(answers.size(), calls + 1) << run.stderr_text;
            const OJ jobs = answers.back()["ok"];
            const OJ library = OJ::parse(read_all(data / "library.json"))["books"];
            EXPECT_EQ(library.size(), 1u);
            EXPECT_EQ(indexes_files(data.path()).size(), 1u);
            if (jobs.size() != 1) {
                ADD_FAILURE() << jobs.size() << " jobs";
                continue;
            }
            EXPECT_EQ(jobs[0]["status"], "done") << jobs.dump();
            const OJ book = jobs[0]["result"];
            EXPECT_EQ(library, OJ::array({book}));
            for (size_t i = 0; i < calls; ++i) {
                const OJ& a = answers[i]["ok"];
                if (a["kind"] == "started")
                    EXPECT_EQ(a["job_id"], jobs[0]["id"]);
                else
                    EXPECT_EQ(a, (OJ{{"kind", "duplicate"}, {"existing_id", book["id"]}, {"existing_name", "Twice"}}));
            }
        }
    }

    TempDir data;
    auto run = testkit::run_cmd(data.path(), {cmd_line("index_book", index_args(pdf)), kWaitIdle,
                                              cmd_line("index_book", index_args(pdf)), kWaitIdle,
                                              cmd_line("job_list")});
    auto answers = run.answers();
    ASSERT_EQ(answers.size(), 3u) << run.stderr_text;
    EXPECT_EQ(answers[0]["ok"]["kind"], "started");
    EXPECT_EQ(answers[1]["ok"]["kind"], "started");
    for (const auto& j : answers[2]["ok"]) EXPECT_EQ(j["status"], "failed");
}

// A start waits for no other file: while the Title read of one PDF is held,
// the start of another, sent after it, answers; then the held one does.
TEST(IndexJobsEndToEnd, AStartWaitsForNoOtherFile) {
    TempDir data, books;
    const fs::path slow = word_pdf(books / "slow.pdf", 2, 60), sound = word_pdf(books / "sound.pdf", 3, 60);
    auto run = testkit::run_cmd(data.path(),
                                {cmd_line("index_book", index_args(slow)), R"({"await_hold":"title"})",
                                 cmd_line("index_book", index_args(sound)), R"({"await":1})",
                                 R"({"release":"title"})", kWaitIdle},
                                {{"TOMEVA_TEST_HOLD_TITLE", slow.string()}});
    std::vector<size_t> answered;  // command numbers in the order of their answers
    for (const auto& l : run.lines)
        if (l.contains("n")) answered.push_back(l["n"]);
    EXPECT_EQ(answered, (std::vector<size_t>{1, 0})) << run.stderr_text;
    for (const auto& a : run.answers()) EXPECT_EQ(a["ok"]["kind"], "started") << a.dump();
}

// Four starts of files that only a repair could open leave the long-command
// threads in the time of their hashes: while the four jobs are held in their
// check of the file, the hash, the deletion, the backup and the start of a
// sound PDF sent after them are answered; released, the four jobs fail on
// that one read, as files that hold no PDF object, not after the reader's
// repairs of 32 GB.
TEST(IndexJobsEndToEnd, SlowFilesLeaveTheLongCommandsAnswered) {
    TempDir data, books, memory(testkit::memory_folder());
    std::vector<std::string> lines;
    std::vector<fs::path> huge;
    for (int i = 0; i < 4; ++i) {
        huge.push_back(memory / fmt::format("huge{}.pdf", i));
        testkit::write_sparse(huge.back(), fmt::format("%PDF-1.4\n%{}\n", i), uint64_t(8) << 30);
        lines.push_back(cmd_line("index_book", index_args(huge.back())));
    }
    const fs::path sound = word_pdf(books / "sound.pdf", 6, 60);
    lines.push_back(cmd_line("hash_source_file", {{"path", sound.string()}}));
    lines.push_back(cmd_line("delete_book", {{"bookId", "gone"}, {"dbPath", (data / "indexes" / "gone.db").string()}}));
    lines.push_back(cmd_line("backup_create", {{"destPath", (books / "backup.zip").string()}}));
    lines.push_back(cmd_line("index_book", index_args(sound)));
    for (int n = 0; n < 8; ++n) lines.push_back(fmt::format(R"({{"await":{}}})", n));
    lines.push_back(R"({"release":"checks"})");
    lines.push_back(kWaitIdle);
    lines.push_back(cmd_line("job_list"));
    auto run = testkit::run_cmd(data.path(), lines, {{"TOMEVA_TEST_HOLD_CHECKS_IN", memory.path().string()}});
    auto answers = run.answers();
    ASSERT_EQ(answers.size(), 9u) << run.stderr_text;
    for (size_t i = 0; i < 4; ++i) EXPECT_EQ(answers[i]["ok"]["kind"], "started") << answers[i].dump();
    EXPECT_EQ(answers[4], (OJ{{"ok", *hash_file(sound)}}));
    EXPECT_EQ(answers[5], (OJ{{"ok", nullptr}}));
    EXPECT_TRUE(answers[6].contains("ok")) << answers[6].dump();
    EXPECT_EQ(answers[7]["ok"]["kind"], "started") << answers[7].dump();
    // No huge job had finished when the last of them answered.
    size_t answered = 0;
    for (const auto& l : run.lines) {
        if (l.contains("n") && l["n"].get<size_t>() < 8) ++answered;
        if (l.value("event", "") == "job_finished" && l["payload"] != answers[7]["ok"]["job_id"])
            EXPECT_EQ(answered, 8u) << l.dump();
    }
    std::map<std::string, std::string> failed;  // pdf path -> job error
    for (const auto& j : answers[8]["ok"])
        if (j["pdf_path"] != sound.string()) failed[j["pdf_path"]] = j["error"];
    std::map<std::string, std::string> want;
    for (const auto& p : huge)
        want[p.string()] = "Chunking failed: " + p.string() + " holds no PDF objects: the file is damaged or is not a PDF";
    EXPECT_EQ(failed, want);
    for (const auto& p : huge) EXPECT_NE(run.stderr_text.find("[hold] check of " + p.string() + " held"), std::string::npos);
}

// Files that are no PDF, or no regular file, are refused at once, naming
// them, by the index start, the hash command and the index program: none of
// them blocks a long-command thread (a named pipe would wait for a writer
// forever, a device never ends: the run ends before its guard), and a large
// file of other bytes is refused before it is read (not hashed whole first). A PDF without pages starts a job that says so, and so does
// one whose header is followed by nothing a reader could repair, or in which
// a repair could find no page, after one read of it.
TEST(IndexJobsEndToEnd, FilesThatAreNoPdfAreRefusedAtOnce) {
    TempDir data, books, memory(testkit::memory_folder());
    const fs::path fifo = books / "fifo.pdf", folder = books / "folder.pdf", text = books / "notes.pdf",
                   sparse = memory / "huge.pdf", zeros = memory / "zeros.pdf", empty = books / "empty.pdf",
                   object = memory / "object.pdf";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    fs::create_directory(folder);
    write_all(text, "Notes of the last game, not a PDF at all.\n");
    testkit::write_sparse(sparse, "", uint64_t(8) << 30);
    testkit::write_sparse(zeros, "%PDF-1.4\n", uint64_t(8) << 30);
    testkit::write_sparse(object, "%PDF-1.4\n1 0 obj\n<< >>\nendobj\n", uint64_t(8) << 30);
    testkit::write_pdf(empty, testkit::PdfDoc{});
    const std::string not_pdf = "Not a PDF file: ";
    const std::string no_objects = zeros.string() + " holds no PDF objects: the file is damaged or is not a PDF";
    const std::string no_pages = object.string() + " has no pages: the file is damaged";
    struct Case {
        fs::path path;
        std::string start;    // the index_book error, or empty for a started job
        std::string hash;     // the hash_source_file error, or "ok", or empty when not asked
        std::string program;  // how the index program's error begins
        std::string job = {};  // the error of the started job
        bool large = false;    // its start reads at most a little of it
    } cases[] = {
        {fifo, "Cannot hash PDF: Cannot open for hashing: " + fifo.string(), "Cannot open for hashing: " + fifo.string(),
         "Error: " + fifo.string() + " is not a regular file (a named pipe)\n"},
        {"/dev/zero", "Cannot hash PDF: Cannot open for hashing: /dev/zero", "Cannot open for hashing: /dev/zero",
         "Error: /dev/zero is not a regular file (a device)\n"},
        {folder, "Cannot hash PDF: Cannot open for hashing: " + folder.string(),
         "Cannot open for hashing: " + folder.string(), "Error: " + folder.string() + " is not a regular file (a folder)\n"},
        {text, not_pdf + text.string(), "ok", "Error: " + not_pdf + text.string() + "\n"},
        {sparse, not_pdf + sparse.string(), "", "Error: " + not_pdf + sparse.string() + "\n", "", true},
        {zeros, "", "", "Error: " + no_objects + "\n", "Chunking failed: " + no_objects},
        {object, "", "", "Error: " + no_pages + "\n", "Chunking failed: " + no_pages},
        {empty, "", "ok", "Error: " + empty.string() + " has no pages\n",
         "Chunking failed: " + empty.string() + " has no pages"},
    };
    std::vector<std::string> lines;
    const std::string counts = R"({"threads":true})";
    size_t n = 0;  // command lines so far
    for (const auto& c : cases) {
        // The bytes read by the start of a large file alone: nothing else runs then.
        if (c.large) lines.insert(lines.end(), {kWaitIdle, counts});
        lines.push_back(cmd_line("index_book", index_args(c.path)));
        if (c.large) lines.insert(lines.end(), {fmt::format(R"({{"await":{}}})", n), counts});
        ++n;
        if (!c.hash.empty()) lines.push_back(cmd_line("hash_source_file", {{"path", c.path.string()}}));
        n += c.hash.empty() ? 0 : 1;
    }
    lines.push_back(kWaitIdle);
    lines.push_back(cmd_line("job_list"));
    auto run = testkit::run_cmd_within(testkit::kEventGuard, data.path(), lines);
    EXPECT_TRUE(run.ended) << "a start or a hash never ended";
    std::vector<uint64_t> read;
    for (const auto& l : run.lines)
        if (l.contains("read")) read.push_back(l["read"]);
    ASSERT_EQ(read.size(), 2u);
    EXPECT_LT(read[1] - read[0], uint64_t(1) << 20) << "bytes read by the start of " << sparse;
    auto answers = run.answers();
    size_t k = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path.string());
        ASSERT_LT(k, answers.size()) << run.stderr_text;
        const OJ start = answers[k++];
        if (c.start.empty())
            EXPECT_EQ(start["ok"]["kind"], "started") << start.dump();
        else
            EXPECT_EQ(start, (OJ{{"err", c.start}}));
        if (!c.hash.empty()) {
            ASSERT_LT(k, answers.size());
            const OJ hash = answers[k++];
            if (c.hash == "ok")
                EXPECT_EQ(hash, (OJ{{"ok", *hash_file(c.path)}}));
            else
                EXPECT_EQ(hash, (OJ{{"err", c.hash}}));
        }

        auto program = testkit::run_program(
            testkit::index_program_args(c.path.string(), (books / "out.db").string(), testkit::kNoServer));
        EXPECT_EQ(program.status, 1);
        EXPECT_EQ(program.err, c.program);
        EXPECT_FALSE(fs::exists(books / "out.db"));
    }
    ASSERT_EQ(answers.size(), k + 1);
    std::map<std::string, std::string> failed;  // pdf path -> job error
    for (const auto& j : answers[k]["ok"]) failed[j["pdf_path"]] = j["error"];
    std::map<std::string, std::string> want;
    for (const auto& c : cases)
        if (!c.job.empty()) want[c.path.string()] = c.job;
    EXPECT_EQ(failed, want);
}
