#include "userdata/leftovers.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <set>
#include <string>

#include "index/store.hpp"
#include "library/campaigns.hpp"
#include "library/data_gate.hpp"
#include "library/library.hpp"
#include "support/descriptor.hpp"
#include "support/file_lock.hpp"
#include "support/file_record.hpp"
#include "support/temporaries.hpp"
#include "support/log.hpp"

namespace tomeva {

namespace fs = std::filesystem;

namespace {

// "<prefix><8 hex><suffix>"
bool is_tagged(std::string_view name, std::string_view prefix, std::string_view suffix) {
    return name.size() == prefix.size() + 8 + suffix.size() && name.starts_with(prefix) && name.ends_with(suffix) &&
           is_hex_tag(name.substr(prefix.size(), 8));
}

// In the data folder: the temporaries of its writers, and what backups of
// earlier versions left there (their store snapshots and the notes of their
// destinations, whose files stay: a note names no file's identity).
bool is_data_folder_temp(std::string_view name) {
    return is_temp_name(name) || is_tagged(name, ".backup-", ".tmp") || is_tagged(name, ".backup-", ".dest");
}

// A temporary of an earlier version's cached-text writer: ".<id>.<8 hex>.tmp".
bool is_old_text_temp(std::string_view name) {
    return name.size() >= 1 + 1 + 9 + 4 && name.starts_with(".") && name.ends_with(".tmp") &&
           name[name.size() - 13] == '.' && is_hex_tag(name.substr(name.size() - 12, 8));
}

// "<uuid>.txt": the cached text of an imported file (its id a version 4 UUID).
bool is_import_text_name(std::string_view name) {
    if (name.size() != 36 + 4 || !name.ends_with(".txt")) return false;
    for (size_t i : {8, 13, 18, 23})
        if (name[i] != '-') return false;
    return is_lower_hex(name.substr(0, 8)) && is_lower_hex(name.substr(9, 4)) && is_lower_hex(name.substr(14, 4)) &&
           is_lower_hex(name.substr(19, 4)) && is_lower_hex(name.substr(24, 12));
}

// The temporaries of the cached texts' writers, and the cached texts of
// imported files that campaigns.json does not name: only once it has been
// read whole, so a file that is there but does not read keeps every text.
size_t remove_unlisted_texts(const fs::path& data_dir) {
    std::optional<std::set<std::string>> named;
    if (auto list = read_campaigns(data_dir)) {
        named.emplace();
        for (const auto& c : *list)
            for (const auto& f : c.files) named->insert(f.id + ".txt");
    } else {
        eprintln("[campaigns] no cached text removed: {}", list.error().full());
    }
    return remove_abandoned(data_dir / "campaign_files", [&](std::string_view name) {
        return is_temp_name(name) || is_old_text_temp(name) ||
               (named && is_import_text_name(name) && !named->count(std::string(name)));
    });
}

}  // namespace

size_t remove_leftovers(const fs::path& data_dir) {
    // The folder's lock, taken without waiting and without making its file:
    // a folder without it has no writer that holds it.
    Fd lock(::open(data_lock_path(data_dir).c_str(), O_RDWR | O_CLOEXEC));
    if (lock.get() < 0 && errno != ENOENT) return 0;
    if (lock.get() >= 0) {
        auto free = try_lock_exclusive(lock.get());
        if (free && !*free) return 0;  // another writer at work
        // A folder whose file system has no locks: only what the records of
        // writers that have ended name.
        if (!free) {
            if (!is_no_locks(free.error().os_error) || !check_no_unfinished_restore(data_dir)) return 0;
            return remove_recorded_files(data_dir);
        }
    }
    if (!check_no_unfinished_restore(data_dir)) return 0;
    // Outside the data folder: what its records name.
    size_t removed = remove_recorded_files(data_dir);
    // In its own folders: what its writers name so.
    removed += remove_abandoned(data_dir, is_data_folder_temp);
    for (const char* name : {"settings.json", "library.json", "campaigns.json"}) remove_old_temps(data_dir / name);
    remove_stale_staged_stores(data_dir / "indexes");
    removed += remove_abandoned(data_dir / "indexes", is_temp_name);
    removed += remove_unlisted_texts(data_dir);
    return removed;
}

}  // namespace tomeva
