// The restore of a backup archive (zip reader): every entry is written and
// checked beside the data folder first, then the live files are replaced
// through a journal, so that a restore either happens whole or not at all.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/error.hpp"
#include "support/shell.hpp"
#include "userdata/backup.hpp"

namespace tomeva {

// A larger manifest is corrupt.
inline constexpr uint64_t kMaxManifestSize = 1ull << 20;
// Free space kept beyond the archive's declared sizes.
inline constexpr uint64_t kRestoreSpaceMargin = 64ull << 20;

// The staging folder "<data>/.restore-<id>" with the lock that tells a live
// restore from an interrupted one: removed with the object unless kept.
class RestoreStaging {
public:
    RestoreStaging() = default;
    RestoreStaging(std::filesystem::path dir, int lock_fd) : dir_(std::move(dir)), lock_fd_(lock_fd) {}
    RestoreStaging(RestoreStaging&& o) noexcept { *this = std::move(o); }
    RestoreStaging& operator=(RestoreStaging&& o) noexcept;
    ~RestoreStaging() { discard(); }
    const std::filesystem::path& dir() const { return dir_; }
    // From the commit on, the folder belongs to the journal: it is no longer
    // removed on failure (the lock stays held).
    void keep() { remove_ = false; }
    // Removes the folder (unless kept and not yet done) and drops the lock.
    void discard(bool force = false);

private:
    std::filesystem::path dir_;
    int lock_fd_ = -1;
    bool remove_ = true;
};

struct StagedFile {
    std::string rel;             // the path below the data folder
    std::filesystem::path path;  // the staged copy
};

struct StagedNote {
    std::string name;
    std::filesystem::path path;
};

struct RestoreOutcome {
    Manifest manifest;
    RestoreStaging staging;
    std::vector<StagedFile> data;   // checked, in archive order
    std::vector<StagedNote> notes;  // archive order, not yet placed
    std::vector<std::string> notes_too_large;  // "{name} ({why})", not staged
    uint64_t data_files = 0;
};

// Validates the archive (manifest, duplicate names, declared sizes against
// the free space) and stages every data entry and note beside data_dir,
// checking the JSON files with their readers and each database with
// `PRAGMA integrity_check`. Nothing live is touched.
Result<RestoreOutcome> restore_backup(const std::filesystem::path& data_dir, std::string_view src_path);

struct RestoreResult {
    uint64_t data_files = 0;
    uint64_t note_files = 0;
    std::string app_version;
    // The archive's notes that are not in the notes folder: "{name} ({why})".
    std::vector<std::string> notes_not_written;
};

// The start of the answer of a restore that failed after it had finished an
// earlier one, interrupted, into the data folder; its own error follows.
inline constexpr std::string_view kEarlierRestoreFinishedMessage =
    "A restore that was interrupted earlier has now been finished: the data folder holds that backup. This backup "
    "was not restored:";

// The whole restore: stages the archive, places the notes in the notes
// folder in force (or the default one when the archive's settings name it),
// then swaps everything in. Once the swap has begun the answer is the
// result, with the notes that could not be written named in it. A
// settings.json that does not read counts as the defaults and is kept
// aside as "settings.json.unreadable-<seconds>" when the archive brings
// one; without one in the archive the restore is refused naming the file.
// Refused while index jobs run, and when other writers of this process
// have not ended within kRestoreWriterWait. An interrupted restore is
// finished first; a failure after that begins with
// kEarlierRestoreFinishedMessage. A note copy that is gone when it is to be
// moved in is a note not written.
Result<RestoreResult> backup_restore(const ShellHandle& shell, std::string_view src_path);

// Called once a restore holds the data folder, before it reads the archive;
// does nothing (test programs replace it to hold the restore there).
void after_restore_took_folder(const std::filesystem::path& data_dir);

// What the start-up step found.
enum class RestoreRecovery { Nothing, Finished, Discarded, Busy };

// Finishes a restore whose swap had begun, or discards the staging of one
// that had not; does nothing while a restore of this process or another runs.
// Error: a move that could not be made (the journal is kept for the next try).
Result<RestoreRecovery> finish_interrupted_restore(const std::filesystem::path& data_dir);

}  // namespace tomeva
