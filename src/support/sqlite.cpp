#include "support/sqlite.hpp"

#include <bit>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dlfcn.h>
#include <mutex>
#include <optional>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include "support/descriptor.hpp"

namespace tomeva::db {

namespace {

// ---- the file layer: only regular files ----

// What the layer refused last on this thread: the file and its kind. Each
// call into SQLite here begins without one, so none is reported stale.
struct Refusal {
    std::string path, kind;
};
thread_local std::optional<Refusal> refused;
// The database as the caller of an open names it, while SQLite opens it
// (SQLite hands the layer the absolute path with links resolved).
thread_local const std::string* opening = nullptr;

sqlite3_vfs* system_layer = nullptr;
sqlite3_vfs checked_layer;

// True, with the refusal kept, when a file is at `name` + `side` (links
// followed) and is no regular file: opening a named pipe would wait for a
// writer. `shown` names the same file for the refusal.
bool refuse_odd_file(const char* name, const char* side, const std::string& shown) {
    struct stat st {};
    if (::stat((std::string(name) + side).c_str(), &st) != 0) return false;
    auto kind = file_kind(st.st_mode);
    if (!kind) return false;
    refused = Refusal{shown + side, std::move(*kind)};
    return true;
}

// A file that is no regular file is refused unopened; a database also with
// the first of its journal, log or shared-memory files that is none: the
// system's layer opens the shared-memory file itself, and the others are
// read before the first page.
int checked_open(sqlite3_vfs*, sqlite3_filename name, sqlite3_file* file, int flags, int* out_flags) noexcept {
    if (name) {
        try {
            const bool main_db = (flags & SQLITE_OPEN_MAIN_DB) != 0;
            const std::string shown = main_db && opening ? *opening : std::string(name);
            bool odd = refuse_odd_file(name, "", shown);
            if (main_db)
                for (const char* side : {"-journal", "-wal", "-shm"}) odd = odd || refuse_odd_file(name, side, shown);
            if (odd) {
                file->pMethods = nullptr;
                return SQLITE_CANTOPEN;
            }
        } catch (...) {
            file->pMethods = nullptr;
            return SQLITE_NOMEM;
        }
    }
    return system_layer->xOpen(system_layer, name, file, flags, out_flags);
}

// What is no regular file is not SQLite's to remove.
int checked_delete(sqlite3_vfs*, const char* name, int sync_dir) noexcept {
    struct stat st {};
    if (::stat(name, &st) == 0 && !S_ISREG(st.st_mode)) return SQLITE_IOERR_DELETE;
    return system_layer->xDelete(system_layer, name, sync_dir);
}

// Each call into SQLite that may open a file starts here.
void begin_call() { refused.reset(); }

// The refusal behind a result code of a file that could not be opened.
std::optional<std::string> refusal_text(int code) {
    if (!refused || (code & 0xff) != SQLITE_CANTOPEN) return std::nullopt;
    return refused->path + " is not a regular file (" + refused->kind + ")";
}
std::optional<std::string> refusal_text(sqlite3* h) {
    if (!h) return std::nullopt;
    return refusal_text(sqlite3_extended_errcode(h));
}

std::string fmt_hex_escape(unsigned char c) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    return {'%', kHex[c >> 4], kHex[c & 15]};
}

// The engine's message, except where a file could not be opened because the
// file layer refused it (that names the file and its kind) or because this
// process ran out of descriptors: that names itself rather than reading as a
// missing or unreadable file.
std::string error_text(sqlite3* h) {
    if (!h) return "no database";
    if (auto text = refusal_text(h)) return *text;
    if ((sqlite3_extended_errcode(h) & 0xff) == SQLITE_CANTOPEN) {
        const int err = sqlite3_system_errno(h);
        if (err == EMFILE || err == ENFILE) return os_error_text(err);
    }
    return sqlite3_errmsg(h);
}

}  // namespace

void install_file_layer() {
    static std::once_flag once;
    std::call_once(once, [] {
        system_layer = sqlite3_vfs_find(nullptr);
        // Everything else is the system layer's, called with its own data.
        checked_layer = *system_layer;
        checked_layer.pNext = nullptr;
        checked_layer.zName = "tomeva-regular-files";
        checked_layer.xOpen = checked_open;
        checked_layer.xDelete = checked_delete;
        sqlite3_vfs_register(&checked_layer, 1);
    });
}

