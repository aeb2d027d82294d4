// Records, in the data folder, of the files a process makes outside it, so
// that the next start removes what a killed process left there.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string_view>

#include "support/descriptor.hpp"
#include "support/error.hpp"
#include "support/open_folder.hpp"

namespace tomeva {

// The largest record this program writes; a larger one is damaged.
inline constexpr size_t kMaxRecordBytes = size_t(64) << 20;

// Whether the files of a writer may be made when its record cannot be
// written (the data folder full or read-only): not at all, or unrecorded.
enum class RecordNeed { Required, IfPossible };

// A record (".tomeva-<8 hex>.where": each file's path and identity, after
// the writer's host, boot and process), held (flock) while the object lives,
// or only named by its writer where the data folder's file system has no
// locks. The files stay when the record goes: their owners remove them.
class FileRecord {
public:
    // Without a data folder nothing is recorded.
    explicit FileRecord(const std::filesystem::path* data_dir, RecordNeed need = RecordNeed::Required);
    FileRecord(const FileRecord&) = delete;
    FileRecord& operator=(const FileRecord&) = delete;
    ~FileRecord();
    bool active() const { return fd_.get() >= 0; }

    // Creates the entry exclusively, locked where the file system has locks,
    // and names it in the record before any other process can see it (where
    // the file system cannot make a file without a name: right after its
    // creation); without a record it is only created. Errors: the system's
    // text (EEXIST: the name is taken; EINVAL: a name that is not
    // is_recorded_name), and "{data folder}: {cause}" when the record could
    // not be written (nothing is made then).
    Result<Fd> create(const OpenFolder& dir, std::string_view name);
    Result<Fd> create(const std::filesystem::path& path);

private:
    Status name_file(const std::filesystem::path& path, const FileIdentity& id);
    Error failure(int err) const;
    std::filesystem::path data_dir_, path_;
    Fd fd_;
    off_t end_ = 0;
    std::optional<Error> failed_;
};

// Creates the entry exclusively through `record` where there is one, else
// only creates it. Errors: as FileRecord::create.
Result<Fd> create_new_file(const OpenFolder& dir, std::string_view name, FileRecord* record);

// Removes the files that the records of ended writers name (a record nobody
// holds, or where the folder has no locks one whose writer no longer runs),
// each only while it is still the file its record made and bears a name a
// record may name (is_recorded_name), then those records; answers how many
// files went. A record larger than kMaxRecordBytes is not read: it is named
// in the log, names nothing and goes.
size_t remove_recorded_files(const std::filesystem::path& data_dir);

}  // namespace tomeva
