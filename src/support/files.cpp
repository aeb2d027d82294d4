/*
 * Reads, writes, moves, locks and removes files by direct system calls, and turns errno into a
 * status or error text at the outer functions. Whole-file replacement goes through a locked
 * temporary beside the target, which is filled, synced and then renamed over it. An exclusive
 * flock marks a file as in use, so a later sweep takes a file it can lock for one whose writer has
 * ended. A FileRecord keeps paths with device and inode in a locked file of its own, and the sweep
 * over records removes a named file only while that identity still matches. Names are checked
 * against fixed patterns before anything is removed through a record.
 */
#include "support/files.hpp"

#include "support/clock.hpp"

#include <algorithm>
#include <atomic>
#include <charconv>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstdio>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

namespace tomeva {

// Answers 0 at the end of the file, else errno. The pointer given to `sink` is into a stack buffer
// and holds only for that call. The sink answers nothing, so it cannot stop the reading: a caller
// whose own work fails has to remember that and ignore later blocks, as copy_to_new does.
int read_blocks(int fd, const std::function<void(const char*, size_t)>& sink) {
    char buf[65536];
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0) {
            // A signal may interrupt the read before any byte came; that is no failure, so it is
            // tried again.
            if (errno == EINTR) continue;
            return errno;
        }
        if (n == 0) return 0;
        sink(buf, size_t(n));
    }
}

// Takes whatever kind of file the path names, unlike read_regular_file. On a read error the bytes
// gathered so far are dropped and only the error is answered.
Result<std::string> read_file(const std::filesystem::path& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return fail(os_error_text(errno));
    std::string out;
    int err = read_blocks(fd, [&](const char* data, size_t n) { out.append(data, n); });
    ::close(fd);
    if (err != 0) return fail(os_error_text(err));
    return out;
}

namespace {

// Empty for a regular file, so a set value doubles as the refusal and as the words for its
// message.
std::optional<std::string> kind_of(mode_t mode) {
    if (S_ISREG(mode)) return std::nullopt;
    if (S_ISDIR(mode)) return "a folder";
    if (S_ISFIFO(mode)) return "a named pipe";
    if (S_ISCHR(mode) || S_ISBLK(mode)) return "a device";
    if (S_ISSOCK(mode)) return "a socket";
    return "no file";
}

std::unexpected<Error> not_regular(const std::string& kind) { return fail("not a regular file (" + kind + ")"); }

}  // namespace

// Follows symbolic links. Empty also when the path cannot be examined, so an empty answer does not
// prove that a regular file is there.
std::optional<std::string> not_regular_file_kind(const std::filesystem::path& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return std::nullopt;
    return kind_of(st.st_mode);
}

// The kind is checked twice: before the open, so that a device or pipe already there is not opened
// at all, and again on the descriptor, since the path may name another file by then. Only the
// second check holds for what is read.
Result<Fd> open_regular_file(const std::filesystem::path& path) {
    // c_str() ends at the first NUL, so without this check "a\0b" would open the file "a".
    if (path.native().find('\0') != std::string::npos) return fail("file name contained an unexpected NUL byte");
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return fail(os_error_text(errno));
    if (auto kind = kind_of(st.st_mode)) return not_regular(*kind);
    // Not blocking on the open, in case the path became a named pipe since.
    Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
    if (fd.get() < 0) return fail(os_error_text(errno));
    if (::fstat(fd.get(), &st) != 0) return fail(os_error_text(errno));
    if (auto kind = kind_of(st.st_mode)) return not_regular(*kind);
    // Non-blocking mode was wanted for the open alone; the caller gets a descriptor with ordinary
    // blocking reads. If the flags cannot be read the descriptor is still handed out as it is.
    int flags = ::fcntl(fd.get(), F_GETFL);
    if (flags >= 0) ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK);
    return fd;
}

Result<std::string> read_regular_file(const std::filesystem::path& path) {
    Fd fd = TOMEVA_TRY(open_regular_file(path));
    std::string out;
    if (int err = read_blocks(fd.get(), [&](const char* data, size_t n) { out.append(data, n); }))
        return fail(os_error_text(err));
    return out;
}

