/*
 * Runs the database wrapper against real SQLite connections: the vec0 extension, binding,
 * transactions, interruption by a flag, and the files SQLite keeps beside a database. Tests that
 * need files work in their own temporary folder and check results by querying the data afterwards,
 * not only by return values. The side-file test builds on itself: the database it recovers from a
 * journal is used again for the refused opens and for the pipe made after opening, so its steps
 * must stay in order.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <optional>
#include <sys/stat.h>
#include <thread>

#include <sqlite3.h>

#include "kit/kit.hpp"
#include "kit/sql_rows.hpp"
#include "support/read_ahead.hpp"
#include "support/sqlite.hpp"

using namespace tomeva;
using namespace std::string_view_literals;
namespace fs = std::filesystem;

namespace {

// Appends to the file name itself, so x.db becomes x.db-journal; the / operator would name an
// entry inside x.db instead.
fs::path beside(const fs::path& p, const std::string& suffix) {
    auto out = p;
    out += suffix;
    return out;
}

}  // namespace

TEST(Sqlite, FreshConnectionHasVec0) {
    testkit::TempDir d;
    auto db = db::open(d / "x.db");
    ASSERT_TRUE(db);
    // The test loads no extension itself, so this succeeds only if db::open has made vec0
    // available on the connection.
    ASSERT_TRUE(db->exec("CREATE VIRTUAL TABLE v USING vec0(embedding float[3])"));
    float a[3] = {1, 0, 0}, b[3] = {0, 1, 0};
    auto ins = db->prepare("INSERT INTO v(rowid, embedding) VALUES (?1, ?2)");
    ASSERT_TRUE(ins);
    for (int id : {1, 2}) {
        std::string blob = db::f32_blob(id == 1 ? a : b);
        ins->bind(1, int64_t(id)).bind_blob(2, {reinterpret_cast<const unsigned char*>(blob.data()), blob.size()});
        ASSERT_TRUE(ins->run());
        // SQLite refuses new bindings on a statement that has been stepped and not reset, so the
        // second round depends on this.
        ins->reset();
    }
    // The probe equals vector b, stored as row 2, so the nearest single neighbour is at distance
    // zero and must be row 2.
    auto q = db->prepare("SELECT rowid FROM v WHERE embedding MATCH ?1 AND k = 1");
    std::string probe = db::f32_blob(b);
    q->bind_blob(1, {reinterpret_cast<const unsigned char*>(probe.data()), probe.size()});
    ASSERT_TRUE(*q->step());
    EXPECT_EQ(q->col_int(0), 2);
}

TEST(Sqlite, ProgramWithoutExtensionStopsNamingThePath) {
    testkit::TempDir d;
    auto copy = d / "tomeva_cmd";
    // The folder holds only the copied program, so there is no vec0.so at the path that the error
    // output must name.
    std::filesystem::copy_file(testkit::bin_dir() / "tomeva_cmd", copy);
    auto p = testkit::run_program({copy.string(), "--data-dir", d.path().string()}, "");
    EXPECT_EQ(p.status, 1);
    EXPECT_NE(p.err.find((d / "vec0.so").string()), std::string::npos) << p.err;
}

// A failed bind must not run the statement with NULL in its place.
TEST(Sqlite, FailedBindStopsTheStatementAndTransactionsRollBack) {
    testkit::TempDir d;
    auto db = db::open(d / "x.db");
    ASSERT_TRUE(db);
    ASSERT_TRUE(db->exec("CREATE TABLE t (a TEXT, b TEXT)"));
    auto ins = db->prepare("INSERT INTO t VALUES (?1, ?2)");
    ASSERT_TRUE(ins);
    // The statement has two parameters, so binding a third fails. The chained calls return no
    // error here; the failure is held until run reports it.
    ins->bind(1, "kept"sv).bind(3, "no such parameter"sv);
    auto r = ins->run();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "Cannot bind parameter 3: column index out of range");
    // Reset also clears the held bind failure, so the same statement can be bound and run again.
    ASSERT_TRUE(ins->reset());
    ins->bind(1, "a"sv).bind(2, "b"sv);
    ASSERT_TRUE(ins->run());

    {
        auto tx = db::Transaction::begin(*db);
        ASSERT_TRUE(tx);
        ASSERT_TRUE(db->exec("INSERT INTO t VALUES ('gone', 'gone')"));
    }  // no commit: rolled back
    {
        auto tx = db::Transaction::begin(*db);
        ASSERT_TRUE(tx);
        ASSERT_TRUE(db->exec("INSERT INTO t VALUES ('c', 'd')"));
        ASSERT_TRUE(tx->commit());
    }
    // Leaving out "kept" shows that the failed bind inserted nothing, and leaving out "gone" shows
    // that the uncommitted transaction was undone.
    auto q = db->prepare("SELECT group_concat(a, ',') FROM t");
    ASSERT_TRUE(q && *q->step());
    EXPECT_EQ(q->col_text(0), "a,c");
    q = {};

    // A transaction follows its connection when the Db is moved: commit and
    // roll-back reach the connection, not the moved-from Db.
    db::Db first(std::move(*db));
    auto tx = db::Transaction::begin(first);
    ASSERT_TRUE(tx);
    db::Db second(std::move(first));
    ASSERT_TRUE(second.exec("INSERT INTO t VALUES ('e', 'f')"));
    ASSERT_TRUE(tx->commit());
    // Declared outside the block so that the connection outlives the transaction begun on second
    // and can be queried after the roll-back.
    std::optional<db::Db> third;
    {
        auto undone = db::Transaction::begin(second);
        ASSERT_TRUE(undone);
        third.emplace(std::move(second));
        ASSERT_TRUE(third->exec("INSERT INTO t VALUES ('gone', 'gone')"));
    }
    q = third->prepare("SELECT group_concat(a, ',') FROM t");
    ASSERT_TRUE(q && *q->step());
    EXPECT_EQ(q->col_text(0), "a,c,e");
}

TEST(Sqlite, InterruptOnStopsAStatementWhenItsFlagIsSet) {
    auto db = db::open(":memory:");
    ASSERT_TRUE(db);
    // An endless statement that tells when it runs, and that ends by itself
    // only once the test gives up on the flag.
    struct Steps {
        // A promise can be set only once, and a second set_value would throw inside SQLite's
        // callback; told lets just the first call of step through.
        std::promise<void> running;
        std::atomic<bool> told{false}, give_up{false};
    } steps;
    ASSERT_EQ(sqlite3_create_function(
                  db->handle(), "step", 1, SQLITE_UTF8, &steps,
                  [](sqlite3_context* ctx, int, sqlite3_value**) {
                      auto* st = static_cast<Steps*>(sqlite3_user_data(ctx));
                      if (!st->told.exchange(true)) st->running.set_value();
                      // Returning 1 keeps the recursive query producing rows; 0 makes its WHERE
                      // clause false, so the query finishes normally.
                      sqlite3_result_int(ctx, st->give_up.load() ? 0 : 1);
                  },
                  nullptr, nullptr),
              SQLITE_OK);
    constexpr std::string_view kEndless =
        "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE step(i)) SELECT COUNT(*) FROM n";
    std::atomic<bool> flag{false};
    {
        db::InterruptOn interrupt(*db, &flag);
        // The statement runs on its own thread, as this one has to set the flag while exec is
        // still busy.
        auto run = std::async(std::launch::async, [&] { return db->exec(kEndless); });
        // Waiting for the first call of step makes sure the flag is set during the statement and
        // not before it has started.
        ASSERT_EQ(steps.running.get_future().wait_for(std::chrono::minutes(2)), std::future_status::ready);
        flag = true;
        // Taken before give_up is set, otherwise a statement that ended by itself would pass for
        // an interrupted one. Setting give_up afterwards keeps run.get() from waiting forever if
        // the flag had no effect.
        const bool ended = run.wait_for(std::chrono::minutes(2)) == std::future_status::ready;
        steps.give_up = true;
        EXPECT_TRUE(ended) << "the flag did not stop the statement";
        EXPECT_FALSE(run.get());
    }
    // gone with its scope: the flag no longer matters
    EXPECT_TRUE(db->exec("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 100000) "
                         "SELECT COUNT(*) FROM n"));
}

// A journal, log or shared-memory file beside a database is taken as SQLite
// finds it while it is a regular file: a leftover journal is rolled back, a
// leftover log is read. One that is no regular file refuses the open at once,
// naming it and its kind, and stays (opening a named pipe waits for a writer;
// SQLite removes a log it finds beside a database in rollback mode).
TEST(Sqlite, SideFilesAreTakenOnlyAsRegularFiles) {
    using Opener = std::function<Result<db::Db>(const fs::path&)>;
    const std::vector<std::pair<std::string, Opener>> openers = {
        {"open", [](const fs::path& p) { return db::open(p); }},
        {"open_read_only", [](const fs::path& p) { return db::open_read_only(p); }},
        {"open_read_ahead", [](const fs::path& p) { return db::open_read_ahead(p); }},
    };
    testkit::TempDir d;
    // The connections are temporaries that close at the end of each statement, so a new database
    // starts with no connection open on it. With logged set, it stays in WAL mode, which SQLite
    // records in the file.
    auto make = [&](const std::string& name, bool logged) {
        const fs::path p = d / name;
        EXPECT_TRUE(db::open(p)->exec("CREATE TABLE t(v); INSERT INTO t VALUES ('kept')"));
        if (logged) EXPECT_TRUE(db::open(p)->exec("PRAGMA journal_mode=WAL"));
        return p;
    };

    const fs::path journaled = make("journaled.db", false);
    testkit::leave_hot_journal(journaled, "UPDATE t SET v = 'cut short'");
    EXPECT_EQ(testkit::sql_rows(journaled, "SELECT v FROM t"), std::vector<std::string>{"kept"});
    EXPECT_FALSE(fs::exists(beside(journaled, "-journal")));
    for (const auto& [label, open] : openers) {
        // Each opener gets a database of its own, because the last connection to close may
        // checkpoint the log and remove it, leaving nothing for the next opener to find.
        const fs::path p = make("logged-" + label + ".db", false);
        testkit::leave_log(p, "INSERT INTO t VALUES ('logged')");
        auto db = open(p);
        ASSERT_TRUE(db) << label << ": " << db.error().message;
        EXPECT_EQ(testkit::sql_rows(*db, "SELECT v FROM t"), (std::vector<std::string>{"kept", "logged"})) << label;
    }

    struct Odd {
        // The kind is compared word for word with the text in parentheses in the error message.
        std::string side, kind;
        std::function<void(const fs::path&)> make;
    };
    const auto pipe = [](const fs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); };
    const std::vector<Odd> odd = {
        {"-journal", "a named pipe", pipe},
        {"-wal", "a named pipe", pipe},
        {"-shm", "a named pipe", pipe},
        {"-wal", "a folder", [](const fs::path& p) { fs::create_directory(p); }},
        {"-journal", "a device", [](const fs::path& p) { fs::create_symlink("/dev/null", p); }},
    };
    // Covers a database in rollback mode and one in WAL mode, since a side file is refused even
    // where the current mode would not use it.
    for (const fs::path& db_path : {journaled, make("wal.db", true)}) {
        for (const auto& o : odd) {
            const fs::path side = beside(db_path, o.side);
            o.make(side);
            // symlink_status does not follow links, so for the /dev/null case this records the
            // link itself, while the expected message names the kind of its target.
            const auto before = fs::symlink_status(side).type();
            for (const auto& [label, open] : openers) {
                const std::string row = db_path.filename().string() + o.side + " " + o.kind + ", " + label;
                // Stays in place if the open succeeds, so the comparison below fails with a
                // readable value.
                std::string refused = "(opened)";
                EXPECT_TRUE(testkit::ends_within(
                    [&] {
                        if (auto opened = open(db_path); !opened) refused = opened.error().message;
                    },
                    side))
                    << row;
                EXPECT_EQ(refused, side.string() + " is not a regular file (" + o.kind + ")") << row;
                EXPECT_EQ(fs::symlink_status(side).type(), before) << row;
            }
            // Frees the name for the next kind, as mkfifo fails on an existing path, and lets the
            // query after the loop open the database normally to show its row is unchanged.
            fs::remove(side);
        }
        EXPECT_EQ(testkit::sql_rows(db_path, "SELECT v FROM t"), std::vector<std::string>{"kept"});
    }

    // A pipe made once the connection is open: the journal's open refuses it
    // by the name SQLite gives it.
    {
        // The open itself finds nothing to refuse. In rollback mode SQLite creates the journal
        // only when a write begins, so the insert is what meets the pipe.
        auto db = db::open(journaled);
        ASSERT_TRUE(db);
        const fs::path side = beside(journaled, "-journal");
        ASSERT_EQ(::mkfifo(side.c_str(), 0600), 0);
        Status wrote;
        EXPECT_TRUE(testkit::ends_within([&] { wrote = db->exec("INSERT INTO t VALUES ('late')"); }, side));
        ASSERT_FALSE(wrote);
        // SQLite resolves the database path before it builds the journal's name, hence the
        // canonical form here; the refusals above repeat the path as the caller gave it.
        EXPECT_EQ(wrote.error().message, beside(fs::canonical(journaled), "-journal").string() +
                                             " is not a regular file (a named pipe)");
        EXPECT_TRUE(fs::is_fifo(side));
        // What SQLite would remove is removed only as a regular file.
        sqlite3_vfs* layer = sqlite3_vfs_find(nullptr);
        // Calls the default VFS directly, so the refusal to delete is tested apart from any
        // statement.
        EXPECT_EQ(layer->xDelete(layer, side.c_str(), 0), SQLITE_IOERR_DELETE);
        EXPECT_TRUE(fs::is_fifo(side));
        fs::remove(side);
        // An empty regular file under the same name is deleted, so the kind of file decides and
        // not its name.
        testkit::write_all(side, "");
        EXPECT_EQ(layer->xDelete(layer, side.c_str(), 0), SQLITE_OK);
        EXPECT_FALSE(fs::exists(side));
    }
}
