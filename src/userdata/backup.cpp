// Backup creation with the minizip writer.
#include "userdata/backup.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <functional>

#include <minizip/ioapi.h>
#include <minizip/zip.h>
#include <sqlite3.h>

#include "index/store.hpp"
#include "support/clock.hpp"
#include "support/json.hpp"
#include "support/sqlite.hpp"
#include "support/uuid.hpp"
#include "support/utf8.hpp"
#include "userdata/notes.hpp"
#include "userdata/settings.hpp"
#include "userdata/update_check.hpp"

namespace tomeva {

namespace fs = std::filesystem;

std::string manifest_text(const Manifest& m) {
    return "{\n  \"format_version\": " + std::to_string(m.format_version) +
           ",\n  \"app_version\": " + json::quote(m.app_version) + ",\n  \"created_at\": " + json::quote(m.created_at) +
           ",\n  \"entry_count\": " + std::to_string(m.entry_count) + "\n}";
}

Result<Manifest> parse_manifest(std::string_view text) {
    auto r = json::read_text(text, [](json::Node n) {
        if (n.kind() != json::Kind::Object) n.invalid_type("struct Manifest");
        Manifest m;
        json::read_struct(n, "Manifest",
                          {{"format_version", json::Missing::Required, [&](json::Node v) { m.format_version = v.as_u32(); }},
                           {"app_version", json::Missing::Required, [&](json::Node v) { m.app_version = v.as_string(); }},
                           {"created_at", json::Missing::Required, [&](json::Node v) { m.created_at = v.as_string(); }},
                           {"entry_count", json::Missing::Required, [&](json::Node v) { m.entry_count = v.as_u64(); }}});
        return m;
    });
    if (!r) return fail("Backup manifest is corrupt");
    return *r;
}

namespace {

constexpr uint64_t kZip32Limit = 4294967296ull;
constexpr std::string_view kSqliteHeader{"SQLite format 3\0", 16};

struct FileId {
    dev_t dev;
    ino_t ino;
    bool operator==(const FileId&) const = default;
};

std::string shown(const fs::path& p) { return utf8_lossy(p.string()); }

bool is_hex8(std::string_view s) {
    if (s.size() != 8) return false;
    for (char c : s)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    return true;
}

// Journal companions and the temporaries of running (or killed) index jobs,
// restores and backups in the data folders: never a finished file.
bool is_transient_name(std::string_view name) {
    for (std::string_view suffix : {"-wal", "-shm", "-journal", ".tmp", ".part", ".restoring"})
        if (name.ends_with(suffix)) return true;
    return false;
}

bool same_file(int fd, const fs::path& path) {
    struct stat a {}, b {};
    return ::fstat(fd, &a) == 0 && ::lstat(path.c_str(), &b) == 0 && a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// A temporary file of one backup, created exclusively under a fresh name. It
// is locked (flock) for as long as the object lives, so a temporary that
// nobody holds is one a killed backup left behind.
class HeldTemp {
public:
    HeldTemp() = default;
    HeldTemp(const HeldTemp&) = delete;
    HeldTemp& operator=(const HeldTemp&) = delete;
    ~HeldTemp() {
        if (fd_ >= 0) {
            if (!kept_) ::unlink(path_.c_str());
            ::close(fd_);
        }
    }

    // `name` makes the path from a tag of 8 hex digits. The errno on failure.
    int create(const std::function<fs::path(const std::string&)>& name) {
        for (int attempt = 0; attempt < 16; ++attempt) {
            fs::path path = name(uuid_v4().substr(0, 8));
            int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
            if (fd < 0) {
                if (errno == EEXIST) continue;
                return errno;
            }
            // Another backup's sweep may have taken the fresh file for an
            // abandoned one before the lock was ours.
            if (::flock(fd, LOCK_EX) == 0 && same_file(fd, path)) {
                path_ = std::move(path);
                fd_ = fd;
                return 0;
            }
            ::close(fd);
        }
        return EEXIST;
    }

    int fd() const { return fd_; }
    const fs::path& path() const { return path_; }
    // The file has been renamed into place: it is no longer removed.
    void keep() { kept_ = true; }

private:
    fs::path path_;
    int fd_ = -1;
    bool kept_ = false;
};

// Removes the file when no live backup holds it.
void remove_if_abandoned(const fs::path& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return;
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0 && same_file(fd, path)) ::unlink(path.c_str());
    ::close(fd);
}

// The files of `dir` whose names pass `match`, removed when abandoned.
void sweep(const fs::path& dir, const std::function<bool(std::string_view)>& match) {
    std::vector<fs::path> found;
    std::error_code ec;
    for (auto it = fs::directory_iterator(dir.empty() ? fs::path(".") : dir, ec);
         !ec && it != fs::directory_iterator(); it.increment(ec))
        if (match(it->path().filename().native())) found.push_back(it->path());
    for (const auto& p : found) remove_if_abandoned(p);
}

// The temporary archive of one backup to dest: "<dest>.<8 hex>.part".
fs::path archive_temp_name(const fs::path& dest, const std::string& tag) {
    fs::path p = dest;
    p += "." + tag + ".part";
    return p;
}
bool is_archive_temp_name(std::string_view name, std::string_view dest_name) {
    constexpr std::string_view kPart = ".part";
    if (name.size() != dest_name.size() + 1 + 8 + kPart.size()) return false;
    return name.starts_with(dest_name) && name[dest_name.size()] == '.' &&
           is_hex8(name.substr(dest_name.size() + 1, 8)) && name.ends_with(kPart);
}

// The snapshot file of one backup, in the data folder (the file system of
// the stores): ".backup-<8 hex>.tmp".
fs::path snapshot_name(const fs::path& data_dir, const std::string& tag) { return data_dir / (".backup-" + tag + ".tmp"); }
bool is_snapshot_name(std::string_view name) {
    constexpr std::string_view kPrefix = ".backup-", kTmp = ".tmp";
    return name.size() == kPrefix.size() + 8 + kTmp.size() && name.starts_with(kPrefix) && name.ends_with(kTmp) &&
           is_hex8(name.substr(kPrefix.size(), 8));
}

bool has_sqlite_header(const fs::path& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    char head[16];
    ssize_t n = ::read(fd, head, sizeof head);
    ::close(fd);
    return n == ssize_t(sizeof head) && std::string_view(head, sizeof head) == kSqliteHeader;
}

enum class Snapshot { Made, NotADatabase, Failed };

// Copies the database at `src` into the (emptied) snapshot file through the
// online backup: one step, so the copy is one consistent state of the
// database even while another connection or process writes it.
Snapshot snapshot_database(const fs::path& src, const HeldTemp& snap) {
    if (::ftruncate(snap.fd(), 0) != 0) return Snapshot::Failed;
    sqlite3* from = nullptr;
    int rc = sqlite3_open_v2(src.c_str(), &from, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr);
    StoreReader source{db::Db(from), src};
    if (rc != SQLITE_OK) return Snapshot::Failed;
    sqlite3_busy_timeout(from, 5000);
    sqlite3* to = nullptr;
    rc = sqlite3_open_v2(snap.path().c_str(), &to, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr);
    db::Db target(to);
    if (rc != SQLITE_OK || !target.exec("PRAGMA journal_mode=OFF; PRAGMA synchronous=OFF;")) return Snapshot::Failed;
    sqlite3_backup* b = sqlite3_backup_init(to, "main", from, "main");
    if (!b) return Snapshot::Failed;
    for (int attempt = 0;; ++attempt) {
        rc = sqlite3_backup_step(b, -1);
        if ((rc != SQLITE_BUSY && rc != SQLITE_LOCKED) || attempt == 3) break;
    }
    sqlite3_backup_finish(b);
    if (rc == SQLITE_DONE) return Snapshot::Made;
    if (rc == SQLITE_NOTADB || rc == SQLITE_CORRUPT) return Snapshot::NotADatabase;
    return Snapshot::Failed;
}

// minizip's stdio functions over a stream that is already open.
voidpf ZCALLBACK open_prepared(voidpf opaque, const void*, int) { return opaque; }

class ArchiveWriter {
public:
    ArchiveWriter(zipFile zf, std::vector<FileId> skip, fs::path data_dir)
        : zf_(zf), skip_(std::move(skip)), data_dir_(std::move(data_dir)) {}

