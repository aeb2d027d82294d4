// An owned file descriptor, and what is read and written through one: whole
// writes, block reads, a file's identity and kind.
#pragma once

#include <sys/types.h>

#include <compare>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "support/error.hpp"

namespace tomeva {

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

// Writes all `n` bytes, repeating interrupted writes. Error: the system's text.
Status write_fully(int fd, const void* data, size_t n);

// Reads the descriptor to its end, handing each block to `sink`, or until
// `sink` answers false. Error: the system's text.
Status read_blocks(int fd, const std::function<bool(const char*, size_t)>& sink);

// What a file is, whatever its name: its device and inode.
struct FileIdentity {
    uint64_t dev = 0, ino = 0;
    auto operator<=>(const FileIdentity&) const = default;
};
// The identity of the file at the path (links followed when `follow`), of
// an open file, of an entry of an open folder (not followed); nothing when it
// cannot be looked at.
std::optional<FileIdentity> identity_of(const std::filesystem::path& path, bool follow = false);
std::optional<FileIdentity> identity_of(int fd);
std::optional<FileIdentity> identity_at(int dir_fd, std::string_view name);
// True when the path (not followed) names the open file.
bool same_file(int fd, const std::filesystem::path& path);

// What a mode names when it is no regular file ("a folder", "a named pipe",
// "a device", "a socket"); nothing for a regular file.
std::optional<std::string> file_kind(mode_t mode);
// "not a regular file ({kind})"
std::unexpected<Error> fail_not_regular(const std::string& kind);

}  // namespace tomeva