// `limit` is inclusive: with a limit of 10, a file of 10 bytes is read and one of 11 is refused.
// `limit_text` serves only the message.
Result<std::string> read_regular_file(const std::filesystem::path& path, uint64_t limit, std::string_view limit_text) {
    Fd fd = TOMEVA_TRY(open_regular_file(path));
    auto too_large = [&] { return fail("larger than " + std::string(limit_text)); };
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) return fail(os_error_text(errno));
    // Refuses by the stated size first, so that the reserve below never asks for more than the
    // limit.
    if (uint64_t(st.st_size) > limit) return too_large();
    std::string out;
    out.reserve(size_t(st.st_size));
    char buf[65536];
    for (;;) {
        ssize_t n = ::read(fd.get(), buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            return fail(os_error_text(errno));
        }
        if (n == 0) return out;
        // The size seen earlier binds nobody: the file may grow while it is read, so each block is
        // counted before it is kept.
        if (out.size() + size_t(n) > limit) return too_large();
        out.append(buf, size_t(n));
    }
}

// Follows links, so a dangling link counts as absent, and so does a path that stat may not reach.
bool path_exists(std::string_view path) {
    if (path.find('\0') != std::string_view::npos) return false;
    struct stat st {};
    return ::stat(std::string(path).c_str(), &st) == 0;
}

Result<std::filesystem::path> move_aside(const std::filesystem::path& file, std::string_view tag) {
    std::string base = file.string() + "." + std::string(tag) + "-" + std::to_string(unix_seconds_now());
    std::filesystem::path dest = base;
    struct stat st {};
    // lstat, not stat: a dangling symbolic link also takes up the name.
    for (int n = 2; ::lstat(dest.c_str(), &st) == 0; ++n) dest = base + "-" + std::to_string(n);
    if (::rename(file.c_str(), dest.c_str()) != 0)
        return fail("Cannot move aside " + file.string() + ": " + os_error_text(errno));
    return dest;
}

// write may accept fewer bytes than asked, so the pointer and the count move on by what went out
// until nothing is left. Answers 0 or errno; after an error part of the data may already be in the
// file.
int write_fully(int fd, const void* data, size_t n) {
    const char* p = static_cast<const char*>(data);
    while (n > 0) {
        ssize_t w = ::write(fd, p, n);
        if (w < 0) {
            if (errno == EINTR) continue;
            return errno;
        }
        p += w;
        n -= size_t(w);
    }
    return 0;
}

// A weak default: a strong definition linked into the same program takes its place. Answering true
// there sends move_no_replace straight to its last way, without trying the first two.
[[gnu::weak]] bool links_unsupported_at(const std::filesystem::path&) { return false; }

// Tries three ways in turn and answers 0 or errno, with EEXIST when `to` is taken. The first two
// leave the check for a free name to the kernel, in one step with making the name.
int move_no_replace(const std::filesystem::path& from, const std::filesystem::path& to) {
    const bool unsupported = links_unsupported_at(to);
    if (!unsupported && ::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
    // These errors mean that the kernel or the file system does not know the no-replace flag, so
    // the next way is tried. Others, EEXIST among them, are the real answer.
    if (!unsupported && errno != EINVAL && errno != ENOSYS && errno != ENOTSUP) return errno;
    // link fails when `to` exists, so nothing is replaced. Until the unlink the file bears both
    // names, so a kill in between loses no data.
    if (!unsupported && ::link(from.c_str(), to.c_str()) == 0) {
        ::unlink(from.c_str());
        return 0;
    }
    if (!unsupported && errno != EPERM && errno != ENOTSUP && errno != ENOSYS && errno != EINVAL) return errno;
    // Neither: a plain rename once the name is seen free, so that a kill
    // leaves the file whole at one of the two names. A file made at `to`
    // between the look and the rename is replaced.
    struct stat st {};
    if (::lstat(to.c_str(), &st) == 0) return EEXIST;
    // Only ENOENT shows that the name is free; after another error, such as a denied search,
    // nothing is known about `to` and the rename must not go ahead.
    if (errno != ENOENT) return errno;
    if (::rename(from.c_str(), to.c_str()) != 0) return errno;
    return 0;
}

// The old descriptor is closed first and the source is left at -1, so one object owns the number.
// Without the self check, reset() would close the very descriptor being moved.
Fd& Fd::operator=(Fd&& o) noexcept {
    if (this != &o) {
        reset();
        fd_ = std::exchange(o.fd_, -1);
    }
    return *this;
}

// The -1 keeps a second reset() from closing a number that the system may have given to another
// file since.
void Fd::reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
}

