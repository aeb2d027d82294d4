// Backups and restores beside the other writers of the data folder: index
// jobs, saves, deletes, other backups and restores, running writers that a
// restore waits for, and files that change or go while a backup packs them.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstring>
#include <functional>
#include <future>
#include <random>
#include <regex>
#include <thread>

#include <fmt/format.h>
#include <minizip/zip.h>

#include "kit/backup_archives.hpp"
#include "kit/fake_ollama.hpp"
#include "kit/held_moment.hpp"
#include "kit/kit.hpp"
#include "kit/pdf_fixture.hpp"
#include "jobs/book_records.hpp"
#include "kit/sql_rows.hpp"
#include "support/file_lock.hpp"
#include "support/sqlite.hpp"
#include "userdata/backup.hpp"

using namespace tomeva;
using namespace tomeva::testkit;
using Entry = testkit::ZipEntry;
using OJ = nlohmann::ordered_json;
namespace fs = std::filesystem;

TEST(BackupCommands, RestoreIsRefusedWhileABookIsIndexed) {
    TempDir d;
    testkit::HeldMoment embedding;
    testkit::FakeOllama server;
    server.set_embed_width(8);
    // The embeddings are held until the restore has answered, so the job is
    // still running then.
    server.on("/api/embed", [&embedding](const testkit::Recorded& req) {
        testkit::Reply r;
        OJ vecs = OJ::array();
        const OJ body = OJ::parse(req.body);
        for (const auto& t : body["input"]) vecs.push_back(testkit::FakeOllama::embed(t, 8));
        r.body = OJ{{"embeddings", vecs}}.dump();
        embedding.hold();
        return r;
    });
    testkit::PdfDoc doc;
    std::vector<std::string> lines;
    for (int i = 0; i < 12; ++i) lines.push_back("the dragon sleeps under the old mountain " + std::to_string(i));
    doc.pages.push_back(testkit::text_page(lines, 10));
    testkit::write_pdf(d / "book.pdf", doc);
    write_zip(d / "b.zip", {{"manifest.json", kManifest}, {"data/library.json", "{\"books\": []}"}});
    auto data = d / "data";
    const std::string restore = cmd_line("backup_restore", {{"srcPath", (d / "b.zip").string()}});
    testkit::LiveProgram run(testkit::cmd_program(data),
                             cmd_line("index_book", testkit::index_args(d / "book.pdf", server.url())) + "\n" +
                                 R"({"wait_event": "job_created", "timeout_ms": 100000})" + "\n" + restore + "\n");
    EXPECT_TRUE(run.wait_for_out(R"("n":1})")) << run.err();
    embedding.release();
    run.send(R"({"wait": true})" "\n" + restore + "\n");
    const bool ended = run.wait_end();
    ASSERT_TRUE(ended) << run.err();
    auto a = testkit::cmd_run_of(run, ended).answers();
    ASSERT_EQ(a.size(), 3u);
    EXPECT_EQ(a[0]["ok"]["kind"], "started") << a[0].dump();
    EXPECT_EQ(err(a[1]), "Cannot restore while books are being indexed");
    EXPECT_EQ(a[2]["ok"]["data_files"], 1) << a[2].dump();
}

// Campaign texts deleted while the backup packs the folder they were listed
// in: what is gone is passed over, and the archive restores.
TEST(BackupCommands, FilesGoneWhileTheBackupWalksArePassedOver) {
    TempDir d;
    auto data = d / "data";
    const fs::path texts = data / "campaign_files";
    fs::create_directories(texts);
    auto small = [&](int i) { write_all(texts / fmt::format("s{:02}.txt", i), "cached text " + std::to_string(i)); };
    for (int i = 0; i < 20; ++i) small(i);
    // A text that takes a while to pack, with small ones listed after it.
    std::mt19937 rng(3);
    std::string slow(24u << 20, '\0');
    for (auto& c : slow) c = char('a' + rng() % 26);
    write_all(texts / "big.txt", slow);
    for (int i = 20; i < 40; ++i) small(i);
    std::vector<std::string> after_big;
    bool seen_big = false;
    for (const auto& e : fs::directory_iterator(texts)) {
        const std::string name = e.path().filename().string();
        if (seen_big) after_big.push_back(name);
        seen_big = seen_big || name == "big.txt";
    }
    ASSERT_FALSE(after_big.empty()) << "every small text is listed before the large one";

    const fs::path dest = d / "out" / "b.zip";
    fs::create_directories(dest.parent_path());
    // The backup is held where it comes to the large text: the texts listed
    // after it go then.
    testkit::LiveProgram run(testkit::cmd_program(data), cmd_line("backup_create", {{"destPath", dest.string()}}) + "\n",
                             {{"TOMEVA_TEST_HOLD_BACKUP_AT", (texts / "big.txt").string()}});
    ASSERT_TRUE(run.wait_for_err("[hold] backup at ")) << run.err();
    for (const auto& name : after_big) fs::remove(texts / name);
    run.send(R"({"release":"backup"})" "\n");
    const bool ended = run.wait_end();
    ASSERT_TRUE(ended) << run.err();
    auto done = testkit::cmd_run_of(run, ended);
    ASSERT_EQ(done.answers().size(), 1u) << done.stderr_text;
    const OJ a = done.answers()[0];
    ASSERT_TRUE(a.contains("ok")) << a.dump();
    EXPECT_EQ(a["ok"], 41 - after_big.size());
    auto names = entry_names(dest);
    EXPECT_EQ(names.size(), a["ok"].get<size_t>() + 1);
    for (const auto& name : after_big)
        EXPECT_EQ(std::count(names.begin(), names.end(), "data/campaign_files/" + name), 0) << name;
    TempDir into;
    EXPECT_EQ(restore_fresh(dest, into / "data")["ok"]["data_files"], a["ok"]);
}

