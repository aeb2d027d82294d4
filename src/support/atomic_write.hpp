// Writes that put a whole file in place: through a temporary renamed over
// the target, or by a rename that replaces nothing.
#pragma once

#include <filesystem>
#include <string_view>

#include "support/error.hpp"
#include "support/held_temp.hpp"
#include "support/open_folder.hpp"

namespace tomeva {

// Creates or truncates the file and writes the bytes; the system's text on failure.
Status write_file(const std::filesystem::path& path, std::string_view bytes);

// Writes to a temporary of its own beside the target (HeldTemp::create_in),
// flushes it to disk, gives it the mode of the file it replaces and renames
// it over the target; the temporary is removed on every failure.
// Errors: "Cannot write {}: {}" (target path, cause of the temporary's
// write), "Cannot finalise {}: {}" (target path, cause).
Status write_atomic(const std::filesystem::path& target, std::string_view bytes);
// The same, failing with the given context texts over the system's text.
Status write_atomic(const std::filesystem::path& target, std::string_view bytes, std::string_view write_context,
                    std::string_view finalise_context);

// Gives the temporary, once written and flushed, the mode of the regular
// file it replaces (when there is one) and renames it over the entry `name`
// of `dir`; the temporary is kept from then on. Error: the system's text of
// the rename.
Status rename_over(HeldTemp& temp, const OpenFolder& dir, std::string_view name);
Status rename_over(HeldTemp& temp, const std::filesystem::path& target);

// Puts `from` at `to`, on the same file system, only while nothing is at
// `to` (EEXIST otherwise): a rename that does not replace; where the file
// system has none, a hard link and the removal of `from`; where it has
// neither, a rename once `to` is seen free (a file made there in between is
// replaced). Error: the system's text (os_error set).
Status move_no_replace(const std::filesystem::path& from, const std::filesystem::path& to);
// True where moves into `to` behave as on a file system without no-replace
// renames and hard links: never, but the test programs may say so.
bool links_unsupported_at(const std::filesystem::path& to);

class FileRecord;
// Creates `to` exclusively (named in `record` when one is given) and copies
// the bytes of the regular file `from` into it, flushed to disk; `to` is
// removed again when that fails. Error: the system's text.
Status copy_to_new(const std::filesystem::path& from, const std::filesystem::path& to, FileRecord* record = nullptr);

// Renames the file to the sibling "<name>.<tag>-<unix seconds>" (with "-N"
// added when that name is taken) and answers the new path.
// Error: "Cannot move aside {}: {}" (the file, cause).
Result<std::filesystem::path> move_aside(const std::filesystem::path& file, std::string_view tag);

}  // namespace tomeva
