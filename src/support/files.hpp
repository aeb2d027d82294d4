// File helpers: whole-file reads, atomic replacement, temporaries and the
// records of what a clean-up may remove.
#pragma once

#include <compare>
#include <cstddef>
#include <filesystem>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>
#include <utility>

#include "support/error.hpp"

namespace tomeva {

// Reads `fd` to its end, handing each block to `sink`; 0, or the errno of a
// failed read.
int read_blocks(int fd, const std::function<void(const char*, size_t)>& sink);

// The whole file; the error message is the system's text alone.
Result<std::string> read_file(const std::filesystem::path& path);

// True when the path's metadata can be read (links followed). A path that
// holds a NUL byte names no file.
bool path_exists(std::string_view path);

// Renames the file to the sibling "<name>.<tag>-<unix seconds>" (with "-N"
// added when that name is taken) and answers the new path.
// Error: "Cannot move aside {}: {}" (the file, cause).
Result<std::filesystem::path> move_aside(const std::filesystem::path& file, std::string_view tag);

// Writes all `n` bytes to the descriptor, repeating interrupted writes;
// 0, or the errno of the write that failed.
int write_fully(int fd, const void* data, size_t n);

// Puts `from` at `to`, on the same file system, only while nothing is at
// `to` (EEXIST otherwise): a rename that does not replace; where the file
// system has none, a hard link and the removal of `from`; where it has
// neither, a rename once `to` is seen free (a file made there in between is
// replaced). 0 or the errno.
int move_no_replace(const std::filesystem::path& from, const std::filesystem::path& to);
// True where moves into `to` behave as on a file system without no-replace
// renames and hard links: never, but the test programs may say so.
bool links_unsupported_at(const std::filesystem::path& to);

// An owned file descriptor, closed with the object.
class Fd {
public:
    Fd() = default;
    explicit Fd(int fd) : fd_(fd) {}
    Fd(Fd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
    Fd& operator=(Fd&& o) noexcept;
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    ~Fd() { reset(); }
    int get() const { return fd_; }
    void reset();
    // The descriptor's slot, for calls that fill it in.
    int* out() { return &fd_; }
    // Gives the descriptor up without closing it.
    int release() { return std::exchange(fd_, -1); }

private:
    int fd_ = -1;
};

// What the path names when it is no regular file ("a folder", "a named
// pipe", "a device", "a socket"), links followed; nothing for a regular file
// or a path whose metadata cannot be read.
std::optional<std::string> not_regular_file_kind(const std::filesystem::path& path);

// Opens a regular file for reading. What is no regular file is refused
// before it is opened for reading (a named pipe or a device could block or
// never end), with "not a regular file ({kind})"; other errors are the
// system's text.
Result<Fd> open_regular_file(const std::filesystem::path& path);
// The whole regular file, opened as open_regular_file opens it: its errors,
// or the system's text of a failed read.
Result<std::string> read_regular_file(const std::filesystem::path& path);

// A regular file of at most `limit` bytes, read whole; a larger one is
// refused before it is read, and reading stops at the limit should the file
// grow meanwhile. Errors: those of open_regular_file, "larger than {limit
// text}" and the system's text of a failed read.
Result<std::string> read_regular_file(const std::filesystem::path& path, uint64_t limit, std::string_view limit_text);

// Creates or truncates the file and writes the bytes; the system's text on failure.
Status write_file(const std::filesystem::path& path, std::string_view bytes);

// The stem of the temporaries that earlier versions of write_atomic wrote:
// the extension replaced by "tmp", with ".<pid>.<n>" added.
std::filesystem::path temp_sibling(const std::filesystem::path& target);
// Removes those of `target` whose writers no longer run.
void remove_old_temps(const std::filesystem::path& target);

// Exactly 8 lowercase hex digits: the tag in this program's own names.
bool is_hex_tag(std::string_view s);
// Lowercase hex digits only, at least one.
bool is_lower_hex(std::string_view s);

// True for the name of a temporary of this program: ".tomeva-<8 hex>.tmp",
// short enough to stand beside a file of any legal name.
bool is_temp_name(std::string_view name);
// True for the names of the files a record may name, the only ones a record
// removes: the temporaries ".tomeva-<8 hex>" with ".tmp", ".part" or ".snap",
// and the note copies of a restore ".<8 hex>-<n>.restoring".
bool is_recorded_name(std::string_view name);

// What a file is, whatever its name: its device and inode.
struct FileIdentity {
    uint64_t dev = 0, ino = 0;
    auto operator<=>(const FileIdentity&) const = default;
};
// The identity of the file at the path (links followed when `follow`), of
// an open file; nothing when it cannot be looked at.
std::optional<FileIdentity> identity_of(const std::filesystem::path& path, bool follow = false);
std::optional<FileIdentity> identity_of(int fd);
// True when the path (not followed) names the open file.
bool same_file(int fd, const std::filesystem::path& path);

class FileRecord;

// A temporary file, created exclusively under a fresh name. Where the file
// system has locks it is locked (flock) for as long as the object lives, so
// that a temporary nobody holds is one a killed process left behind; it is
// removed with the object unless kept.
class HeldTemp {
public:
    HeldTemp() = default;
    HeldTemp(const HeldTemp&) = delete;
    HeldTemp& operator=(const HeldTemp&) = delete;
    ~HeldTemp();

