// A file layer for SQLite connections that read a store from end to end: a
// run of reads of consecutive pages (the pages of a large value) is served
// from one larger read instead of one system call per page.
#pragma once

namespace tomeva::db {

// The name of the layer, to pass as the VFS of sqlite3_open_v2; it wraps the
// default one and is registered on the first call (never as the default).
// What it holds of a file lasts no longer than one lock of the file, so a
// connection sees every change another connection commits as without it.
const char* read_ahead_vfs();

}  // namespace tomeva::db
