// Backup restore with the libzip reader.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <memory>

#include <zip.h>

#include "userdata/restore.hpp"
#include "jobs/job_manager.hpp"
#include "library/library.hpp"
#include "support/utf8.hpp"
#include "userdata/notes.hpp"
#include "userdata/settings.hpp"

namespace tomeva {

namespace fs = std::filesystem;

namespace {

struct ZipCloser {
    void operator()(zip_t* z) const { zip_discard(z); }
};
struct EntryCloser {
    void operator()(zip_file_t* f) const { zip_fclose(f); }
};
using ZipPtr = std::unique_ptr<zip_t, ZipCloser>;
using EntryPtr = std::unique_ptr<zip_file_t, EntryCloser>;

std::string shown(const fs::path& p) { return utf8_lossy(p.string()); }

std::string reader_error(zip_t* za) { return zip_error_strerror(zip_get_error(za)); }

bool is_link_entry(zip_t* za, zip_uint64_t i) {
    zip_uint8_t opsys = 0;
    zip_uint32_t attr = 0;
    if (zip_file_get_external_attributes(za, i, 0, &opsys, &attr) != 0) return false;
    return opsys == ZIP_OPSYS_UNIX && ((attr >> 16) & S_IFMT) == S_IFLNK;
}

// The components of a data entry's rest; empty when it is passed over
// (absolute, a ".." component, or no name at all).
std::vector<std::string> data_components(std::string_view rest) {
    if (rest.empty() || rest.front() == '/' || rest.back() == '/') return {};
    std::vector<std::string> out;
    size_t i = 0;
    while (i <= rest.size()) {
        size_t j = rest.find('/', i);
        if (j == std::string_view::npos) j = rest.size();
        std::string_view c = rest.substr(i, j - i);
        if (c == "..") return {};
        if (!c.empty() && c != ".") out.emplace_back(c);
        i = j + 1;
    }
    return out;
}

std::optional<fs::path> real_path(const fs::path& p) {
    char buf[PATH_MAX];
    if (!::realpath(p.c_str(), buf)) return std::nullopt;
    return fs::path(buf);
}

bool inside(const fs::path& p, const fs::path& folder) {
    auto a = p.begin();
    for (auto b = folder.begin(); b != folder.end(); ++b, ++a)
        if (a == p.end() || *a != *b) return false;
    return true;
}

// Creates the folder and its missing parents, recording the ones made.
bool make_dirs(const fs::path& dir, std::set<fs::path>& created) {
    struct stat st {};
    if (::stat(dir.c_str(), &st) == 0) return S_ISDIR(st.st_mode);
    if (dir.has_parent_path() && dir.parent_path() != dir && !make_dirs(dir.parent_path(), created)) return false;
    if (::mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST) return false;
    created.insert(dir);
    return true;
}

// Copies one entry into target through a temporary sibling; the old file
// stays untouched when the copy fails.
Status restore_data_file(zip_file_t* f, uint64_t declared, const fs::path& target, bool lock_library) {
    fs::path temp = target.parent_path() / ("." + target.filename().string() + ".restoring");
    ::unlink(temp.c_str());
    int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0) return fail("Cannot write " + shown(target));
    std::vector<char> buf(1 << 16);
    uint64_t total = 0;
    bool ok = true;
    for (;;) {
        zip_int64_t n = zip_fread(f, buf.data(), buf.size());
        if (n < 0) {
            ok = false;
            break;
        }
        if (n == 0) break;
        total += uint64_t(n);
        if (total > declared) {
            ok = false;
            break;
        }
        size_t off = 0;
        while (ok && off < size_t(n)) {
            ssize_t w = ::write(fd, buf.data() + off, size_t(n) - off);
            if (w < 0 && errno == EINTR) continue;
            if (w < 0) ok = false;
            else off += size_t(w);
        }
        if (!ok) break;
    }
    if (::close(fd) != 0) ok = false;
    if (!ok) {
        ::unlink(temp.c_str());
        return fail("Cannot restore " + shown(target));
    }
    LibraryLock lock;
    if (lock_library) lock = library_lock();
    if (::rename(temp.c_str(), target.c_str()) != 0) {
        ::unlink(temp.c_str());
        return fail("Cannot write " + shown(target));
    }
    return {};
}

}  // namespace