namespace {

// Writes all bytes to a new or truncated file. Answers errno.
int write_all(const std::filesystem::path& path, std::string_view bytes) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) return errno;
    if (int err = write_fully(fd, bytes.data(), bytes.size())) {
        ::close(fd);
        return err;
    }
    // Some file systems report a failed write only at close, so its result counts as part of the
    // write.
    if (::close(fd) != 0) return errno;
    return 0;
}

}  // namespace

// Truncates the file in place, so a failure or a kill can leave it short. write_atomic keeps the
// old content until the new is complete.
Status write_file(const std::filesystem::path& path, std::string_view bytes) {
    if (int err = write_all(path, bytes)) return fail(os_error_text(err));
    return {};
}

// Swaps only the last extension: "lib.tar.gz" gives "lib.tar.tmp", and "notes" gives "notes.tmp".
std::filesystem::path temp_sibling(const std::filesystem::path& target) {
    std::filesystem::path p = target;
    p.replace_extension("tmp");
    return p;
}

namespace {

// The pid of an earlier writer's temporary "<stem>.<pid>.<n>", or 0 for any other name.
pid_t temp_writer(std::string_view name, std::string_view stem) {
    // With the stem "lib.tmp", the name "lib.tmp.4711.2" leaves "4711.2": the dot is at 4, both
    // sides are digits, and the answer is 4711. "lib.tmp" and "lib.tmp.4711" answer 0.
    if (!name.starts_with(stem) || name.size() <= stem.size() || name[stem.size()] != '.') return 0;
    std::string_view rest = name.substr(stem.size() + 1);
    size_t dot = rest.find('.');
    if (dot == 0 || dot == std::string_view::npos || dot + 1 == rest.size()) return 0;
    auto digits = [](std::string_view v) {
        for (char c : v)
            if (c < '0' || c > '9') return false;
        // At most nine digits, so that the value, 999999999 at the highest, fits a pid_t and stol
        // cannot overflow.
        return v.size() <= 9;
    };
    if (!digits(rest.substr(0, dot)) || !digits(rest.substr(dot + 1))) return 0;
    return pid_t(std::stol(std::string(rest.substr(0, dot))));
}

constexpr std::string_view kTempPrefix = ".tomeva-";
// Written as the first bytes of each record. The sweep reads entries only after exactly this text,
// so changing it makes records already on disk name nothing.
constexpr std::string_view kRecordHeader = "tomeva file record 1\n";
// The most of a record that is read.
constexpr size_t kMaxRecordSize = size_t(64) << 20;

// 8 random hex digits.
std::string random_tag() {
    uint32_t v = 0;
    while (getrandom(&v, sizeof v, 0) != ssize_t(sizeof v))
        if (errno != EINTR) std::abort();  // the kernel's random source is required
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out(8, '0');
    // Fills from the right, four bits a digit, keeping leading zeros: 0x1f becomes "0000001f".
    // is_hex_tag relies on the fixed width of eight.
    for (int i = 7; i >= 0; --i, v >>= 4) out[size_t(i)] = kHex[v & 0xf];
    return out;
}

// ".tomeva-<8 hex><suffix>"
bool is_own_name(std::string_view name, std::string_view suffix) {
    // The exact length comes first, so nothing can stand between the tag and the suffix:
    // ".tomeva-0a1b2c3d.tmp" has 8 + 8 + 4 = 20 characters. It also keeps substr within the name.
    return name.size() == kTempPrefix.size() + 8 + suffix.size() && name.starts_with(kTempPrefix) &&
           name.ends_with(suffix) && is_hex_tag(name.substr(kTempPrefix.size(), 8));
}

// A file system that has no locks at all answers so.
bool no_locks(int err) { return err == ENOLCK || err == EOPNOTSUPP; }

// Takes the exclusive lock, waiting for it; 0 also where the file system has
// no locks (unless `required`), else the errno.
int lock(int fd, bool required) {
    for (;;) {
        if (::flock(fd, LOCK_EX) == 0) return 0;
        if (errno == EINTR) continue;
        return !required && no_locks(errno) ? 0 : errno;
    }
}

// Creates `path` exclusively and locks it (the lock may be missing where the
// file system has none, unless `lock_required`). The descriptor, or minus
// the errno; nothing is left at `path` on failure.
int open_new(const std::filesystem::path& path, bool lock_required) {
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0) return -errno;
    int err = lock(fd, lock_required);
    // A sweep may have taken the fresh file for an abandoned one before the
    // lock was ours.
    if (err == 0 && !same_file(fd, path)) return ::close(fd), -EEXIST;
    if (err != 0) {
        // Removes the name only while it still leads to this descriptor's file; another process
        // may have put its own there meanwhile.
        if (same_file(fd, path)) ::unlink(path.c_str());
        ::close(fd);
        return -err;
    }
    return fd;
}