    // The bytes of `path` as one entry; `source` names the file in errors.
    Status add_bytes(const fs::path& path, const std::string& name, const fs::path& source) {
        zip_fileinfo info{};
        info.tmz_date.tm_year = 1980;
        info.tmz_date.tm_mon = 0;
        info.tmz_date.tm_mday = 1;
        if (zipOpenNewFileInZip3_64(zf_, name.c_str(), &info, nullptr, 0, nullptr, 0, nullptr, Z_DEFLATED, 6, 0,
                                    -MAX_WBITS, DEF_MEM_LEVEL, Z_DEFAULT_STRATEGY, nullptr, 0, 0) != ZIP_OK)
            return fail("Cannot start zip entry " + name);
        int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) {
            zipCloseFileInZip(zf_);
            return fail("Cannot read " + shown(source));
        }
        char buf[8192];
        uint64_t total = 0;
        bool ok = true;
        for (;;) {
            ssize_t n = ::read(fd, buf, sizeof buf);
            if (n < 0) {
                if (errno == EINTR) continue;
                ok = false;
                break;
            }
            if (n == 0) break;
            total += uint64_t(n);
            if (total >= kZip32Limit || zipWriteInFileInZip(zf_, buf, unsigned(n)) != ZIP_OK) {
                ok = false;
                break;
            }
        }
        ::close(fd);
        if (zipCloseFileInZip(zf_) != ZIP_OK) ok = false;
        if (!ok) return fail("Cannot archive " + shown(source));
        return {};
    }

