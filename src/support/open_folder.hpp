// A folder opened once: what is made, renamed or looked at in it is reached
// through that open folder, so a link swapped on the way to it meanwhile
// changes nothing.
#pragma once

#include <sys/stat.h>

#include <filesystem>
#include <optional>
#include <string_view>

#include "support/descriptor.hpp"
#include "support/error.hpp"

namespace tomeva {

class OpenFolder {
public:
    OpenFolder() = default;
    // Opens the folder (links on the way followed); an empty path is the
    // working folder. Error: the system's text (os_error set).
    static Result<OpenFolder> open(const std::filesystem::path& dir);
    // The same for a path relative to an open folder (an absolute one from the root).
    static Result<OpenFolder> open_at(const OpenFolder& base, const std::filesystem::path& dir);
    // Another handle on the same folder.
    Result<OpenFolder> dup() const;

    int fd() const { return fd_.get(); }
    // The path it was opened by, for messages.
    const std::filesystem::path& path() const { return path_; }
    // The path the system knows the folder by now (for records), else the
    // absolute form of the path it was opened by.
    std::filesystem::path real_path() const;
    // A path that reaches the entry of this very folder, for a library that
    // opens files by name.
    std::filesystem::path through(std::string_view name) const;
    // The entry's metadata, links not followed; nothing when it is not there
    // or cannot be looked at.
    std::optional<struct stat> entry(std::string_view name) const;
    // The folder's parent (".." of this very folder); nothing at the root or
    // when it cannot be opened.
    std::optional<OpenFolder> parent() const;

private:
    OpenFolder(Fd fd, std::filesystem::path path) : fd_(std::move(fd)), path_(std::move(path)) {}
    Fd fd_;
    std::filesystem::path path_;
};

}  // namespace tomeva
