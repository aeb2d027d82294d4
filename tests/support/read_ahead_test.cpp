#include <gtest/gtest.h>

#include <string>

#include <sqlite3.h>

#include "kit/kit.hpp"
#include "support/read_ahead.hpp"
#include "support/sqlite.hpp"

using namespace tomeva;
using testkit::TempDir;

namespace {

// The first column of the first row, as text ("(none)" without a row).
std::string read_one(sqlite3* h, const char* sql) {
    sqlite3_stmt* st = nullptr;
    EXPECT_EQ(sqlite3_prepare_v2(h, sql, -1, &st, nullptr), SQLITE_OK);
    std::string out = "(none)";
    if (sqlite3_step(st) == SQLITE_ROW) {
        const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(st, 0));
        out.assign(p, size_t(sqlite3_column_bytes(st, 0)));
    }
    sqlite3_finalize(st);
    return out;
}

}  // namespace

// A value spread over many pages reads back whole through the layer, and a
// page that the layer read ahead with it (here the small table stored after
// it) is read again once another connection has changed it, in both journal
// modes (after a checkpoint, for the log).
TEST(ReadAhead, LongValuesReadWholeAndCommitsAreSeen) {
    for (const char* mode : {"DELETE", "WAL"}) {
        SCOPED_TRACE(mode);
        TempDir tmp;
        const auto path = tmp / "t.db";
        auto writer = db::open(path);
        ASSERT_TRUE(writer);
        ASSERT_TRUE(writer->exec(std::string("PRAGMA journal_mode=") + mode));
        ASSERT_TRUE(writer->exec("CREATE TABLE t (id INTEGER PRIMARY KEY, v BLOB);"
                                 "INSERT INTO t VALUES (1, CAST(printf('a%.*cz', 999998, 'm') AS BLOB));"
                                 "CREATE TABLE u (x TEXT); INSERT INTO u VALUES ('old')"));
        if (std::string(mode) == "WAL") {
            ASSERT_TRUE(writer->exec("PRAGMA wal_checkpoint(TRUNCATE)"));
        }

        sqlite3* h = nullptr;
        ASSERT_EQ(sqlite3_open_v2(path.c_str(), &h, SQLITE_OPEN_READONLY, db::read_ahead_vfs()), SQLITE_OK);
        const char* whole = "SELECT length(v) || substr(v, 1, 1) || substr(v, -1) || substr(v, 999000, 1) FROM t";
        EXPECT_EQ(read_one(h, whole), "1000000azm");
        EXPECT_EQ(read_one(h, "SELECT x FROM u"), "old");

        EXPECT_EQ(read_one(h, whole), "1000000azm");
        ASSERT_TRUE(writer->exec("UPDATE u SET x = 'new'"));
        if (std::string(mode) == "WAL") {
            ASSERT_TRUE(writer->exec("PRAGMA wal_checkpoint(TRUNCATE)"));
        }
        EXPECT_EQ(read_one(h, "SELECT x FROM u"), "new");

        ASSERT_TRUE(writer->exec("UPDATE t SET v = CAST('short' AS BLOB)"));
        EXPECT_EQ(read_one(h, "SELECT CAST(v AS TEXT) FROM t"), "short");
        sqlite3_close(h);
    }
}