TEST(BackupCommands, BackupsDuringAReindexRestoreSoundStores) {
    TempDir d;
    auto data = d / "data";
    testkit::HeldMoment batches;  // outlives the server's handlers, which hold at it
    testkit::FakeOllama server;
    server.set_embed_width(8);
    auto lines = testkit::word_lines(24, 60, 10, [](size_t p, size_t w) { return fmt::format("rune{}x{} ", p, w); });
    testkit::write_pdf(d / "book.pdf", testkit::text_doc(lines, 10));
    auto first = answers(data, {cmd_line("index_book", testkit::index_args(d / "book.pdf", server.url())),
                                R"({"wait": true})", cmd_line("job_get", {{"jobId", "$0.job_id"}})});
    ASSERT_EQ(first.size(), 2u);
    const OJ book = first[1]["ok"]["result"];
    ASSERT_EQ(first[1]["ok"]["status"], "done") << first[1].dump();
    const std::string chunks = std::to_string(book["chunks"].get<uint64_t>());

    // The width probe is answered at once and the batches are held until
    // both backups have answered: the re-index has its staged store beside
    // the live one while the backups run.
    server.on("/api/embed", [&batches](const testkit::Recorded& req) {
        testkit::Reply r;
        OJ vecs = OJ::array();
        const OJ body = OJ::parse(req.body);
        for (const auto& t : body["input"]) vecs.push_back(testkit::FakeOllama::embed(t, 8));
        r.body = OJ{{"embeddings", vecs}}.dump();
        if (req.body.find("dimension probe") == std::string::npos) batches.hold();
        return r;
    });
    OJ embedding{{"wait_event", "job_progress"},
                 {"match", {{"job_id", "$0.job_id"}, {"stage", "embed"}}},
                 {"timeout_ms", 100000}};
    std::string input;
    for (const auto& l : {cmd_line("reindex_book", testkit::reindex_args(book, server.url())), embedding.dump(),
                          cmd_line("backup_create", {{"destPath", (d / "b1.zip").string()}}),
                          cmd_line("backup_create", {{"destPath", (d / "b2.zip").string()}}), std::string(R"({"await": 1})"),
                          std::string(R"({"await": 2})"), cmd_line("job_get", {{"jobId", "$0.job_id"}})})
        input += l + "\n";
    testkit::LiveProgram live(testkit::cmd_program(data), input);
    EXPECT_TRUE(live.wait_for_out(R"("n":3})")) << live.err();
    batches.release();
    live.send(R"({"wait": true})" "\n" + cmd_line("job_get", {{"jobId", "$0.job_id"}}) + "\n");
    const bool ended = live.wait_end();
    ASSERT_TRUE(ended) << live.err();
    auto run = testkit::cmd_run_of(live, ended);
    auto a = run.answers();
    ASSERT_EQ(a.size(), 5u) << run.stderr_text;
    EXPECT_EQ(a[3]["ok"]["status"], "running") << "the re-index had ended before the backups";
    EXPECT_EQ(a[4]["ok"]["status"], "done") << a[4].dump();

    const std::string id = book["id"];
    for (const auto& [answer, name] : {std::pair{1, "b1.zip"}, std::pair{2, "b2.zip"}}) {
        EXPECT_EQ(a[answer]["ok"], 3) << name << " " << a[answer].dump();
        for (const auto& entry : entry_names(d / name))
            for (std::string_view staged : {".tmp", "-wal", "-shm", "-journal"})
                EXPECT_FALSE(std::string_view(entry).ends_with(staged)) << name << ": " << entry;
        TempDir into;
        OJ r = restore_fresh(d / name, into / "data");
        EXPECT_EQ(r["ok"]["data_files"], 3) << name << " " << r.dump();
        EXPECT_EQ(files_below(into / "data" / "indexes"), (std::vector<std::string>{id + ".db"})) << name;
        EXPECT_TRUE(sound_database(into / "data" / "indexes" / (id + ".db"))) << name;
        EXPECT_TRUE(sound_database(into / "data" / "library_index.db")) << name;
        EXPECT_EQ(testkit::sql_rows(into / "data" / "indexes" / (id + ".db"), "SELECT count(*) FROM chunks"),
                  std::vector<std::string>{chunks})
            << name;
    }
}

