#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <optional>
#include <thread>

#include <sqlite3.h>

#include "kit/kit.hpp"
#include "support/sqlite.hpp"

using namespace tomeva;
using namespace std::string_view_literals;

TEST(Sqlite, FreshConnectionHasVec0) {
    testkit::TempDir d;
    auto db = db::open(d / "x.db");
    ASSERT_TRUE(db);
    ASSERT_TRUE(db->exec("CREATE VIRTUAL TABLE v USING vec0(embedding float[3])"));
    float a[3] = {1, 0, 0}, b[3] = {0, 1, 0};
    auto ins = db->prepare("INSERT INTO v(rowid, embedding) VALUES (?1, ?2)");
    ASSERT_TRUE(ins);
    for (int id : {1, 2}) {
        std::string blob = db::f32_blob(id == 1 ? a : b);
        ins->bind(1, int64_t(id)).bind_blob(2, {reinterpret_cast<const unsigned char*>(blob.data()), blob.size()});
        ASSERT_TRUE(ins->run());
        ins->reset();
    }
    auto q = db->prepare("SELECT rowid FROM v WHERE embedding MATCH ?1 AND k = 1");
    std::string probe = db::f32_blob(b);
    q->bind_blob(1, {reinterpret_cast<const unsigned char*>(probe.data()), probe.size()});
    ASSERT_TRUE(*q->step());
    EXPECT_EQ(q->col_int(0), 2);
}

TEST(Sqlite, ProgramWithoutExtensionStopsNamingThePath) {
    testkit::TempDir d;
    auto copy = d / "tomeva_cmd";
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
    ins->bind(1, "kept"sv).bind(3, "no such parameter"sv);
    auto r = ins->run();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "Cannot bind parameter 3: column index out of range");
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
        std::promise<void> running;
        std::atomic<bool> told{false}, give_up{false};
    } steps;
    ASSERT_EQ(sqlite3_create_function(
                  db->handle(), "step", 1, SQLITE_UTF8, &steps,
                  [](sqlite3_context* ctx, int, sqlite3_value**) {
                      auto* st = static_cast<Steps*>(sqlite3_user_data(ctx));
                      if (!st->told.exchange(true)) st->running.set_value();
                      sqlite3_result_int(ctx, st->give_up.load() ? 0 : 1);
                  },
                  nullptr, nullptr),
              SQLITE_OK);
    constexpr std::string_view kEndless =
        "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE step(i)) SELECT COUNT(*) FROM n";
    std::atomic<bool> flag{false};
    {
        db::InterruptOn interrupt(*db, &flag);
        auto run = std::async(std::launch::async, [&] { return db->exec(kEndless); });
        ASSERT_EQ(steps.running.get_future().wait_for(std::chrono::minutes(2)), std::future_status::ready);
        flag = true;
        const bool ended = run.wait_for(std::chrono::minutes(2)) == std::future_status::ready;
        steps.give_up = true;
        EXPECT_TRUE(ended) << "the flag did not stop the statement";
        EXPECT_FALSE(run.get());
    }
    // gone with its scope: the flag no longer matters
    EXPECT_TRUE(db->exec("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 100000) "
                         "SELECT COUNT(*) FROM n"));
}