void Db::close() {
    if (h_) {
        sqlite3_close_v2(h_);
        h_ = nullptr;
    }
}

std::string Db::last_error() const { return error_text(h_); }

Status Db::exec(std::string_view sql) const { return exec_on(h_, sql); }

Status Db::exec_on(sqlite3* h, std::string_view sql) {
    char* err = nullptr;
    std::string s(sql);
    begin_call();
    if (sqlite3_exec(h, s.c_str(), nullptr, nullptr, &err) != SQLITE_OK) {
        // SQLite's text, unless the file layer refused a file.
        std::string msg = err && !refusal_text(h) ? err : error_text(h);
        sqlite3_free(err);
        return fail(msg);
    }
    return {};
}

Result<Stmt> Db::prepare(std::string_view sql) const {
    sqlite3_stmt* s = nullptr;
    begin_call();
    if (sqlite3_prepare_v2(h_, sql.data(), int(sql.size()), &s, nullptr) != SQLITE_OK) return fail(last_error());
    return Stmt(s, h_);
}

int Db::changes() const { return sqlite3_changes(h_); }

Result<Db> open(const std::filesystem::path& path) {
    install_file_layer();
    begin_call();
    const std::string shown = path.string();
    sqlite3* h = nullptr;
    opening = &shown;
    int rc = sqlite3_open_v2(path.c_str(), &h, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX,
                             nullptr);
    opening = nullptr;
    Db db(h);
    if (rc != SQLITE_OK) return fail(h ? error_text(h) : std::string(sqlite3_errstr(rc)));
    sqlite3_busy_timeout(h, 5000);
    return db;
}

Result<Db> open_read_only(const std::filesystem::path& path, bool immutable, const char* vfs) {
    std::string name = path.string();
    int flags = SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX;
    if (immutable) {
        std::string uri = "file:";
        for (unsigned char c : name) {
            if (c == '%' || c == '?' || c == '#' || c < 0x20) uri += fmt_hex_escape(c);
            else uri += char(c);
        }
        name = uri + "?immutable=1";
        flags |= SQLITE_OPEN_URI;
    }
    install_file_layer();
    begin_call();
    const std::string shown = path.string();
    sqlite3* h = nullptr;
    opening = &shown;
    int rc = sqlite3_open_v2(name.c_str(), &h, flags, vfs);
    opening = nullptr;
    Db db(h);
    if (rc != SQLITE_OK) return fail(h ? error_text(h) : std::string(sqlite3_errstr(rc)));
    sqlite3_extended_result_codes(h, 1);
    sqlite3_busy_timeout(h, 5000);
    return db;
}

Status copy_database(const Db& from, const Db& to) {
    begin_call();
    sqlite3_backup* b = sqlite3_backup_init(to.handle(), "main", from.handle(), "main");
    if (!b) return fail(to.last_error());
    int rc = SQLITE_OK;
    for (int attempt = 0;; ++attempt) {
        rc = sqlite3_backup_step(b, -1);
        if ((rc != SQLITE_BUSY && rc != SQLITE_LOCKED) || attempt == 3) break;
    }
    sqlite3_backup_finish(b);
    if (rc != SQLITE_DONE) {
        return fail(refusal_text(rc).value_or(sqlite3_errstr(rc)));
    }
    return {};
}

void Stmt::finalize() {
    if (s_) {
        sqlite3_finalize(s_);
        s_ = nullptr;
    }
}

void Stmt::check_bind(int rc, int i) {
    if (rc != SQLITE_OK && !bind_error_)
        bind_error_ = "Cannot bind parameter " + std::to_string(i) + ": " + sqlite3_errstr(rc);
}

Stmt& Stmt::bind(int i, int64_t v) {
    check_bind(sqlite3_bind_int64(s_, i, v), i);
    return *this;
}
Stmt& Stmt::bind(int i, double v) {
    check_bind(sqlite3_bind_double(s_, i, v), i);
    return *this;
}
Stmt& Stmt::bind(int i, std::string_view v) {
    check_bind(sqlite3_bind_text64(s_, i, v.data(), v.size(), SQLITE_TRANSIENT, SQLITE_UTF8), i);
    return *this;
}
Stmt& Stmt::bind_blob(int i, std::span<const unsigned char> v) {
    check_bind(sqlite3_bind_blob64(s_, i, v.data(), v.size(), SQLITE_TRANSIENT), i);
    return *this;
}
Stmt& Stmt::bind_null(int i) {
    check_bind(sqlite3_bind_null(s_, i), i);
    return *this;
}

