/*
 * Makes a temporary file and owns it through its descriptor. The create calls all come down to one
 * create_at on an open folder, which fills in folder, name and descriptor. The destructor acts
 * only while fd_ is set, so a name that was already taken is not unlinked.
 */
#include "support/held_temp.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "support/file_record.hpp"
#include "support/temporaries.hpp"

namespace tomeva {

HeldTemp::~HeldTemp() {
    if (fd_ >= 0) {
        // Unlinked before the close, so that the descriptor's lock still stands while the name
        // goes.
        if (!kept_) ::unlinkat(dir_.fd(), name_.c_str(), 0);
        ::close(fd_);
    }
}

Status HeldTemp::create_at(const OpenFolder& dir, std::string_view name, FileRecord* record) {
    if (fd_ >= 0) return fail_os(EBUSY);
    // Set before the steps below can fail, so that path() names the file in an error message.
    shown_dir_ = dir.path();
    name_ = std::string(name);
    dir_ = TOMEVA_TRY(dir.dup());
    Fd fd = TOMEVA_TRY(create_new_file(dir_, name_, record));
    fd_ = fd.release();
    return {};
}

Status HeldTemp::create_at(const std::filesystem::path& path, FileRecord* record) {
    auto dir = OpenFolder::open(path.parent_path());
    if (!dir) {
        shown_dir_ = path.parent_path();
        name_ = path.filename().native();
        return std::unexpected(dir.error());
    }
    return create_at(*dir, path.filename().native(), record);
}

Status HeldTemp::create(const OpenFolder& dir, const std::function<std::string(const std::string&)>& name,
                        FileRecord* record) {
    // Starts as EEXIST to enter the loop; another error ends it at once, and sixteen taken names
    // answer EEXIST.
    Status made = fail_os(EEXIST);
    for (int attempt = 0; attempt < 16 && !made && made.error().os_error == EEXIST; ++attempt)
        made = create_at(dir, name(random_tag()), record);
    return made;
}

Status HeldTemp::create_in(const OpenFolder& dir, FileRecord* record) {
    return create(dir, [](const std::string& tag) { return own_name(tag, ".tmp"); }, record);
}

Status HeldTemp::create_in(const std::filesystem::path& dir, FileRecord* record) {
    auto folder = OpenFolder::open(dir);
    if (!folder) {
        // Named for the message as the first try would have been.
        shown_dir_ = dir.empty() ? std::filesystem::path(".") : dir;
        name_ = own_name(random_tag(), ".tmp");
        return std::unexpected(folder.error());
    }
    return create_in(*folder, record);
}

int HeldTemp::release() {
    kept_ = true;
    return std::exchange(fd_, -1);
}

}  // namespace tomeva
