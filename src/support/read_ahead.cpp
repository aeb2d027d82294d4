#include "support/read_ahead.hpp"

#include <algorithm>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>

#include <sqlite3.h>

#include "support/spares.hpp"

namespace tomeva::db {

namespace {

// One read of the window costs about what a few single-page reads cost.
constexpr int kWindow = 256 * 1024;
// SQLite may read a little past the end of a page handed to it in place (a
// damaged page): so much addressable memory follows every window.
constexpr int kSlack = 256;
// Window memory is taken when a run of reads begins and handed back once
// the file's lock changes, for the next run of any connection: allocated
// (and its pages faulted in) once, not per connection. Beyond this many
// pieces it goes back to the system.
constexpr size_t kKeptWindows = 32;

using Memory = std::unique_ptr<unsigned char[]>;

// Made when the layer is registered, so that no callback allocates it.
Spares<Memory>& spare_memory() {
    static auto* s = new Spares<Memory>(kKeptWindows);  // never destroyed: files may close at exit
    return *s;
}

unsigned char* take_memory() {
    Memory m = spare_memory().take();
    return m ? m.release() : new (std::nothrow) unsigned char[kWindow + kSlack];
}

// A run of the file's bytes read at once, and how many of its pages SQLite
// holds in place.
struct Window {
    unsigned char* data;  // nullptr: no memory taken
    sqlite3_int64 at;
    int len;  // 0: holds nothing
    int refs;

