// Backup archives of the stored data: creation (zip writer) and restore
// (zip reader).
#pragma once

#include <cstdint>
#include <filesystem>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "shell.hpp"
#include "support/error.hpp"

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
// files packed. The archive is built beside destPath and renamed over it
// only when complete.
Result<uint64_t> backup_create(const ShellHandle& shell, std::string_view dest_path);

struct RestoredNote {
    std::string name;
    std::string content;
};

struct RestoreOutcome {
    Manifest manifest;
    std::vector<RestoredNote> notes;  // archive order, not yet written
    uint64_t data_files = 0;
    // Folders the data pass created.
    std::set<std::filesystem::path> created_dirs;
};

// Notes larger than this are passed over as unreadable.
inline constexpr uint64_t kMaxRestoredNoteSize = 64ull << 20;

// Validates the manifest, then writes the data entries under data_dir.
Result<RestoreOutcome> restore_backup(const std::filesystem::path& data_dir, std::string_view src_path);

struct RestoreResult {
    uint64_t data_files = 0;
    uint64_t note_files = 0;
    std::string app_version;
};

// The whole restore: data files, then the notes into the notes folder of the
// restored settings. Refused while index jobs run.
Result<RestoreResult> backup_restore(const ShellHandle& shell, std::string_view src_path);

}  // namespace tomeva
