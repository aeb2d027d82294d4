// Reads of regular files: nothing else (a folder, a named pipe, a device,
// which could block or never end) is opened for reading.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "support/descriptor.hpp"
#include "support/error.hpp"

namespace tomeva {

// What the path names when it is no regular file ("a folder", "a named
// pipe", "a device", "a socket"), links followed; nothing for a regular file
// or a path whose metadata cannot be read.
std::optional<std::string> not_regular_file_kind(const std::filesystem::path& path);

// True when the path's metadata can be read (links followed). A path that
// holds a NUL byte names no file.
bool path_exists(std::string_view path);

// Opens a regular file for reading. What is no regular file is refused
// before it is opened for reading, with "not a regular file ({kind})"; other
// errors are the system's text (os_error set).
Result<Fd> open_regular_file(const std::filesystem::path& path);
// The same for an entry of an open folder, links not followed.
Result<Fd> open_regular_file_at(int dir_fd, std::string_view name);

// The whole regular file, opened as open_regular_file opens it: its errors,
// or the system's text of a failed read.
Result<std::string> read_regular_file(const std::filesystem::path& path);

// A regular file of at most `limit` bytes, read whole; a larger one is
// refused before it is read, and reading stops at the limit should the file
// grow meanwhile. Errors: those of open_regular_file, "larger than {limit
// text}" and the system's text of a failed read.
Result<std::string> read_regular_file(const std::filesystem::path& path, uint64_t limit, std::string_view limit_text);
// The same for a file already open.
Result<std::string> read_open_file(int fd, uint64_t limit, std::string_view limit_text);

}  // namespace tomeva