Result<RestoreOutcome> restore_backup(const fs::path& data_dir, std::string_view src_path) {
    const std::string src_shown = utf8_lossy(src_path);
    if (src_path.find('\0') != std::string_view::npos) return fail("Cannot open backup file: " + src_shown);
    int fd = ::open(std::string(src_path).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return fail("Cannot open backup file: " + src_shown, os_error_text(errno));
    int zerr = 0;
    ZipPtr za(zip_fdopen(fd, ZIP_RDONLY, &zerr));
    if (!za) {
        ::close(fd);
        return fail("This file isn't a valid Tomeva backup (not a readable archive).");
    }
    zip_int64_t entries = zip_get_num_entries(za.get(), 0);

    // The manifest, before anything is written.
    zip_int64_t mi = zip_name_locate(za.get(), "manifest.json", ZIP_FL_ENC_RAW);
    if (mi < 0) return fail("This file is missing its manifest \u2014 it isn't a Tomeva backup.");
    RestoreOutcome out;
    {
        EntryPtr f(zip_fopen_index(za.get(), zip_uint64_t(mi), 0));
        if (!f) return fail(reader_error(za.get()));
        std::string text;
        char buf[65536];
        for (;;) {
            zip_int64_t n = zip_fread(f.get(), buf, sizeof buf);
            if (n < 0) return fail(zip_error_strerror(zip_file_get_error(f.get())));
            if (n == 0) break;
            text.append(buf, size_t(n));
        }
        if (!is_valid_utf8(text)) return fail("stream did not contain valid UTF-8");
        out.manifest = TOMEVA_TRY(parse_manifest(text));
        if (out.manifest.format_version > kBackupFormatVersion)
            return fail("This backup was made by a newer version of Tomeva (format v" +
                        std::to_string(out.manifest.format_version) + "). Update Tomeva and try again.");
    }

    std::set<std::string> names;
    for (zip_int64_t i = 0; i < entries; ++i)
        if (const char* n = zip_get_name(za.get(), zip_uint64_t(i), ZIP_FL_ENC_RAW)) names.insert(n);

    auto data_root = real_path(data_dir);
    if (!data_root) return fail("Cannot create " + shown(data_dir));
    for (zip_int64_t i = 0; i < entries; ++i) {
        if (i == mi) continue;
        zip_stat_t zs;
        zip_stat_init(&zs);
        if (zip_stat_index(za.get(), zip_uint64_t(i), ZIP_FL_ENC_RAW, &zs) != 0) return fail(reader_error(za.get()));
        std::string_view name = zs.name ? zs.name : "";
        const bool data = name.starts_with("data/"), note = name.starts_with("notes/");
        if (!data && !note) continue;
        if (name.ends_with("/") || is_link_entry(za.get(), zip_uint64_t(i))) continue;
        EntryPtr f(zip_fopen_index(za.get(), zip_uint64_t(i), 0));
        if (!f) return fail(reader_error(za.get()));
        const uint64_t declared = (zs.valid & ZIP_STAT_SIZE) ? zs.size : 0;

        if (data) {
            auto parts = data_components(name.substr(5));
            if (parts.empty()) continue;
            fs::path target = data_dir;
            for (const auto& p : parts) target /= p;
            fs::path parent = target.parent_path();
            if (!make_dirs(parent, out.created_dirs)) return fail("Cannot create " + shown(parent));
            auto real_parent = real_path(parent);
            if (!real_parent || !inside(*real_parent, *data_root)) return fail("Cannot write " + shown(target));
            const bool library = parts.size() == 1 && parts[0] == "library.json";
            TOMEVA_TRY_VOID(restore_data_file(f.get(), declared, target, library));
            ++out.data_files;
            // A restored database must not meet an older log of its own.
            const std::string rel(name);
            if (rel.ends_with(".db"))
                for (const char* suffix : {"-wal", "-shm"})
                    if (!names.count(rel + suffix)) {
                        fs::path companion = target;
                        companion += suffix;
                        struct stat st {};
                        if (::lstat(companion.c_str(), &st) == 0 && !S_ISDIR(st.st_mode)) ::unlink(companion.c_str());
                    }
            continue;
        }

        std::string_view rest = name.substr(6);
        std::string_view last = rest.substr(rest.rfind('/') == std::string_view::npos ? 0 : rest.rfind('/') + 1);
        if (!is_note_file_name(last) || declared > kMaxRestoredNoteSize) continue;
        std::string content;
        char buf[65536];
        bool too_big = false;
        for (;;) {
            zip_int64_t n = zip_fread(f.get(), buf, sizeof buf);
            if (n < 0) return fail(zip_error_strerror(zip_file_get_error(f.get())));
            if (n == 0) break;
            content.append(buf, size_t(n));
            if (content.size() > kMaxRestoredNoteSize) {
                too_big = true;
                break;
            }
        }
        if (too_big) continue;
        out.notes.push_back({std::string(last), std::move(content)});
    }
    return out;
}

Result<RestoreResult> backup_restore(const ShellHandle& shell, std::string_view src_path) {
    auto data_dir = TOMEVA_TRY(ensure_app_data_dir(shell));
    if (auto mgr = shell->state().jobs) {
        std::lock_guard lk(mgr->mu);
        for (const auto& [_, entry] : mgr->jobs)
            if (is_active(entry.job.status)) return fail("Cannot restore while books are being indexed");
    }
    auto outcome = TOMEVA_TRY(restore_backup(data_dir, src_path));
    auto settings = TOMEVA_TRY(settings_load(shell));
    // A folder named by the archive's settings is used only when it is the
    // default or was there before the restore.
    if (!uses_default_notes_dir(settings)) {
        fs::path chosen(*settings.scratchpad_dir);
        struct stat st {};
        bool existed = ::stat(chosen.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
        if (existed)
            for (const auto& made : outcome.created_dirs)
                if (auto c = real_path(chosen); c && real_path(made) == c) existed = false;
        if (!existed) settings.scratchpad_dir.reset();
    }
    auto notes = TOMEVA_TRY(notes_dir(shell, settings));
    RestoreResult result;
    result.data_files = outcome.data_files;
    result.app_version = outcome.manifest.app_version;
    for (const auto& n : outcome.notes) {
        fs::path target = notes / n.name;
        int fd = ::open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
        if (fd < 0) continue;
        size_t off = 0;
        bool ok = true;
        while (off < n.content.size()) {
            ssize_t w = ::write(fd, n.content.data() + off, n.content.size() - off);
            if (w < 0 && errno == EINTR) continue;
            if (w < 0) {
                ok = false;
                break;
            }
            off += size_t(w);
        }
        if (::close(fd) != 0) ok = false;
        if (ok) ++result.note_files;
    }
    return result;
}

}  // namespace tomeva
