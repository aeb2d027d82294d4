// Backup creation with the minizip writer.
#include "userdata/backup.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include <minizip/zip.h>

#include "support/clock.hpp"
#include "support/json.hpp"
#include "support/utf8.hpp"
#include "userdata/notes.hpp"
#include "userdata/settings.hpp"
#include "userdata/update_check.hpp"

namespace tomeva {

namespace fs = std::filesystem;

std::string manifest_text(const Manifest& m) {
    return "{\n  \"format_version\": " + std::to_string(m.format_version) +
           ",\n  \"app_version\": " + json::quote(m.app_version) + ",\n  \"created_at\": " + json::quote(m.created_at) +
           ",\n  \"entry_count\": " + std::to_string(m.entry_count) + "\n}";
}

Result<Manifest> parse_manifest(std::string_view text) {
    auto r = json::read_text(text, [](json::Node n) {
        if (n.kind() != json::Kind::Object) n.invalid_type("struct Manifest");
        Manifest m;
        json::read_struct(n, "Manifest",
                          {{"format_version", json::Missing::Required, [&](json::Node v) { m.format_version = v.as_u32(); }},
                           {"app_version", json::Missing::Required, [&](json::Node v) { m.app_version = v.as_string(); }},
                           {"created_at", json::Missing::Required, [&](json::Node v) { m.created_at = v.as_string(); }},
                           {"entry_count", json::Missing::Required, [&](json::Node v) { m.entry_count = v.as_u64(); }}});
        return m;
    });
    if (!r) return fail("Backup manifest is corrupt");
    return *r;
}

namespace {

constexpr uint64_t kZip32Limit = 4294967296ull;

struct FileId {
    dev_t dev;
    ino_t ino;
    bool operator==(const FileId&) const = default;
};

class ArchiveWriter {
public:
    ArchiveWriter(zipFile zf, std::vector<FileId> skip) : zf_(zf), skip_(std::move(skip)) {}

    Status add_file(const fs::path& path, const std::string& name) {
        zip_fileinfo info{};
        info.tmz_date.tm_year = 1980;
        info.tmz_date.tm_mon = 0;
        info.tmz_date.tm_mday = 1;
        if (zipOpenNewFileInZip3_64(zf_, name.c_str(), &info, nullptr, 0, nullptr, 0, nullptr, Z_DEFLATED, 6, 0,
                                    -MAX_WBITS, DEF_MEM_LEVEL, Z_DEFAULT_STRATEGY, nullptr, 0, 0) != ZIP_OK)
            return fail("Cannot start zip entry " + name);
        int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) return fail("Cannot read " + shown(path));
        char buf[8192];
        uint64_t total = 0;
        bool ok = true;
        for (;;) {
            ssize_t n = ::read(fd, buf, sizeof buf);
            if (n < 0) {
                if (errno == EINTR) continue;
                ok = false;
                break;
            }
            if (n == 0) break;
            total += uint64_t(n);
            if (total >= kZip32Limit || zipWriteInFileInZip(zf_, buf, unsigned(n)) != ZIP_OK) {
                ok = false;
                break;
            }
        }
        ::close(fd);
        if (zipCloseFileInZip(zf_) != ZIP_OK) ok = false;
        if (!ok) return fail("Cannot archive " + shown(path));
        return {};
    }

    // Depth first, in listing order; folders already on the walk's path
    // (link cycles) and the archive itself are skipped.
    Result<uint64_t> add_dir(const fs::path& dir, const std::string& prefix) {
        struct stat dst {};
        if (::stat(dir.c_str(), &dst) != 0) return fail("Cannot list " + shown(dir));
        FileId id{dst.st_dev, dst.st_ino};
        for (const auto& open : walking_)
            if (open == id) return uint64_t(0);
        DIR* d = ::opendir(dir.c_str());
        if (!d) return fail("Cannot list " + shown(dir));
        walking_.push_back(id);
        uint64_t count = 0;
        Status failed;
        for (;;) {
            errno = 0;
            dirent* e = ::readdir(d);
            if (!e) {
                if (errno != 0) failed = fail(os_error_text(errno));
                break;
            }
            std::string_view raw = e->d_name;
            if (raw == "." || raw == "..") continue;
            fs::path item = dir / std::string(raw);
            std::string name = prefix + "/" + utf8_lossy(raw);
            struct stat st {};
            if (::stat(item.c_str(), &st) != 0) continue;
            if (S_ISDIR(st.st_mode)) {
                auto n = add_dir(item, name);
                if (!n) {
                    failed = std::unexpected(n.error());
                    break;
                }
                count += *n;
            } else if (S_ISREG(st.st_mode)) {
                if (is_skipped(st)) continue;
                auto r = add_file(item, name);
                if (!r) {
                    failed = r;
                    break;
                }
                ++count;
            }
        }
        ::closedir(d);
        walking_.pop_back();
        if (!failed) return std::unexpected(failed.error());
        return count;
    }