    // A database goes in as a snapshot, anything else as its bytes.
    Status add_file(const fs::path& path, const std::string& name) {
        if (!path.filename().native().ends_with(".db") || !has_sqlite_header(path)) return add_bytes(path, name, path);
        if (snapshot_.fd() < 0 &&
            snapshot_.create([&](const std::string& tag) { return snapshot_name(data_dir_, tag); }) != 0)
            return fail("Cannot archive " + shown(path));
        switch (snapshot_database(path, snapshot_)) {
        case Snapshot::Made: return add_bytes(snapshot_.path(), name, path);
        case Snapshot::NotADatabase: return add_bytes(path, name, path);
        case Snapshot::Failed: break;
        }
        return fail("Cannot archive " + shown(path));
    }

    // Depth first, in listing order; folders already on the walk's path
    // (link cycles) and the archive itself are skipped, and with
    // `skip_transient` the transient files of the data folders.
    Result<uint64_t> add_dir(const fs::path& dir, const std::string& prefix, bool skip_transient) {
        struct stat dst {};
        if (::stat(dir.c_str(), &dst) != 0) return fail("Cannot list " + shown(dir));
        FileId id{dst.st_dev, dst.st_ino};
        for (const auto& open : walking_)
            if (open == id) return uint64_t(0);
        DIR* d = ::opendir(dir.c_str());
        if (!d) return fail("Cannot list " + shown(dir));
        walking_.push_back(id);
        uint64_t count = 0;
        Status failed;
        for (;;) {
            errno = 0;
            dirent* e = ::readdir(d);
            if (!e) {
                if (errno != 0) failed = fail(os_error_text(errno));
                break;
            }
            std::string_view raw = e->d_name;
            if (raw == "." || raw == "..") continue;
            fs::path item = dir / std::string(raw);
            std::string name = prefix + "/" + utf8_lossy(raw);
            struct stat st {};
            if (::stat(item.c_str(), &st) != 0) continue;
            if (S_ISDIR(st.st_mode)) {
                auto n = add_dir(item, name, skip_transient);
                if (!n) {
                    failed = std::unexpected(n.error());
                    break;
                }
                count += *n;
            } else if (S_ISREG(st.st_mode)) {
                if ((skip_transient && is_transient_name(raw)) || is_skipped(st)) continue;
                auto r = add_file(item, name);
                if (!r) {
                    failed = r;
                    break;
                }
                ++count;
            }
        }
        ::closedir(d);
        walking_.pop_back();
        if (!failed) return std::unexpected(failed.error());
        return count;
    }

    bool is_skipped(const struct stat& st) const {
        for (const auto& s : skip_)
            if (s == FileId{st.st_dev, st.st_ino}) return true;
        return false;
    }

private:
    zipFile zf_;
    std::vector<FileId> skip_;
    fs::path data_dir_;
    HeldTemp snapshot_;  // created for the first database
    std::vector<FileId> walking_;
};

bool is_file(const fs::path& p, struct stat& st) { return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode); }
bool is_dir(const fs::path& p) {
    struct stat st {};
    return ::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

Status write_manifest(zipFile zf, const Manifest& m) {
    zip_fileinfo info{};
    info.tmz_date.tm_year = 1980;
    info.tmz_date.tm_mday = 1;
    if (zipOpenNewFileInZip3_64(zf, "manifest.json", &info, nullptr, 0, nullptr, 0, nullptr, Z_DEFLATED, 6, 0,
                                -MAX_WBITS, DEF_MEM_LEVEL, Z_DEFAULT_STRATEGY, nullptr, 0, 0) != ZIP_OK)
        return fail("Cannot write manifest");
    std::string text = manifest_text(m);
    if (zipWriteInFileInZip(zf, text.data(), unsigned(text.size())) != ZIP_OK || zipCloseFileInZip(zf) != ZIP_OK)
        return fail("Cannot write manifest body");
    return {};
}

}  // namespace

