// File helpers: whole-file reads and atomic replacement.
#pragma once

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

// Renames `from` to `to` only while nothing is at `to` (EEXIST otherwise);
// where the file system cannot rename that way, links then unlinks. 0 or the errno.
int move_no_replace(const std::filesystem::path& from, const std::filesystem::path& to);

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

// A regular file of at most `limit` bytes, read whole; a larger one is
// refused before it is read, and reading stops at the limit should the file
// grow meanwhile. Errors: those of open_regular_file, "larger than {limit
// text}" and the system's text of a failed read.
Result<std::string> read_regular_file(const std::filesystem::path& path, uint64_t limit, std::string_view limit_text);

// Creates or truncates the file and writes the bytes; the system's text on failure.
Status write_file(const std::filesystem::path& path, std::string_view bytes);

// The stem of the siblings that write_atomic writes first: the extension
// replaced by "tmp". Each writer's own sibling adds ".<pid>.<n>" to it.
std::filesystem::path temp_sibling(const std::filesystem::path& target);

// Writes to a sibling of its own (temp_sibling(target) + ".<pid>.<n>",
// created exclusively), flushes it to disk and renames it over the target;
// the temporary file is removed on every failure. Siblings left by writers
// that no longer run are removed first.
// Errors: "Cannot write {}: {}" (temporary path, cause), "Cannot finalise {}: {}"
// (target path, cause).
Status write_atomic(const std::filesystem::path& target, std::string_view bytes);
// The same, failing with the given context texts over the system's text.
Status write_atomic(const std::filesystem::path& target, std::string_view bytes, std::string_view write_context,
                    std::string_view finalise_context);

// Same steps with a caller-chosen temporary path that is left behind when the
// rename fails.
Status write_via(const std::filesystem::path& temp, const std::filesystem::path& target, std::string_view bytes,
                 bool remove_temp_on_failure);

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
