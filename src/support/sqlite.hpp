// Thin RAII layer over SQLite, and the sqlite-vec registration.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "support/error.hpp"

struct sqlite3;
struct sqlite3_stmt;

namespace tomeva::db {

class Stmt;

class Db {
public:
    Db() = default;
    explicit Db(sqlite3* h) : h_(h) {}
    Db(Db&& o) noexcept : h_(std::exchange(o.h_, nullptr)) {}
    ~Db() { close(); }
    void close();
    sqlite3* handle() const { return h_; }

    // Runs one or more statements; the error message is SQLite's text.
    Status exec(std::string_view sql) const;
    static Status exec_on(sqlite3* h, std::string_view sql);
    Result<Stmt> prepare(std::string_view sql) const;
    std::string last_error() const;
    int changes() const;

private:
    sqlite3* h_ = nullptr;
};

// Makes the file layer under every connection the default one, once: it
// wraps the system's layer, opens no file that is there and is no regular
// file (links followed), nor a database whose journal, log or shared-memory
// file is such a one, and removes nothing that is no regular file. The
// error text of such an open is "{path} is not a regular file ({kind})",
// the path as the open names the database (with the side file's suffix), or
// SQLite's absolute one for a file it opens later. Every open here calls it
// first; a layer that wraps the default one calls it before it looks.
void install_file_layer();

// Opens for reading and writing, created when missing, with a 5000 ms busy
// time-out. The error message is SQLite's text.
Result<Db> open(const std::filesystem::path& path);
// Opens an existing database for reading only (nothing is created), with
// extended result codes and a 5000 ms busy time-out. `immutable`: without
// locks or a shared-memory file, for a database that nothing can write at
// that moment (its disk full or read-only, no write-ahead log). `vfs`: the
// name of a file layer, else the default one. The error message is SQLite's
// text.
Result<Db> open_read_only(const std::filesystem::path& path, bool immutable = false, const char* vfs = nullptr);
// Copies the whole of `from` into `to` with the online backup in one step,
// so the copy is one consistent state of `from` even while other connections
// or processes write it; a source busy at that moment is tried a few times
// more. The error message is SQLite's text.
Status copy_database(const Db& from, const Db& to);

class Stmt {
public:
    Stmt() = default;
    Stmt(sqlite3_stmt* s, sqlite3* db) : s_(s), db_(db) {}
    Stmt(Stmt&& o) noexcept
        : s_(std::exchange(o.s_, nullptr)), db_(o.db_), bind_error_(std::move(o.bind_error_)) {}
    Stmt& operator=(Stmt&& o) noexcept {
        if (this != &o) {
            finalize();
            s_ = std::exchange(o.s_, nullptr);
            db_ = o.db_;
            bind_error_ = std::move(o.bind_error_);
        }
        return *this;
    }
    ~Stmt() { finalize(); }
    void finalize();

    Stmt& bind(int i, int64_t v);
    Stmt& bind(int i, double v);
    Stmt& bind(int i, std::string_view v);
    Stmt& bind(int i, const std::string& v) { return bind(i, std::string_view(v)); }
    Stmt& bind_blob(int i, std::span<const unsigned char> v);
    Stmt& bind_null(int i);

    // true: a row is ready; false: done. Error: SQLite's text, or the
    // text of the first bind that failed since the last reset (the
    // statement is then not run).
    Result<bool> step();
    // Steps to completion (for statements without rows).
    Status run();
    // Rewinds the statement and clears its bindings; the error of the last
    // step, if it failed.
    Status reset();

    int64_t col_int(int i) const;
    double col_double(int i) const;
    std::string col_text(int i) const;
    sqlite3_stmt* handle() const { return s_; }

private:
    void check_bind(int rc, int i);

    sqlite3_stmt* s_ = nullptr;
    sqlite3* db_ = nullptr;
    std::optional<std::string> bind_error_;
};

// One deferred transaction: rolled back when it ends without commit().
class Transaction {
public:
    // "BEGIN DEFERRED"; the database error on failure.
    static Result<Transaction> begin(const Db& db);
    Transaction(Transaction&& o) noexcept : h_(std::exchange(o.h_, nullptr)) {}
    Transaction& operator=(Transaction&&) = delete;
    ~Transaction() { rollback(); }
    // "COMMIT"; on failure the transaction is rolled back and the database
    // error answered.
    Status commit();
    void rollback();

private:
    explicit Transaction(sqlite3* h) : h_(h) {}
    // The connection itself, which stays put when its Db is moved.
    sqlite3* h_ = nullptr;
};

// While it lives, every statement of the connection stops with "interrupted"
// as soon as `flag` is set (checked every thousand virtual-machine steps).
class InterruptOn {
public:
    InterruptOn(const Db& db, const std::atomic<bool>* flag);
    ~InterruptOn();
    InterruptOn(const InterruptOn&) = delete;
    InterruptOn& operator=(const InterruptOn&) = delete;

private:
    const Db& db_;
};

// Loads the sqlite-vec extension from `path` and registers it as an
// automatic extension so every later connection has vec0. Error names the
// path tried.
Status register_vec_extension(const std::filesystem::path& path);
// The default location: vec0.so beside the running program.
std::filesystem::path default_vec_extension_path();
// Registers from the default location; on failure prints the message and
// exits with status 1 (a program cannot work without it).
void register_vec_extension_or_exit();

// Vectors as little-endian f32 BLOBs.
std::string f32_blob(std::span<const float> v);

}  // namespace tomeva::db
