// This program's temporaries: their names, their exclusive making, and the
// clean-ups that remove the ones nobody holds any more.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "support/descriptor.hpp"
#include "support/error.hpp"
#include "support/open_folder.hpp"

namespace tomeva {

// Exactly 8 lowercase hex digits: the tag in this program's own names.
bool is_hex_tag(std::string_view s);
// Lowercase hex digits only, at least one.
bool is_lower_hex(std::string_view s);
// 8 random lowercase hex digits.
std::string random_tag();

// ".tomeva-<8 hex><suffix>"
bool is_own_name(std::string_view name, std::string_view suffix);
// ".tomeva-<tag><suffix>"
std::string own_name(const std::string& tag, std::string_view suffix);
// True for the name of a temporary of this program: ".tomeva-<8 hex>.tmp",
// short enough to stand beside a file of any legal name.
bool is_temp_name(std::string_view name);
// True for the names of the files a record may name, the only ones a record
// removes: the temporaries ".tomeva-<8 hex>" with ".tmp", ".part" or ".snap",
// and the note copies of a restore ".<8 hex>-<n>.restoring".
bool is_recorded_name(std::string_view name);

// How a new file is held.
struct Made {
    Fd fd;
    bool locked = false;  // false only where the file system has no locks
};
// Creates the entry exclusively and locks it (flock), so that one nobody
// holds is one a killed process left; where the file system has no locks it
// stays unlocked, unless `lock_required`. Nothing is left at the name on
// failure. Errors: the system's text (os_error set; EEXIST also when a sweep
// took the fresh file before the lock was ours).
Result<Made> create_new_at(const OpenFolder& dir, std::string_view name, bool lock_required);

// What every clean-up removes, and only that: the file at `path` unless a
// live process holds it (its flock), and, given `made`, only while it is
// still that file. On a file system without locks only a file of a record
// goes (its record has told that its writer ended). True when it went.
bool remove_if_abandoned(const std::filesystem::path& path, std::optional<FileIdentity> made = std::nullopt);
// The same for every file of `dir` whose name passes `match`; answers how many went.
size_t remove_abandoned(const std::filesystem::path& dir, const std::function<bool(std::string_view)>& match);

// The stem of the temporaries that earlier versions of write_atomic wrote:
// the extension replaced by "tmp", with ".<pid>.<n>" added.
std::filesystem::path temp_sibling(const std::filesystem::path& target);
// Removes those of `target` whose writers no longer run.
void remove_old_temps(const std::filesystem::path& target);

}  // namespace tomeva
