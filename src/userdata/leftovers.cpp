#include "userdata/leftovers.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "index/store.hpp"
#include "library/campaigns.hpp"
#include "library/data_gate.hpp"
#include "library/library.hpp"
#include "support/files.hpp"
#include "userdata/notes.hpp"
#include "userdata/restore.hpp"
#include "userdata/settings.hpp"

namespace tomeva {

namespace fs = std::filesystem;

namespace {

bool present(const fs::path& p) {
    struct stat st {};
    return ::lstat(p.c_str(), &st) == 0;
}

std::vector<fs::path> files_of(const fs::path& dir) {
    std::vector<fs::path> out;
    std::error_code ec;
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec))
        if (it->is_regular_file(ec) && !it->is_symlink(ec)) out.push_back(it->path());
    return out;
}

// A temporary of an earlier version's cached-text writer: ".<id>.<8 hex>.tmp".
bool is_old_text_temp(std::string_view name) {
    if (!name.starts_with(".") || !name.ends_with(".tmp") || name.size() < 1 + 1 + 9 + 4) return false;
    std::string_view tag = name.substr(name.size() - 12, 8);
    if (name[name.size() - 13] != '.') return false;
    for (char c : tag)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    return true;
}

// "<uuid>.txt": the cached text of an imported file (its id a version 4 UUID).
bool is_import_text_name(std::string_view name) {
    if (name.size() != 36 + 4 || !name.ends_with(".txt")) return false;
    for (size_t i = 0; i < 36; ++i) {
        const char c = name[i];
        const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
        if (dash ? c != '-' : !((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    }
    return true;
}

// The cached texts of imported files that campaigns.json does not name, and
// the temporaries of their writers; no text when the list does not read.
size_t remove_unlisted_texts(const fs::path& data_dir) {
    const fs::path folder = data_dir / "campaign_files";
    // No campaigns.json reads as no campaigns, as campaigns_load reads it.
    std::optional<std::set<std::string>> named;
    if (auto list = read_campaigns(data_dir)) {
        named.emplace();
        for (const auto& c : *list)
            for (const auto& f : c.files) named->insert(f.id + ".txt");
    }
    size_t removed = 0;
    for (const auto& p : files_of(folder)) {
        const std::string name = p.filename().string();
        const bool temp = is_temp_name(name) || is_old_text_temp(name);
        const bool unlisted = named && is_import_text_name(name) && !named->count(name);
        if (!temp && !unlisted) continue;
        remove_if_abandoned(p);
        if (!present(p)) ++removed;
    }
    return removed;
}

// The notes folder that settings.json names, the default one when it does
// not read; never created here.
fs::path notes_folder_in_force(const fs::path& data_dir) {
    Settings s = default_settings();
    if (auto text = read_file(settings_file_path(data_dir)))
        if (auto read = parse_settings_file(*text)) s = std::move(*read);
    if (uses_default_notes_dir(s)) return data_dir / "scratchpad";
    return fs::path(*s.scratchpad_dir);
}

// Notes that a restore copied beside their targets and that no staging
// folder of a live or interrupted restore lists any more.
size_t remove_placed_note_copies(const fs::path& data_dir) {
    size_t removed = 0;
    for (const auto& p : files_of(notes_folder_in_force(data_dir))) {
        auto id = placed_note_restore_id(p.filename().string());
        if (!id || present(restore_staging_path(data_dir, *id))) continue;
        if (::unlink(p.c_str()) == 0) ++removed;
    }
    return removed;
}

// The copies a restore's swap makes beside a data file on another file
// system (".<name>.restoring"), once no restore is pending.
size_t remove_swap_copies(const fs::path& data_dir) {
    size_t removed = 0;
    for (const fs::path& dir : {data_dir, data_dir / "indexes", data_dir / "campaign_files"})
        for (const auto& p : files_of(dir)) {
            const std::string name = p.filename().string();
            if (name.starts_with(".") && name.ends_with(".restoring") && ::unlink(p.c_str()) == 0) ++removed;
        }
    return removed;
}

bool has_staging_folder(const fs::path& data_dir) {
    std::error_code ec;
    for (fs::directory_iterator it(data_dir, ec), end; !ec && it != end; it.increment(ec))
        if (it->path().filename().string().starts_with(".restore-")) return true;
    return false;
}

}  // namespace

size_t remove_leftovers(const fs::path& data_dir) {
    // The folder's lock, taken without waiting and without making its file:
    // a folder without it has no writer that holds it.
    Fd lock(::open(data_lock_path(data_dir).c_str(), O_RDWR | O_CLOEXEC));
    if (lock.get() < 0 && errno != ENOENT) return 0;
    if (lock.get() >= 0 && ::flock(lock.get(), LOCK_EX | LOCK_NB) != 0) return 0;  // another writer at work
    if (!check_no_unfinished_restore(data_dir)) return 0;
    size_t removed = remove_abandoned(data_dir, [](std::string_view n) { return is_temp_name(n); });
    for (const char* name : {"settings.json", "library.json", "campaigns.json"}) remove_old_temps(data_dir / name);
    remove_stale_staged_stores(data_dir / "indexes");
    removed += remove_abandoned(data_dir / "indexes", [](std::string_view n) { return is_temp_name(n); });
    removed += remove_unlisted_texts(data_dir);
    removed += remove_noted_temps(data_dir);
    removed += remove_placed_note_copies(data_dir);
    if (!has_staging_folder(data_dir)) removed += remove_swap_copies(data_dir);
    return removed;
}

}  // namespace tomeva
