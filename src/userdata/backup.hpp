// Backup archives of the stored data: the manifest and the archive's
// creation (zip writer).
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "support/error.hpp"
#include "support/shell.hpp"
#include "support/sqlite.hpp"

namespace tomeva {

inline constexpr uint32_t kBackupFormatVersion = 1;
// The largest note a backup packs and a restore writes.
inline constexpr uint64_t kMaxNoteSize = 64ull << 20;

struct Manifest {
    uint32_t format_version = kBackupFormatVersion;
    std::string app_version;
    std::string created_at;
    uint64_t entry_count = 0;
};

// "{n} bytes" below 1 KiB, else one decimal of the largest unit ("64.0 MiB").
std::string size_text(uint64_t bytes);

// The manifest in the pretty settings form, without a final line break.
std::string manifest_text(const Manifest& m);
// Error "Backup manifest is corrupt" for anything but the four members once each.
Result<Manifest> parse_manifest(std::string_view text);

// The files below the data folder that a backup packs and a restore writes
// (`parts`: the path's components): settings.json, library.json,
// campaigns.json, library_index.db and what lies below campaign_files/ and
// indexes/.
bool is_backup_data_path(const std::vector<std::string>& parts);

// The restore's checks of one data file (`rel`: its path below the data
// folder), which the backup runs on what it packs. The error is a phrase that
// follows the file's name: "cannot be read ({the reader's message})" for
// settings.json, library.json and campaigns.json (other files pass), "is not
// a sound database ({cause})" for a database that is shorter than 2 bytes or
// fails `PRAGMA integrity_check` on `db`.
Status check_data_text(std::string_view rel, std::string_view text);
Status check_database_content(const db::Db& db, uint64_t size);

// Packs settings, library, campaigns, the hash registry, cached campaign
// texts, book stores and the notes into destPath; answers the number of
// files packed. A destination in the data folder or the notes folder, or one
// that is a file the backup packs, is refused before anything is written.
// Databases go in as consistent snapshots, even while they are
// written, taken beside destPath; journal companions and staged temporaries
// of the data folders stay out. Every data file is checked as the restore
// checks it: one that the restore would refuse (a damaged store, a link to a
// file outside the data folder, a JSON file that does not read) fails the
// backup, naming the file or its book, and so does a note larger than
// kMaxNoteSize; a file gone by the time it is read is passed over. The small
// data files are read under the writers' locks and everything is written to
// the destination after they are released. Each backup builds its archive
// beside destPath under a name of its own and renames it over destPath only
// when complete, so backups to one path may run at once; its temporaries
// there are recorded in the data folder, so that the next start removes what
// a killed backup left.
Result<uint64_t> backup_create(const ShellHandle& shell, std::string_view dest_path);

// Called once a store's snapshot beside the archive is written and checked,
// while both temporaries are there; does nothing (test programs replace it
// to hold the backup at that moment).
void after_backup_snapshot(const std::filesystem::path& store);

// Called before each file of a folder is packed; does nothing (test programs
// replace it to hold the backup there).
void before_backup_file(const std::filesystem::path& file);

}  // namespace tomeva