    // One try at `path`, named in `record` when one is given; the errno on
    // failure (EEXIST also when a sweep took the fresh file before the lock
    // was ours), and nothing left at `path`.
    int create_at(const std::filesystem::path& path, FileRecord* record = nullptr);
    // Up to 16 tries at the names that `name` makes from a tag of 8 hex digits.
    int create(const std::function<std::filesystem::path(const std::string&)>& name, FileRecord* record = nullptr);
    // A temporary of this program's own name (is_temp_name) in `dir`.
    int create_in(const std::filesystem::path& dir, FileRecord* record = nullptr);

    int fd() const { return fd_; }
    // The file, or the last name tried when creating failed.
    const std::filesystem::path& path() const { return path_; }
    // The file has been renamed into place: it is no longer removed.
    void keep() { kept_ = true; }
    // Gives the descriptor, and with it the lock, up to the caller; the file stays.
    int release();

private:
    std::filesystem::path path_;
    int fd_ = -1;
    bool kept_ = false;
};

// What every clean-up removes, and only that: the file at `path` unless a
// live process holds it (its flock), and, given `made`, only while it is
// still that file. On a file system without locks only a file of a record
// goes (the record's own lock has told that its writer ended). True when it
// went.
bool remove_if_abandoned(const std::filesystem::path& path, std::optional<FileIdentity> made = std::nullopt);
// The same for every file of `dir` whose name passes `match`; answers how many went.
size_t remove_abandoned(const std::filesystem::path& dir, const std::function<bool(std::string_view)>& match);

// A record, in the data folder, of the files this process makes outside it
// (".tomeva-<8 hex>.where": each file's path and identity), held (flock)
// while the object lives, so that the next start removes what a killed
// process left there (remove_recorded_files). Without a data folder, or one
// where the record cannot be made and locked, nothing is recorded. The files
// stay when the record goes: their owners remove them.
class FileRecord {
public:
    explicit FileRecord(const std::filesystem::path* data_dir);
    FileRecord(const FileRecord&) = delete;
    FileRecord& operator=(const FileRecord&) = delete;
    ~FileRecord();
    bool active() const { return fd_.get() >= 0; }
    // Creates `path` exclusively, locked where the file system has locks,
    // and names it in the record before any other process can see it (where
    // the file system cannot make a file without a name: right after its
    // creation); without a record it is only created. The descriptor, or
    // minus the errno (EEXIST: the name is taken; EINVAL: a name that is
    // not is_recorded_name).
    int create(const std::filesystem::path& path);

private:
    void name_file(const std::filesystem::path& path, const FileIdentity& id);
    std::filesystem::path path_;
    Fd fd_;
    off_t end_ = 0;
};

// Removes the files that the records nobody holds name, each only while it
// is still the file its record made and bears a name a record may name
// (is_recorded_name), then those records; answers how many files went.
size_t remove_recorded_files(const std::filesystem::path& data_dir);

// Creates `to` exclusively (named in `record` when one is given) and copies
// the bytes of `from` into it, flushed to disk; `to` is removed again when
// that fails. 0 or the errno.
int copy_to_new(const std::filesystem::path& from, const std::filesystem::path& to, FileRecord* record = nullptr);

// Writes to a temporary of its own beside the target (HeldTemp::create_in),
// flushes it to disk, gives it the mode of the file it replaces and renames
// it over the target; the temporary is removed on every failure.
// Errors: "Cannot write {}: {}" (temporary path, cause), "Cannot finalise {}: {}"
// (target path, cause).
Status write_atomic(const std::filesystem::path& target, std::string_view bytes);
// The same, failing with the given context texts over the system's text.
Status write_atomic(const std::filesystem::path& target, std::string_view bytes, std::string_view write_context,
                    std::string_view finalise_context);
// Gives the temporary, once written and flushed, the mode of the file at
// `target` (when there is one) and renames it over the target; the temporary
// is kept from then on. 0 or the errno of the rename.
int rename_over(HeldTemp& temp, const std::filesystem::path& target);
// Where a write that replaces the file at `path` lands: the entry its
// symbolic links lead to (the links stay, as with an open for writing), or
// `path` itself. Fails with "not a regular file ({kind})" when that is a
// named pipe, a device or a socket, which a rename would replace; a missing
// entry or a folder is the writer's to answer.
Result<std::filesystem::path> replace_target(const std::filesystem::path& path);

// An exclusive advisory lock (flock) on a file, held until the object goes.
// The descriptor is closed on exec, so child processes never hold it.
class FileLock {
public:
    FileLock() = default;
    explicit FileLock(int fd) : fd_(fd) {}
    FileLock(FileLock&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
    FileLock& operator=(FileLock&& o) noexcept;
    ~FileLock();
    bool held() const { return fd_ >= 0; }

private:
    int fd_ = -1;
};

// Opens (creates) the file and waits until it holds the lock.
// Error: "Cannot lock {}: {}" (the file, cause).
Result<FileLock> lock_file(const std::filesystem::path& path);
// The same without waiting: an empty FileLock when another holds the lock.
Result<FileLock> try_lock_file(const std::filesystem::path& path);

// The components of a "/"-separated path, without empty ones and ".";
// ".." stays ("a//./b/.." gives "a", "b", "..").
std::vector<std::string_view> path_components(std::string_view path);

// True when the name is one plain file-name component: not empty, not "." or
// "..", without "/", "\\" or NUL.
bool is_plain_file_name(std::string_view name);

}  // namespace tomeva