// Device and inode together tell a file apart only while it exists, since a file system may give
// the inode number to a later file.
FileIdentity identity(const struct stat& st) { return {uint64_t(st.st_dev), uint64_t(st.st_ino)}; }

// A new file at `path`, through the record when one is given.
int new_file(const std::filesystem::path& path, FileRecord* record) {
    return record ? record->create(path) : open_new(path, false);
}

// The whole text must be digits: for "12a" the parse stops at the 'a', short of the end, and the
// answer is false.
bool is_number(std::string_view v, uint64_t& out) {
    return !v.empty() && std::from_chars(v.data(), v.data() + v.size(), out).ptr == v.data() + v.size();
}

}  // namespace

// Capital letters and the empty text are refused; random_tag writes lower case only.
bool is_lower_hex(std::string_view s) {
    if (s.empty()) return false;
    for (char c : s)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    return true;
}

bool is_hex_tag(std::string_view s) { return s.size() == 8 && is_lower_hex(s); }

// `follow` decides whether a symbolic link at `path` answers for the file it leads to or for
// itself.
std::optional<FileIdentity> identity_of(const std::filesystem::path& path, bool follow) {
    struct stat st {};
    if ((follow ? ::stat(path.c_str(), &st) : ::lstat(path.c_str(), &st)) != 0) return std::nullopt;
    return identity(st);
}

std::optional<FileIdentity> identity_of(int fd) {
    struct stat st {};
    if (::fstat(fd, &st) != 0) return std::nullopt;
    return identity(st);
}

// False when either side cannot be examined: a missing path gives an empty identity, which never
// equals a set one. Callers use it after taking a lock, to see that the name was not removed or
// replaced while they opened or waited.
bool same_file(int fd, const std::filesystem::path& path) {
    auto a = identity_of(fd);
    return a && a == identity_of(path);
}

// Clears temporaries that carry their writer's pid in the name; these are judged by whether that
// process runs, not by a lock. Errors while listing the folder end the sweep without a report.
void remove_old_temps(const std::filesystem::path& target) {
    const std::string stem = temp_sibling(target).filename().string();
    std::error_code ec;
    auto dir = target.parent_path();
    for (auto it = std::filesystem::directory_iterator(dir.empty() ? "." : dir, ec);
         !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
        pid_t pid = temp_writer(it->path().filename().string(), stem);
        // This process's own temporaries may still be in use by another part of it.
        if (pid <= 0 || pid == ::getpid()) continue;
        // Signal 0 delivers nothing and only asks whether the process exists. Only ESRCH says it
        // is gone; EPERM means it runs under another user. Where the pid has been given to a new
        // process, the file stays for a later sweep.
        if (::kill(pid, 0) != 0 && errno == ESRCH) ::unlink(it->path().c_str());
    }
}

bool is_temp_name(std::string_view name) { return is_own_name(name, ".tmp"); }

