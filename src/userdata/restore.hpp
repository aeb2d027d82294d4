// The restore of a backup archive (zip reader).
#pragma once

#include <cstdint>
#include <filesystem>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "support/error.hpp"
#include "support/shell.hpp"
#include "userdata/backup.hpp"

namespace tomeva {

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
