#include "userdata/destination_check.hpp"

#include <sys/stat.h>

#include <set>
#include <vector>

#include "support/descriptor.hpp"
#include "support/utf8.hpp"
#include "userdata/notes.hpp"

namespace tomeva {

namespace fs = std::filesystem;

namespace {

std::string shown(const fs::path& p) { return utf8_lossy(p.string()); }

FileIdentity identity(const struct stat& st) { return {uint64_t(st.st_dev), uint64_t(st.st_ino)}; }

// The identities of the folder and of every folder below it, links not
// followed: a folder of it seen elsewhere through a bind mount has one of them.
std::set<FileIdentity> folders_of(const fs::path& dir) {
    std::set<FileIdentity> out;
    std::vector<fs::path> todo;
    if (auto id = identity_of(dir, true); id && out.insert(*id).second) todo.push_back(dir);
    while (!todo.empty()) {
        const fs::path at = std::move(todo.back());
        todo.pop_back();
        std::error_code ec;
        for (fs::directory_iterator it(at, ec), end; !ec && it != end; it.increment(ec)) {
            if (it->symlink_status(ec).type() != fs::file_type::directory) continue;
            if (auto id = identity_of(it->path()); id && out.insert(*id).second) todo.push_back(it->path());
        }
    }
    return out;
}

// Whether the open folder, or a folder on its way up, is one of `ids`.
bool within(const OpenFolder& folder, const std::set<FileIdentity>& ids) {
    auto at = folder.dup();
    for (int depth = 0; at && depth < 4096; ++depth) {
        if (auto id = identity_of(at->fd()); id && ids.count(*id)) return true;
        auto up = at->parent();
        if (!up) return false;
        at = std::move(*up);
    }
    return false;
}

// The first file below `dir` (links followed, each folder once) that is
// the file `id`.
std::optional<fs::path> find_file(const fs::path& dir, const FileIdentity& id, std::vector<FileIdentity>& walked) {
    struct stat dst {};
    if (::stat(dir.c_str(), &dst) != 0 || !S_ISDIR(dst.st_mode)) return std::nullopt;
    for (const auto& w : walked)
        if (w == identity(dst)) return std::nullopt;
    walked.push_back(identity(dst));
    std::error_code ec;
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
        struct stat st {};
        if (::stat(it->path().c_str(), &st) != 0) continue;
        if (S_ISDIR(st.st_mode)) {
            if (auto found = find_file(it->path(), id, walked)) return found;
        } else if (identity(st) == id) {
            return it->path();
        }
    }
    return std::nullopt;
}

// The file the backup packs that is the file `id`, if any.
std::optional<fs::path> packed_file(const FileIdentity& id, const fs::path& data_dir, const std::optional<fs::path>& notes) {
    for (const char* name : {"settings.json", "library.json", "campaigns.json", "library_index.db"})
        if (identity_of(data_dir / name, true) == id) return data_dir / name;
    std::vector<FileIdentity> walked;
    for (const fs::path& dir : {data_dir / "campaign_files", data_dir / "indexes"})
        if (auto found = find_file(dir, id, walked)) return found;
    if (notes) return find_file(*notes, id, walked);
    return std::nullopt;
}

}  // namespace

std::optional<std::string> forbidden_destination(const Destination& d, const fs::path& data_dir,
                                                 const std::optional<fs::path>& notes, DestinationUse use,
                                                 const std::string& notes_unknown) {
    const auto entry = d.entry();
    // The folder it lands in, or the entry itself when that is a folder.
    auto lies_in = [&](const std::set<FileIdentity>& ids) {
        return within(d.folder, ids) || (entry && S_ISDIR(entry->st_mode) && ids.count(identity(*entry)));
    };
    if (lies_in(folders_of(data_dir)))
        return "it lies in the data folder " + shown(data_dir) + ". Choose a place outside it.";
    if (!notes) {
        const bool may_be_note = entry && S_ISREG(entry->st_mode) && is_note_file_name(d.name);
        if (use == DestinationUse::Export && may_be_note && !notes_unknown.empty()) return notes_unknown;
        return std::nullopt;
    }
    if (use == DestinationUse::Backup && lies_in(folders_of(*notes)))
        return "it lies in the notes folder " + shown(*notes) + ". Choose a place outside it.";
    if (!entry || !S_ISREG(entry->st_mode)) return std::nullopt;
    if (use == DestinationUse::Export) {
        if (is_note_file_name(d.name) && identity_of(d.folder.fd()) == identity_of(*notes, true))
            return "it is the saved note " + shown(*notes / d.name) + ". Choose another file.";
        return std::nullopt;
    }
    if (auto same = packed_file(identity(*entry), data_dir, notes))
        return "it is " + shown(*same) + ", which the backup packs. Choose another file.";
    return std::nullopt;
}

}  // namespace tomeva