// The gate for removal through a record: create refuses other names, and the sweep skips entries
// that bear them. A new kind of recorded file has to be added here first.
bool is_recorded_name(std::string_view name) {
    if (is_own_name(name, ".tmp") || is_own_name(name, ".part") || is_own_name(name, ".snap")) return true;
    constexpr std::string_view suffix = ".restoring";
    // The length check comes first, so that name[9] and the substr calls stay in range. In
    // ".0a1b2c3d-7.restoring" the tag is at 1 to 8, the dash at 9 and the number from 10; with 21
    // characters and a suffix of 10, the number is 21 - 10 - 10 = 1 long.
    if (name.size() < 1 + 8 + 1 + 1 + suffix.size() || name[0] != '.' || name[9] != '-' || !name.ends_with(suffix) ||
        !is_hex_tag(name.substr(1, 8)))
        return false;
    const std::string_view n = name.substr(10, name.size() - 10 - suffix.size());
    uint64_t v = 0;
    return n.size() <= 9 && is_number(n, v);
}

HeldTemp::~HeldTemp() {
    if (fd_ >= 0) {
        // Unlinked while the descriptor, and with it the lock, is still held, so no sweep meets
        // the name unlocked. After release() the descriptor is -1 and nothing is done here.
        if (!kept_) ::unlink(path_.c_str());
        ::close(fd_);
    }
}

int HeldTemp::create_at(const std::filesystem::path& path, FileRecord* record) {
    // Set before the attempt, so that path() can name the file in a message even when making it
    // failed. The descriptor stays unset then, and the destructor leaves that path alone.
    path_ = path;
    int fd = new_file(path, record);
    if (fd < 0) return -fd;
    fd_ = fd;
    return 0;
}

int HeldTemp::create(const std::function<std::filesystem::path(const std::string&)>& name, FileRecord* record) {
    int err = EEXIST;
    // Only a taken name is worth another tag; other errors end the loop at once. After 16 taken
    // names the caller gets EEXIST.
    for (int attempt = 0; attempt < 16 && err == EEXIST; ++attempt) err = create_at(name(random_tag()), record);
    return err;
}

int HeldTemp::create_in(const std::filesystem::path& dir, FileRecord* record) {
    const std::filesystem::path folder = dir.empty() ? std::filesystem::path(".") : dir;
    return create([&](const std::string& tag) { return folder / (std::string(kTempPrefix) + tag + ".tmp"); }, record);
}

// The caller now owns the descriptor and must close it; the file stays, locked until the open file
// is closed.
int HeldTemp::release() {
    kept_ = true;
    return std::exchange(fd_, -1);
}

// Removes the file only if nobody holds its lock, and answers true only when it really went.
// `made`, when given, is the identity that the file must still have.
bool remove_if_abandoned(const std::filesystem::path& path, std::optional<FileIdentity> made) {
    // Not blocking on the open: a named pipe of that name waits for no writer.
    Fd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (fd.get() < 0) return false;
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || (made && identity(st) != *made)) return false;
    // A refused lock means that a live process is using the file. Where the file system has no
    // locks, only a matching `made` can stand in for that proof.
    if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0 && !(made && no_locks(errno))) return false;
    // The name may have been given to another file between the open and the lock; unlink works by
    // name, so it is compared once more.
    return same_file(fd.get(), path) && ::unlink(path.c_str()) == 0;
}

// Gathers the names first and removes afterwards, so the folder is not changed while it is being
// listed.
size_t remove_abandoned(const std::filesystem::path& dir, const std::function<bool(std::string_view)>& match) {
    std::vector<std::filesystem::path> found;
    std::error_code ec;
    for (auto it = std::filesystem::directory_iterator(dir.empty() ? std::filesystem::path(".") : dir, ec);
         !ec && it != std::filesystem::directory_iterator(); it.increment(ec))
        if (match(it->path().filename().native())) found.push_back(it->path());
    size_t removed = 0;
    for (const auto& p : found) removed += remove_if_abandoned(p);
    return removed;
}

// A null `data_dir`, a failed creation or 16 taken names leave the object inactive, without a
// descriptor.
FileRecord::FileRecord(const std::filesystem::path* data_dir) {
    if (!data_dir) return;
    for (int attempt = 0; attempt < 16; ++attempt) {
        path_ = *data_dir / (std::string(kTempPrefix) + random_tag() + ".where");
        // The lock is required here, because the sweep tells a live writer's record from an ended
        // one's by it alone.
        int fd = open_new(path_, true);
        if (fd == -EEXIST) continue;
        if (fd < 0) break;
        fd_ = Fd(fd);
        // A record cut short by a full disk names nothing, and is only removed.
        if (write_fully(fd, kRecordHeader.data(), kRecordHeader.size()) == 0) end_ = off_t(kRecordHeader.size());
        return;
    }
    path_.clear();
}

