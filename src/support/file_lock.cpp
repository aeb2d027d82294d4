/*
 * Takes exclusive flock locks, waiting or not, either on a descriptor the caller owns or on a file
 * opened here, whose lock then lives as long as its FileLock.
 */
#include "support/file_lock.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>

namespace tomeva {

FileLock& FileLock::operator=(FileLock&& o) noexcept {
    if (this != &o) {
        // The lock held so far is given up before the other one is taken over.
        if (fd_ >= 0) ::close(fd_);
        fd_ = std::exchange(o.fd_, -1);
    }
    return *this;
}

FileLock::~FileLock() {
    if (fd_ >= 0) ::close(fd_);
}

bool is_no_locks(int err) { return err == ENOLCK || err == EOPNOTSUPP; }

Status lock_exclusive(int fd) {
    for (;;) {
        if (::flock(fd, LOCK_EX) == 0) return {};
        if (errno != EINTR) return fail_os(errno);
    }
}

Result<bool> try_lock_exclusive(int fd) {
    for (;;) {
        if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return true;
        // A lock held elsewhere is an answer, not an error, so it gives false; only an interrupted
        // call is repeated.
        if (errno == EWOULDBLOCK) return false;
        if (errno != EINTR) return fail_os(errno);
    }
}

namespace {

Result<FileLock> take_file_lock(const std::filesystem::path& path, bool wait) {
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) return fail("Cannot lock " + path.string() + ": " + os_error_text(errno));
    Result<bool> taken = true;
    if (!wait) taken = try_lock_exclusive(fd);
    else if (auto locked = lock_exclusive(fd); !locked) taken = std::unexpected(locked.error());
    // Only a lock that was taken hands the descriptor to a FileLock. Otherwise it is closed, and a
    // lock held elsewhere gives an empty FileLock, for which held() is false.
    if (taken && *taken) return FileLock(fd);
    ::close(fd);
    if (taken) return FileLock();
    return fail("Cannot lock " + path.string() + ": " + taken.error().message);
}

}  // namespace

Result<FileLock> lock_file(const std::filesystem::path& path) { return take_file_lock(path, true); }

Result<FileLock> try_lock_file(const std::filesystem::path& path) { return take_file_lock(path, false); }

}  // namespace tomeva
