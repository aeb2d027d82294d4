// Reading a store back in tests through plain SQL, and the side files a
// crash or a live writer leaves beside a database.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "support/sqlite.hpp"

namespace tomeva::testkit {

// Every row of the statement, its columns as text joined by "|" (NULL as
// "NULL"); a failing statement fails the test and answers no rows.
std::vector<std::string> sql_rows(const db::Db& db, const std::string& sql);
// The same on a fresh connection to the file.
std::vector<std::string> sql_rows(const std::filesystem::path& db_path, const std::string& sql);

// Leaves beside the database the rollback journal of `sql` as a crash in
// the middle of its transaction leaves it (`sql` itself committed): the next
// connection rolls `sql` back.
void leave_hot_journal(const std::filesystem::path& db_path, const std::string& sql);
// Puts the database in write-ahead-log mode and leaves the commit of `sql`
// in its log alone, as a writer that has not checkpointed leaves it: only a
// connection that reads the log sees it.
void leave_log(const std::filesystem::path& db_path, const std::string& sql);

}  // namespace tomeva::testkit