TEST(BackupCommands, CommitsStillInTheWriteAheadLogArePacked) {
    TempDir d;
    auto data = d / "data";
    fs::create_directories(data / "indexes");
    // A writer of another process keeps the store open: its commits are in
    // the log, not yet in the store file.
    auto held = db::open(data / "indexes" / "held.db");
    ASSERT_TRUE(held);
    ASSERT_TRUE(held->exec("PRAGMA journal_mode=WAL; PRAGMA wal_autocheckpoint=0; CREATE TABLE t(v TEXT);"));
    for (int i = 0; i < 200; ++i) ASSERT_TRUE(held->exec(fmt::format("INSERT INTO t VALUES ('row {}')", i)));
    ASSERT_GT(fs::file_size(data / "indexes" / "held.db-wal"), 0u);

    ASSERT_EQ(backup(data, d / "b.zip")["ok"], 1);
    EXPECT_EQ(entry_names(d / "b.zip"), (std::vector<std::string>{"data/indexes/held.db", "manifest.json"}));
    TempDir into;
    EXPECT_EQ(restore_fresh(d / "b.zip", into / "data")["ok"]["data_files"], 1);
    EXPECT_TRUE(sound_database(into / "data" / "indexes" / "held.db"));
    EXPECT_EQ(testkit::sql_rows(into / "data" / "indexes" / "held.db", "SELECT count(*), max(v) FROM t"),
              std::vector<std::string>{"200|row 99"});
    EXPECT_EQ(files_below(data), (std::vector<std::string>{"data.lock", "indexes/held.db", "indexes/held.db-shm",
                                                           "indexes/held.db-wal"}));
}

TEST(BackupCommands, ConcurrentBackupsToOnePathLeaveAValidArchive) {
    TempDir d;
    auto data = d / "data";
    fs::create_directories(data / "indexes");
    {
        // Incompressible rows, so that each backup takes a while.
        auto store = db::open(data / "indexes" / "big.db");
        ASSERT_TRUE(store);
        ASSERT_TRUE(store->exec("CREATE TABLE t(b BLOB); WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n "
                                "WHERE i < 48) INSERT INTO t SELECT randomblob(65536) FROM n;"));
    }
    write_all(data / "library.json", "{\"books\": []}");
    const fs::path dest = d / "out" / "b.tomevabak";
    fs::create_directories(dest.parent_path());
    auto backup_line = cmd_line("backup_create", {{"destPath", dest.string()}});

    for (int trial = 0; trial < 3; ++trial) {
        std::vector<std::future<testkit::CmdRun>> runs;
        for (int i = 0; i < 2; ++i)
            runs.push_back(std::async(std::launch::async, [&] { return testkit::run_cmd(data, {backup_line}); }));
        for (auto& r : runs) {
            auto run = r.get();
            ASSERT_EQ(run.answers().size(), 1u) << run.stderr_text;
            EXPECT_EQ(run.answers()[0]["ok"], 2) << "trial " << trial << ": " << run.answers()[0].dump();
        }
        EXPECT_EQ(files_below(dest.parent_path()), (std::vector<std::string>{"b.tomevabak"})) << "trial " << trial;
        TempDir into;
        EXPECT_EQ(restore_fresh(dest, into / "data")["ok"]["data_files"], 2) << "trial " << trial;
        EXPECT_TRUE(sound_database(into / "data" / "indexes" / "big.db"));
    }

    // A backup killed while it writes leaves its temporaries beside the
    // archive and their record in the data folder; the next start removes
    // both. It is held, and killed, once the store's snapshot is written
    // beside the archive.
    {
        testkit::LiveProgram killed({(testkit::bin_dir() / "tomeva_cmd").string(), "--data-dir", data.string()},
                                    backup_line + "\n", {{"TOMEVA_TEST_HOLD_BACKUP", "1"}});
        ASSERT_TRUE(killed.wait_for_err("[hold] backup snapshot written")) << killed.err();
        EXPECT_TRUE(killed.kill());
    }
    const auto left = files_below(dest.parent_path());
    ASSERT_EQ(left.size(), 3u) << "the archive and both temporaries";
    EXPECT_TRUE(std::count_if(left.begin(), left.end(), [](const std::string& f) { return f.ends_with(".part"); }) == 1 &&
                std::count_if(left.begin(), left.end(), [](const std::string& f) { return f.ends_with(".snap"); }) == 1)
        << left[0] << " " << left[1] << " " << left[2];
    // The store's snapshot was never in the data folder.
    auto listed = files_below(data);
    std::erase(listed, "data.lock");  // taken, or not yet, by the killed backup
    ASSERT_EQ(listed.size(), 3u);
    EXPECT_TRUE(listed[0].starts_with(".tomeva-") && listed[0].ends_with(".where")) << listed[0];
    EXPECT_EQ(std::vector<std::string>(listed.begin() + 1, listed.end()),
              (std::vector<std::string>{"indexes/big.db", "library.json"}));
    answers(data, {cmd_line("library_load")});
    EXPECT_EQ(files_below(dest.parent_path()), (std::vector<std::string>{"b.tomevabak"}));
    EXPECT_EQ(files_below(data), (std::vector<std::string>{"data.lock", "indexes/big.db", "library.json"}));
    ASSERT_EQ(backup(data, dest)["ok"], 2);
    EXPECT_EQ(files_below(dest.parent_path()), (std::vector<std::string>{"b.tomevabak"}));
    EXPECT_EQ(files_below(data), (std::vector<std::string>{"data.lock", "indexes/big.db", "library.json"}));

    // A snapshot that an earlier version's killed backup left in the data
    // folder goes at the next start.
    write_all(data / ".backup-0123abcd.tmp", "half a snapshot");
    answers(data, {cmd_line("library_load")});
    EXPECT_EQ(files_below(data), (std::vector<std::string>{"data.lock", "indexes/big.db", "library.json"}));
}

