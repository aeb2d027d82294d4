// A file the user chose to write (an export, a backup archive): the folder
// where it lands once every symbolic link of its path is followed, opened
// once, and its name there. What is checked of it and what is written there
// goes through that open folder, so a link swapped meanwhile changes nothing.
#pragma once

#include <sys/stat.h>

#include <filesystem>
#include <optional>
#include <string>

#include "support/error.hpp"
#include "support/open_folder.hpp"

namespace tomeva {

struct Destination {
    OpenFolder folder;
    std::string name;
    // The entry there now, links not followed: none, a regular file or a folder.
    std::optional<struct stat> entry() const { return folder.entry(name); }
    bool is_folder() const;
};

// Errors: the system's text (a folder that is not there, a loop of links;
// os_error set); "not a regular file ({kind})" where a named pipe, a device
// or a socket stands at the end, which a rename would replace.
Result<Destination> open_destination(const std::filesystem::path& path);

}  // namespace tomeva
