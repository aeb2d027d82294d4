// Backup creation with the minizip writer.
#include "userdata/backup.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <functional>
#include <optional>
#include <set>

#include <fmt/format.h>
#include <minizip/ioapi.h>
#include <minizip/zip.h>
#include <sqlite3.h>

#include "index/store.hpp"
#include "library/campaigns.hpp"
#include "library/library.hpp"
#include "support/atomic_write.hpp"
#include "support/destination.hpp"
#include "support/descriptor.hpp"
#include "support/file_record.hpp"
#include "support/held_temp.hpp"
#include "support/temporaries.hpp"
#include "support/regular_file.hpp"
#include "support/clock.hpp"
#include "support/json.hpp"
#include "support/sqlite.hpp"
#include "support/uuid.hpp"
#include "support/utf8.hpp"
#include "userdata/destination_check.hpp"
#include "userdata/notes.hpp"
#include "userdata/settings.hpp"
#include "userdata/update_check.hpp"

namespace tomeva {

namespace fs = std::filesystem;

std::string size_text(uint64_t bytes) {
    if (bytes < 1024) return fmt::format("{} bytes", bytes);
    static constexpr const char* units[] = {"KiB", "MiB", "GiB", "TiB", "PiB", "EiB"};
    double v = double(bytes) / 1024;
    size_t u = 0;
    while (v >= 1024 && u + 1 < std::size(units)) {
        v /= 1024;
        ++u;
    }
    return fmt::format("{:.1f} {}", v, units[u]);
}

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
// Where a database's header holds its write and read versions: 2 for a
// write-ahead log.
constexpr off_t kLogModeOffset = 18;


std::string shown(const fs::path& p) { return utf8_lossy(p.string()); }

// Journal companions and the temporaries of running (or killed) index jobs,
// restores and backups in the data folders: never a finished file.
bool is_transient_name(std::string_view name) {
    for (std::string_view suffix : {"-wal", "-shm", "-journal", ".tmp", ".part", ".restoring"})
        if (name.ends_with(suffix)) return true;
    return false;
}

// Nothing is at the path any more (a link that leads nowhere is there).
bool gone(const fs::path& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) != 0 && errno == ENOENT;
}

// The temporaries of one backup beside its destination, under short names
// of their own (recorded in the data folder): the archive
// ".tomeva-<8 hex>.part" and a database's snapshot ".tomeva-<8 hex>.snap".
std::string archive_temp_name(const std::string& tag) { return own_name(tag, ".part"); }
std::string snapshot_temp_name(const std::string& tag) { return own_name(tag, ".snap"); }

// minizip's stdio functions over a stream that is already open, keeping
// the errno of the first write, seek (which writes out what is buffered) or
// close that failed.
struct DestStream {
    FILE* fp = nullptr;
    int err = 0;
    void note_failure() {
        if (err == 0) err = errno ? errno : EIO;
    }
};
voidpf ZCALLBACK open_prepared(voidpf opaque, const void*, int) { return static_cast<DestStream*>(opaque)->fp; }
uLong ZCALLBACK write_noting(voidpf opaque, voidpf stream, const void* buf, uLong size) {
    size_t n = std::fwrite(buf, 1, size, static_cast<FILE*>(stream));
    if (n < size) static_cast<DestStream*>(opaque)->note_failure();
    return uLong(n);
}
long ZCALLBACK seek_noting(voidpf opaque, voidpf stream, ZPOS64_T offset, int origin) {
    const int whence = origin == ZLIB_FILEFUNC_SEEK_CUR ? SEEK_CUR : origin == ZLIB_FILEFUNC_SEEK_END ? SEEK_END : SEEK_SET;
    if (::fseeko(static_cast<FILE*>(stream), off_t(offset), whence) == 0) return 0;
    static_cast<DestStream*>(opaque)->note_failure();
    return -1;
}
int ZCALLBACK close_noting(voidpf opaque, voidpf stream) {
    int r = std::fclose(static_cast<FILE*>(stream));
    if (r != 0) static_cast<DestStream*>(opaque)->note_failure();
    return r;
}