namespace {

const std::string kRestoring = "A backup is being restored; try again when it has finished.";

OJ book_json(const fs::path& data, const std::string& id) {
    return OJ{{"id", id},
              {"name", id},
              {"path", (data / "indexes" / (id + ".db")).string()},
              {"pdf_path", "/nowhere/" + id + ".pdf"},
              {"chunks", 1},
              {"indexed", true}};
}

// A book of store, registry row and library entry; the entry is appended to `books`.
void add_book(const fs::path& data, const std::string& id, size_t bytes, OJ& books) {
    write_db(data / "indexes" / (id + ".db"), bytes);
    ASSERT_TRUE(register_book_hash(data, "hash-" + id, id, "/nowhere/" + id + ".pdf"));
    books.push_back(book_json(data, id));
}

std::vector<std::string> registry_ids(const fs::path& registry) {
    if (!fs::exists(registry)) return {};
    return testkit::sql_rows(registry, "SELECT book_id FROM book_hashes ORDER BY book_id");
}

std::vector<std::string> library_ids(const std::string& text) {
    std::vector<std::string> out;
    const OJ lib = OJ::parse(text);
    for (const auto& b : lib["books"]) out.push_back(b["id"]);
    std::sort(out.begin(), out.end());
    return out;
}

bool has(const std::vector<std::string>& v, const std::string& x) { return std::find(v.begin(), v.end(), x) != v.end(); }

}  // namespace