FileRecord::~FileRecord() {
    // The record goes before its lock: a sweep never reads it unlocked.
    if (fd_.get() >= 0) ::unlink(path_.c_str());
}

// An entry looks like "2049 131 /books/.tomeva-0a1b2c3d.tmp" and a NUL. The path is made absolute
// because a later process that reads it may run in another folder.
void FileRecord::name_file(const std::filesystem::path& path, const FileIdentity& id) {
    if (end_ == 0) return;
    std::error_code ec;
    const std::filesystem::path absolute = std::filesystem::absolute(path, ec);
    if (ec) return;
    std::string entry = std::to_string(id.dev) + " " + std::to_string(id.ino) + " " + absolute.string();
    entry.push_back('\0');
    // `end_` moves only past an entry written whole; after a short write the next entry starts at
    // the same place and overwrites the fragment.
    if (::pwrite(fd_.get(), entry.data(), entry.size(), end_) == ssize_t(entry.size())) end_ += off_t(entry.size());
}

int FileRecord::create(const std::filesystem::path& path) {
    // Only a file of such a name is ever removed through a record.
    if (!is_recorded_name(path.filename().native())) return -EINVAL;
    if (!active()) return open_new(path, false);
    // Made without a name, named in the record, then linked in: a kill at
    // any moment leaves no file that the record does not name.
    const std::filesystem::path dir = path.parent_path().empty() ? std::filesystem::path(".") : path.parent_path();
    // Made in the target's own folder, since a link cannot cross file systems.
    int fd = ::open(dir.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0644);
    if (fd >= 0) {
        int err = lock(fd, false);
        auto id = identity_of(fd);
        if (err == 0 && id) {
            name_file(path, *id);
            const std::string self = "/proc/self/fd/" + std::to_string(fd);
            // Links the open file itself through its /proc entry; the flag makes linkat follow
            // that entry instead of linking the symbolic link. It fails when `path` exists, which
            // keeps the creation exclusive.
            if (::linkat(AT_FDCWD, self.c_str(), AT_FDCWD, path.c_str(), AT_SYMLINK_FOLLOW) == 0) return fd;
            err = errno;
        } else if (err == 0) {
            err = errno;
        }
        ::close(fd);
        if (err == EEXIST) return -EEXIST;
        // Errors that only show that this way is not available fall through to the named creation.
        // The unnamed file vanished with its close, and an entry already written for it matches
        // only that file's identity.
        if (err != 0 && err != ENOENT && err != EPERM && err != EOPNOTSUPP && err != EINVAL) return -err;
    }
    // Where the file system has no unnamed files, or /proc is not there.
    fd = open_new(path, false);
    if (fd < 0) return fd;
    if (auto id = identity_of(fd)) name_file(path, *id);
    return fd;
}

