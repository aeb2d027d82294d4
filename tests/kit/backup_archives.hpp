// Helpers of the backup and restore tests: the two commands through the
// command runner, archives read with the standard zip tools or written entry
// by entry, folder listings, small databases, and mounts and folder flags
// that make a folder hard to write.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace tomeva::testkit {

// The answer of one backup_create or backup_restore run on the data folder.
nlohmann::ordered_json backup(const std::filesystem::path& data, const std::filesystem::path& dest);
nlohmann::ordered_json restore(const std::filesystem::path& data, const std::filesystem::path& src);
// The archive read back by a standard zip reader and restored into a fresh
// data folder; answers that folder's restore answer.
nlohmann::ordered_json restore_fresh(const std::filesystem::path& archive, const std::filesystem::path& data);

// Entry lines and names in archive order, as zipinfo lists them; one entry's
// bytes as unzip gives them.
std::vector<std::string> entry_lines(const std::filesystem::path& archive);
std::vector<std::string> entry_names(const std::filesystem::path& archive);
std::string unzip_entry(const std::filesystem::path& archive, const std::string& name);

// Every file below the folder, relative path -> bytes; the same with every
// database as its content; the relative paths alone.
std::map<std::string, std::string> tree(const std::filesystem::path& root);
std::map<std::string, std::string> logical_tree(const std::filesystem::path& root);
std::vector<std::string> files_below(const std::filesystem::path& root);

struct ZipEntry {
    std::string name, content;
    bool link = false;
    bool stored = false;
    std::uint64_t declared = 0;  // not 0: the content is written raw under this declared size
};
void write_zip(const std::filesystem::path& path, const std::vector<ZipEntry>& entries);

// A manifest of format 1 from version 0.9.0.
inline const std::string kManifest =
    R"({"format_version": 1, "app_version": "0.9.0", "created_at": "2025-01-01T00:00:00+00:00", "entry_count": 1})";

// A real database file of about `bytes` bytes, one table of blobs; its bytes.
void write_db(const std::filesystem::path& path, size_t bytes);
std::string db_bytes(size_t bytes);
// A database's schema and rows: an online-backup snapshot renews the header
// bytes, so stores are compared by what they hold.
std::string db_content(const std::filesystem::path& p);
bool sound_database(const std::filesystem::path& path);

// A folder in a mount of its own (a bind mount of the same disk, at its own
// place or at another), where no rename from elsewhere arrives; unmounted
// with the object.
struct BindMount {
    std::filesystem::path dir;
    bool mounted = false;
    explicit BindMount(const std::filesystem::path& from) : BindMount(from, from) {}
    BindMount(const std::filesystem::path& from, const std::filesystem::path& at);
    ~BindMount();
    BindMount(const BindMount&) = delete;
    BindMount& operator=(const BindMount&) = delete;
};

// A folder that takes no new entries, root's included (the immutable flag),
// until the object goes.
struct Immutable {
    std::filesystem::path dir;
    bool set = false;
    explicit Immutable(const std::filesystem::path& d);
    ~Immutable();
    Immutable(const Immutable&) = delete;
    Immutable& operator=(const Immutable&) = delete;
};

}  // namespace tomeva::testkit
