#include "support/read_ahead.hpp"

#include <algorithm>
#include <cstring>
#include <mutex>

#include <sqlite3.h>

namespace tomeva::db {

namespace {

// One read of the window costs about what a few single-page reads cost.
constexpr int kWindow = 256 * 1024;

// The wrapped file; the default layer's own file follows it in the same
// allocation.
struct File {
    sqlite3_file base;
    sqlite3_file* real;
    bool main_db;
    unsigned char* window;  // allocated on the first run of reads
    sqlite3_int64 window_at;
    int window_len;          // 0: nothing held
    sqlite3_int64 next_at;   // where the last read ended
};

sqlite3_vfs* inner = nullptr;
sqlite3_vfs layer;

File* file_of(sqlite3_file* p) { return reinterpret_cast<File*>(p); }
const sqlite3_io_methods& real_methods(File* f) { return *f->real->pMethods; }

// Another connection may change the file whenever this one holds no lock
// on it (or, in write-ahead-log mode, between its read marks).
void forget(File* f) { f->window_len = 0; }

int f_close(sqlite3_file* p) {
    File* f = file_of(p);
    int rc = real_methods(f).xClose(f->real);
    sqlite3_free(f->window);
    f->window = nullptr;
    return rc;
}

int f_read(sqlite3_file* p, void* out, int amt, sqlite3_int64 at) {
    File* f = file_of(p);
    if (f->window_len > 0 && at >= f->window_at && at + amt <= f->window_at + f->window_len) {
        std::memcpy(out, f->window + (at - f->window_at), size_t(amt));
        f->next_at = at + amt;
        return SQLITE_OK;
    }
    // A read that goes on where the last one ended starts a run: read the
    // window from here, clamped to the file's end.
    const bool run = f->main_db && at == f->next_at && amt < kWindow;
    f->next_at = at + amt;
    sqlite3_int64 size = 0;
    if (run && real_methods(f).xFileSize(f->real, &size) == SQLITE_OK && size - at > amt) {
        if (!f->window) f->window = static_cast<unsigned char*>(sqlite3_malloc(kWindow));
        if (f->window) {
            const int len = int(std::min<sqlite3_int64>(kWindow, size - at));
            if (real_methods(f).xRead(f->real, f->window, len, at) == SQLITE_OK) {
                f->window_at = at;
                f->window_len = len;
                std::memcpy(out, f->window, size_t(amt));
                return SQLITE_OK;
            }
            forget(f);
        }
    }
    return real_methods(f).xRead(f->real, out, amt, at);
}

int f_write(sqlite3_file* p, const void* in, int amt, sqlite3_int64 at) {
    File* f = file_of(p);
    forget(f);
    return real_methods(f).xWrite(f->real, in, amt, at);
}

int f_truncate(sqlite3_file* p, sqlite3_int64 size) {
    File* f = file_of(p);
    forget(f);
    return real_methods(f).xTruncate(f->real, size);
}

int f_sync(sqlite3_file* p, int flags) { return real_methods(file_of(p)).xSync(file_of(p)->real, flags); }

int f_file_size(sqlite3_file* p, sqlite3_int64* size) {
    return real_methods(file_of(p)).xFileSize(file_of(p)->real, size);
}

int f_lock(sqlite3_file* p, int level) {
    File* f = file_of(p);
    forget(f);
    return real_methods(f).xLock(f->real, level);
}

int f_unlock(sqlite3_file* p, int level) {
    File* f = file_of(p);
    forget(f);
    return real_methods(f).xUnlock(f->real, level);
}

int f_check_reserved(sqlite3_file* p, int* out) {
    return real_methods(file_of(p)).xCheckReservedLock(file_of(p)->real, out);
}

int f_control(sqlite3_file* p, int op, void* arg) {
    return real_methods(file_of(p)).xFileControl(file_of(p)->real, op, arg);
}

int f_sector_size(sqlite3_file* p) { return real_methods(file_of(p)).xSectorSize(file_of(p)->real); }

int f_device(sqlite3_file* p) { return real_methods(file_of(p)).xDeviceCharacteristics(file_of(p)->real); }

int f_shm_map(sqlite3_file* p, int region, int size, int extend, void volatile** out) {
    File* f = file_of(p);
    if (real_methods(f).iVersion < 2) return SQLITE_IOERR;
    return real_methods(f).xShmMap(f->real, region, size, extend, out);
}

int f_shm_lock(sqlite3_file* p, int offset, int n, int flags) {
    File* f = file_of(p);
    if (real_methods(f).iVersion < 2) return SQLITE_IOERR;
    forget(f);
    return real_methods(f).xShmLock(f->real, offset, n, flags);
}

void f_shm_barrier(sqlite3_file* p) {
    File* f = file_of(p);
    if (real_methods(f).iVersion >= 2) real_methods(f).xShmBarrier(f->real);
}

int f_shm_unmap(sqlite3_file* p, int drop) {
    File* f = file_of(p);
    if (real_methods(f).iVersion < 2) return SQLITE_OK;
    return real_methods(f).xShmUnmap(f->real, drop);
}

int f_fetch(sqlite3_file* p, sqlite3_int64 at, int amt, void** out) {
    File* f = file_of(p);
    *out = nullptr;
    if (real_methods(f).iVersion < 3) return SQLITE_OK;
    return real_methods(f).xFetch(f->real, at, amt, out);
}

int f_unfetch(sqlite3_file* p, sqlite3_int64 at, void* mapped) {
    File* f = file_of(p);
    if (real_methods(f).iVersion < 3) return SQLITE_OK;
    return real_methods(f).xUnfetch(f->real, at, mapped);
}

const sqlite3_io_methods kMethods = {
    3,         f_close,       f_read,   f_write,      f_truncate,    f_sync,        f_file_size,
    f_lock,    f_unlock,      f_check_reserved,       f_control,     f_sector_size, f_device,
    f_shm_map, f_shm_lock,    f_shm_barrier,          f_shm_unmap,   f_fetch,       f_unfetch,
};

int v_open(sqlite3_vfs*, sqlite3_filename name, sqlite3_file* p, int flags, int* out_flags) {
    File* f = file_of(p);
    f->base.pMethods = nullptr;
    f->real = reinterpret_cast<sqlite3_file*>(f + 1);
    f->main_db = (flags & SQLITE_OPEN_MAIN_DB) != 0;
    f->window = nullptr;
    f->window_at = 0;
    f->window_len = 0;
    f->next_at = -1;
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

}  // namespace tomeva::db