size_t remove_recorded_files(const std::filesystem::path& data_dir) {
    std::vector<std::filesystem::path> records;
    std::error_code ec;
    for (auto it = std::filesystem::directory_iterator(data_dir, ec);
         !ec && it != std::filesystem::directory_iterator(); it.increment(ec))
        if (is_own_name(it->path().filename().native(), ".where")) records.push_back(it->path());
    size_t removed = 0;
    for (const auto& record : records) {
        Fd fd(::open(record.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
        struct stat st {};
        // A record whose writer lives is locked and therefore skipped. The lock taken here is kept
        // until the record has been read and unlinked, so two sweeps do not work on the same one.
        if (fd.get() < 0 || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) ||
            ::flock(fd.get(), LOCK_EX | LOCK_NB) != 0 || !same_file(fd.get(), record))
            continue;
        std::string text;
        const int err = read_blocks(fd.get(), [&](const char* data, size_t n) {
            if (text.size() < kMaxRecordSize) text.append(data, std::min(n, kMaxRecordSize - text.size()));
        });
        // Each entry "<dev> <ino> <absolute path>\0"; one cut short names nothing.
        std::string_view rest = text;
        // An unreadable record, or one with another header, names nothing but is still removed
        // below.
        if (err == 0 && rest.starts_with(kRecordHeader)) rest.remove_prefix(kRecordHeader.size());
        else rest = {};
        for (size_t end; (end = rest.find('\0')) != std::string_view::npos; rest.remove_prefix(end + 1)) {
            std::string_view entry = rest.substr(0, end);
            // Only the first two spaces divide an entry, so the path may contain more. In "2049
            // 131 /books/x" they are at 4 and 8: device "2049", inode "131", path from 9.
            const size_t a = entry.find(' '), b = a == std::string_view::npos ? a : entry.find(' ', a + 1);
            if (b == std::string_view::npos) continue;
            FileIdentity id;
            const std::filesystem::path file{std::string(entry.substr(b + 1))};
            if (is_number(entry.substr(0, a), id.dev) && is_number(entry.substr(a + 1, b - a - 1), id.ino) &&
                file.is_absolute() && is_recorded_name(file.filename().native()))
                removed += remove_if_abandoned(file, id);
        }
        ::unlink(record.c_str());
    }
    return removed;
}

// Answers 0 or errno. `to` must not exist yet: if it does, the function leaves before the clean-up
// at its end, so the existing file is not touched.
int copy_to_new(const std::filesystem::path& from, const std::filesystem::path& to, FileRecord* record) {
    Fd in(::open(from.c_str(), O_RDONLY | O_CLOEXEC));
    if (in.get() < 0) return errno;
    int fd = new_file(to, record);
    if (fd < 0) return -fd;
    Fd out(fd);
    int write_err = 0;
    int err = read_blocks(in.get(), [&](const char* data, size_t n) {
        if (write_err == 0) write_err = write_fully(out.get(), data, n);
    });
    if (err == 0) err = write_err;
    if (err == 0 && ::fsync(out.get()) != 0) err = errno;
    // release() hands the descriptor over so that close's error can be seen and `out` does not
    // close it a second time. An earlier error keeps precedence.
    if (::close(out.release()) != 0 && err == 0) err = errno;
    if (err != 0) ::unlink(to.c_str());
    return err;
}

// On success the temporary has become the target in one step, so readers find either the old file
// or the new one. On failure the temporary is still `temp`'s to remove.
int rename_over(HeldTemp& temp, const std::filesystem::path& target) {
    struct stat st {};
    // Carries over the permission bits of the file being replaced, which would otherwise change to
    // those the temporary was created with. A failure here does not stop the replacement.
    if (::stat(target.c_str(), &st) == 0 && S_ISREG(st.st_mode)) (void)::fchmod(temp.fd(), st.st_mode & 07777);
    if (::rename(temp.path().c_str(), target.c_str()) != 0) return errno;
    temp.keep();
    return 0;
}

// Follows symbolic links by hand to the path that a rename should replace, since a rename onto a
// link replaces the link itself. A path that does not exist is answered as it is, so a dangling
// link gives the place where its file would be made.
Result<std::filesystem::path> replace_target(const std::filesystem::path& path) {
    std::filesystem::path at = path;
    for (int links = 0;; ++links) {
        struct stat st {};
        if (::lstat(at.c_str(), &st) != 0) return at;
        if (!S_ISLNK(st.st_mode)) {
            if (S_ISREG(st.st_mode) || S_ISDIR(st.st_mode)) return at;
            return not_regular(*kind_of(st.st_mode));
        }
        // Up to 40 links are followed; a 41st, or a loop, ends as ELOOP.
        if (links == 40) return fail(os_error_text(ELOOP));
        std::error_code ec;
        const std::filesystem::path next = std::filesystem::read_symlink(at, ec);
        if (ec) return fail(os_error_text(ec.value()));
        // A relative link counts from the folder that holds it: "/a/link" pointing to "b/c" leads
        // to "/a/b/c".
        at = next.is_absolute() ? next : at.parent_path() / next;
    }
}

namespace {

// Tells which step failed, so that both forms of write_atomic can word their own message for it.
enum class WriteStage { Done, Write, Finalise };
struct WriteOutcome {
    WriteStage stage = WriteStage::Done;
    int err = 0;
};

WriteOutcome write_atomic_outcome(const std::filesystem::path& target, std::string_view bytes,
                                  std::filesystem::path& temp_path) {
    HeldTemp temp;
    // In the target's folder, because rename works only within one file system.
    int err = temp.create_in(target.parent_path());
    temp_path = temp.path();
    if (err == 0) err = write_fully(temp.fd(), bytes.data(), bytes.size());
    // The data must reach the disk before the rename; otherwise a crash could leave the target's
    // name on a file without its content.
    if (err == 0 && ::fsync(temp.fd()) != 0) err = errno;
    if (err != 0) return {WriteStage::Write, err};
    if (int e = rename_over(temp, target)) return {WriteStage::Finalise, e};
    return {};
}

}  // namespace

// Until the final rename the old target is untouched. The temporary named in a write error has
// already been cleaned up by HeldTemp when the message is made.
Status write_atomic(const std::filesystem::path& target, std::string_view bytes) {
    std::filesystem::path temp;
    auto r = write_atomic_outcome(target, bytes, temp);
    if (r.stage == WriteStage::Write) return fail("Cannot write " + temp.string() + ": " + os_error_text(r.err));
    if (r.stage == WriteStage::Finalise)
        return fail("Cannot finalise " + target.string() + ": " + os_error_text(r.err));
    return {};
}

Status write_atomic(const std::filesystem::path& target, std::string_view bytes, std::string_view write_context,
                    std::string_view finalise_context) {
    std::filesystem::path temp;
    auto r = write_atomic_outcome(target, bytes, temp);
    if (r.stage == WriteStage::Write) return fail(std::string(write_context), os_error_text(r.err));
    if (r.stage == WriteStage::Finalise) return fail(std::string(finalise_context), os_error_text(r.err));
    return {};
}

// Closing the old descriptor gives up the lock it held before the new one is taken over.
FileLock& FileLock::operator=(FileLock&& o) noexcept {
    if (this != &o) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = std::exchange(o.fd_, -1);
    }
    return *this;
}