Result<uint64_t> backup_create(const ShellHandle& shell, std::string_view dest_path) {
    auto data_dir = TOMEVA_TRY(ensure_app_data_dir(shell));
    auto settings = TOMEVA_TRY(settings_load(shell));
    auto notes = TOMEVA_TRY(notes_dir(shell, settings));
    const std::string version(kAppVersion);

    const std::string dest_shown = utf8_lossy(dest_path);
    if (dest_path.find('\0') != std::string_view::npos) return fail("Cannot create backup file: " + dest_shown);
    const fs::path dest{std::string(dest_path)};
    std::vector<FileId> skip;
    struct stat st {};
    if (::stat(dest.c_str(), &st) == 0) {
        if (S_ISDIR(st.st_mode)) return fail("Cannot create backup file: " + dest_shown);
        skip.push_back({st.st_dev, st.st_ino});
    }

    // Each backup writes an archive of its own beside dest and renames it
    // over dest once complete; what killed backups left is removed first.
    const std::string dest_name = dest.filename().string();
    sweep(dest.parent_path(), [&](std::string_view n) { return is_archive_temp_name(n, dest_name); });
    sweep(data_dir, is_snapshot_name);
    HeldTemp temp;
    if (temp.create([&](const std::string& tag) { return archive_temp_name(dest, tag); }) != 0)
        return fail("Cannot create backup file: " + dest_shown);
    if (::fstat(temp.fd(), &st) == 0) skip.push_back({st.st_dev, st.st_ino});

    int stream_fd = ::dup(temp.fd());
    FILE* fp = stream_fd >= 0 ? ::fdopen(stream_fd, "r+b") : nullptr;
    if (!fp) {
        if (stream_fd >= 0) ::close(stream_fd);
        return fail("Cannot create backup file: " + dest_shown);
    }
    zlib_filefunc64_def io;
    fill_fopen64_filefunc(&io);
    io.zopen64_file = open_prepared;
    io.opaque = fp;
    zipFile zf = zipOpen2_64(temp.path().c_str(), APPEND_STATUS_CREATE, nullptr, &io);
    if (!zf) {
        std::fclose(fp);
        return fail("Cannot create backup file: " + dest_shown);
    }

    ArchiveWriter w(zf, skip, data_dir);
    auto packed = [&]() -> Result<uint64_t> {
        uint64_t count = 0;
        for (const char* name : {"settings.json", "library.json", "campaigns.json", "library_index.db"}) {
            struct stat fst {};
            fs::path p = data_dir / name;
            if (!is_file(p, fst) || w.is_skipped(fst)) continue;
            TOMEVA_TRY_VOID(w.add_file(p, std::string("data/") + name));
            ++count;
        }
        for (const char* name : {"campaign_files", "indexes"}) {
            fs::path p = data_dir / name;
            if (is_dir(p)) count += TOMEVA_TRY(w.add_dir(p, std::string("data/") + name, true));
        }
        // The notes folder may be any folder of the user's: all of it goes in.
        if (is_dir(notes)) count += TOMEVA_TRY(w.add_dir(notes, "notes", false));
        return count;
    }();
    Manifest m;
    m.app_version = version;
    m.entry_count = packed ? *packed : 0;
    Status written = packed ? Status{} : Status(std::unexpected(packed.error()));
    if (written) {
        m.created_at = rfc3339_now();
        written = write_manifest(zf, m);
    }
    // Closing the writer closes the stream; the lock stays with temp.
    if (zipClose(zf, nullptr) != ZIP_OK && written) written = fail("Cannot finalise backup archive");
    TOMEVA_TRY_VOID(written);
    if (::fsync(temp.fd()) != 0 || ::rename(temp.path().c_str(), dest.c_str()) != 0)
        return fail("Cannot finalise backup archive");
    temp.keep();
    return m.entry_count;
}

}  // namespace tomeva