    bool is_skipped(const struct stat& st) const {
        for (const auto& s : skip_)
            if (s == FileId{st.st_dev, st.st_ino}) return true;
        return false;
    }

    static std::string shown(const fs::path& p) { return utf8_lossy(p.string()); }

private:
    zipFile zf_;
    std::vector<FileId> skip_;
    std::vector<FileId> walking_;
};

bool is_file(const fs::path& p, struct stat& st) { return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode); }
bool is_dir(const fs::path& p) {
    struct stat st {};
    return ::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

Result<uint64_t> backup_create(const ShellHandle& shell, std::string_view dest_path) {
    auto data_dir = TOMEVA_TRY(ensure_app_data_dir(shell));
    auto settings = TOMEVA_TRY(settings_load(shell));
    auto notes = TOMEVA_TRY(notes_dir(shell, settings));
    const std::string version(kAppVersion);

    const std::string dest_shown = utf8_lossy(dest_path);
    if (dest_path.find('\0') != std::string_view::npos) return fail("Cannot create backup file: " + dest_shown);
    const fs::path dest{std::string(dest_path)};
    std::vector<FileId> skip;
    struct stat st {};
    if (::stat(dest.c_str(), &st) == 0) {
        if (S_ISDIR(st.st_mode)) return fail("Cannot create backup file: " + dest_shown);
        skip.push_back({st.st_dev, st.st_ino});
    }
    fs::path temp = dest;
    temp += ".part";
    zipFile zf = zipOpen64(temp.c_str(), APPEND_STATUS_CREATE);
    if (!zf) return fail("Cannot create backup file: " + dest_shown);
    if (::stat(temp.c_str(), &st) == 0) skip.push_back({st.st_dev, st.st_ino});

    ArchiveWriter w(zf, skip);
    auto packed = [&]() -> Result<uint64_t> {
        uint64_t count = 0;
        for (const char* name : {"settings.json", "library.json", "campaigns.json", "library_index.db"}) {
            struct stat fst {};
            fs::path p = data_dir / name;
            if (!is_file(p, fst) || w.is_skipped(fst)) continue;
            TOMEVA_TRY_VOID(w.add_file(p, std::string("data/") + name));
            ++count;
        }
        for (const char* name : {"campaign_files", "indexes"}) {
            fs::path p = data_dir / name;
            if (is_dir(p)) count += TOMEVA_TRY(w.add_dir(p, std::string("data/") + name));
        }
        if (is_dir(notes)) count += TOMEVA_TRY(w.add_dir(notes, "notes"));
        return count;
    }();

    auto discard = [&] {
        zipClose(zf, nullptr);
        ::unlink(temp.c_str());
    };
    if (!packed) {
        discard();
        return std::unexpected(packed.error());
    }
    Manifest m;
    m.app_version = version;
    m.created_at = rfc3339_now();
    m.entry_count = *packed;
    zip_fileinfo info{};
    info.tmz_date.tm_year = 1980;
    info.tmz_date.tm_mday = 1;
    if (zipOpenNewFileInZip3_64(zf, "manifest.json", &info, nullptr, 0, nullptr, 0, nullptr, Z_DEFLATED, 6, 0,
                                -MAX_WBITS, DEF_MEM_LEVEL, Z_DEFAULT_STRATEGY, nullptr, 0, 0) != ZIP_OK) {
        discard();
        return fail("Cannot write manifest");
    }
    std::string text = manifest_text(m);
    if (zipWriteInFileInZip(zf, text.data(), unsigned(text.size())) != ZIP_OK || zipCloseFileInZip(zf) != ZIP_OK) {
        discard();
        return fail("Cannot write manifest body");
    }
    if (zipClose(zf, nullptr) != ZIP_OK || ::rename(temp.c_str(), dest.c_str()) != 0) {
        ::unlink(temp.c_str());
        return fail("Cannot finalise backup archive");
    }
    return m.entry_count;
}

}  // namespace tomeva
