// Reading a store back in tests through plain SQL.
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

}  // namespace tomeva::testkit