FileLock::~FileLock() {
    if (fd_ >= 0) ::close(fd_);
}

namespace {

// Creates the lock file when it is missing and leaves it in place afterwards: if it were removed,
// one process could hold the old file and another a new one of the same name. With `wait` false, a
// lock held elsewhere is not an error but gives an empty FileLock.
Result<FileLock> take_file_lock(const std::filesystem::path& path, bool wait) {
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) return fail("Cannot lock " + path.string() + ": " + os_error_text(errno));
    for (;;) {
        if (::flock(fd, LOCK_EX | (wait ? 0 : LOCK_NB)) == 0) return FileLock(fd);
        int err = errno;
        if (err == EINTR) continue;
        ::close(fd);
        if (!wait && err == EWOULDBLOCK) return FileLock();
        return fail("Cannot lock " + path.string() + ": " + os_error_text(err));
    }
}

}  // namespace

Result<FileLock> lock_file(const std::filesystem::path& path) { return take_file_lock(path, true); }

Result<FileLock> try_lock_file(const std::filesystem::path& path) { return take_file_lock(path, false); }

// Splits at '/' and drops empty parts and ".", but keeps "..": "/a//./b/../c" gives "a", "b",
// "..", "c". The views point into the caller's text, which must outlive them.
std::vector<std::string_view> path_components(std::string_view path) {
    std::vector<std::string_view> out;
    size_t i = 0;
    while (i <= path.size()) {
        size_t j = path.find('/', i);
        if (j == std::string_view::npos) j = path.size();
        std::string_view c = path.substr(i, j - i);
        if (!c.empty() && c != ".") out.push_back(c);
        i = j + 1;
    }
    return out;
}

// Accepts a single name that cannot lead to another folder. The backslash is refused too, although
// it is an ordinary character in a Linux file name.
bool is_plain_file_name(std::string_view name) {
    if (name.empty() || name == "." || name == "..") return false;
    for (char c : name)
        if (c == '/' || c == '\\' || c == '\0') return false;
    return true;
}

}  // namespace tomeva
