// A file layer for SQLite connections that read a store from end to end: a
// run of reads of consecutive pages (the pages of a large value) is served
// from one larger read instead of one system call per page, and on
// connections opened with open_read_ahead those pages are handed to SQLite
// in place rather than copied into its page cache.
#pragma once

#include <filesystem>

#include "support/error.hpp"
#include "support/sqlite.hpp"

namespace tomeva::db {

// The name of the layer, to pass as the VFS of sqlite3_open_v2; it wraps the
// default one and is registered on the first call (never as the default).
// What it holds of a file lasts no longer than one lock of the file, so a
// connection sees every change another connection commits as without it.
const char* read_ahead_vfs();

// Opens an existing database for reading only (as open_read_only) through
// the layer, with the pages of its runs handed to SQLite in place and a
// page cache of 64 KiB for the others. The error message is SQLite's text.
Result<Db> open_read_ahead(const std::filesystem::path& path);

}  // namespace tomeva::db
