// A new book's records against other writers: saves of a page that did not
// know the book, a second process on the same data folder, and a process
// killed between the store's move and the library entry.
#include <gtest/gtest.h>

#include <csignal>
#include <set>
#include <thread>

#include <fmt/format.h>
#include <sys/wait.h>

#include "jobs/job_manager.hpp"
#include "kit/fake_ollama.hpp"
#include "kit/in_process.hpp"
#include "kit/kit.hpp"
#include "kit/pdf_fixture.hpp"
#include "library/library_index.hpp"
#include "support/file_lock.hpp"
#include "support/tasks.hpp"

using namespace tomeva;
using testkit::cmd_line;
using testkit::index_args;
using testkit::read_all;
using testkit::TempDir;
using testkit::write_all;
using OJ = nlohmann::ordered_json;
namespace fs = std::filesystem;

namespace {

constexpr size_t kWidth = 8;

fs::path word_pdf(const fs::path& path, int words) {
    auto lines = testkit::word_lines(1, size_t(words), 10, [&](size_t, size_t w) {
        return fmt::format("{}word{}", path.stem().string(), w);
    });
    for (auto& page : lines)
        for (auto& line : page) line += ' ';
    testkit::write_pdf(path, testkit::text_doc(lines, 10));
    return path;
}

OJ library_books(const fs::path& data_dir) {
    if (!fs::exists(data_dir / "library.json")) return OJ::array();
    return OJ::parse(read_all(data_dir / "library.json"))["books"];
}

std::vector<std::string> names_of(const OJ& books) {
    std::vector<std::string> out;
    for (const auto& b : books) out.push_back(b["name"]);
    std::sort(out.begin(), out.end());
    return out;
}

OJ book(const std::string& id, const std::string& name) {
    return OJ{{"id", id}, {"name", name}, {"path", "/s/" + id + ".db"}, {"pdf_path", "/p/" + id + ".pdf"},
              {"chunks", 1}, {"indexed", true}};
}

// A pipeline stand-in that writes a store of one chunk through the job's commit.
IndexPipelineFn committing_pipeline() {
    return [](const ShellHandle&, const std::string&, const std::string&, const std::string& store_path,
              const std::string&, const std::string&, const fs::path&, bool, const CancelFlag&,
              const CommitStore& commit) -> std::expected<std::uint64_t, PipelineError> {
        MoveStore move = [&]() -> Status {
            write_all(store_path, "store");
            return {};
        };
        if (auto r = commit ? commit(1, move) : move(); !r) return std::unexpected(PipelineError{r.error().message});
        return 1;
    };
}

}  // namespace

