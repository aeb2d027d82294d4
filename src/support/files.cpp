#include "support/files.hpp"

#include "support/clock.hpp"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace tomeva {

int read_blocks(int fd, const std::function<void(const char*, size_t)>& sink) {
    char buf[65536];
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            return errno;
        }
        if (n == 0) return 0;
        sink(buf, size_t(n));
    }
}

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

std::optional<std::string> not_regular_file_kind(const std::filesystem::path& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return std::nullopt;
    return kind_of(st.st_mode);
}

Result<Fd> open_regular_file(const std::filesystem::path& path) {
    if (path.native().find('\0') != std::string::npos) return fail("file name contained an unexpected NUL byte");
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return fail(os_error_text(errno));
    if (auto kind = kind_of(st.st_mode)) return not_regular(*kind);
    // Not blocking on the open, in case the path became a named pipe since.
    Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
    if (fd.get() < 0) return fail(os_error_text(errno));
    if (::fstat(fd.get(), &st) != 0) return fail(os_error_text(errno));
    if (auto kind = kind_of(st.st_mode)) return not_regular(*kind);
    int flags = ::fcntl(fd.get(), F_GETFL);
    if (flags >= 0) ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK);
    return fd;
}

Result<std::string> read_regular_file(const std::filesystem::path& path, uint64_t limit, std::string_view limit_text) {
    Fd fd = TOMEVA_TRY(open_regular_file(path));
    auto too_large = [&] { return fail("larger than " + std::string(limit_text)); };
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) return fail(os_error_text(errno));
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
        if (out.size() + size_t(n) > limit) return too_large();
        out.append(buf, size_t(n));
    }
}

bool path_exists(std::string_view path) {
    if (path.find('\0') != std::string_view::npos) return false;
    struct stat st {};
    return ::stat(std::string(path).c_str(), &st) == 0;
}

Result<std::filesystem::path> move_aside(const std::filesystem::path& file, std::string_view tag) {
    std::string base = file.string() + "." + std::string(tag) + "-" + std::to_string(unix_seconds_now());
    std::filesystem::path dest = base;
    struct stat st {};
    for (int n = 2; ::lstat(dest.c_str(), &st) == 0; ++n) dest = base + "-" + std::to_string(n);
    if (::rename(file.c_str(), dest.c_str()) != 0)
        return fail("Cannot move aside " + file.string() + ": " + os_error_text(errno));
    return dest;
}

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

int move_no_replace(const std::filesystem::path& from, const std::filesystem::path& to) {
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
    if (errno != EINVAL && errno != ENOSYS && errno != ENOTSUP) return errno;
    if (::link(from.c_str(), to.c_str()) != 0) return errno;
    ::unlink(from.c_str());
    return 0;
}

Fd& Fd::operator=(Fd&& o) noexcept {
    if (this != &o) {
        reset();
        fd_ = std::exchange(o.fd_, -1);
    }
    return *this;
}

void Fd::reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
}

namespace {

// Writes all bytes to a new or truncated file (only a new one when
// `exclusive`); optionally fsyncs. Answers errno.
int write_all(const std::filesystem::path& path, std::string_view bytes, bool sync, bool exclusive = false) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | (exclusive ? O_EXCL : O_TRUNC) | O_CLOEXEC, 0644);
    if (fd < 0) return errno;
    if (int err = write_fully(fd, bytes.data(), bytes.size())) {
        ::close(fd);
        return err;
    }
    if (sync && ::fsync(fd) != 0) {
        int err = errno;
        ::close(fd);
        return err;
    }
    if (::close(fd) != 0) return errno;
    return 0;
}

}  // namespace

Status write_file(const std::filesystem::path& path, std::string_view bytes) {
    if (int err = write_all(path, bytes, false)) return fail(os_error_text(err));
    return {};
}

std::filesystem::path temp_sibling(const std::filesystem::path& target) {
    std::filesystem::path p = target;
    p.replace_extension("tmp");
    return p;
}

namespace {

enum class WriteStage { Done, Write, Finalise };
struct WriteOutcome {
    WriteStage stage = WriteStage::Done;
    int err = 0;
};

WriteOutcome write_then_rename(const std::filesystem::path& temp, const std::filesystem::path& target,
                               std::string_view bytes, bool remove_temp_on_failure, bool exclusive = false) {
    if (int err = write_all(temp, bytes, true, exclusive)) {
        // An exclusive temporary that exists already is another writer's.
        if (remove_temp_on_failure && !(exclusive && err == EEXIST)) ::unlink(temp.c_str());
        return {WriteStage::Write, err};
    }
    if (::rename(temp.c_str(), target.c_str()) != 0) {
        int err = errno;
        if (remove_temp_on_failure) ::unlink(temp.c_str());
        return {WriteStage::Finalise, err};
    }
    return {};
}

}  // namespace

Status write_via(const std::filesystem::path& temp, const std::filesystem::path& target, std::string_view bytes,
                 bool remove_temp_on_failure) {
    auto r = write_then_rename(temp, target, bytes, remove_temp_on_failure);
    if (r.stage == WriteStage::Write) return fail("Cannot write " + temp.string() + ": " + os_error_text(r.err));
    if (r.stage == WriteStage::Finalise)
        return fail("Cannot finalise " + target.string() + ": " + os_error_text(r.err));
    return {};
}

namespace {

// The pid of a writer's own temporary "<stem>.<pid>.<n>", or 0 for any other name.
pid_t temp_writer(std::string_view name, std::string_view stem) {
    if (!name.starts_with(stem) || name.size() <= stem.size() || name[stem.size()] != '.') return 0;
    std::string_view rest = name.substr(stem.size() + 1);
    size_t dot = rest.find('.');
    if (dot == 0 || dot == std::string_view::npos || dot + 1 == rest.size()) return 0;
    auto digits = [](std::string_view v) {
        for (char c : v)
            if (c < '0' || c > '9') return false;
        return v.size() <= 9;
    };
    if (!digits(rest.substr(0, dot)) || !digits(rest.substr(dot + 1))) return 0;
    return pid_t(std::stol(std::string(rest.substr(0, dot))));
}

// Removes the temporaries of `target` whose writers are no longer running
// (killed between writing and renaming).
void remove_dead_writers_temps(const std::filesystem::path& target) {
    const std::string stem = temp_sibling(target).filename().string();
    std::error_code ec;
    auto dir = target.parent_path();
    for (auto it = std::filesystem::directory_iterator(dir.empty() ? "." : dir, ec);
         !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
        pid_t pid = temp_writer(it->path().filename().string(), stem);
        if (pid <= 0 || pid == ::getpid()) continue;
        if (::kill(pid, 0) != 0 && errno == ESRCH) ::unlink(it->path().c_str());
    }
}

// Writes through a new temporary of this writer's own; a name taken by a
// leftover of an earlier process with the same pid moves on to the next.
WriteOutcome write_atomic_outcome(const std::filesystem::path& target, std::string_view bytes,
                                  std::filesystem::path& temp) {
    static std::atomic<uint64_t> counter{0};
    remove_dead_writers_temps(target);
    const std::string stem = temp_sibling(target).string() + "." + std::to_string(::getpid()) + ".";
    for (;;) {
        temp = stem + std::to_string(++counter);
        auto r = write_then_rename(temp, target, bytes, true, true);
        if (r.stage != WriteStage::Write || r.err != EEXIST) return r;
    }
}

}  // namespace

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

bool is_plain_file_name(std::string_view name) {
    if (name.empty() || name == "." || name == "..") return false;
    for (char c : name)
        if (c == '/' || c == '\\' || c == '\0') return false;
    return true;
}

}  // namespace tomeva