// Writers started while a restore stages a large archive: each one either
// is refused, or its work is there after the restore (a backup: an archive
// whose every store has its registry row and library entry).
TEST(BackupCommands, WritersDuringARestoreKeepTheirWorkOrAreRefused) {
    TempDir d;
    testkit::FakeOllama server;
    server.set_embed_width(8);
    testkit::PdfDoc doc;
    std::vector<std::string> lines;
    for (int i = 0; i < 12; ++i) lines.push_back("the dragon sleeps under the old mountain " + std::to_string(i));
    doc.pages.push_back(testkit::text_page(lines, 10));
    testkit::write_pdf(d / "new.pdf", doc);

    // The archive: the books "old" and "ballast" (large, so that the staging
    // takes a while). The live folder has a third book, "extra".
    const fs::path made = d / "made";
    OJ archived = OJ::array();
    add_book(made, "old", 4096, archived);
    add_book(made, "ballast", 32 << 20, archived);
    write_all(made / "library.json", OJ{{"books", archived}}.dump());
    ASSERT_EQ(backup(made, d / "a.zip")["ok"], 4);

    struct Writer {
        std::string name;
        std::function<std::string(const fs::path& data, const fs::path& out)> line;
    };
    const std::vector<Writer> writers = {
        {"index", [&](const fs::path&, const fs::path&) {
             return cmd_line("index_book", testkit::index_args(d / "new.pdf", server.url()));
         }},
        {"save", [&](const fs::path& data, const fs::path&) {
             return cmd_line("library_save", {{"books", {book_json(data, "old"), book_json(data, "saved")}}});
         }},
        {"delete", [&](const fs::path& data, const fs::path&) {
             return cmd_line("delete_book", {{"bookId", "old"}, {"dbPath", (data / "indexes" / "old.db").string()}});
         }},
        {"backup", [&](const fs::path&, const fs::path& out) {
             return cmd_line("backup_create", {{"destPath", out.string()}});
         }},
    };
    // A writer that comes before the restore has the folder goes first, and
    // the archive then replaces its work, as it should. At -1 the restore is
    // held, once it has the folder, until the writer has answered.
    const std::vector<int> delays = {-1, 30, 60, 100, 150};
    for (const auto& w : writers) {
        int refused = 0, kept = 0, lost = 0, after = 0, first = 0;
        for (int delay : delays) {
            SCOPED_TRACE(w.name + " after " + std::to_string(delay) + " ms");
            TempDir t;
            const fs::path data = t / "data", out = t / "during.zip";
            OJ live = OJ::array();
            add_book(data, "old", 4096, live);
            add_book(data, "extra", 4096, live);
            write_all(data / "library.json", OJ{{"books", live}}.dump());

            const std::string restore = cmd_line("backup_restore", {{"srcPath", (d / "a.zip").string()}});
            auto held = [&] {
                testkit::LiveProgram live(testkit::cmd_program(data), restore + "\n", {{"TOMEVA_TEST_HOLD_RESTORE", "1"}});
                EXPECT_TRUE(live.wait_for_err("[hold] restore has the folder")) << live.err();
                live.send(w.line(data, out) + "\n");
                EXPECT_TRUE(live.wait_for_out(R"("n":1})")) << live.err();
                live.send(R"({"release": "restore"})" "\n" R"({"wait": true})" "\n" + cmd_line("job_list") + "\n");
                const bool ended = live.wait_end();
                EXPECT_TRUE(ended) << live.err();
                return testkit::cmd_run_of(live, ended);
            };
            auto run = delay < 0 ? held()
                                 : testkit::run_cmd(data, {restore, OJ{{"sleep_ms", delay}}.dump(), w.line(data, out),
                                                           R"({"wait": true})", cmd_line("job_list")});
            auto a = run.answers();
            ASSERT_EQ(a.size(), 3u) << run.stderr_text;
            // Whether the writer answered before the restore did.
            auto answered_at = [&](size_t n) {
                for (size_t i = 0; i < run.lines.size(); ++i)
                    if (run.lines[i].contains("n") && run.lines[i]["n"] == n) return i;
                return run.lines.size();
            };
            const bool restore_first = answered_at(0) < answered_at(1);
            const OJ& restored = a[0];
            const OJ& writer = a[1];
            ASSERT_EQ(restored["ok"]["data_files"], 4) << restored.dump();
            if (restore_first) ++after;
            if (writer.contains("err")) {
                EXPECT_EQ(writer["err"], kRestoring);
                ++refused;
                continue;
            }
            // An index start may answer, and its job be refused.
            if (delay < 0 && w.name == "index" && a[2]["ok"].size() == 1 && a[2]["ok"][0]["status"] != "done") {
                ++refused;
                continue;
            }
            if (delay < 0) {
                ADD_FAILURE() << "a writer while the restore had the folder was let through: " << writer.dump();
                ++lost;
                continue;
            }
            // Answered before the restore: it may have gone before the restore
            // had the folder (on a loaded machine even after 150 ms), and the
            // archive then replaced its work.
            if (!restore_first) {
                ++first;
                continue;
            }
            const auto books = library_ids(read_all(data / "library.json"));
            const auto rows = registry_ids(data / "library_index.db");
            bool ok = true;
            if (w.name == "index") {
                const OJ jobs = a[2]["ok"];
                ASSERT_EQ(jobs.size(), 1u) << jobs.dump();
                if (jobs[0]["status"] != "done") {
                    ++refused;
                    continue;
                }
                const std::string id = jobs[0]["result"]["id"];
                ok = has(books, id) && has(rows, id) && fs::exists(data / "indexes" / (id + ".db"));
            } else if (w.name == "save") {
                ok = has(books, "saved");
            } else if (w.name == "delete") {
                ok = !fs::exists(data / "indexes" / "old.db") && !has(rows, "old");
            } else {
                TempDir x;
                write_all(x / "library_index.db", unzip_entry(out, "data/library_index.db"));
                const auto packed_books = library_ids(unzip_entry(out, "data/library.json"));
                const auto packed_rows = registry_ids(x / "library_index.db");
                for (const auto& entry : entry_names(out))
                    if (entry.starts_with("data/indexes/")) {
                        const std::string id = fs::path(entry).stem().string();
                        ok = ok && has(packed_books, id) && has(packed_rows, id);
                    }
            }
            EXPECT_TRUE(ok) << "answered " << writer.dump() << "; library " << testing::PrintToString(books)
                            << ", registry " << testing::PrintToString(rows);
            ++(ok ? kept : lost);
        }
        std::printf("[ writers ] %s: %zu trials, %d refused, %d kept, %d lost, %d after the restore, %d first\n",
                    w.name.c_str(), delays.size(), refused, kept, lost, after, first);
        EXPECT_EQ(lost, 0) << w.name;
        EXPECT_LT(after, int(delays.size())) << w.name << ": no trial overlapped the restore";
    }
}

// A restore waits only a few seconds for the writers that it found running,
// and is then refused naming them: a campaign import whose model answers
// late holds it no longer, and finishes on its own.
// The model's answer is held until the restore has answered.
TEST(BackupCommands, RestoreWaitsForRunningWritersOnlyAFewSeconds) {
    TempDir d;
    testkit::HeldMoment condensing;
    testkit::FakeOllama server;
    server.on("/api/generate", [&condensing](const testkit::Recorded&) {
        testkit::Reply r;
        r.body = R"({"response":"condensed"})";
        condensing.hold();
        return r;
    });
    std::string words;
    for (int i = 0; i < 2500; ++i) words += "word" + std::to_string(i) + " ";
    write_all(d / "long.txt", words);
    write_zip(d / "b.zip", {{"manifest.json", kManifest}, {"data/library.json", R"({"books": []})"}});
    auto data = d / "data";
    testkit::LiveProgram live(
        testkit::cmd_program(data),
        cmd_line("campaign_import_file",
                 {{"path", (d / "long.txt").string()}, {"ollamaUrl", server.url()}, {"model", "qwen2.5:3b"}}) + "\n");
    EXPECT_TRUE(condensing.wait_reached()) << live.err();
    live.send(cmd_line("backup_restore", {{"srcPath", (d / "b.zip").string()}}) + "\n");
    EXPECT_TRUE(live.wait_for_out(R"("n":1})")) << live.err();
    condensing.release();
    const bool ended = live.wait_end();
    ASSERT_TRUE(ended) << live.err();
    auto run = testkit::cmd_run_of(live, ended);
    auto a = run.answers();
    ASSERT_EQ(a.size(), 2u) << run.stderr_text;
    EXPECT_EQ(err(a[1]), "Cannot restore while a campaign file import is still running; try again when it has finished.");
    EXPECT_EQ(a[0].value("ok", OJ()).value("summarized", false), true) << a[0].dump();
    size_t restore_at = run.lines.size(), import_at = run.lines.size();
    for (size_t i = 0; i < run.lines.size(); ++i)
        if (run.lines[i].contains("n")) (run.lines[i]["n"] == 0 ? import_at : restore_at) = i;
    EXPECT_LT(restore_at, import_at) << "the restore waited for the import";
    EXPECT_FALSE(fs::exists(data / "library.json"));
}

