// Where a backup archive or a PDF export may not be written: one rule for
// both, checked on the folder where the file lands (every link followed).
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "support/destination.hpp"

namespace tomeva {

enum class DestinationUse { Backup, Export };

// Why the file may not be written at `d`, as the words after its path ("it
// lies in the data folder {data}. Choose a place outside it."): it would
// land in the data folder (its files and folders, by whatever path, a bind
// mount included); for a backup also in the notes folder, or over a file the
// backup packs (a hard link to it included); for an export over a saved
// note. Nothing when it may (a new PDF beside the notes, for one). Where
// the notes folder cannot be known (`notes` none), `notes_unknown` says why:
// an export over an existing file named as a note is then refused with it.
std::optional<std::string> forbidden_destination(const Destination& d, const std::filesystem::path& data_dir,
                                                 const std::optional<std::filesystem::path>& notes, DestinationUse use,
                                                 const std::string& notes_unknown = {});

}  // namespace tomeva
