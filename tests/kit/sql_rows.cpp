#include "kit/sql_rows.hpp"

#include <gtest/gtest.h>
#include <sqlite3.h>

namespace tomeva::testkit {

std::vector<std::string> sql_rows(const db::Db& db, const std::string& sql) {
    auto st = db.prepare(sql);
    EXPECT_TRUE(st) << sql << ": " << st.error().message;
    std::vector<std::string> out;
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

}  // namespace tomeva::testkit
