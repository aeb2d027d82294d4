// Advisory locks (flock) on files, by which processes take turns.
#pragma once

#include <filesystem>
#include <utility>

#include "support/error.hpp"

namespace tomeva {

// An exclusive advisory lock on a file, held until the object goes. The
// descriptor is closed on exec, so child processes never hold it.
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

// True for what a file system without locks answers (NFS without its lock
// service: ENOLCK; some FUSE mounts: EOPNOTSUPP).
bool is_no_locks(int err);

// Takes the exclusive lock of an open file, waiting for it. Error: the
// system's text (os_error set), also where the file system has no locks.
Status lock_exclusive(int fd);
// Without waiting: false when another holds it. Error: as above.
Result<bool> try_lock_exclusive(int fd);

}  // namespace tomeva