// The backup reads what it must under the writers' lock and writes its
// archive after: while anything is written beside the destination, a writer
// of another process takes the data folder's lock at once.
TEST(BackupCommands, TheDestinationIsWrittenOutsideTheWritersLock) {
    TempDir d;
    auto data = d / "data";
    fs::create_directories(data);
    write_all(data / "library.json", R"({"books": []})");
    {
        // A large registry: its snapshot takes a while.
        auto registry = db::open(data / "library_index.db");
        ASSERT_TRUE(registry);
        ASSERT_TRUE(registry->exec("CREATE TABLE pad(b BLOB); WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 "
                                   "FROM n WHERE i < 400) INSERT INTO pad SELECT randomblob(65536) FROM n;"));
    }
    // A store, packed after the registry: the backup is held there, with the
    // registry written, until the test has looked at the lock.
    write_db(data / "indexes" / "s.db", 4096);
    const fs::path out = d / "out";
    fs::create_directories(out);
    testkit::LiveProgram live(testkit::cmd_program(data),
                              cmd_line("backup_create", {{"destPath", (out / "b.zip").string()}}) + "\n",
                              {{"TOMEVA_TEST_HOLD_BACKUP_AT", (data / "indexes" / "s.db").string()}});
    int seen = 0, locked = 0;
    bool released = false;
    for (auto until = std::chrono::steady_clock::now() + testkit::kEventGuard;
         std::chrono::steady_clock::now() < until && live.out().find(R"("n":0})") == std::string::npos;) {
        const bool held = !released && live.err().find("[hold] backup at ") != std::string::npos;
        bool writing = false;
        std::error_code ec;
        for (const auto& e : fs::directory_iterator(out, ec)) writing = writing || fs::file_size(e.path(), ec) > 0;
        if (writing) {
            ++seen;
            auto lock = try_lock_file(data / "data.lock");
            if (lock && !lock->held()) ++locked;
        }
        if (held) {
            EXPECT_TRUE(writing) << "held after the registry, nothing was written";
            live.send(R"({"release": "backup"})" "\n");
            released = true;
        }
        std::this_thread::sleep_for(std::chrono::microseconds(500));
    }
    const bool ended = live.wait_end();
    ASSERT_TRUE(ended) << live.err();
    auto done = testkit::cmd_run_of(live, ended);
    ASSERT_EQ(done.answers().size(), 1u) << done.stderr_text;
    EXPECT_EQ(done.answers()[0]["ok"], 3) << done.answers()[0].dump();
    EXPECT_TRUE(released) << "the backup was never held at the store";
    EXPECT_GT(seen, 0) << "the destination was never seen being written";
    EXPECT_EQ(locked, 0) << "the data folder was locked " << locked << " of " << seen << " times the destination was written";
}

