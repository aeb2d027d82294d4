// Backup archives of the stored data: the manifest and the archive's
// creation (zip writer).
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "support/error.hpp"
#include "support/shell.hpp"

namespace tomeva {

inline constexpr uint32_t kBackupFormatVersion = 1;

struct Manifest {
    uint32_t format_version = kBackupFormatVersion;
    std::string app_version;
    std::string created_at;
    uint64_t entry_count = 0;
};

// The manifest in the pretty settings form, without a final line break.
std::string manifest_text(const Manifest& m);
// Error "Backup manifest is corrupt" for anything but the four members once each.
Result<Manifest> parse_manifest(std::string_view text);

// Packs settings, library, campaigns, the hash registry, cached campaign
// texts, book stores and the notes into destPath; answers the number of
// files packed. Databases go in as consistent snapshots, even while they are
// written; journal companions and staged temporaries of the data folders
// stay out. Each backup builds its archive beside destPath under a name of
// its own and renames it over destPath only when complete, so backups to one
// path may run at once; what a killed backup left there is removed.
Result<uint64_t> backup_create(const ShellHandle& shell, std::string_view dest_path);

}  // namespace tomeva
