// A temporary file held for as long as its writer lives: created
// exclusively under a fresh name, locked where the file system has locks (so
// that a temporary nobody holds is one a killed process left behind), and
// removed with the object unless kept.
#pragma once

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "support/error.hpp"
#include "support/open_folder.hpp"

namespace tomeva {

class FileRecord;

class HeldTemp {
public:
    HeldTemp() = default;
    HeldTemp(const HeldTemp&) = delete;
    HeldTemp& operator=(const HeldTemp&) = delete;
    ~HeldTemp();

    // One try at the name in the open folder, named in `record` when one is
    // given. Errors: those of FileRecord::create (EEXIST also when a sweep
    // took the fresh file before the lock was ours); nothing is left.
    Status create_at(const OpenFolder& dir, std::string_view name, FileRecord* record = nullptr);
    Status create_at(const std::filesystem::path& path, FileRecord* record = nullptr);
    // Up to 16 tries at the names that `name` makes from a tag of 8 hex digits.
    Status create(const OpenFolder& dir, const std::function<std::string(const std::string&)>& name,
                  FileRecord* record = nullptr);
    // A temporary of this program's own name (is_temp_name) in the folder.
    Status create_in(const OpenFolder& dir, FileRecord* record = nullptr);
    Status create_in(const std::filesystem::path& dir, FileRecord* record = nullptr);

    int fd() const { return fd_; }
    // The folder it is in, and its name there.
    const OpenFolder& folder() const { return dir_; }
    const std::string& name() const { return name_; }
    // Its path by the folder's path, or the last name tried when creating failed.
    std::filesystem::path path() const { return shown_dir_ / name_; }
    // The file has been renamed into place: it is no longer removed.
    void keep() { kept_ = true; }
    // Gives the descriptor, and with it the lock, up to the caller; the file stays.
    int release();

private:
    OpenFolder dir_;
    std::filesystem::path shown_dir_;
    std::string name_;
    int fd_ = -1;
    bool kept_ = false;
};

}  // namespace tomeva