// A delete while a backup runs is refused: the backup packs the stores it
// listed at its start with their entries and registry rows. A delete that
// went first leaves neither its store nor its row in the archive.
TEST(BackupCommands, DeletesDuringABackupAreRefusedOrLeaveNoHalfBook) {
    const std::string kBackingUp = "A backup is being written; try again when it has finished.";
    int refused = 0, before = 0;
    // -1: the delete has answered before the backup starts; -2: the delete
    // comes while the backup is held at the store of "b".
    for (int delay : {-1, -2, 0, 50, 200, 600}) {
        SCOPED_TRACE("delete after " + std::to_string(delay) + " ms");
        TempDir t;
        const fs::path data = t / "data", out = t / "b.zip";
        OJ books = OJ::array();
        for (const char* id : {"a", "b", "c", "d"}) add_book(data, id, 12 << 20, books);
        write_all(data / "library.json", OJ{{"books", books}}.dump());
        const std::string backup_line = cmd_line("backup_create", {{"destPath", out.string()}});
        const std::string delete_line =
            cmd_line("delete_book", {{"bookId", "c"}, {"dbPath", (data / "indexes" / "c.db").string()}});
        auto held = [&] {
            testkit::LiveProgram live(testkit::cmd_program(data), backup_line + "\n",
                                      {{"TOMEVA_TEST_HOLD_BACKUP_AT", (data / "indexes" / "b.db").string()}});
            EXPECT_TRUE(live.wait_for_err("[hold] backup at ")) << live.err();
            live.send(delete_line + "\n");
            EXPECT_TRUE(live.wait_for_out(R"("n":1})")) << live.err();
            live.send(R"({"release": "backup"})" "\n");
            const bool ended = live.wait_end();
            EXPECT_TRUE(ended) << live.err();
            return testkit::cmd_run_of(live, ended);
        };
        auto run = delay == -1 ? testkit::run_cmd(data, {delete_line, R"({"wait": true})", backup_line, R"({"wait": true})"})
                   : delay == -2 ? held()
                                 : testkit::run_cmd(data, {backup_line, OJ{{"sleep_ms", delay}}.dump(), delete_line,
                                                           R"({"wait": true})"});
        auto a = run.answers();
        ASSERT_EQ(a.size(), 2u) << run.stderr_text;
        if (delay == -1) std::swap(a[0], a[1]);
        // A delete that came once the backup had answered has nothing to meet.
        size_t backup_at = run.lines.size(), delete_at = run.lines.size();
        for (size_t i = 0; i < run.lines.size(); ++i) {
            if (!run.lines[i].contains("n")) continue;
            (run.lines[i]["n"] == (delay == -1 ? 1 : 0) ? backup_at : delete_at) = i;
        }
        if (backup_at < delete_at && delay >= 0 && a[1].contains("ok")) continue;
        if (!a[0].contains("ok")) {
            ADD_FAILURE() << "the backup failed beside the delete " << a[1].dump() << ": " << a[0].dump();
            continue;
        }
        TempDir x;
        write_all(x / "library_index.db", unzip_entry(out, "data/library_index.db"));
        const auto rows = registry_ids(x / "library_index.db");
        const auto names = entry_names(out);
        const bool store_packed = has(names, "data/indexes/c.db");
        if (a[1].contains("err")) {
            EXPECT_EQ(a[1]["err"], kBackingUp);
            EXPECT_TRUE(fs::exists(data / "indexes" / "c.db"));
            EXPECT_TRUE(store_packed && has(rows, "c") && has(library_ids(unzip_entry(out, "data/library.json")), "c"));
            ++refused;
        } else {
            EXPECT_FALSE(store_packed) << "the delete answered ok, yet its store is packed";
            EXPECT_FALSE(has(rows, "c")) << "the delete answered ok, yet its registry row is packed";
            ++before;
        }
    }
    std::printf("[ deletes ] 6 trials: %d refused during the backup, %d before it\n", refused, before);
    EXPECT_GT(refused, 0) << "no delete met the backup";
    EXPECT_GT(before, 0) << "no delete went before the backup";
}

// A move that keeps failing after the commit: the restore says that it is
// not finished, every writer is refused until a start finishes it, and that
// start puts the archive in whole.
TEST(BackupCommands, SwapThatCannotFinishClosesTheFolderUntilTheNextStart) {
    TempDir d;
    const fs::path made = d / "made", data = d / "data";
    OJ archived = OJ::array(), live = OJ::array();
    add_book(made, "b1", 4096, archived);
    write_all(made / "library.json", OJ{{"books", archived}}.dump());
    ASSERT_EQ(backup(made, d / "a.zip")["ok"], 3);
    add_book(data, "mine", 4096, live);
    write_all(data / "library.json", OJ{{"books", live}}.dump());
    const std::string before = read_all(data / "library.json");
    // A folder where the store's log would be: the store's move fails.
    fs::create_directories(data / "indexes" / "b1.db-wal" / "blocker");

    const std::string unfinished = "The restore of the backup is not finished: it will be finished at the next start "
                                   "of Tomeva. Until then nothing in the data folder can be changed.";
    const std::vector<std::string> writers = {
        cmd_line("library_save", {{"books", live}}),
        cmd_line("rename_book", {{"bookId", "mine"}, {"newName", "Renamed"}}),
        cmd_line("delete_book", {{"bookId", "mine"}, {"dbPath", (data / "indexes" / "mine.db").string()}}),
        cmd_line("backup_create", {{"destPath", (d / "b.zip").string()}}),
        cmd_line("index_book", testkit::index_args(d / "a.zip")),
        cmd_line("campaigns_save", {{"campaigns", OJ::array()}}),
    };
    std::vector<std::string> first = {cmd_line("backup_restore", {{"srcPath", (d / "a.zip").string()}}),
                                      R"({"wait": true})"};
    first.insert(first.end(), writers.begin(), writers.end());
    auto a = answers(data, first);
    ASSERT_EQ(a.size(), 1 + writers.size());
    EXPECT_TRUE(err(a[0]).starts_with(unfinished + " Cause: Cannot write " + (data / "indexes" / "b1.db").string()))
        << a[0].dump();
    for (size_t i = 1; i < a.size(); ++i) EXPECT_EQ(err(a[i]), unfinished) << writers[i - 1];

    // The next start cannot finish it either: still closed, nothing changed.
    auto again = testkit::run_cmd(data, writers);
    ASSERT_EQ(again.answers().size(), writers.size());
    for (size_t i = 0; i < writers.size(); ++i) EXPECT_EQ(err(again.answers()[i]), unfinished) << writers[i];
    EXPECT_NE(again.stderr_text.find("[restore]"), std::string::npos);
    EXPECT_EQ(read_all(data / "library.json"), before);
    EXPECT_TRUE(fs::exists(data / "indexes" / "mine.db"));

    fs::remove_all(data / "indexes" / "b1.db-wal");
    auto last = answers(data, {cmd_line("library_load"), cmd_line("rename_book", {{"bookId", "b1"}, {"newName", "B"}})});
    ASSERT_EQ(last.size(), 2u);
    EXPECT_EQ(library_ids(OJ{{"books", last[0]["ok"]}}.dump()), std::vector<std::string>{"b1"}) << last[0].dump();
    EXPECT_EQ(last[1]["ok"], nullptr) << last[1].dump();
    EXPECT_TRUE(sound_database(data / "indexes" / "b1.db"));
}