// Whether a write-ahead log with content lies beside the database.
bool has_log(const fs::path& db) {
    fs::path wal = db;
    wal += "-wal";
    struct stat st {};
    return ::stat(wal.c_str(), &st) == 0 && st.st_size > 0;
}

// The name of the book of library.json whose store is `path`.
std::optional<std::string> book_of_store(const std::vector<BookEntry>& books, const fs::path& data_dir,
                                         const fs::path& path) {
    for (const auto& b : books) {
        if (fs::path(b.path) == path) return b.name;
        auto here = store_in_data_folder(data_dir, b.path);
        if (here && *here == path) return b.name;
    }
    return std::nullopt;
}

bool inside(const fs::path& p, const fs::path& folder) {
    auto a = p.begin();
    for (auto b = folder.begin(); b != folder.end(); ++b, ++a)
        if (a == p.end() || *a != *b) return false;
    return true;
}

class ArchiveWriter {
public:
    // dest: the path the user gave; place: the folder the archive is written in.
    ArchiveWriter(zipFile zf, DestStream& stream, std::vector<FileIdentity> skip, fs::path data_dir, fs::path dest,
                  const OpenFolder& place, FileRecord& record)
        : zf_(zf), stream_(stream), skip_(std::move(skip)), data_dir_(std::move(data_dir)), dest_(std::move(dest)),
          place_(place), record_(record) {
        std::error_code ec;
        data_root_ = fs::weakly_canonical(data_dir_, ec);
        if (auto text = read_text_file(library_file_path(data_dir_)))
            if (auto lib = read_library(*text)) books_ = std::move(lib->books);
    }

    // Packs one file: a data file (`rel`: its path below the data folder)
    // only as the restore would take it, a note as it is. False: the file
    // was gone when it came to be read.
    Result<bool> add_file(const fs::path& path, const std::string& name, const std::optional<std::string>& rel) {
        before_backup_file(path);
        if (rel) {
            TOMEVA_TRY_VOID(check_link(path));
            if (rel->ends_with(".db")) return add_database(path, name);
        }
        Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
        if (fd.get() < 0) {
            if (gone(path)) return false;
            return fail("Cannot read " + shown(path) + ": " + os_error_text(errno));
        }
        // A note is measured as it is opened and as it is read, so one that
        // grows meanwhile is refused all the same.
        const bool note = !rel && is_note_file_name(path.filename().string());
        struct stat st {};
        if (note && ::fstat(fd.get(), &st) == 0 && uint64_t(st.st_size) > kMaxNoteSize)
            return std::unexpected(note_too_large(path).error());
        TOMEVA_TRY_VOID(add_stream(fd.get(), name, path, note ? std::optional(kMaxNoteSize) : std::nullopt));
        return true;
    }

    Status note_too_large(const fs::path& path) const {
        return fail("Cannot back up the note " + shown(path) + ": it is larger than the " + size_text(kMaxNoteSize) +
                    " a note may have. Move it out of the notes folder, then back up again.");
    }

    // One of the data files that go in under the writers' locks, read whole
    // (a database as a snapshot) and checked as the restore checks it;
    // nothing when it is not there.
    Result<std::optional<std::string>> take_data_file(const fs::path& path, const std::string& rel) {
        TOMEVA_TRY_VOID(check_link(path));
        if (rel.ends_with(".db")) {
            auto bytes = TOMEVA_TRY(database_bytes(path));
            return bytes;
        }
        // Opened only as a regular file: nothing waits on a pipe under the locks.
        auto text = read_regular_file(path);
        if (!text) {
            if (gone(path)) return std::optional<std::string>();
            return fail("Cannot read " + shown(path) + ": " + text.error().message);
        }
        if (auto ok = check_data_text(rel, *text); !ok) return std::unexpected(refuse(path, ok.error().message).error());
        return std::optional<std::string>(std::move(*text));
    }