Result<bool> Stmt::step() {
    if (bind_error_) return fail(*bind_error_);
    begin_call();
    int rc = sqlite3_step(s_);
    if (rc == SQLITE_ROW) return true;
    if (rc == SQLITE_DONE) return false;
    return fail(error_text(db_));
}

Status Stmt::run() {
    for (;;) {
        auto r = step();
        if (!r) return std::unexpected(r.error());
        if (!*r) return {};
    }
}

Status Stmt::reset() {
    bind_error_.reset();
    int rc = sqlite3_reset(s_);
    sqlite3_clear_bindings(s_);
    if (rc != SQLITE_OK) return fail(error_text(db_));
    return {};
}

InterruptOn::InterruptOn(const Db& db, const std::atomic<bool>* flag) : db_(db) {
    if (!flag || !db.handle()) return;
    sqlite3_progress_handler(
        db.handle(), 1000,
        [](void* f) noexcept -> int { return static_cast<const std::atomic<bool>*>(f)->load() ? 1 : 0; },
        const_cast<std::atomic<bool>*>(flag));
}

InterruptOn::~InterruptOn() {
    if (db_.handle()) sqlite3_progress_handler(db_.handle(), 0, nullptr, nullptr);
}

Result<Transaction> Transaction::begin(const Db& db) {
    TOMEVA_TRY_VOID(db.exec("BEGIN DEFERRED"));
    return Transaction(db.handle());
}

Status Transaction::commit() {
    if (!h_) return fail("no transaction");
    auto r = Db::exec_on(h_, "COMMIT");
    if (!r) {
        rollback();
        return r;
    }
    h_ = nullptr;
    return {};
}

void Transaction::rollback() {
    if (!h_) return;
    // A failed statement may already have ended the transaction.
    if (!sqlite3_get_autocommit(h_)) (void)Db::exec_on(h_, "ROLLBACK");
    h_ = nullptr;
}

int64_t Stmt::col_int(int i) const { return sqlite3_column_int64(s_, i); }
double Stmt::col_double(int i) const { return sqlite3_column_double(s_, i); }
std::string Stmt::col_text(int i) const {
    auto* p = sqlite3_column_text(s_, i);
    return p ? std::string(reinterpret_cast<const char*>(p), size_t(sqlite3_column_bytes(s_, i))) : std::string();
}

Status register_vec_extension(const std::filesystem::path& path) {
    static std::mutex mu;
    static bool done = false;
    std::lock_guard lk(mu);
    if (done) return {};
    // Without the memory statistics, allocations of connections on other
    // threads take no process-wide lock (they serialise the parallel scans).
    // It only takes effect before SQLite's first use, which the file layer's
    // registration is.
    sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0);
    install_file_layer();
    void* h = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!h) return fail("Cannot load the sqlite-vec extension from " + path.string() + ": " + dlerror());
    void* init = dlsym(h, "sqlite3_vec_init");
    if (!init) return fail("Cannot load the sqlite-vec extension from " + path.string() + ": no sqlite3_vec_init");
    sqlite3_auto_extension(reinterpret_cast<void (*)()>(init));
    done = true;
    return {};
}

std::filesystem::path default_vec_extension_path() {
    char buf[4096];
    ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
    if (n <= 0) return "vec0.so";
    buf[n] = 0;
    return std::filesystem::path(buf).parent_path() / "vec0.so";
}

void register_vec_extension_or_exit() {
    auto r = register_vec_extension(default_vec_extension_path());
    if (!r) {
        std::fprintf(stderr, "Error: %s\n", r.error().message.c_str());
        std::exit(1);
    }
}

std::string f32_blob(std::span<const float> v) {
    std::string out(v.size() * 4, '\0');
    for (size_t i = 0; i < v.size(); ++i) {
        uint32_t bits = std::bit_cast<uint32_t>(v[i]);
        if constexpr (std::endian::native == std::endian::big) bits = __builtin_bswap32(bits);
        std::memcpy(out.data() + 4 * i, &bits, 4);
    }
    return out;
}

}  // namespace tomeva::db
