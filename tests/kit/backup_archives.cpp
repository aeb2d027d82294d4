/*
 * Runs the backup and restore commands on a data folder and gives tests independent means to judge
 * them. Archives are read with the system's zip programs, while write_zip builds ones by hand,
 * with links or false sizes. Folders become maps from path to bytes, with databases reduced to
 * their content so that two copies can be compared. BindMount and Immutable change the system for
 * as long as the object lives and undo it in their destructors.
 */
#include "kit/backup_archives.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <sstream>

#include <minizip/zip.h>

#include "kit/kit.hpp"
#include "kit/sql_rows.hpp"
#include "support/descriptor.hpp"
#include "support/sqlite.hpp"

namespace tomeva::testkit {

namespace fs = std::filesystem;
using OJ = nlohmann::ordered_json;

OJ backup(const fs::path& data, const fs::path& dest) {
    return answers(data, {cmd_line("backup_create", {{"destPath", dest.string()}})}).at(0);
}
OJ restore(const fs::path& data, const fs::path& src) {
    return answers(data, {cmd_line("backup_restore", {{"srcPath", src.string()}})}).at(0);
}
OJ restore_fresh(const fs::path& archive, const fs::path& data) {
    // A failed test of the archive is recorded, but the restore still runs and its answer is
    // returned.
    EXPECT_EQ(run_program({"/usr/bin/unzip", "-tq", archive.string()}).status, 0) << archive;
    return restore(data, archive);
}

std::vector<std::string> entry_lines(const fs::path& archive) {
    auto r = run_program({"/usr/bin/zipinfo", archive.string()});
    std::vector<std::string> out;
    std::istringstream is(r.out);
    std::string line;
    while (std::getline(is, line))
        if (line.size() > 10 && (line[0] == '-' || line[0] == 'l' || line[0] == 'd')) out.push_back(line);
    return out;
}
std::vector<std::string> entry_names(const fs::path& archive) {
    std::vector<std::string> out;
    // The name is what follows the last space, so this fits entries whose names hold no space.
    for (const auto& l : entry_lines(archive)) out.push_back(l.substr(l.rfind(' ') + 1));
    return out;
}
std::string unzip_entry(const fs::path& archive, const std::string& name) {
    return run_program({"/usr/bin/unzip", "-p", archive.string(), name}).out;
}

std::map<std::string, std::string> tree(const fs::path& root) {
    std::map<std::string, std::string> out;
    if (!fs::exists(root)) return out;
    for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it)
        if (it->is_regular_file() || it->is_symlink()) out[fs::relative(it->path(), root).string()] = read_all(it->path());
    return out;
}
std::map<std::string, std::string> logical_tree(const fs::path& root) {
    auto t = tree(root);
    t.erase("data.lock");  // the writers' lock file, empty
    for (auto& [rel, bytes] : t)
        if (rel.ends_with(".db")) bytes = db_content(root / rel);
    return t;
}
std::vector<std::string> files_below(const fs::path& root) {
    std::vector<std::string> out;
    for (const auto& [name, bytes] : tree(root)) out.push_back(name);
    return out;
}