    // Depth first, in listing order; folders already on the walk's path
    // (link cycles) and the archive itself are skipped, and in the data
    // folders their transient files. `rel` is the folder's path below the
    // data folder, none for the notes.
    Result<uint64_t> add_dir(const fs::path& dir, const std::string& prefix, const std::optional<std::string>& rel) {
        struct stat dst {};
        if (::stat(dir.c_str(), &dst) != 0) return fail("Cannot list " + shown(dir));
        FileIdentity id{dst.st_dev, dst.st_ino};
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
            std::optional<std::string> item_rel;
            if (rel) item_rel = *rel + "/" + std::string(raw);
            struct stat st {};
            if (::stat(item.c_str(), &st) != 0) {
                // What is gone since the listing is no longer part of the
                // data; a data file that cannot be looked at (a link that
                // leads nowhere) is not left out without a word.
                if (rel && !is_transient_name(raw) && !gone(item)) {
                    failed = fail("Cannot read " + shown(item) + ": " + os_error_text(errno));
                    break;
                }
                continue;
            }
            if (S_ISDIR(st.st_mode)) {
                auto n = add_dir(item, name, item_rel);
                if (!n) {
                    failed = std::unexpected(n.error());
                    break;
                }
                count += *n;
            } else if (S_ISREG(st.st_mode)) {
                if ((rel && is_transient_name(raw)) || is_skipped(st)) continue;
                if (dir == stores_dir_ && raw.ends_with(".db") && !stores_.count(std::string(raw))) continue;
                auto r = add_file(item, name, item_rel);
                if (!r) {
                    failed = std::unexpected(r.error());
                    break;
                }
                if (*r) ++count;
            }
        }
        ::closedir(d);
        walking_.pop_back();
        if (!failed) return std::unexpected(failed.error());
        return count;
    }

    // Only the stores of `dir` named here are packed: the ones that were
    // there when library.json and the registry were taken.
    void keep_stores(fs::path dir, std::set<std::string> names) {
        stores_dir_ = std::move(dir);
        stores_ = std::move(names);
    }

    bool is_skipped(const struct stat& st) const {
        for (const auto& s : skip_)
            if (s == FileIdentity{st.st_dev, st.st_ino}) return true;
        return false;
    }

    // A write into the archive failed: the destination's cause when known.
    Status archive_failed(const fs::path& source) const {
        if (stream_.err != 0)
            return fail("Cannot write the backup file " + shown(dest_) + ": " + os_error_text(stream_.err));
        return fail("Cannot archive " + shown(source));
    }

    // A file the restore would refuse: the backup fails naming it, or the
    // book whose store it is.
    Status refuse(const fs::path& path, const std::string& why) const {
        if (auto book = book_of_store(books_, data_dir_, path))
            return fail("Cannot back up the book \"" + *book + "\": its store " + shown(path) + " " + why +
                        ". Re-index or remove the book, then back up again.");
        return fail("Cannot back up " + shown(path) + ": it " + why + ".");
    }

    Status open_entry(const std::string& name, const fs::path& source) {
        zip_fileinfo info{};
        info.tmz_date.tm_year = 1980;
        info.tmz_date.tm_mon = 0;
        info.tmz_date.tm_mday = 1;
        if (zipOpenNewFileInZip3_64(zf_, name.c_str(), &info, nullptr, 0, nullptr, 0, nullptr, Z_DEFLATED, 6, 0,
                                    -MAX_WBITS, DEF_MEM_LEVEL, Z_DEFAULT_STRATEGY, nullptr, 0, 0) != ZIP_OK) {
            if (stream_.err != 0) return archive_failed(source);
            return fail("Cannot start zip entry " + name);
        }
        return {};
    }

    Status add_bytes(std::string_view bytes, const std::string& name, const fs::path& source) {
        TOMEVA_TRY_VOID(open_entry(name, source));
        bool ok = bytes.size() < kZip32Limit;
        for (size_t at = 0; ok && at < bytes.size(); at += 8192) {
            const size_t n = std::min<size_t>(8192, bytes.size() - at);
            ok = zipWriteInFileInZip(zf_, bytes.data() + at, unsigned(n)) == ZIP_OK;
        }
        if (zipCloseFileInZip(zf_) != ZIP_OK) ok = false;
        if (!ok) return archive_failed(source);
        return {};
    }

    // The bytes of an open file, from its start, as one entry; `source`
    // names the file in errors. A note past `note_limit` fails the backup.
    Status add_stream(int fd, const std::string& name, const fs::path& source,
                      std::optional<uint64_t> note_limit = std::nullopt) {
        TOMEVA_TRY_VOID(open_entry(name, source));
        char buf[8192];
        uint64_t total = 0;
        int read_err = ::lseek(fd, 0, SEEK_SET) == 0 ? 0 : errno;
        bool ok = read_err == 0, too_large = false;
        while (ok) {
            ssize_t n = ::read(fd, buf, sizeof buf);
            if (n < 0) {
                if (errno == EINTR) continue;
                read_err = errno;
                ok = false;
                break;
            }
            if (n == 0) break;
            total += uint64_t(n);
            too_large = note_limit && total > *note_limit;
            if (too_large || total >= kZip32Limit || zipWriteInFileInZip(zf_, buf, unsigned(n)) != ZIP_OK) ok = false;
        }
        if (zipCloseFileInZip(zf_) != ZIP_OK) ok = false;
        if (too_large) return note_too_large(source);
        if (read_err != 0) return fail("Cannot archive " + shown(source) + ": " + os_error_text(read_err));
        if (!ok) return archive_failed(source);
        return {};
    }

    // A data file that is a link must lead to a file in the data folder.
    Status check_link(const fs::path& path) const {
        struct stat lst {};
        if (::lstat(path.c_str(), &lst) != 0 || !S_ISLNK(lst.st_mode)) return {};
        std::error_code ec;
        fs::path real = fs::canonical(path, ec);
        if (ec) return fail("Cannot read " + shown(path) + ": " + os_error_text(ec.value()));
        if (!inside(real, data_root_)) return refuse(path, "is a link to " + shown(real) + ", outside the data folder");
        return {};
    }

    // Copies the database at `path` into `target` with the online backup:
    // one consistent state, even while it is written.
    Status snapshot(const fs::path& path, const db::Db& target) const {
        for (bool immutable : {false, true}) {
            auto opened = db::open_read_only(path, immutable);
            if (!opened) return refuse(path, "is not a sound database (" + opened.error().message + ")");
            StoreReader source{std::move(*opened), path};
            auto copied = db::copy_database(source, target);
            // A reader needs a shared-memory file beside a database in WAL
            // mode; where the folder cannot take one (full, read-only) and
            // no log holds commits, nothing can change the file meanwhile.
            if (!copied && !immutable && copied.error().message == "disk I/O error" && !has_log(path)) continue;
            if (!copied) {
                const std::string& why = copied.error().message;
                if (why == "file is not a database" || why == "database disk image is malformed")
                    return refuse(path, "is not a sound database (" + why + ")");
                // A snapshot that does not fit is the destination's fault.
                if (why == "database or disk is full")
                    return fail("Cannot write the backup file " + shown(dest_) + ": " + why);
                return fail("Cannot archive " + shown(path) + ": " + why);
            }
            return {};
        }
        return {};
    }

    // A database too small for a sound one fails as the restore would.
    Status check_size(const fs::path& path, const struct stat& st) const {
        if (st.st_size < 2)
            return refuse(path, st.st_size == 1 ? "is not a sound database (1 byte)" : "is not a sound database (0 bytes)");
        return {};
    }

    // A small database's snapshot, taken in memory and checked; nothing when
    // it is gone.
    Result<std::optional<std::string>> database_bytes(const fs::path& path) const {
        struct stat st {};
        if (::stat(path.c_str(), &st) != 0) {
            if (gone(path)) return std::optional<std::string>();
            return fail("Cannot read " + shown(path) + ": " + os_error_text(errno));
        }
        TOMEVA_TRY_VOID(check_size(path, st));
        auto memory = db::open(":memory:");
        if (!memory) return fail("Cannot archive " + shown(path) + ": " + memory.error().message);
        if (auto copied = snapshot(path, *memory); !copied) {
            if (gone(path)) return std::optional<std::string>();
            return std::unexpected(copied.error());
        }
        sqlite3_int64 size = 0;
        unsigned char* raw = sqlite3_serialize(memory->handle(), "main", &size, 0);
        if (!raw) return fail("Cannot archive " + shown(path));
        std::string bytes(reinterpret_cast<const char*>(raw), size_t(size));
        sqlite3_free(raw);
        if (auto sound = check_database_content(*memory, bytes.size()); !sound)
            return std::unexpected(refuse(path, sound.error().message).error());
        return std::optional<std::string>(std::move(bytes));
    }

    // A database goes in as a snapshot taken with the online backup into a
    // file beside the archive (never in the data folder), checked as the
    // restore checks it, without log files beside it. The snapshot's name
    // goes once it is written and checked; what a killed backup left is its
    // record's.
    Result<bool> add_database(const fs::path& path, const std::string& name) {
        struct stat st {};
        if (::stat(path.c_str(), &st) != 0) {
            if (gone(path)) return false;
            return fail("Cannot read " + shown(path) + ": " + os_error_text(errno));
        }
        TOMEVA_TRY_VOID(check_size(path, st));
        auto unwritable = [&](const std::string& why) { return fail("Cannot write the backup file " + shown(dest_) + ": " + why); };
        HeldTemp snap;
        if (auto made = snap.create(place_, snapshot_temp_name, &record_); !made) return unwritable(made.error().message);
        // Reached through the open folder, whatever its path leads to meanwhile.
        const fs::path snap_path = place_.through(snap.name());
        {
            auto target = db::open(snap_path);
            if (!target) return unwritable(target.error().message);
            if (!target->exec("PRAGMA journal_mode=OFF; PRAGMA synchronous=OFF;")) return unwritable(target->last_error());
            if (auto copied = snapshot(path, *target); !copied) {
                if (gone(path)) return false;
                return std::unexpected(copied.error());
            }
        }
        // The copied header names the source's write-ahead log mode, in which
        // a reader would make log files beside the snapshot: the check reads
        // it as a database without a log, and the header is given back after.
        unsigned char mode[2] = {0, 0};
        if (::pread(snap.fd(), mode, 2, kLogModeOffset) != 2) return fail("Cannot archive " + shown(path));
        const bool logged = mode[0] == 2 || mode[1] == 2;
        static const unsigned char kNoLog[2] = {1, 1};
        if (logged && ::pwrite(snap.fd(), kNoLog, 2, kLogModeOffset) != 2) return unwritable(os_error_text(errno));
        if (::fstat(snap.fd(), &st) != 0) return fail("Cannot archive " + shown(path));
        {
            auto check = db::open_read_only(snap_path);
            if (!check) return std::unexpected(refuse(path, "is not a sound database (" + check.error().message + ")").error());
            if (auto sound = check_database_content(*check, uint64_t(st.st_size)); !sound)
                return std::unexpected(refuse(path, sound.error().message).error());
        }
        if (logged && ::pwrite(snap.fd(), mode, 2, kLogModeOffset) != 2) return unwritable(os_error_text(errno));
        after_backup_snapshot(path);
        ::unlinkat(snap.folder().fd(), snap.name().c_str(), 0);
        snap.keep();
        TOMEVA_TRY_VOID(add_stream(snap.fd(), name, path));
        return true;
    }