// The page loads, a job appends a book, then the page saves the list it
// loaded (after a rename, a removal or a relink): the job's book stays,
// a book the page removed does not come back.
TEST(BookRecords, SaveOfAnOlderListKeepsTheJobsBookAndDropsRemovedOnes) {
    struct Case {
        const char* what;
        bool reload_before_save;  // the page knew the new book
        bool delete_new_book;     // delete_book of the new book first
        bool keep_new_in_save;
        bool new_book_stays;
    } cases[] = {
        {"stale list renames the old book", false, false, false, true},
        {"page knew the book and removed it", true, true, false, false},
        {"page knew the book, removed it, its delete failed", true, false, false, false},
        {"stale list, new book deleted meanwhile", false, true, false, false},
        {"page saves the new book itself", true, false, true, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        testkit::InProcessApp app;
        app.jobs().pipeline = committing_pipeline();
        write_all(app.data_dir() / "library.json", OJ{{"books", OJ::array({book("old", "Old")})}}.dump());
        OJ page = app.call("library_load")["ok"];
        ASSERT_EQ(page.size(), 1u);

        auto pdf = app.data_dir() / "new_book.pdf";
        testkit::PdfDoc doc;
        doc.pages.push_back(testkit::text_page({"Some words of the new book"}));
        testkit::write_pdf(pdf, doc);
        ASSERT_EQ(app.call("index_book", index_args(pdf))["ok"]["kind"], "started");
        tasks::wait_idle();
        ASSERT_EQ(library_books(app.data_dir()).size(), 2u);
        OJ new_book = library_books(app.data_dir())[1];

        if (c.reload_before_save) page = app.call("library_load")["ok"];
        if (c.delete_new_book) {
            EXPECT_EQ(app.call("delete_book", {{"bookId", new_book["id"]}, {"dbPath", new_book["path"]}})["ok"],
                      nullptr);
        }
        OJ saved = OJ::array({book("old", "Renamed")});
        if (c.keep_new_in_save) saved.push_back(new_book);
        EXPECT_EQ(app.call("library_save", {{"books", saved}})["ok"], nullptr);

        std::vector<std::string> want{"Renamed"};
        if (c.new_book_stays) want.push_back("New Book");
        std::sort(want.begin(), want.end());
        EXPECT_EQ(names_of(library_books(app.data_dir())), want);
        // A second save of the same list changes nothing more.
        app.call("library_save", {{"books", saved}});
        EXPECT_EQ(names_of(library_books(app.data_dir())), want);
    }
}

// Two command processes on one data folder, each adding four books at once.
TEST(BookRecords, TwoProcessesAddingBooksAtOnceKeepEveryEntry) {
    TempDir books;
    testkit::FakeOllama server(true);
    server.set_embed_width(kWidth);
    std::vector<std::vector<std::string>> inputs(2);
    for (int p = 0; p < 2; ++p) {
        for (int b = 0; b < 4; ++b) {
            auto pdf = word_pdf(books / fmt::format("book{}{}.pdf", p, b), 60);
            inputs[p].push_back(cmd_line("index_book", index_args(pdf, server.url())));
        }
        inputs[p].push_back(R"({"wait":true})");
        inputs[p].push_back(cmd_line("job_list"));
    }
    constexpr int kTrials = 20;
    int complete = 0;
    for (int trial = 0; trial < kTrials; ++trial) {
        SCOPED_TRACE(fmt::format("trial {}", trial));
        TempDir data;
        testkit::CmdRun runs[2];
        std::thread other([&] { runs[1] = testkit::run_cmd(data.path(), inputs[1]); });
        runs[0] = testkit::run_cmd(data.path(), inputs[0]);
        other.join();
        for (const auto& r : runs) {
            ASSERT_EQ(r.status, 0) << r.stderr_text;
            EXPECT_EQ(r.events("job_finished").size(), 4u) << r.stderr_text;
        }
        OJ listed = library_books(data.path());
        std::set<std::string> ids;
        for (const auto& b : listed) ids.insert(b["id"]);
        EXPECT_EQ(ids.size(), 8u) << listed.dump() << runs[0].answers().back().dump() << runs[1].answers().back().dump()
                                  << runs[0].stderr_text << runs[1].stderr_text;
        EXPECT_EQ(listed.size(), 8u);
        if (ids.size() == 8u && listed.size() == 8u) ++complete;
        EXPECT_EQ(testkit::files_starting_with(data.path(), "library.tmp"), 0u);
    }
    std::printf("two processes x 4 books: all 8 entries kept in %d of %d trials\n", complete, kTrials);
}

// A job killed right after its store took its place leaves a store that no
// entry lists; the next library_load lists it again and the PDF is its
// duplicate, while staged stores and stores the registry does not know stay
// as they are.
TEST(BookRecords, StoreOfAJobKilledBeforeItsEntryIsListedAgain) {
    TempDir data, books;
    testkit::FakeOllama server;
    server.set_embed_width(kWidth);
    const std::vector<std::string> stems{"the_sunken-keep", "ash_tome", "frost-hall"};
    std::vector<fs::path> pdfs;
    for (const auto& stem : stems) {
        pdfs.push_back(word_pdf(books / (stem + ".pdf"), 120));
        auto run = testkit::run_cmd(data.path(), {cmd_line("index_book", index_args(pdfs.back(), server.url())),
                                                  R"({"wait":true})"},
                                    {{"TOMEVA_TEST_KILL_AFTER_STORE_MOVE", "1"}});
        ASSERT_TRUE(WIFSIGNALED(run.status) && WTERMSIG(run.status) == SIGKILL) << run.status << run.stderr_text;
    }
    EXPECT_EQ(library_books(data.path()), OJ::array());
    // Left alone: a staged store of a run that lives on (this test holds its
    // lock, as the run would) and a store without a registry row.
    auto staged = data / "indexes" / "aaaa.db.0123abcd.tmp";
    auto unknown = data / "indexes" / "unknown.db";
    write_all(staged, "staged");
    write_all(unknown, "unknown");
    FileLock run_of_staged = *lock_file(staged);
    {
        auto conn = open_library_index(data.path());
        ASSERT_TRUE(conn->exec("INSERT INTO book_hashes VALUES ('h-staged', 'aaaa', '/x.pdf', 1)"));
        ASSERT_TRUE(conn->exec("INSERT INTO book_hashes VALUES ('h-gone', 'gone', '/y.pdf', 1)"));
    }

    auto run = testkit::run_cmd(data.path(), {cmd_line("library_load"),
                                              cmd_line("index_book", index_args(pdfs[0], server.url()))});
    auto answers = run.answers();
    ASSERT_EQ(answers.size(), 2u) << run.stderr_text;
    OJ listed = answers[0]["ok"];
    ASSERT_EQ(listed.size(), 3u) << listed.dump() << run.stderr_text;
    EXPECT_EQ(library_books(data.path()), listed);
    EXPECT_EQ(names_of(listed), (std::vector<std::string>{"Ash Tome", "Frost Hall", "The Sunken Keep"}));
    for (const auto& b : listed) {
        EXPECT_EQ(b["path"], (data / "indexes" / (b["id"].get<std::string>() + ".db")).string());
        EXPECT_GT(b["chunks"].get<uint64_t>(), 0u);
        EXPECT_TRUE(b["indexed"].get<bool>());
    }
    std::printf("killed after the store's move: %zu of %zu stores listed again\n", listed.size(), stems.size());
    EXPECT_EQ(answers[1]["ok"]["kind"], "duplicate") << answers[1].dump();
    EXPECT_EQ(answers[1]["ok"]["existing_name"], "The Sunken Keep");
    EXPECT_TRUE(fs::exists(staged));
    EXPECT_TRUE(fs::exists(unknown));

    // The relisted chunk counts are those a finished job records.
    auto fresh = testkit::run_cmd(data.path(), {cmd_line("index_book_force", [&] {
                                                    OJ a = index_args(pdfs[1], server.url());
                                                    a["existingBookId"] = "check";
                                                    return a;
                                                }()),
                                                R"({"wait":true})", cmd_line("job_get", {{"jobId", "$0.job_id"}})});
    ASSERT_EQ(fresh.answers().size(), 2u) << fresh.stderr_text;
    for (const auto& b : listed)
        if (b["name"] == "Ash Tome") {
            EXPECT_EQ(b["chunks"], fresh.answers()[1]["ok"]["result"]["chunks"]);
        }
}
