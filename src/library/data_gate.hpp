// Who may write the data folder while a restore replaces its files. A
// restore has the folder to itself: from its start to the end of its swap
// every other writer of this process is refused, and writers of other
// processes wait on the folder's lock that the restore holds through its
// commit. A restore whose swap could not be finished leaves its journal in
// the folder; until the next start finishes it, every writer is refused.
#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "support/error.hpp"

namespace tomeva {

inline constexpr std::string_view kRestoreRunningMessage =
    "A backup is being restored; try again when it has finished.";
inline constexpr std::string_view kBackupRunningMessage =
    "A backup is being written; try again when it has finished.";
inline constexpr std::string_view kRestoreUnfinishedMessage =
    "The restore of the backup is not finished: it will be finished at the next start of Tomeva. Until then "
    "nothing in the data folder can be changed.";

// The journal of a restore's swap in the data folder.
std::filesystem::path restore_journal_path(const std::filesystem::path& data_dir);

struct DataGate;

// The kinds of writers: a backup is a command that packs the stores it
// listed at its start, so none of them may go while it runs.
enum class DataWriter { Command, Job, Backup };

// How long a restore waits for the admitted writers to end.
inline constexpr std::chrono::milliseconds kRestoreWriterWait{5000};

// One admitted writer; the folder is open to a restore again when the last
// one has gone.
class DataWritePass {
public:
    DataWritePass() = default;
    DataWritePass(DataWritePass&& o) noexcept;
    DataWritePass& operator=(DataWritePass&& o) noexcept;
    ~DataWritePass();

private:
    friend Result<DataWritePass> admit_data_write(const std::filesystem::path&, DataWriter, std::string);
    std::shared_ptr<DataGate> gate_;
    DataWriter kind_ = DataWriter::Command;
    std::string what_;
};

// Admits a writer of the data folder for its whole run: a command, an index
// job (a restore is refused while one runs) or a backup; `what` names it in
// a refused restore's message ("a backup"). Waits while a restore of another
// process commits. Errors: the restore messages above; the folder lock's
// error.
Result<DataWritePass> admit_data_write(const std::filesystem::path& data_dir, DataWriter kind = DataWriter::Command,
                                       std::string what = "a change to the data folder");

// kBackupRunningMessage while a backup of this process runs on the folder;
// the removal of a store asks it under the folder's lock.
Status check_no_backup(const std::filesystem::path& data_dir);

// Under the folder's lock (a writer's read-modify-write): the unfinished
// message when a restore journal waits for the next start.
Status check_no_unfinished_restore(const std::filesystem::path& data_dir);

// A restore's hold on the data folder.
class RestoreHold {
public:
    RestoreHold() = default;
    RestoreHold(RestoreHold&& o) noexcept;
    RestoreHold& operator=(RestoreHold&& o) noexcept;
    ~RestoreHold();
    // The swap could not be finished: when the hold goes, the folder stays
    // closed to writers of this process until a restore finishes it.
    void keep_closed() { closed_ = true; }

private:
    friend Result<RestoreHold> hold_for_restore(const std::filesystem::path&, std::chrono::milliseconds);
    std::shared_ptr<DataGate> gate_;
    bool closed_ = false;
};

// Closes the folder to new writers of this process and waits until the
// admitted commands have ended, for `wait` at most. Errors: "Cannot restore
// while books are being indexed", "Another restore of this data folder is
// running", "Cannot restore while {what} {is|are} still running; try again
// when {it has|they have} finished." naming the writers that did not end.
Result<RestoreHold> hold_for_restore(const std::filesystem::path& data_dir,
                                     std::chrono::milliseconds wait = kRestoreWriterWait);

}  // namespace tomeva