// The assertions leave only this function when they fail; the calling test goes on.
void write_zip(const fs::path& path, const std::vector<ZipEntry>& entries) {
    zipFile zf = zipOpen64(path.c_str(), APPEND_STATUS_CREATE);
    ASSERT_NE(zf, nullptr);
    for (const auto& e : entries) {
        zip_fileinfo info{};
        // A fixed date keeps the clock out of the archive; the month left at zero is January.
        info.tmz_date.tm_year = 1980;
        info.tmz_date.tm_mday = 1;
        // The upper 16 bits of the external attributes hold the Unix mode. The entry's content is
        // then the link's target.
        if (e.link) info.external_fa = uLong(S_IFLNK | 0777) << 16;
        // A raw entry takes its bytes as given and its size from the closing call: 3 bytes
        // declared as 5000 are listed as 5000. The checksum is written as 0.
        if (e.declared) {
            ASSERT_EQ(zipOpenNewFileInZip2_64(zf, e.name.c_str(), &info, nullptr, 0, nullptr, 0, nullptr, Z_DEFLATED, 6, 1, 1),
                      ZIP_OK);
            zipWriteInFileInZip(zf, e.content.data(), unsigned(e.content.size()));
            zipCloseFileInZipRaw64(zf, e.declared, 0);
            continue;
        }
        ASSERT_EQ(zipOpenNewFileInZip4_64(zf, e.name.c_str(), &info, nullptr, 0, nullptr, 0, nullptr,
                                          e.stored ? 0 : Z_DEFLATED, e.stored ? 0 : 6, 0, -MAX_WBITS, DEF_MEM_LEVEL,
                                          Z_DEFAULT_STRATEGY, nullptr, 0, 0x031e, 0, 0),
                  ZIP_OK);
        zipWriteInFileInZip(zf, e.content.data(), unsigned(e.content.size()));
        zipCloseFileInZip(zf);
    }
    zipClose(zf, nullptr);
}

void write_db(const fs::path& path, size_t bytes) {
    fs::create_directories(path.parent_path());
    auto db = db::open(path);
    ASSERT_TRUE(db) << db.error().message;
    ASSERT_TRUE(db->exec("CREATE TABLE t(x BLOB); BEGIN"));
    // Rows are 4000 bytes, rounded up: 10000 gives three rows, and 0 an empty table. Random bytes
    // hardly compress, and one transaction spares a commit for each row.
    for (size_t done = 0; done < bytes; done += 4000)
        ASSERT_TRUE(db->exec("INSERT INTO t VALUES (randomblob(4000))"));
    ASSERT_TRUE(db->exec("COMMIT"));
}
std::string db_bytes(size_t bytes) {
    TempDir d;
    write_db(d / "x.db", bytes);
    // The connection closed when write_db returned, so the file is complete when read.
    return read_all(d / "x.db");
}
std::string db_content(const fs::path& p) {
    // An empty file has no tables to query. Other files need a table t with a column x, as
    // write_db makes.
    if (fs::file_size(p) == 0) return "";
    std::string out;
    for (const auto& r : sql_rows(p, "SELECT sql FROM sqlite_master")) out += r + "\n";
    for (const auto& r : sql_rows(p, "SELECT hex(x) FROM t")) out += r + "\n";
    return out;
}
bool sound_database(const fs::path& path) {
    return sql_rows(path, "PRAGMA integrity_check") == std::vector<std::string>{"ok"};
}

BindMount::BindMount(const fs::path& from, const fs::path& at) : dir(at) {
    // Mounting needs privileges, so the result is kept for the test to check and decides whether
    // the destructor unmounts.
    mounted = ::mount(from.c_str(), at.c_str(), nullptr, MS_BIND, nullptr) == 0;
}
BindMount::~BindMount() {
    // MNT_DETACH takes the mount out of the tree at once, even while something still uses it.
    if (mounted) ::umount2(dir.c_str(), MNT_DETACH);
}

namespace {

bool change_flags(const fs::path& dir, int add, int drop) {
    Fd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    int f = 0;
    // The current flags are read first, so that the others survive the write. A folder that cannot
    // be opened, or a filesystem without such flags, gives false.
    if (fd.get() < 0 || ::ioctl(fd.get(), FS_IOC_GETFLAGS, &f) != 0) return false;
    f = (f | add) & ~drop;
    return ::ioctl(fd.get(), FS_IOC_SETFLAGS, &f) == 0;
}

}  // namespace

// The flag is cleared only if it was set here; while it stays, the folder's entries cannot be
// removed either.
Immutable::Immutable(const fs::path& d) : dir(d) { set = change_flags(dir, FS_IMMUTABLE_FL, 0); }
Immutable::~Immutable() {
    if (set) change_flags(dir, 0, FS_IMMUTABLE_FL);
}

}  // namespace tomeva::testkit
