/*
 * Reads rows back as text and puts a database into the state an interrupted or unfinished writer
 * leaves. Both leave_ functions copy a side file while their connection is open, let the
 * connection close, and write the copy back, because SQLite clears the side file away itself.
 */
#include "kit/sql_rows.hpp"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include "kit/kit.hpp"

namespace tomeva::testkit {

std::vector<std::string> sql_rows(const db::Db& db, const std::string& sql) {
    auto st = db.prepare(sql);
    EXPECT_TRUE(st) << sql << ": " << st.error().message;
    std::vector<std::string> out;
    // EXPECT_TRUE only records the failure and goes on, so the statement must not be stepped here.
    if (!st) return out;
    while (auto r = st->step()) {
        if (!*r) break;
        std::string row;
        for (int i = 0; i < sqlite3_column_count(st->handle()); ++i) {
            if (i) row += '|';
            row += sqlite3_column_type(st->handle(), i) == SQLITE_NULL ? "NULL" : st->col_text(i);
        }
        out.push_back(row);
    }
    return out;
}

std::vector<std::string> sql_rows(const std::filesystem::path& db_path, const std::string& sql) {
    auto store = db::open(db_path);
    EXPECT_TRUE(store) << store.error().message;
    if (!store) return {};
    return sql_rows(*store, sql);
}

namespace {

std::filesystem::path beside(const std::filesystem::path& p, const char* suffix) {
    auto out = p;
    out += suffix;
    return out;
}

}  // namespace

void leave_hot_journal(const std::filesystem::path& db_path, const std::string& sql) {
    const auto journal = beside(db_path, "-journal");
    std::string saved;
    {
        auto db = db::open(db_path);
        // ASSERT_TRUE returns from the function, which is why it answers void; the scope closes
        // the connection on that way out too.
        ASSERT_TRUE(db) << db.error().message;
        // Unsynced, the journal's header is complete from its first write.
        ASSERT_TRUE(db->exec("PRAGMA journal_mode=DELETE; PRAGMA synchronous=OFF; BEGIN"));
        ASSERT_TRUE(db->exec(sql));
        // Must come before COMMIT, which deletes the journal in this mode.
        saved = read_all(journal);
        ASSERT_TRUE(db->exec("COMMIT"));
    }
    ASSERT_FALSE(saved.empty());
    write_all(journal, saved);
}

void leave_log(const std::filesystem::path& db_path, const std::string& sql) {
    const auto log = beside(db_path, "-wal");
    std::string file, logged;
    {
        auto db = db::open(db_path);
        ASSERT_TRUE(db) << db.error().message;
        // The checkpoint moves earlier commits into the file and empties the log; without
        // automatic checkpoints, the commit of `sql` then stays in the log alone.
        ASSERT_TRUE(db->exec("PRAGMA journal_mode=WAL; PRAGMA wal_checkpoint(TRUNCATE); PRAGMA wal_autocheckpoint=0"));
        file = read_all(db_path);
        ASSERT_TRUE(db->exec(sql));
        logged = read_all(log);
    }
    // The last connection's close checkpointed the log into the file: the
    // file goes back to what it was before, the log comes back beside it.
    ASSERT_FALSE(logged.empty());
    write_all(db_path, file);
    write_all(log, logged);
}

}  // namespace tomeva::testkit