private:
    zipFile zf_;
    DestStream& stream_;
    std::vector<FileIdentity> skip_;
    fs::path data_dir_, data_root_, dest_;
    const OpenFolder& place_;
    FileRecord& record_;
    std::vector<BookEntry> books_;
    std::vector<FileIdentity> walking_;
    fs::path stores_dir_;
    std::set<std::string> stores_;
};

bool is_dir(const fs::path& p) {
    struct stat st {};
    return ::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

namespace {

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

bool is_backup_data_path(const std::vector<std::string>& parts) {
    if (parts.size() == 1)
        return parts[0] == "settings.json" || parts[0] == "library.json" || parts[0] == "campaigns.json" ||
               parts[0] == "library_index.db";
    return parts.size() > 1 && (parts[0] == "campaign_files" || parts[0] == "indexes");
}

Status check_data_text(std::string_view rel, std::string_view text) {
    std::optional<Error> bad;
    if (rel == "library.json") {
        if (auto lib = read_library(text); !lib) bad = lib.error();
    } else if (rel == "settings.json") {
        if (auto s = parse_settings_file(text); !s) bad = s.error();
    } else if (rel == "campaigns.json") {
        if (auto list = parse_campaigns(text); !list) bad = Error{"Cannot parse campaigns.json: " + list.error().message};
    }
    if (bad) return fail("cannot be read (" + bad->message + ")");
    return {};
}

Status check_database_content(const db::Db& db, uint64_t size) {
    auto unsound = [](const std::string& why) { return fail("is not a sound database (" + why + ")"); };
    if (size < 2) return unsound(size == 1 ? "1 byte" : "0 bytes");
    auto st = db.prepare("PRAGMA integrity_check");
    if (!st) return unsound(st.error().message);
    std::string verdict;
    size_t rows = 0;
    for (;;) {
        auto more = st->step();
        if (!more) return unsound(more.error().message);
        if (!*more) break;
        if (rows++ == 0) verdict = st->col_text(0);
    }
    if (rows != 1 || verdict != "ok") return unsound(verdict);
    return {};
}

[[gnu::weak]] void after_backup_snapshot(const std::filesystem::path&) {}
[[gnu::weak]] void before_backup_file(const std::filesystem::path&) {}

Result<uint64_t> backup_create(const ShellHandle& shell, std::string_view dest_path) {
    auto data_dir = TOMEVA_TRY(ensure_app_data_dir(shell));
    auto settings = settings_load(shell);
    if (!settings) return fail(settings_unreadable_text(data_dir, settings.error()));
    auto notes = TOMEVA_TRY(notes_dir(shell, *settings));
    const std::string version(kAppVersion);

    const std::string dest_shown = utf8_lossy(dest_path);
    if (dest_path.find('\0') != std::string_view::npos) return fail("Cannot create backup file: " + dest_shown);
    const fs::path dest{std::string(dest_path)};
    // The folder the archive lands in, where dest's links lead, opened once:
    // the place checked is the place written, whatever the path leads to
    // meanwhile.
    auto place = open_destination(dest);
    if (!place) return fail("Cannot create backup file: " + dest_shown + ": " + place.error().message);
    if (auto why = forbidden_destination(*place, data_dir, notes, DestinationUse::Backup))
        return fail("Cannot back up to " + dest_shown + ": " + *why);
    if (place->is_folder()) return fail("Cannot create backup file: " + dest_shown + ": " + os_error_text(EISDIR));
    std::vector<FileIdentity> skip;
    struct stat st {};

    // Each backup writes an archive of its own beside dest and renames it
    // over dest once complete. Its temporaries there are recorded in the data
    // folder, for the next start to remove after a kill; a data folder that
    // can take no record (full, read-only) is still backed up.
    FileRecord record(&data_dir, RecordNeed::IfPossible);
    HeldTemp temp;
    if (auto made = temp.create(place->folder, archive_temp_name, &record); !made)
        return fail("Cannot create backup file: " + dest_shown + ": " + made.error().message);
    if (::fstat(temp.fd(), &st) == 0) skip.push_back({st.st_dev, st.st_ino});

    int stream_fd = ::dup(temp.fd());
    FILE* fp = stream_fd >= 0 ? ::fdopen(stream_fd, "r+b") : nullptr;
    if (!fp) {
        if (stream_fd >= 0) ::close(stream_fd);
        return fail("Cannot create backup file: " + dest_shown);
    }
    DestStream stream{fp};
    zlib_filefunc64_def io;
    fill_fopen64_filefunc(&io);
    io.zopen64_file = open_prepared;
    io.zwrite_file = write_noting;
    io.zseek64_file = seek_noting;
    io.zclose_file = close_noting;
    io.opaque = &stream;
    zipFile zf = zipOpen2_64(temp.path().c_str(), APPEND_STATUS_CREATE, nullptr, &io);
    if (!zf) {
        std::fclose(fp);
        return fail("Cannot create backup file: " + dest_shown);
    }

    ArchiveWriter w(zf, stream, skip, data_dir, dest, place->folder, record);
    auto packed = [&]() -> Result<uint64_t> {
        uint64_t count = 0;
        struct Taken {
            fs::path path;
            std::string name, bytes;
        };
        std::vector<Taken> taken;
        {
            // One snapshot of the book records: writers of library.json,
            // campaigns.json, the registry and the stores' places (jobs,
            // deletes, saves, a restore's swap) hold these locks. Only
            // reads happen under them; the destination is written after.
            auto lock = library_lock();
            // On a read-only folder the lock cannot be made, nor can anyone write.
            auto folder_lock = lock_data_folder(data_dir);
            for (const char* name : {"settings.json", "library.json", "campaigns.json", "library_index.db"}) {
                struct stat fst {};
                fs::path p = data_dir / name;
                if (::stat(p.c_str(), &fst) != 0) {
                    const int err = errno;
                    // Only a file that is not there at all is left out.
                    if (gone(p)) continue;
                    return fail("Cannot read " + shown(p) + ": " + os_error_text(err));
                }
                if (auto kind = not_regular_file_kind(p))
                    return fail("Cannot archive " + shown(p) + ": not a regular file (" + *kind + ")");
                if (w.is_skipped(fst)) continue;
                auto bytes = TOMEVA_TRY(w.take_data_file(p, name));
                if (bytes) taken.push_back({p, std::string("data/") + name, std::move(*bytes)});
            }
            std::set<std::string> stores;
            std::error_code ec;
            for (fs::directory_iterator it(data_dir / "indexes", ec), end; !ec && it != end; it.increment(ec))
                if (it->path().filename().native().ends_with(".db")) stores.insert(it->path().filename().native());
            w.keep_stores(data_dir / "indexes", std::move(stores));
        }
        for (const auto& t : taken) {
            TOMEVA_TRY_VOID(w.add_bytes(t.bytes, t.name, t.path));
            ++count;
        }
        for (const char* name : {"campaign_files", "indexes"}) {
            fs::path p = data_dir / name;
            if (is_dir(p)) count += TOMEVA_TRY(w.add_dir(p, std::string("data/") + name, std::string(name)));
        }
        // The notes folder may be any folder of the user's: all of it goes in.
        if (is_dir(notes)) count += TOMEVA_TRY(w.add_dir(notes, "notes", std::nullopt));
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
    if (zipClose(zf, nullptr) != ZIP_OK && written) {
        written = stream.err != 0 ? fail("Cannot finalise backup archive " + dest_shown + ": " + os_error_text(stream.err))
                                  : fail("Cannot finalise backup archive");
    }
    TOMEVA_TRY_VOID(written);
    // An archive it replaces keeps its mode.
    Status placed = ::fsync(temp.fd()) == 0 ? rename_over(temp, place->folder, place->name) : fail_os(errno);
    if (!placed) return fail("Cannot finalise backup archive " + dest_shown + ": " + placed.error().message);
    return m.entry_count;
}

}  // namespace tomeva
