// Backup restore with the libzip reader.
//
// A restore runs in three steps. Staging: every entry is written into
// "<data>/.restore-<id>/" and checked there. Commit: the plan of moves (staged
// file -> live file) is written into that folder and linked in as
// "<data>/.restore.journal"; from that moment the restore counts as made.
// Swap: the moves are carried out, stores first and library.json last, each
// one a rename, so that the books library.json lists always have a whole
// store. A start that finds the journal carries out the moves still pending;
// one that finds a staging folder without a journal removes it.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <thread>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>

#include <fmt/format.h>
#include <zip.h>

#include "userdata/restore.hpp"
#include "index/store.hpp"
#include "jobs/job_manager.hpp"
#include "library/data_gate.hpp"
#include "library/campaigns.hpp"
#include "library/library.hpp"
#include "support/clock.hpp"
#include "support/atomic_write.hpp"
#include "support/descriptor.hpp"
#include "support/file_record.hpp"
#include "support/path_names.hpp"
#include "support/regular_file.hpp"
#include "support/log.hpp"
#include "support/sqlite.hpp"
#include "support/utf8.hpp"
#include "support/uuid.hpp"
#include "userdata/notes.hpp"
#include "userdata/settings.hpp"

namespace tomeva {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kStagingPrefix = ".restore-";
constexpr std::string_view kJournalHeader = "tomeva restore journal 1\n";
// In a staging folder: the journal's note moves made so far, one index a line.
constexpr const char* kMovedNotesName = "moved-notes";
// The swap's last retry waits this long (100 ms, doubled each time).
constexpr std::chrono::milliseconds kSwapRetryWait{800};

// One restore or recovery at a time in this process; other processes are
// kept out by the staging folder's lock and the journal's exclusive link.
std::mutex restore_mu;

struct ZipCloser {
    void operator()(zip_t* z) const { zip_discard(z); }
};
struct EntryCloser {
    void operator()(zip_file_t* f) const { zip_fclose(f); }
};
using ZipPtr = std::unique_ptr<zip_t, ZipCloser>;
using EntryPtr = std::unique_ptr<zip_file_t, EntryCloser>;

std::string shown(const fs::path& p) { return utf8_lossy(p.string()); }

std::string reader_error(zip_t* za) { return zip_error_strerror(zip_get_error(za)); }

std::string corrupt(std::string_view what) { return "Backup archive is corrupt: " + std::string(what); }

std::string too_large_text() { return "larger than the " + size_text(kMaxNoteSize) + " a note may have"; }

bool is_link_entry(zip_t* za, zip_uint64_t i) {
    zip_uint8_t opsys = 0;
    zip_uint32_t attr = 0;
    if (zip_file_get_external_attributes(za, i, 0, &opsys, &attr) != 0) return false;
    return opsys == ZIP_OPSYS_UNIX && ((attr >> 16) & S_IFMT) == S_IFLNK;
}

// The components of a data entry's rest; empty when it is passed over
// (absolute, a ".." component, or no name at all).
std::vector<std::string> data_components(std::string_view rest) {
    if (rest.empty() || rest.front() == '/' || rest.back() == '/') return {};
    std::vector<std::string> out;
    for (std::string_view c : path_components(rest)) {
        if (c == "..") return {};
        out.emplace_back(c);
    }
    return out;
}

std::string joined(const std::vector<std::string>& parts) {
    std::string out;
    for (const auto& p : parts) out += (out.empty() ? "" : "/") + p;
    return out;
}

std::optional<fs::path> real_path(const fs::path& p) {
    char buf[PATH_MAX];
    if (!::realpath(p.c_str(), buf)) return std::nullopt;
    return fs::path(buf);
}

bool inside(const fs::path& p, const fs::path& folder) {
    auto a = p.begin();
    for (auto b = folder.begin(); b != folder.end(); ++b, ++a)
        if (a == p.end() || *a != *b) return false;
    return true;
}

// Whether a rename takes a file from one place to the other: both on one
// mount of one file system (a bind mount is a mount of its own). What cannot
// be looked at counts as elsewhere: a copy serves wherever a rename does.
bool same_mount(const fs::path& a, const fs::path& b) {
    struct statx sa {}, sb {};
    if (::statx(AT_FDCWD, a.c_str(), 0, STATX_MNT_ID, &sa) != 0 || ::statx(AT_FDCWD, b.c_str(), 0, STATX_MNT_ID, &sb) != 0)
        return false;
    if (sa.stx_dev_major != sb.stx_dev_major || sa.stx_dev_minor != sb.stx_dev_minor) return false;
    return !(sa.stx_mask & sb.stx_mask & STATX_MNT_ID) || sa.stx_mnt_id == sb.stx_mnt_id;
}

void sync_dir(const fs::path& dir) {
    int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;
    ::fsync(fd);
    ::close(fd);
}

bool write_fd(int fd, const char* p, size_t n) { return bool(write_fully(fd, p, n)); }

enum class Copy { Done, ReadFailed, WriteFailed, TooLong };

// Streams one entry into a new file, never more than `limit` bytes; the
// file is flushed to disk, and removed on any failure.
Copy copy_entry(zip_file_t* f, uint64_t limit, const fs::path& dest) {
    int fd = ::open(dest.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0) return Copy::WriteFailed;
    std::vector<char> buf(1 << 16);
    uint64_t total = 0;
    Copy result = Copy::Done;
    for (;;) {
        zip_int64_t n = zip_fread(f, buf.data(), buf.size());
        if (n < 0) {
            result = Copy::ReadFailed;
            break;
        }
        if (n == 0) break;
        total += uint64_t(n);
        if (total > limit) {
            result = Copy::TooLong;
            break;
        }
        if (!write_fd(fd, buf.data(), size_t(n))) {
            result = Copy::WriteFailed;
            break;
        }
    }
    if (result == Copy::Done && ::fsync(fd) != 0) result = Copy::WriteFailed;
    if (::close(fd) != 0 && result == Copy::Done) result = Copy::WriteFailed;
    if (result != Copy::Done) ::unlink(dest.c_str());
    return result;
}

// Checks a staged database and folds a staged log into it, so that only the
// database file is moved.
Status check_database(const fs::path& p, const std::string& entry) {
    {
        auto db = db::open(p);
        if (!db) return fail(corrupt(entry + " is not a sound database (" + db.error().message + ")"));
        (void)db->exec("PRAGMA wal_checkpoint(TRUNCATE)");
        struct stat st {};
        const uint64_t size = ::stat(p.c_str(), &st) == 0 ? uint64_t(st.st_size) : 0;
        if (auto sound = check_database_content(*db, size); !sound)
            return fail(corrupt(entry + " " + sound.error().message));
    }
    std::error_code ec;
    for (const char* suffix : {"-wal", "-shm", "-journal"}) {
        fs::path companion = p;
        companion += suffix;
        fs::remove(companion, ec);
    }
    return {};
}

// Refuses a live target that a rename could not reach or that would lead
// outside the data folder: an existing component that is not a folder or
// resolves elsewhere, or a folder where the file should go.
Status check_live_target(const fs::path& data_dir, const fs::path& data_root, const std::vector<std::string>& parts) {
    fs::path p = data_dir;
    for (size_t i = 0; i + 1 < parts.size(); ++i) {
        p /= parts[i];
        struct stat st {};
        if (::stat(p.c_str(), &st) != 0) break;  // missing from here on: made at the swap
        if (!S_ISDIR(st.st_mode)) return fail("Cannot create " + shown(p));
        auto real = real_path(p);
        const int err = errno;
        if (!real) return fail("Cannot write " + shown(data_dir / joined(parts)) + ": " + os_error_text(err));
        if (!inside(*real, data_root))
            return fail("Cannot write " + shown(data_dir / joined(parts)) + ": " + shown(p) + " leads to " +
                        shown(*real) + ", outside the data folder");
    }
    fs::path target = data_dir / joined(parts);
    struct stat st {};
    if (::lstat(target.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return fail("Cannot write " + shown(target));
    return {};
}

// ---- the journal ------------------------------------------------------------------

// A note that cannot be placed is passed over; every other move must be made.
enum class MoveKind : char { Store = 's', File = 'f', Note = 'n', Library = 'l' };

struct Move {
    MoveKind kind = MoveKind::File;
    fs::path from, to;
};

std::string journal_text(const std::string& id, const std::vector<Move>& moves) {
    std::string out(kJournalHeader);
    out += id;
    out += '\n';
    for (const auto& m : moves) {
        out += char(m.kind);
        out += m.from.string();
        out += '\0';
        out += m.to.string();
        out += '\0';
    }
    return out;
}

struct Journal {
    std::string id;
    std::vector<Move> moves;
};

std::optional<Journal> parse_journal(std::string_view text) {
    if (!text.starts_with(kJournalHeader)) return std::nullopt;
    text.remove_prefix(kJournalHeader.size());
    size_t lf = text.find('\n');
    if (lf == std::string_view::npos || lf == 0) return std::nullopt;
    Journal j;
    j.id = std::string(text.substr(0, lf));
    if (!is_plain_file_name(j.id)) return std::nullopt;
    text.remove_prefix(lf + 1);
    while (!text.empty()) {
        Move m;
        char k = text.front();
        if (k != 's' && k != 'f' && k != 'n' && k != 'l') return std::nullopt;
        m.kind = MoveKind(k);
        text.remove_prefix(1);
        size_t a = text.find('\0');
        if (a == std::string_view::npos) return std::nullopt;
        size_t b = text.find('\0', a + 1);
        if (b == std::string_view::npos) return std::nullopt;
        m.from = std::string(text.substr(0, a));
        m.to = std::string(text.substr(a + 1, b - a - 1));
        j.moves.push_back(std::move(m));
        text.remove_prefix(b + 1);
    }
    return j;
}

// Carries out one move unless it is done already. A file on another mount
// is first copied beside its target. Stores go the way of a
// re-index, so a question reading the old file finishes on it.
Status apply_move(const Move& m) {
    struct stat from_st {};
    if (::lstat(m.from.c_str(), &from_st) != 0) return {};  // moved already
    std::error_code ec;
    const fs::path parent = m.to.parent_path();
    fs::create_directories(parent, ec);
    struct stat parent_st {};
    if (ec || ::stat(parent.c_str(), &parent_st) != 0)
        return fail("Cannot create " + shown(parent), ec ? os_error_text(ec.value()) : os_error_text(errno));
    fs::path source = m.from;
    if (!same_mount(m.from, parent)) {
        source = parent / ("." + m.to.filename().string() + ".restoring");
        ::unlink(source.c_str());  // an earlier try's, cut short
        if (auto copied = copy_to_new(m.from, source); !copied)
            return fail("Cannot write " + shown(m.to), copied.error().message);
    }
    // A file it replaces keeps its mode.
    struct stat to_st {};
    if (m.kind != MoveKind::Note && ::stat(m.to.c_str(), &to_st) == 0 && S_ISREG(to_st.st_mode))
        (void)::chmod(source.c_str(), to_st.st_mode & 07777);
    // A copy that could not be moved in goes: the next try makes it again.
    auto drop_copy = [&] {
        if (source != m.from) ::unlink(source.c_str());
    };
    if (m.kind == MoveKind::Store) {
        if (auto moved = replace_store_file(source, m.to); !moved) {
            drop_copy();
            return fail("Cannot write " + shown(m.to), moved.error());
        }
    } else if (m.kind == MoveKind::Note) {
        // A note never replaces a file: a name taken meanwhile moves it on
        // to the next free "-N" name.
        const std::string name = m.to.filename().string();
        const std::string stem = name.ends_with(".md") ? name.substr(0, name.size() - 3) : name;
        fs::path to = m.to;
        for (int n = 2;; ++n) {
            auto placed = move_no_replace(source, to);
            if (placed) break;
            if (placed.error().os_error != EEXIST || n > 10000) {
                drop_copy();
                return fail("Cannot write " + shown(to), placed.error().message);
            }
            to = parent / (stem + "-" + std::to_string(n) + ".md");
        }
    } else if (::rename(source.c_str(), m.to.c_str()) != 0) {
        const int err = errno;
        drop_copy();
        return fail("Cannot write " + shown(m.to), os_error_text(err));
    }
    sync_dir(parent);
    if (source != m.from) ::unlink(m.from.c_str());
    return {};
}

// The note moves of a journal made or passed over so far, by this process
// or by one killed meanwhile, kept in the restore's staging folder: a copy
// that is gone while its move is not among them was taken by someone else.
class MovedNotes {
public:
    explicit MovedNotes(const fs::path& staging) : file_(staging / kMovedNotesName) {
        auto text = read_regular_file(file_);
        for (std::string_view rest = text ? std::string_view(*text) : std::string_view(); !rest.empty();) {
            const size_t lf = rest.find('\n');
            if (lf == std::string_view::npos) break;  // cut short by a kill: not made for sure
            size_t i = 0;
            if (std::from_chars(rest.data(), rest.data() + lf, i).ptr == rest.data() + lf) done_.insert(i);
            rest.remove_prefix(lf + 1);
        }
    }
    bool contains(size_t i) const { return done_.count(i) > 0; }
    // After the move has been made durable: a mark lost to a crash only makes
    // the next try name a note that is there.
    void add(size_t i) {
        done_.insert(i);
        Fd fd(::open(file_.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600));
        const std::string line = std::to_string(i) + "\n";
        if (fd.get() >= 0) (void)write_fully(fd.get(), line.data(), line.size());
    }

private:
    fs::path file_;
    std::set<size_t> done_;
};

// Adds the notes not written ("{name} ({why})") to `not_written`, each also
// logged: a note whose move fails, and one whose copy is gone. The caller
// holds library_lock and the data folder's lock.
Status apply_journal(const Journal& j, MovedNotes& moved, std::vector<std::string>& not_written) {
    for (size_t i = 0; i < j.moves.size(); ++i) {
        const Move& m = j.moves[i];
        if (m.kind != MoveKind::Note) {
            TOMEVA_TRY_VOID(apply_move(m));
            continue;
        }
        if (moved.contains(i)) continue;
        std::string why;
        struct stat st {};
        if (::lstat(m.from.c_str(), &st) != 0) {
            why = "its copy " + shown(m.from) + " was gone when it was to be moved in";
        } else if (auto made = apply_move(m); !made) {
            why = made.error().full();
            ::unlink(m.from.c_str());
        }
        if (!why.empty()) {
            const std::string note = shown(m.to.filename()) + " (" + why + ")";
            eprintln("[restore] note not written: {}", note);
            not_written.push_back(note);
        }
        moved.add(i);
    }
    return {};
}

// An exclusive, non-blocking lock on a staging folder: -1 while another
// restore holds it.
int lock_folder(const fs::path& dir) {
    int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return -1;
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// A note copied beside its target by the restore `id`: ".<id>-<n>.restoring",
// a name its record may name (is_recorded_name).
std::string placed_note_name(const std::string& id, size_t n) {
    return "." + id + "-" + std::to_string(n) + ".restoring";
}

// The staging folders of this data folder by name.
std::vector<fs::path> staging_folders(const fs::path& data_dir) {
    std::vector<fs::path> out;
    std::error_code ec;
    for (fs::directory_iterator it(data_dir, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        if (name.starts_with(kStagingPrefix) && it->is_directory(ec) && !it->is_symlink(ec)) out.push_back(it->path());
    }
    return out;
}

// Refuses the restore while something other than a file stands at the
// journal's place (a named pipe, ...): it is no journal, and a restore may not
// replace it; the user can remove it.
Status journal_place_free(const fs::path& journal_path) {
    struct stat st {};
    if (::lstat(journal_path.c_str(), &st) != 0 || S_ISREG(st.st_mode)) return {};
    return fail("The restore journal " + shown(journal_path) + " is not a regular file (" +
                file_kind(st.st_mode).value_or("no file") + "): remove it and restore again");
}

Result<RestoreRecovery> recover_locked(const fs::path& data_dir) {
    const fs::path journal_path = restore_journal_path(data_dir);
    RestoreRecovery found = RestoreRecovery::Nothing;
    struct stat st {};
    // Only a regular file is a journal: anything else there (a named pipe
    // would block the start) is named and left as it is.
    const bool there = ::lstat(journal_path.c_str(), &st) == 0;
    if (there && !S_ISREG(st.st_mode)) {
        eprintln("[restore] the restore journal {} was not read: not a regular file ({})", shown(journal_path),
                 file_kind(st.st_mode).value_or("no file"));
    } else if (there) {
        auto text = read_regular_file(journal_path);
        auto journal = text ? parse_journal(*text) : std::nullopt;
        if (journal) {
            const fs::path staging = data_dir / (std::string(kStagingPrefix) + journal->id);
            int fd = -1;
            if (fs::exists(staging) && (fd = lock_folder(staging)) < 0) return RestoreRecovery::Busy;
            auto lock = library_lock();
            auto folder_lock = lock_data_folder(data_dir);
            if (!folder_lock) {
                if (fd >= 0) ::close(fd);
                return fail(folder_lock.error());
            }
            std::vector<std::string> not_written;
            MovedNotes moved(staging);
            auto applied = apply_journal(*journal, moved, not_written);
            if (fd >= 0) ::close(fd);
            if (!applied) return fail(applied.error());
            eprintln("[restore] finished the restore that was interrupted");
            found = RestoreRecovery::Finished;
        } else {
            eprintln("[restore] dropped an unreadable restore journal");
        }
        ::unlink(journal_path.c_str());
        sync_dir(data_dir);
    }
    for (const auto& dir : staging_folders(data_dir)) {
        int fd = lock_folder(dir);
        // A restore of another process is staging there. Notes that a killed
        // one copied beside their targets are its record's (FileRecord).
        if (fd < 0) continue;
        std::error_code ec;
        fs::remove_all(dir, ec);
        ::close(fd);
        if (found == RestoreRecovery::Nothing) {
            eprintln("[restore] discarded the staging of a restore that did not finish");
            found = RestoreRecovery::Discarded;
        }
    }
    return found;
}

// Keeps `file` under the sibling "<name>.<tag>-<unix seconds>" (with "-N"
// added when that name is taken) while it stays in place: a link, or a copy
// where the file system has none. Error: "Cannot keep {} aside: {}".
Result<fs::path> keep_aside(const fs::path& file, std::string_view tag) {
    const std::string base = file.string() + "." + std::string(tag) + "-" + std::to_string(unix_seconds_now());
    fs::path aside = base;
    for (int n = 2; n < 10000; aside = base + "-" + std::to_string(n++)) {
        if (::link(file.c_str(), aside.c_str()) == 0) return aside;
        if (errno == EEXIST) continue;
        auto bytes = read_regular_file(file);
        if (!bytes) return fail("Cannot keep " + shown(file) + " aside: " + bytes.error().message);
        Fd fd(::open(aside.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
        if (fd.get() < 0) {
            if (errno == EEXIST) continue;
            return fail("Cannot keep " + shown(file) + " aside: " + os_error_text(errno));
        }
        Status written = write_fully(fd.get(), bytes->data(), bytes->size());
        if (written && ::fsync(fd.get()) != 0) written = fail_os(errno);
        if (!written) {
            const std::string why = written.error().message;
            ::unlink(aside.c_str());
            return fail("Cannot keep " + shown(file) + " aside: " + why);
        }
        return aside;
    }
    return fail("Cannot keep " + shown(file) + " aside: " + os_error_text(EEXIST));
}

// Where a restored note goes: its own name when that is free, else the first
// free "-N" name; an empty path when a file of one of those names, or a note
// of this restore given one of them (`taken`: name -> staged copy), holds the
// very same bytes (the note is there already); nothing when the folder cannot
// be looked at. An existing file is never chosen to be replaced.
std::optional<fs::path> note_target(const fs::path& folder, const std::string& name, const fs::path& staged,
                                    std::map<std::string, fs::path>& taken) {
    std::optional<std::string> content;
    struct stat staged_st {};
    if (::stat(staged.c_str(), &staged_st) == 0 && uint64_t(staged_st.st_size) <= kMaxNoteSize)
        if (auto bytes = read_regular_file(staged)) content = std::move(*bytes);
    auto holds_content = [&](const fs::path& p) {
        struct stat st {};
        if (!content || ::stat(p.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || uint64_t(st.st_size) != content->size())
            return false;
        auto existing = read_regular_file(p);
        return existing && *existing == *content;
    };
    std::string candidate = name;
    const std::string stem = name.substr(0, name.size() - 3);
    for (int n = 2;; ++n) {
        if (auto mine = taken.find(candidate); mine != taken.end()) {
            if (holds_content(mine->second)) return fs::path();
        } else {
            fs::path p = folder / candidate;
            struct stat st {};
            if (::lstat(p.c_str(), &st) != 0) {
                if (errno != ENOENT) return std::nullopt;
                break;
            }
            if (S_ISREG(st.st_mode) && holds_content(p)) return fs::path();
        }
        if (n > 10000) return std::nullopt;
        candidate = stem + "-" + std::to_string(n) + ".md";
    }
    taken.emplace(candidate, staged);
    return folder / candidate;
}

// Notes copied beside their targets, removed with the object unless the
// restore has committed; recorded in the data folder for a kill.
struct PlacedCopies {
    std::vector<fs::path> paths;
    ~PlacedCopies() {
        for (const auto& p : paths) ::unlink(p.c_str());
    }
};

}  // namespace

RestoreStaging& RestoreStaging::operator=(RestoreStaging&& o) noexcept {
    if (this != &o) {
        discard();
        dir_ = std::move(o.dir_);
        lock_fd_ = o.lock_fd_;
        remove_ = o.remove_;
        o.dir_.clear();
        o.lock_fd_ = -1;
    }
    return *this;
}

void RestoreStaging::discard(bool force) {
    if (!dir_.empty() && (remove_ || force)) {
        std::error_code ec;
        fs::remove_all(dir_, ec);
    }
    if (lock_fd_ >= 0) ::close(lock_fd_);
    dir_.clear();
    lock_fd_ = -1;
}

Result<RestoreOutcome> restore_backup(const fs::path& data_dir, std::string_view src_path) {
    const std::string src_shown = utf8_lossy(src_path);
    if (src_path.find('\0') != std::string_view::npos) return fail("Cannot open backup file: " + src_shown);
    // Read as every other reader reads: a regular file, or refused at once.
    auto opened = open_regular_file(std::string(src_path));
    if (!opened && !opened.error().os_error)
        return fail("Cannot open backup file: " + src_shown + ": " + opened.error().message);
    if (!opened) return fail("Cannot open backup file: " + src_shown, opened.error().message);
    int fd = opened->release();
    int zerr = 0;
    ZipPtr za(zip_fdopen(fd, ZIP_RDONLY, &zerr));
    if (!za) {
        ::close(fd);
        return fail("This file isn't a valid Tomeva backup (not a readable archive).");
    }
    const zip_int64_t entries = zip_get_num_entries(za.get(), 0);

    // Names and declared sizes, before anything is read.
    std::vector<zip_stat_t> stats(size_t(std::max<zip_int64_t>(entries, 0)));
    std::set<std::string> names;
    for (zip_int64_t i = 0; i < entries; ++i) {
        zip_stat_t& zs = stats[size_t(i)];
        zip_stat_init(&zs);
        if (zip_stat_index(za.get(), zip_uint64_t(i), ZIP_FL_ENC_RAW, &zs) != 0) return fail(reader_error(za.get()));
        std::string name = zs.name ? zs.name : "";
        if (!names.insert(name).second) return fail(corrupt("two entries are named " + utf8_lossy(name)));
    }

    // The manifest.
    zip_int64_t mi = zip_name_locate(za.get(), "manifest.json", ZIP_FL_ENC_RAW);
    if (mi < 0) return fail("This file is missing its manifest \u2014 it isn't a Tomeva backup.");
    RestoreOutcome out;
    {
        const zip_stat_t& ms = stats[size_t(mi)];
        if ((ms.valid & ZIP_STAT_SIZE) && ms.size > kMaxManifestSize) return fail("Backup manifest is corrupt");
        EntryPtr f(zip_fopen_index(za.get(), zip_uint64_t(mi), 0));
        if (!f) return fail(corrupt("manifest.json cannot be read (" + reader_error(za.get()) + ")"));
        std::string text;
        char buf[65536];
        for (;;) {
            zip_int64_t n = zip_fread(f.get(), buf, sizeof buf);
            if (n < 0)
                return fail(corrupt("manifest.json cannot be read (" +
                                    std::string(zip_error_strerror(zip_file_get_error(f.get()))) + ")"));
            if (n == 0) break;
            text.append(buf, size_t(n));
            if (text.size() > kMaxManifestSize) return fail("Backup manifest is corrupt");
        }
        if (!is_valid_utf8(text)) return fail("stream did not contain valid UTF-8");
        out.manifest = TOMEVA_TRY(parse_manifest(text));
        if (out.manifest.format_version > kBackupFormatVersion)
            return fail("This backup was made by a newer version of Tomeva (format v" +
                        std::to_string(out.manifest.format_version) + "). Update Tomeva and try again.");
    }

    auto data_root = real_path(data_dir);
    if (!data_root) return fail("Cannot create " + shown(data_dir));

    // Which entries are written, and where.
    struct Planned {
        zip_uint64_t index;
        bool note;
        std::vector<std::string> parts;  // data: the rest's components; note: its file name
    };
    std::vector<Planned> planned;
    std::set<std::string> targets;
    uint64_t declared_total = 0;
    for (zip_int64_t i = 0; i < entries; ++i) {
        if (i == mi) continue;
        const zip_stat_t& zs = stats[size_t(i)];
        std::string_view name = zs.name ? zs.name : "";
        const bool data = name.starts_with("data/"), note = name.starts_with("notes/");
        if (!data && !note) continue;
        if (name.ends_with("/") || is_link_entry(za.get(), zip_uint64_t(i))) continue;
        const uint64_t declared = (zs.valid & ZIP_STAT_SIZE) ? zs.size : 0;
        if (data) {
            auto parts = data_components(name.substr(5));
            // Only what a backup writes; anything else (notes, model files,
            // lock files, staging folders) is passed over.
            if (parts.empty() || !is_backup_data_path(parts)) continue;
            const std::string& last = parts.back();
            // A log goes in only with its own database; shared-memory and
            // rollback files and staged temporaries never do.
            if (last.ends_with("-shm") || last.ends_with("-journal") || last.ends_with(".restoring") ||
                last.ends_with(".tmp") || last.ends_with(".part"))
                continue;
            if (last.ends_with("-wal") && !names.count(std::string(name.substr(0, name.size() - 4)))) continue;
            if (!targets.insert(joined(parts)).second) return fail(corrupt("two entries are named " + utf8_lossy(name)));
            TOMEVA_TRY_VOID(check_live_target(data_dir, *data_root, parts));
            planned.push_back({zip_uint64_t(i), false, std::move(parts)});
        } else {
            std::string_view rest = name.substr(6);
            std::string_view last = rest.substr(rest.rfind('/') == std::string_view::npos ? 0 : rest.rfind('/') + 1);
            if (!is_note_file_name(last)) continue;
            if (declared > kMaxNoteSize) {
                out.notes_too_large.push_back(std::string(last) + " (" + too_large_text() + ")");
                continue;
            }
            planned.push_back({zip_uint64_t(i), true, {std::string(last)}});
        }
        declared_total += declared;
    }

    struct statvfs vfs {};
    if (::statvfs(data_dir.c_str(), &vfs) == 0) {
        const uint64_t free_bytes = uint64_t(vfs.f_bavail) * uint64_t(vfs.f_frsize);
        if (declared_total > free_bytes || free_bytes - declared_total < kRestoreSpaceMargin)
            return fail("Not enough free space to restore this backup: its files need " + size_text(declared_total) +
                        " plus a margin of " + size_text(kRestoreSpaceMargin) + ", and the data folder's disk has " +
                        size_text(free_bytes) + " free.");
    }

    // Staging.
    const std::string id = uuid_v4().substr(0, 8);
    const fs::path staging = data_dir / (std::string(kStagingPrefix) + id);
    if (::mkdir(staging.c_str(), 0700) != 0)
        return fail("Cannot create " + shown(staging) + ": " + os_error_text(errno), os_error_text(errno));
    out.staging = RestoreStaging(staging, lock_folder(staging));
    std::error_code ec;
    fs::create_directories(staging / "data", ec);
    fs::create_directories(staging / "notes", ec);
    if (ec) return fail("Cannot create " + shown(staging) + ": " + os_error_text(ec.value()), os_error_text(ec.value()));

    for (const auto& p : planned) {
        const zip_stat_t& zs = stats[size_t(p.index)];
        const uint64_t declared = (zs.valid & ZIP_STAT_SIZE) ? zs.size : 0;
        EntryPtr f(zip_fopen_index(za.get(), p.index, 0));
        if (!f) return fail(reader_error(za.get()));
        // A damaged entry is named as the archive names it, with the reader's cause.
        const std::string entry = utf8_lossy(zs.name ? zs.name : "");
        auto damaged = [&](Copy c) {
            return fail(corrupt(c == Copy::TooLong ? entry + " holds more than its entry declares"
                                                   : entry + " cannot be read (" +
                                                         zip_error_strerror(zip_file_get_error(f.get())) + ")"));
        };
        if (p.note) {
            fs::path dest = staging / "notes" / std::to_string(out.notes.size());
            Copy c = copy_entry(f.get(), declared, dest);
            if (c == Copy::WriteFailed) return fail("Cannot write " + shown(dest), os_error_text(errno));
            if (c != Copy::Done) return damaged(c);
            out.notes.push_back({p.parts.front(), dest});
            continue;
        }
        const std::string rel = joined(p.parts);
        const fs::path live = data_dir / rel;
        fs::path dest = staging / "data" / rel;
        fs::create_directories(dest.parent_path(), ec);
        if (ec) return fail("Cannot create " + shown(live.parent_path()), os_error_text(ec.value()));
        Copy c = copy_entry(f.get(), declared, dest);
        if (c == Copy::WriteFailed) return fail("Cannot write " + shown(live), os_error_text(errno));
        if (c != Copy::Done) return damaged(c);
        ++out.data_files;
        if (!rel.ends_with("-wal")) out.data.push_back({rel, dest});
    }

    // Books whose stores come with the archive name them in this data folder
    // (the archive may come from another machine or user).
    std::set<std::string> staged_rels;
    for (const auto& f : out.data) staged_rels.insert(f.rel);
    for (const auto& f : out.data) {
        if (f.rel != "library.json") continue;
        auto text = read_text_file(f.path);
        auto lib = text ? read_library(*text) : Result<Library>(std::unexpected(Error("")));
        if (!lib) break;  // refused by the check below
        bool changed = false;
        for (auto& book : lib->books) {
            auto here = store_in_data_folder(data_dir, book.path);
            if (!here || here->string() == book.path ||
                !staged_rels.count(here->lexically_relative(data_dir).generic_string()))
                continue;
            book.path = here->string();
            changed = true;
        }
        if (!changed) break;
        auto bytes = TOMEVA_TRY(write_library(*lib));
        ::unlink(f.path.c_str());
        if (auto w = write_file(f.path, bytes); !w) return fail("Cannot write " + shown(f.path), w.error().message);
    }

    // Every data file that a reader of the program knows is read with it.
    for (const auto& f : out.data) {
        const std::string entry = "data/" + f.rel;
        if (f.rel.ends_with(".db")) {
            TOMEVA_TRY_VOID(check_database(f.path, entry));
        } else if (f.rel == "library.json" || f.rel == "settings.json" || f.rel == "campaigns.json") {
            auto text = read_text_file(f.path);
            if (!text) return fail(corrupt(entry + " cannot be read (" + text.error().message + ")"));
            if (auto ok = check_data_text(f.rel, *text); !ok) return fail(corrupt(entry + " " + ok.error().message));
        }
    }
    return out;
}

namespace {

// The restore of one archive, once no earlier one waits to be finished.
Result<RestoreResult> restore_archive(const ShellHandle& shell, const fs::path& data_dir, std::string_view src_path,
                                      RestoreHold& hold) {
    // The notes folder depends on the settings in force; a settings.json
    // that does not read counts as the defaults (as at start-up), and only an
    // archive that brings settings.json may replace it.
    auto loaded = settings_load(shell);
    const Settings in_force = loaded ? *loaded : default_settings();
    auto outcome = TOMEVA_TRY(restore_backup(data_dir, src_path));
    const bool brings_settings =
        std::any_of(outcome.data.begin(), outcome.data.end(), [](const StagedFile& f) { return f.rel == "settings.json"; });
    if (!loaded && !brings_settings)
        return fail(settings_unreadable_text(data_dir, loaded.error()));

    // The notes folder: the one in force, or the default one when the
    // archive's settings name it; the restored settings keep it.
    std::optional<Settings> archived;
    for (const auto& f : outcome.data)
        if (f.rel == "settings.json") {
            auto text = TOMEVA_TRY(read_text_file(f.path));
            archived = TOMEVA_TRY(parse_settings_file(text));
            if (!uses_default_notes_dir(*archived) && archived->scratchpad_dir != in_force.scratchpad_dir) {
                archived->scratchpad_dir = in_force.scratchpad_dir;
                ::unlink(f.path.c_str());
                TOMEVA_TRY_VOID(write_file(f.path, settings_file_text(*archived)));
            }
        }
    const fs::path notes = TOMEVA_TRY(notes_dir(shell, archived && uses_default_notes_dir(*archived) ? *archived : in_force));

    // The plan: stores, the other data files, the notes, library.json.
    std::vector<Move> moves;
    for (const auto& f : outcome.data)
        if (f.rel.ends_with(".db")) moves.push_back({MoveKind::Store, f.path, data_dir / f.rel});
    for (const auto& f : outcome.data)
        if (!f.rel.ends_with(".db") && f.rel != "library.json") moves.push_back({MoveKind::File, f.path, data_dir / f.rel});
    // Notes of one name from different folders of the archive each get a name.
    std::map<std::string, fs::path> taken;
    RestoreResult result;
    result.notes_not_written = outcome.notes_too_large;
    for (size_t i = 0; i < outcome.notes.size(); ++i) {
        const auto& n = outcome.notes[i];
        auto target = note_target(notes, n.name, n.path, taken);
        if (!target) {
            result.notes_not_written.push_back(n.name + " (no free name for it in " + shown(notes) + ")");
            continue;
        }
        ++result.note_files;
        if (!target->empty()) moves.push_back({MoveKind::Note, n.path, *target});
    }
    // Notes bound for another mount are copied beside their targets now, so
    // that a notes folder that cannot take them refuses the restore before
    // anything changes. The copies are recorded in the data folder: a restore
    // that fails before its commit removes them, the next start those of one
    // killed before it, and from the commit on they are the journal's.
    const fs::path staging = outcome.staging.dir();
    const std::string id = staging.filename().string().substr(kStagingPrefix.size());
    FileRecord record(&data_dir);
    PlacedCopies copies;
    if (!same_mount(notes, staging))
        for (auto& m : moves) {
            if (m.kind != MoveKind::Note) continue;
            const fs::path copy = m.to.parent_path() / placed_note_name(id, copies.paths.size());
            if (auto copied = copy_to_new(m.from, copy, &record); !copied)
                return fail("Cannot write the note " + shown(m.to) + ": " + copied.error().message);
            copies.paths.push_back(copy);
            ::unlink(m.from.c_str());
            m.from = copy;
        }
    for (const auto& f : outcome.data)
        if (f.rel == "library.json") moves.push_back({MoveKind::Library, f.path, data_dir / f.rel});

    // The commit: the journal linked in whole, or not at all.
    Journal journal{id, moves};
    const fs::path draft = staging / "journal";
    {
        int fd = ::open(draft.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        if (fd < 0) return fail("Cannot write " + shown(draft), os_error_text(errno));
        const std::string text = journal_text(id, moves);
        bool ok = write_fd(fd, text.data(), text.size()) && ::fsync(fd) == 0;
        if (::close(fd) != 0) ok = false;
        if (!ok) return fail("Cannot write " + shown(draft), os_error_text(errno));
    }
    // A settings.json that does not read stays beside the one the swap puts
    // in; a restore that ends before its commit removes the copy.
    struct KeptAside {
        fs::path path;
        bool committed = false;
        ~KeptAside() {
            if (!path.empty() && !committed) ::unlink(path.c_str());
        }
    } unreadable_settings;
    if (!loaded && path_exists(settings_file_path(data_dir).string()))
        unreadable_settings.path = TOMEVA_TRY(keep_aside(settings_file_path(data_dir), "unreadable"));

    // Writers of other processes wait from the commit to the end of the swap.
    auto lock = library_lock();
    auto folder_lock = TOMEVA_TRY(lock_data_folder(data_dir));
    const fs::path journal_path = restore_journal_path(data_dir);
    if (::link(draft.c_str(), journal_path.c_str()) != 0) {
        if (errno != EEXIST) return fail("Cannot write " + shown(journal_path), os_error_text(errno));
        TOMEVA_TRY_VOID(journal_place_free(journal_path));
        return fail("Another restore of this data folder is running");
    }
    sync_dir(data_dir);
    outcome.staging.keep();
    unreadable_settings.committed = true;
    copies.paths.clear();  // the journal's from here on

    // The swap, tried again a few times. A move that still fails leaves the
    // journal for the next start, and the folder closed to writers until then.
    std::vector<std::string> not_written;
    MovedNotes moved(staging);
    Status swapped = apply_journal(journal, moved, not_written);
    for (auto wait = std::chrono::milliseconds(100); !swapped && wait <= kSwapRetryWait; wait *= 2) {
        eprintln("[restore] swap: {}; trying again", swapped.error().full());
        std::this_thread::sleep_for(wait);
        swapped = apply_journal(journal, moved, not_written);
    }
    if (!swapped) {
        eprintln("[restore] swap not finished: {}", swapped.error().full());
        hold.keep_closed();
        return fail(std::string(kRestoreUnfinishedMessage) + " Cause: " + swapped.error().full());
    }
    ::unlink(journal_path.c_str());
    sync_dir(data_dir);
    outcome.staging.discard(true);
    // The data is in: the answer is the result, the notes left out named in it.
    result.note_files -= std::min<uint64_t>(result.note_files, not_written.size());
    for (const auto& n : result.notes_not_written) eprintln("[restore] note not written into {}: {}", shown(notes), n);
    result.notes_not_written.insert(result.notes_not_written.end(), not_written.begin(), not_written.end());
    result.data_files = outcome.data_files;
    result.app_version = outcome.manifest.app_version;
    return result;
}

}  // namespace

[[gnu::weak]] void after_restore_took_folder(const std::filesystem::path&) {}

Result<RestoreResult> backup_restore(const ShellHandle& shell, std::string_view src_path) {
    auto data_dir = TOMEVA_TRY(ensure_app_data_dir(shell));
    // No other writer of this process runs from here to the end of the swap.
    RestoreHold hold = TOMEVA_TRY(hold_for_restore(data_dir));
    std::unique_lock serial(restore_mu, std::try_to_lock);
    if (!serial.owns_lock()) return fail("Another restore of this data folder is running");
    auto earlier = recover_locked(data_dir);
    if (!earlier) {
        hold.keep_closed();
        return fail(std::string(kRestoreUnfinishedMessage) + " Cause: " + earlier.error().full());
    }
    if (*earlier == RestoreRecovery::Busy) return fail("Another restore of this data folder is running");
    TOMEVA_TRY_VOID(journal_place_free(restore_journal_path(data_dir)));
    after_restore_took_folder(data_dir);
    auto restored = restore_archive(shell, data_dir, src_path, hold);
    // The folder changed all the same: the answer says so (a swap of this
    // archive that did not finish says so already).
    if (!restored && *earlier == RestoreRecovery::Finished &&
        !restored.error().message.starts_with(kRestoreUnfinishedMessage))
        return fail(std::string(kEarlierRestoreFinishedMessage) + " " + restored.error().message, restored.error());
    return restored;
}

Result<RestoreRecovery> finish_interrupted_restore(const fs::path& data_dir) {
    struct stat st {};
    if (::lstat(restore_journal_path(data_dir).c_str(), &st) != 0 && staging_folders(data_dir).empty())
        return RestoreRecovery::Nothing;
    std::unique_lock serial(restore_mu, std::try_to_lock);
    if (!serial.owns_lock()) return RestoreRecovery::Busy;
    return recover_locked(data_dir);
}

}  // namespace tomeva