    bool covers(sqlite3_int64 from, int amt) const { return len > 0 && from >= at && from + amt <= at + len; }
};

// The wrapped file; the default layer's own file follows it in the same
// allocation. Two windows: SQLite may still hold a page of one (a b-tree
// leaf) while a run goes on past its end.
struct File {
    sqlite3_file base;
    sqlite3_file* real;
    bool main_db;
    sqlite3_int64 hand_out_limit;  // > 0: pages may be handed to SQLite in place
    Window windows[2];
    sqlite3_int64 last_at;  // where the last read began
    sqlite3_int64 next_at;  // and where it ended
};

sqlite3_vfs* inner = nullptr;
sqlite3_vfs layer;

File* file_of(sqlite3_file* p) { return reinterpret_cast<File*>(p); }
const sqlite3_io_methods& real_methods(File* f) { return *f->real->pMethods; }

void release(Window& w) {
    if (w.data && w.refs == 0) {
        spare_memory().give_back(Memory(w.data));
        w.data = nullptr;
    }
}

// Another connection may change the file whenever this one holds no lock
// on it (or, in write-ahead-log mode, between its read marks).
void forget(File* f) {
    for (Window& w : f->windows) {
        w.len = 0;
        release(w);
    }
}

Window* covering(File* f, sqlite3_int64 at, int amt) {
    for (Window& w : f->windows)
        if (w.covers(at, amt)) return &w;
    return nullptr;
}

// A read that goes on where the last one ended, or that ends where the last
// one began (a chain of pages the other way round), starts a run: the
// window from here on, or up to here, clamped to the file, is read into a
// window that SQLite holds no page of. Nothing when the read is no run or
// fails.
Window* read_window(File* f, sqlite3_int64 at, int amt) {
    if (!f->main_db || amt >= kWindow) return nullptr;
    sqlite3_int64 from = 0, to = 0;
    if (at == f->next_at) {
        sqlite3_int64 size = 0;
        if (real_methods(f).xFileSize(f->real, &size) != SQLITE_OK || size - at <= amt) return nullptr;
        from = at;
        to = std::min<sqlite3_int64>(at + kWindow, size);
    } else if (at + amt == f->last_at && at > 0) {
        from = std::max<sqlite3_int64>(0, at + amt - kWindow);
        to = at + amt;
    } else {
        return nullptr;
    }
    Window* w = nullptr;
    for (Window& c : f->windows)
        if (c.refs == 0 && (!w || c.len == 0)) w = &c;
    if (!w) return nullptr;
    if (!w->data && !(w->data = take_memory())) return nullptr;
    if (real_methods(f).xRead(f->real, w->data, int(to - from), from) != SQLITE_OK) {
        w->len = 0;
        release(*w);
        return nullptr;
    }
    w->at = from;
    w->len = int(to - from);
    return w;
}

void read_at(File* f, sqlite3_int64 at, int amt) {
    f->last_at = at;
    f->next_at = at + amt;
}

int f_close(sqlite3_file* p) noexcept {
    File* f = file_of(p);
    int rc = real_methods(f).xClose(f->real);
    for (Window& w : f->windows) {
        w.refs = 0;
        release(w);
    }
    return rc;
}

int f_read(sqlite3_file* p, void* out, int amt, sqlite3_int64 at) noexcept {
    File* f = file_of(p);
    Window* w = covering(f, at, amt);
    if (!w) w = read_window(f, at, amt);
    read_at(f, at, amt);
    if (w) {
        std::memcpy(out, w->data + (at - w->at), size_t(amt));
        return SQLITE_OK;
    }
    return real_methods(f).xRead(f->real, out, amt, at);
}

int f_write(sqlite3_file* p, const void* in, int amt, sqlite3_int64 at) noexcept {
    File* f = file_of(p);
    forget(f);
    return real_methods(f).xWrite(f->real, in, amt, at);
}

int f_truncate(sqlite3_file* p, sqlite3_int64 size) noexcept {
    File* f = file_of(p);
    forget(f);
    return real_methods(f).xTruncate(f->real, size);
}

int f_sync(sqlite3_file* p, int flags) noexcept { return real_methods(file_of(p)).xSync(file_of(p)->real, flags); }

int f_file_size(sqlite3_file* p, sqlite3_int64* size) noexcept {
    return real_methods(file_of(p)).xFileSize(file_of(p)->real, size);
}

int f_lock(sqlite3_file* p, int level) noexcept {
    File* f = file_of(p);
    forget(f);
    return real_methods(f).xLock(f->real, level);
}

int f_unlock(sqlite3_file* p, int level) noexcept {
    File* f = file_of(p);
    forget(f);
    return real_methods(f).xUnlock(f->real, level);
}

int f_check_reserved(sqlite3_file* p, int* out) noexcept {
    return real_methods(file_of(p)).xCheckReservedLock(file_of(p)->real, out);
}

int f_control(sqlite3_file* p, int op, void* arg) noexcept {
    File* f = file_of(p);
    // The limit of the memory map is this layer's switch for handing pages
    // out in place; the default layer maps nothing.
    if (op == SQLITE_FCNTL_MMAP_SIZE) {
        auto* limit = static_cast<sqlite3_int64*>(arg);
        const sqlite3_int64 asked = *limit;
        *limit = f->hand_out_limit;
        if (asked >= 0) f->hand_out_limit = asked;
        return SQLITE_OK;
    }
    return real_methods(f).xFileControl(f->real, op, arg);
}

int f_sector_size(sqlite3_file* p) noexcept { return real_methods(file_of(p)).xSectorSize(file_of(p)->real); }

int f_device(sqlite3_file* p) noexcept { return real_methods(file_of(p)).xDeviceCharacteristics(file_of(p)->real); }

int f_shm_map(sqlite3_file* p, int region, int size, int extend, void volatile** out) noexcept {
    File* f = file_of(p);
    if (real_methods(f).iVersion < 2) return SQLITE_IOERR;
    return real_methods(f).xShmMap(f->real, region, size, extend, out);
}

int f_shm_lock(sqlite3_file* p, int offset, int n, int flags) noexcept {
    File* f = file_of(p);
    if (real_methods(f).iVersion < 2) return SQLITE_IOERR;
    forget(f);
    return real_methods(f).xShmLock(f->real, offset, n, flags);
}

void f_shm_barrier(sqlite3_file* p) noexcept {
    File* f = file_of(p);
    if (real_methods(f).iVersion >= 2) real_methods(f).xShmBarrier(f->real);
}

int f_shm_unmap(sqlite3_file* p, int drop) noexcept {
    File* f = file_of(p);
    if (real_methods(f).iVersion < 2) return SQLITE_OK;
    return real_methods(f).xShmUnmap(f->real, drop);
}

// A page of a window is handed to SQLite in place, which then makes no copy
// of it in its page cache; it stays until SQLite gives it back. SQLite asks
// only between a lock and its release, for pages outside the log.
int f_fetch(sqlite3_file* p, sqlite3_int64 at, int amt, void** out) noexcept {
    File* f = file_of(p);
    *out = nullptr;
    if (f->hand_out_limit <= 0 || !f->main_db) return SQLITE_OK;
    Window* w = covering(f, at, amt);
    if (!w) w = read_window(f, at, amt);
    if (!w) return SQLITE_OK;  // SQLite reads the page itself
    read_at(f, at, amt);
    ++w->refs;
    *out = w->data + (at - w->at);
    return SQLITE_OK;
}

// A page handed out comes back; without one, everything handed out so far
// has come back and what the windows hold may be out of date.
int f_unfetch(sqlite3_file* p, sqlite3_int64, void* page) noexcept {
    File* f = file_of(p);
    if (!page) {
        forget(f);
        return SQLITE_OK;
    }
    auto* byte = static_cast<unsigned char*>(page);
    for (Window& w : f->windows) {
        if (w.data && w.refs > 0 && byte >= w.data && byte < w.data + kWindow) {
            if (--w.refs == 0 && w.len == 0) release(w);
            break;
        }
    }
    return SQLITE_OK;
}

// SQLite calls the methods from C: nothing may be thrown out of them. They
// allocate only with nothrow new and give memory back to spares that never
// throw.
const sqlite3_io_methods kMethods = {
    3,         f_close,       f_read,   f_write,      f_truncate,    f_sync,        f_file_size,
    f_lock,    f_unlock,      f_check_reserved,       f_control,     f_sector_size, f_device,
    f_shm_map, f_shm_lock,    f_shm_barrier,          f_shm_unmap,   f_fetch,       f_unfetch,
};

int v_open(sqlite3_vfs*, sqlite3_filename name, sqlite3_file* p, int flags, int* out_flags) noexcept {
    File* f = file_of(p);
    f->base.pMethods = nullptr;
    f->real = reinterpret_cast<sqlite3_file*>(f + 1);
    f->main_db = (flags & SQLITE_OPEN_MAIN_DB) != 0;
    f->hand_out_limit = 0;
    for (Window& w : f->windows) w = Window{nullptr, 0, 0, 0};
    f->last_at = f->next_at = -1;
    int rc = inner->xOpen(inner, name, f->real, flags, out_flags);
    // As for any file layer: once the inner file has methods, it is closed
    // through this one, even after a failed open.
    if (f->real->pMethods) f->base.pMethods = &kMethods;
    return rc;
}

}  // namespace

const char* read_ahead_vfs() {
    static std::once_flag once;
    std::call_once(once, [] {
        spare_memory();
        install_file_layer();
        inner = sqlite3_vfs_find(nullptr);
        // Everything but the opening is the default layer's, called with its
        // own handle data.
        layer = *inner;
        layer.pNext = nullptr;
        layer.zName = "tomeva-read-ahead";
        layer.szOsFile = int(sizeof(File)) + inner->szOsFile;
        layer.xOpen = v_open;
        sqlite3_vfs_register(&layer, 0);
    });
    return layer.zName;
}

Result<Db> open_read_ahead(const std::filesystem::path& path) {
    auto db = TOMEVA_TRY(open_read_only(path, false, read_ahead_vfs()));
    // The memory-map limit is what turns on the pager's requests for pages
    // in place (see f_control); nothing is mapped. The pages SQLite still
    // reads itself are mostly read once: a small page cache is enough, and
    // what it takes is not allocated afresh page by page.
    TOMEVA_TRY_VOID(db.exec("PRAGMA mmap_size=1073741824; PRAGMA cache_size=-64"));
    return db;
}

}  // namespace tomeva::db