// A store's snapshot is checked without log files beside it: a backup of
// stores in WAL mode makes beside the destination only its archive's and its
// snapshots' temporaries (each recorded). Killed at the moment a snapshot's
// log file would stand there (the first made, or else the second snapshot
// begun once the first was checked), it leaves nothing after the next start.
TEST(BackupCommands, SnapshotsMakeNoLogFilesBesideTheDestination) {
    TempDir d;
    const fs::path data = d / "data", out = d / "out", dest = out / "b.tomevabak";
    fs::create_directories(out);
    for (const char* name : {"a.db", "b.db", "c.db"}) {
        write_db(data / "indexes" / name, 100000);
        auto store = db::open(data / "indexes" / name);
        ASSERT_TRUE(store && store->exec("PRAGMA journal_mode=WAL"));
    }
    write_all(data / "library.json", "{\"books\": []}");
    const int watch = ::inotify_init1(IN_CLOEXEC);
    ASSERT_GE(watch, 0);
    ASSERT_GE(::inotify_add_watch(watch, out.c_str(), IN_CREATE | IN_MOVED_TO), 0);
    // The names made beside the destination, in order, until `stop` says so.
    auto names_made = [&](const std::function<bool(const std::vector<std::string>&)>& stop) {
        std::vector<std::string> made;
        alignas(inotify_event) char buf[4096];
        while (!stop(made)) {
            pollfd p{watch, POLLIN, 0};
            if (::poll(&p, 1, 120000) != 1) break;  // only a hang gets here
            const ssize_t n = ::read(watch, buf, sizeof buf);
            for (ssize_t at = 0; at < n;) {
                const auto* e = reinterpret_cast<const inotify_event*>(buf + at);
                if (e->len) made.emplace_back(e->name);
                at += ssize_t(sizeof(inotify_event) + e->len);
            }
        }
        return made;
    };
    auto is_log = [](const std::string& name) { return name.ends_with("-wal") || name.ends_with("-shm"); };
    {
        int in[2];
        ASSERT_EQ(pipe2(in, O_CLOEXEC), 0);
        const pid_t pid = testkit::start_child(
            {.argv = {(testkit::bin_dir() / "tomeva_cmd").string(), "--data-dir", data.string()}, .fds = {{in[0], 0}}});
        ::close(in[0]);
        const std::string line = cmd_line("backup_create", {{"destPath", dest.string()}}) + "\n";
        ASSERT_EQ(::write(in[1], line.data(), line.size()), ssize_t(line.size()));
        ::close(in[1]);
        const auto made = names_made([&](const std::vector<std::string>& m) {
            return std::find(m.begin(), m.end(), dest.filename().string()) != m.end();
        });
        ::waitpid(pid, nullptr, 0);
        for (const auto& name : made)
            EXPECT_TRUE(name == dest.filename().string() || (name.starts_with(".tomeva-") &&
                                                             (name.ends_with(".part") || name.ends_with(".snap"))))
                << name;
        EXPECT_EQ(std::count_if(made.begin(), made.end(), [](const std::string& n) { return n.ends_with(".snap"); }), 3);
    }
    {
        int in[2];
        ASSERT_EQ(pipe2(in, O_CLOEXEC), 0);
        const pid_t pid = testkit::start_child(
            {.argv = {(testkit::bin_dir() / "tomeva_cmd").string(), "--data-dir", data.string()}, .fds = {{in[0], 0}}});
        ::close(in[0]);
        const std::string line = cmd_line("backup_create", {{"destPath", dest.string()}}) + "\n";
        ASSERT_EQ(::write(in[1], line.data(), line.size()), ssize_t(line.size()));
        names_made([&](const std::vector<std::string>& m) {
            return std::count_if(m.begin(), m.end(), is_log) > 0 ||
                   std::count_if(m.begin(), m.end(), [](const std::string& n) { return n.ends_with(".snap"); }) == 2;
        });
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
        ::close(in[1]);
    }
    ::close(watch);
    EXPECT_GT(files_below(out).size(), 1u) << "the kill came while the backup wrote";
    answers(data, {cmd_line("library_load")});
    EXPECT_EQ(files_below(out), (std::vector<std::string>{"b.tomevabak"}));
}
