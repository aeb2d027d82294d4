#include <gtest/gtest.h>

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstring>
#include <functional>
#include <future>
#include <random>
#include <regex>
#include <thread>

#include <fmt/format.h>
#include <minizip/zip.h>

#include "kit/fake_ollama.hpp"
#include "kit/kit.hpp"
#include "kit/pdf_fixture.hpp"
#include "jobs/book_records.hpp"
#include "kit/sql_rows.hpp"
#include "support/files.hpp"
#include "support/sqlite.hpp"
#include "userdata/backup.hpp"

using namespace tomeva;
using testkit::cmd_line;
using testkit::answers;
using testkit::err;
using testkit::files_starting_with;
using testkit::read_all;
using testkit::TempDir;
using testkit::write_all;
using OJ = nlohmann::ordered_json;
namespace fs = std::filesystem;

namespace {

OJ backup(const fs::path& data, const fs::path& dest) {
    return answers(data, {cmd_line("backup_create", {{"destPath", dest.string()}})}).at(0);
}
OJ restore(const fs::path& data, const fs::path& src) {
    return answers(data, {cmd_line("backup_restore", {{"srcPath", src.string()}})}).at(0);
}

// Entry names in archive order, as zipinfo lists them.
std::vector<std::string> entry_lines(const fs::path& archive) {
    auto r = testkit::run_program({"/usr/bin/zipinfo", archive.string()});
    std::vector<std::string> out;
    std::istringstream is(r.out);
    std::string line;
    while (std::getline(is, line))
        if (line.size() > 10 && (line[0] == '-' || line[0] == 'l' || line[0] == 'd')) out.push_back(line);
    return out;
}
std::vector<std::string> entry_names(const fs::path& archive) {
    std::vector<std::string> out;
    for (const auto& l : entry_lines(archive)) out.push_back(l.substr(l.rfind(' ') + 1));
    return out;
}

std::string unzip_entry(const fs::path& archive, const std::string& name) {
    return testkit::run_program({"/usr/bin/unzip", "-p", archive.string(), name}).out;
}

// Every file below the folder, relative path -> bytes.
std::map<std::string, std::string> tree(const fs::path& root) {
    std::map<std::string, std::string> out;
    if (!fs::exists(root)) return out;
    for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it)
        if (it->is_regular_file() || it->is_symlink()) out[fs::relative(it->path(), root).string()] = read_all(it->path());
    return out;
}

struct Entry {
    std::string name, content;
    bool link = false;
    bool stored = false;
    uint64_t declared = 0;  // not 0: the content is written raw under this declared size
};

void write_zip(const fs::path& path, const std::vector<Entry>& entries) {
    zipFile zf = zipOpen64(path.c_str(), APPEND_STATUS_CREATE);
    ASSERT_NE(zf, nullptr);
    for (const auto& e : entries) {
        zip_fileinfo info{};
        info.tmz_date.tm_year = 1980;
        info.tmz_date.tm_mday = 1;
        if (e.link) info.external_fa = uLong(S_IFLNK | 0777) << 16;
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

// A real database file of about `bytes` bytes, one table of blobs.
void write_db(const fs::path& path, size_t bytes) {
    fs::create_directories(path.parent_path());
    auto db = db::open(path);
    ASSERT_TRUE(db) << db.error().message;
    ASSERT_TRUE(db->exec("CREATE TABLE t(x BLOB); BEGIN"));
    for (size_t done = 0; done < bytes; done += 4000)
        ASSERT_TRUE(db->exec("INSERT INTO t VALUES (randomblob(4000))"));
    ASSERT_TRUE(db->exec("COMMIT"));
}
std::string db_bytes(size_t bytes) {
    TempDir d;
    write_db(d / "x.db", bytes);
    return read_all(d / "x.db");
}

// A database's schema and rows: an online-backup snapshot renews the header
// bytes, so stores are compared by what they hold.
std::string db_content(const fs::path& p) {
    if (fs::file_size(p) == 0) return "";
    std::string out;
    for (const auto& r : testkit::sql_rows(p, "SELECT sql FROM sqlite_master")) out += r + "\n";
    for (const auto& r : testkit::sql_rows(p, "SELECT hex(x) FROM t")) out += r + "\n";
    return out;
}
// tree() with every database as its content.
std::map<std::string, std::string> logical_tree(const fs::path& root) {
    auto t = tree(root);
    t.erase("data.lock");  // the writers' lock file, empty
    for (auto& [rel, bytes] : t)
        if (rel.ends_with(".db")) bytes = db_content(root / rel);
    return t;
}

// A folder in a mount of its own (a bind mount of the same disk, at its own
// place or at another), where no rename from elsewhere arrives; unmounted
// with the object.
struct BindMount {
    fs::path dir;
    bool mounted = false;
    explicit BindMount(const fs::path& from) : BindMount(from, from) {}
    BindMount(const fs::path& from, const fs::path& at) : dir(at) {
        mounted = ::mount(from.c_str(), at.c_str(), nullptr, MS_BIND, nullptr) == 0;
    }
    ~BindMount() {
        if (mounted) ::umount2(dir.c_str(), MNT_DETACH);
    }
};

// A folder that takes no new entries, root's included (the immutable flag),
// until the object goes.
struct Immutable {
    fs::path dir;
    bool set = false;
    explicit Immutable(const fs::path& d) : dir(d) { set = flags(FS_IMMUTABLE_FL, 0); }
    ~Immutable() {
        if (set) flags(0, FS_IMMUTABLE_FL);
    }
    bool flags(int add, int drop) const {
        Fd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        int f = 0;
        if (fd.get() < 0 || ::ioctl(fd.get(), FS_IOC_GETFLAGS, &f) != 0) return false;
        f = (f | add) & ~drop;
        return ::ioctl(fd.get(), FS_IOC_SETFLAGS, &f) == 0;
    }
};

const std::string kManifest =
    R"({"format_version": 1, "app_version": "0.9.0", "created_at": "2025-01-01T00:00:00+00:00", "entry_count": 1})";

void populate(const fs::path& data) {
    fs::create_directories(data / "campaign_files");
    fs::create_directories(data / "indexes" / "sub");
    fs::create_directories(data / "indexes" / "empty");
    fs::create_directories(data / "models");
    fs::create_directories(data / "scratchpad" / "old");
    write_all(data / "settings.json", R"({"ollama_url":"u","llm_model":"l","embed_model":"e"})");
    write_all(data / "library.json", "{\"books\": []}");
    write_all(data / "campaigns.json", R"({"campaigns": []})");
    write_db(data / "library_index.db", 0);
    write_all(data / "campaign_files" / "f1.txt", "cached text");
    write_db(data / "indexes" / "b1.db", 300000);
    write_db(data / "indexes" / "sub" / "b2.db", 0);
    write_all(data / "models" / "det.onnx", "model");
    write_all(data / "scratchpad" / "n.md", "note");
    write_all(data / "scratchpad" / "old" / "m.md", "old note");
    write_all(data / "scratchpad" / ".hidden", "hidden");
}

}  // namespace

TEST(BackupCommands, PacksTheDataInItsOrderWithTheManifestLast) {
    TempDir d;
    auto data = d / "data";
    populate(data);
    OJ a = backup(data, d / "b.tomevabak");
    EXPECT_EQ(a["ok"], 10) << a.dump();
    auto names = entry_names(d / "b.tomevabak");
    ASSERT_EQ(names.size(), 11u);
    EXPECT_EQ(std::vector<std::string>(names.begin(), names.begin() + 5),
              (std::vector<std::string>{"data/settings.json", "data/library.json", "data/campaigns.json",
                                        "data/library_index.db", "data/campaign_files/f1.txt"}));
    std::vector<std::string> stores(names.begin() + 5, names.begin() + 7), notes(names.begin() + 7, names.begin() + 10);
    std::sort(stores.begin(), stores.end());
    std::sort(notes.begin(), notes.end());
    EXPECT_EQ(stores, (std::vector<std::string>{"data/indexes/b1.db", "data/indexes/sub/b2.db"}));
    EXPECT_EQ(notes, (std::vector<std::string>{"notes/.hidden", "notes/n.md", "notes/old/m.md"}));
    EXPECT_EQ(names.back(), "manifest.json");
    for (const auto& l : entry_lines(d / "b.tomevabak")) EXPECT_NE(l.find(" defN 80-Jan-01 00:00 "), std::string::npos) << l;
    EXPECT_TRUE(std::regex_match(unzip_entry(d / "b.tomevabak", "manifest.json"),
                                 std::regex("\\{\n  \"format_version\": 1,\n  \"app_version\": \"1\\.0\\.2\",\n"
                                            "  \"created_at\": \"\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\d(\\.\\d{3}|\\.\\d{6}|\\.\\d{9})?\\+00:00\",\n"
                                            "  \"entry_count\": 10\n\\}")));
    write_all(d / "packed.db", unzip_entry(d / "b.tomevabak", "data/indexes/b1.db"));
    EXPECT_EQ(db_content(d / "packed.db"), db_content(data / "indexes" / "b1.db"));

    TempDir fresh;
    EXPECT_EQ(backup(fresh / "data", fresh / "empty.zip")["ok"], 0);
    EXPECT_EQ(entry_names(fresh / "empty.zip"), (std::vector<std::string>{"manifest.json"}));
    EXPECT_TRUE(fs::is_directory(fresh / "data" / "scratchpad"));
}

TEST(BackupCommands, RoundTripRestoresEveryFile) {
    TempDir d;
    auto data = d / "data";
    populate(data);
    auto before = logical_tree(data);
    ASSERT_EQ(backup(data, d / "b.tomevabak")["ok"], 10);
    fs::remove_all(data);
    fs::create_directories(data / "indexes");
    write_all(data / "indexes" / "b1.db-wal", "stale log");
    write_all(data / "library_index.db-shm", "stale");
    OJ r = restore(data, d / "b.tomevabak");
    EXPECT_EQ(r["ok"].dump(), R"({"data_files":7,"note_files":2,"app_version":"1.0.2"})") << r.dump();
    auto after = logical_tree(data);
    before.erase("models/det.onnx");
    before.erase("scratchpad/.hidden");               // a hidden name is not a note
    before["scratchpad/m.md"] = before["scratchpad/old/m.md"];  // notes land directly in the folder
    before.erase("scratchpad/old/m.md");
    EXPECT_EQ(after, before);
}

TEST(BackupCommands, CraftedArchivesWriteOnlyWhereMeant) {
    TempDir d;
    auto arch = d / "arch";
    fs::create_directories(arch);
    const std::string huge((64u << 20) + 1, 'x');
    const std::string db = db_bytes(0);
    const std::string old_library = R"({"books": []})";
    const std::string new_library =
        R"({"books": [{"id": "b", "name": "B", "path": "/x/b.db", "pdf_path": "/x/b.pdf", "chunks": 1, "indexed": true}]})";
    // What every data folder holds before the restore.
    const std::map<std::string, std::string> seed = {{"library.json", old_library},
                                                     {"indexes/old.db", db},
                                                     {"scratchpad/n.md", "the user's note"},
                                                     {"models/ocr/eng.model", "model"}};
    auto with_seed = [&](std::map<std::string, std::string> extra) {
        extra.insert(seed.begin(), seed.end());
        return extra;
    };
    struct Case {
        std::string label;
        std::vector<Entry> entries;
        std::string error;  // empty: answered RestoreResult below
        std::string result;
        std::map<std::string, std::string> files;  // expected below the data folder
        bool error_prefix = false;                 // the error only begins with `error`
    };
    const std::vector<Case> cases = {
        {"no manifest", {{"data/settings.json", "{}"}}, "This file is missing its manifest \u2014 it isn't a Tomeva backup.", "", seed},
        {"manifest lacks entry_count",
         {{"data/library.json", "x"},
          {"manifest.json", R"({"format_version":1,"app_version":"1","created_at":"t"})"}},
         "Backup manifest is corrupt", "", seed},
        {"newer format",
         {{"data/library.json", "x"},
          {"manifest.json", R"({"format_version":2,"app_version":"9","created_at":"t","entry_count":1})"}},
         "This backup was made by a newer version of Tomeva (format v2). Update Tomeva and try again.", "", seed},
        {"manifest over 1 MiB",
         {{"data/library.json", new_library},
          {"manifest.json", R"({"format_version":1,"app_version":"1","created_at":"t","entry_count":1,"pad":")" +
                                std::string(1u << 20, 'p') + "\"}"}},
         "Backup manifest is corrupt", "", seed},
        {"paths",
         {{"manifest.json", R"({"format_version":0,"app_version":"0.1","created_at":"t","entry_count":0,"x":1})"},
          {"data/../escape.txt", "no"},
          {"data//abs.txt", "no"},
          {"data/indexes/../../escape2.txt", "no"},
          {"data/./campaign_files/./c.txt", "yes"},
          {"data/indexes/", ""},
          {"Data/library.json", "no"},
          {"data/instance.lock", "no"},
          {"data/data.lock", "no"},
          {"other.txt", "no"}},
         "", R"({"data_files":1,"note_files":0,"app_version":"0.1"})", with_seed({{"campaign_files/c.txt", "yes"}})},
        {"link entry then a file under it",
         {{"manifest.json", kManifest},
          {"data/indexes", "../../outside", true},
          {"data/indexes/x.db", db},
          {"notes/evil.md", "/etc/passwd", true},
          {"notes/.hidden.md", "h"},
          {"notes/a/../ok.md", "ok"},
          {"notes/readme.txt", "t"},
          {"notes/big.md", huge}},
         "", R"j({"data_files":1,"note_files":1,"app_version":"0.9.0","notes_not_written":["big.md (larger than the 64.0 MiB a note may have)"]})j",
         with_seed({{"indexes/x.db", db}, {"scratchpad/ok.md", "ok"}})},
        {"two entries of one name",
         {{"manifest.json", kManifest}, {"data/library.json", new_library}, {"data/library.json", "not JSON"}},
         "Backup archive is corrupt: two entries are named data/library.json", "", seed},
        {"two names of one file",
         {{"manifest.json", kManifest}, {"data/library.json", new_library}, {"data/./library.json", new_library}},
         "Backup archive is corrupt: two entries are named data/./library.json", "", seed},
        {"library of wrong types",
         {{"manifest.json", kManifest}, {"data/indexes/new.db", db}, {"data/library.json", R"({"books": [{"id": 5}]})"}},
         "Backup archive is corrupt: data/library.json cannot be read (", "", seed, true},
        {"campaigns not JSON",
         {{"manifest.json", kManifest}, {"data/library.json", new_library}, {"data/campaigns.json", "{"}},
         "Backup archive is corrupt: data/campaigns.json cannot be read (Cannot parse campaigns.json", "", seed, true},
        {"settings of wrong types",
         {{"manifest.json", kManifest}, {"data/library.json", new_library}, {"data/settings.json", R"({"ollama_url": 5})"}},
         "Backup archive is corrupt: data/settings.json cannot be read (", "", seed, true},
        {"store that is no database",
         {{"manifest.json", kManifest}, {"data/library.json", new_library}, {"data/indexes/old.db", "not a database"}},
         "Backup archive is corrupt: data/indexes/old.db is not a sound database (", "", seed, true},
        {"store of 0 bytes",
         {{"manifest.json", kManifest}, {"data/library.json", new_library}, {"data/indexes/e.db", ""}},
         "Backup archive is corrupt: data/indexes/e.db is not a sound database (0 bytes)", "", seed},
        {"store of 1 byte",
         {{"manifest.json", kManifest}, {"data/library.json", new_library}, {"data/indexes/e.db", "S"}},
         "Backup archive is corrupt: data/indexes/e.db is not a sound database (1 byte)", "", seed},
        {"a note and a model file under data/, other names at the top",
         {{"manifest.json", kManifest},
          {"data/scratchpad/n.md", "replaced"},
          {"data/models/ocr/eng.model", "replaced"},
          {"data/other.json", "no"},
          {"data/indexes/new.db", db}},
         "", R"({"data_files":1,"note_files":0,"app_version":"0.9.0"})", with_seed({{"indexes/new.db", db}})},
        {"declared size over the free space",
         {{"manifest.json", kManifest}, {"data/library.json", new_library}, {"data/indexes/big.db", "tiny", false, false, 1ull << 50}},
         "Not enough free space to restore this backup: its files need 1.0 PiB plus a margin of 64.0 MiB, and the data "
         "folder's disk has ",
         "", seed, true},
    };
    for (const auto& c : cases) {
        TempDir root;
        auto data = root / "data";
        for (const auto& [rel, bytes] : seed) {
            fs::create_directories((data / rel).parent_path());
            write_all(data / rel, bytes);
        }
        fs::path zip = arch / (std::to_string(&c - cases.data()) + ".zip");
        write_zip(zip, c.entries);
        OJ a = restore(data, zip);
        if (c.error_prefix)
            EXPECT_TRUE(err(a).starts_with(c.error)) << c.label << ": " << err(a);
        else if (!c.error.empty())
            EXPECT_EQ(err(a), c.error) << c.label;
        else
            EXPECT_EQ(a.value("ok", OJ()).dump(), c.result) << c.label << " " << a.dump();
        // The lock file the restore's commit takes, never the archive's.
        auto files = tree(data);
        if (auto lock = files.find("data.lock"); lock != files.end()) {
            EXPECT_EQ(lock->second, "") << c.label;
            files.erase(lock);
        }
        EXPECT_EQ(files, c.files) << c.label;
        for (const auto& e : fs::directory_iterator(data))
            EXPECT_FALSE(e.path().filename().string().starts_with(".restore")) << c.label << ": " << e.path();
        std::vector<std::string> top;
        for (const auto& e : fs::directory_iterator(root.path())) top.push_back(e.path().filename().string());
        EXPECT_EQ(top, (std::vector<std::string>{"data"})) << c.label;
    }

    TempDir root;
    auto data = root / "data";
    fs::create_directories(data);
    write_all(arch / "not.zip", "PK but not really");
    EXPECT_EQ(err(restore(data, arch / "not.zip")), "This file isn't a valid Tomeva backup (not a readable archive).");
    EXPECT_EQ(err(restore(data, arch / "missing.zip")), "Cannot open backup file: " + (arch / "missing.zip").string());
    EXPECT_TRUE(fs::is_empty(data));

}

// A settings.json that does not read counts as the defaults: an archive that
// brings settings replaces it (the damaged file kept aside) and its notes go
// to the default folder; one without settings is refused naming the file.
TEST(BackupCommands, DamagedSettingsAreReplacedByTheArchivesOrRefuseIt) {
    const std::string library = R"({"books": []})";
    auto settings_with = [](std::optional<std::string> dir) {
        OJ s{{"ollama_url", "u"}, {"llm_model", "restored"}, {"embed_model", "e"}};
        if (dir) s["scratchpad_dir"] = *dir;
        return s.dump();
    };
    struct Case {
        std::string label;
        std::optional<std::string> settings;  // the archive's settings.json
        bool restored;
    };
    TempDir d;
    const std::string chosen = (d / "chosen").string();
    const std::vector<Case> cases = {
        {"no settings in the archive", std::nullopt, false},
        {"settings of the default notes folder", settings_with(std::nullopt), true},
        {"settings naming another notes folder", settings_with(chosen), true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        TempDir t;
        auto data = t / "data";
        fs::create_directories(data);
        write_all(data / "settings.json", "{\"ollama_url\": ");
        write_all(data / "library.json", library);
        std::vector<Entry> entries = {{"manifest.json", kManifest}, {"data/library.json", library}, {"notes/a.md", "a"}};
        if (c.settings) entries.push_back({"data/settings.json", *c.settings});
        write_zip(t / "b.zip", entries);
        OJ a = restore(data, t / "b.zip");
        auto files = tree(data);
        files.erase("data.lock");
        if (!c.restored) {
            EXPECT_EQ(err(a), "Cannot read " + (data / "settings.json").string() + ": EOF while parsing a value at line 1 column 15");
            EXPECT_EQ(files, (std::map<std::string, std::string>{{"settings.json", "{\"ollama_url\": "}, {"library.json", library}}));
            continue;
        }
        EXPECT_EQ(a.value("ok", OJ()).dump(), R"({"data_files":2,"note_files":1,"app_version":"0.9.0"})") << a.dump();
        OJ restored = OJ::parse(files["settings.json"]);
        EXPECT_EQ(restored["llm_model"], "restored");
        EXPECT_EQ(restored.value("scratchpad_dir", OJ()), OJ()) << "the notes folder in force was the default one";
        EXPECT_EQ(files["scratchpad/a.md"], "a");
        std::vector<std::string> aside;
        for (const auto& [rel, bytes] : files)
            if (rel.starts_with("settings.json.unreadable-")) aside.push_back(bytes);
        EXPECT_EQ(aside, std::vector<std::string>{"{\"ollama_url\": "});
        EXPECT_FALSE(fs::exists(chosen));
    }
}

TEST(BackupCommands, DamagedEntryLeavesTheOldFileInPlace) {
    TempDir d;
    auto data = d / "data";
    fs::create_directories(data / "indexes");
    write_all(data / "indexes" / "a.db", "old store");
    const std::string payload(5000, 'Q');
    write_zip(d / "bad.zip", {{"manifest.json", kManifest}, {"data/library.json", "lib"},
                              {"data/indexes/a.db", payload, false, true}});
    std::string bytes = read_all(d / "bad.zip");
    size_t at = bytes.find(std::string(100, 'Q'));
    ASSERT_NE(at, std::string::npos);
    bytes[at + 50] = 'R';
    write_all(d / "bad.zip", bytes);
    EXPECT_EQ(err(restore(data, d / "bad.zip")), "Cannot restore " + (data / "indexes" / "a.db").string());
    // Nothing of the archive goes in, not even the files before the damaged one.
    EXPECT_EQ(tree(data), (std::map<std::string, std::string>{{"indexes/a.db", "old store"}}));

    // An entry that inflates beyond the size its directory declares.
    const std::string big(100000, 'Z');
    std::string packed(compressBound(uLong(big.size())) + 64, '\0');
    z_stream zs{};
    ASSERT_EQ(deflateInit2(&zs, 6, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY), Z_OK);
    zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(big.data()));
    zs.avail_in = uInt(big.size());
    zs.next_out = reinterpret_cast<Bytef*>(packed.data());
    zs.avail_out = uInt(packed.size());
    ASSERT_EQ(deflate(&zs, Z_FINISH), Z_STREAM_END);
    packed.resize(zs.total_out);
    deflateEnd(&zs);
    zipFile zf = zipOpen64((d / "bomb.zip").c_str(), APPEND_STATUS_CREATE);
    for (const auto& [name, body] : std::vector<std::pair<std::string, std::string>>{{"manifest.json", kManifest}}) {
        zip_fileinfo info{};
        zipOpenNewFileInZip(zf, name.c_str(), &info, nullptr, 0, nullptr, 0, nullptr, Z_DEFLATED, 6);
        zipWriteInFileInZip(zf, body.data(), unsigned(body.size()));
        zipCloseFileInZip(zf);
    }
    zip_fileinfo info{};
    zipOpenNewFileInZip2(zf, "data/indexes/a.db", &info, nullptr, 0, nullptr, 0, nullptr, Z_DEFLATED, 6, 1);
    zipWriteInFileInZip(zf, packed.data(), unsigned(packed.size()));
    zipCloseFileInZipRaw(zf, 1000, crc32(0, reinterpret_cast<const Bytef*>(big.data()), 1000));
    zipClose(zf, nullptr);
    EXPECT_EQ(err(restore(data, d / "bomb.zip")), "Cannot restore " + (data / "indexes" / "a.db").string());
    EXPECT_EQ(read_all(data / "indexes" / "a.db"), "old store");
}

// Restored notes go only to the notes folder in force, or to the default one
// when the archive's settings name it; the restored settings keep that folder.
// An existing file is never replaced: a note already there as it is stays
// once, any other goes in under the next free name, and so do notes of one
// name from different folders of the archive.
TEST(BackupCommands, NotesStayInTheNotesFolderInForce) {
    auto settings_with = [](const std::optional<fs::path>& dir) {
        OJ s{{"ollama_url", "u"}, {"llm_model", "l"}, {"embed_model", "e"}};
        if (dir) s["scratchpad_dir"] = dir->string();
        return s.dump();
    };
    auto note = [](const std::string& saved, const std::string& body) {
        return "<!---\nquery: q\nsources: s\ntemplate: t\nsaved: " + saved + "\n--->\n\n# q\n\n" + body + "\n";
    };
    struct Case {
        std::string label;
        bool in_force_mine;        // the settings in force name the folder "mine", else the default
        bool archive_names_other;  // the archive's settings name "chosen", else the default
        bool expect_mine;          // the notes land in "mine", else in the default folder
    };
    const std::vector<Case> cases = {
        {"default in force, archive names another folder", false, true, false},
        {"own folder in force, archive names another folder", true, true, true},
        {"own folder in force, archive names the default", true, false, false},
    };
    for (const auto& c : cases) {
        TempDir d;
        auto data = d / "data", chosen = d / "chosen", mine = d / "mine";
        fs::create_directories(chosen);
        fs::create_directories(mine);
        fs::create_directories(data);
        write_all(chosen / "n.md", "the user's own file");
        if (c.in_force_mine) write_all(data / "settings.json", settings_with(mine));
        const fs::path expect_dir = c.expect_mine ? mine : data / "scratchpad";
        // Already there: a file of the restored note's name that is not that
        // note, and an older copy of the other note.
        fs::create_directories(expect_dir);
        write_all(expect_dir / "n.md", "not a note");
        write_all(expect_dir / "m.md", note("2", "older answer"));
        write_all(expect_dir / "k.md", note("3", "same"));
        write_zip(d / "b.zip", {{"manifest.json", kManifest},
                                {"data/settings.json", settings_with(c.archive_names_other ? std::optional(chosen) : std::nullopt)},
                                {"notes/n.md", note("1", "one")},
                                {"notes/m.md", note("2", "newer answer")},
                                {"notes/k.md", note("3", "same")},
                                {"notes/old/m.md", note("2", "first answer")},
                                {"notes/old/k.md", note("3", "same")}});
        OJ a = restore(data, d / "b.zip");
        EXPECT_EQ(a.value("ok", OJ()).value("note_files", -1), 5) << c.label << " " << a.dump();
        EXPECT_EQ(tree(chosen), (std::map<std::string, std::string>{{"n.md", "the user's own file"}})) << c.label;
        EXPECT_EQ(tree(expect_dir), (std::map<std::string, std::string>{{"n.md", "not a note"},
                                                                         {"n-2.md", note("1", "one")},
                                                                         {"m.md", note("2", "older answer")},
                                                                         {"m-2.md", note("2", "newer answer")},
                                                                         {"m-3.md", note("2", "first answer")},
                                                                         {"k.md", note("3", "same")}}))
            << c.label;
        if (!c.expect_mine) EXPECT_TRUE(fs::is_empty(mine)) << c.label;
        OJ restored = OJ::parse(read_all(data / "settings.json"));
        EXPECT_EQ(restored.value("scratchpad_dir", OJ()), c.expect_mine ? OJ(mine.string()) : OJ()) << c.label;
    }

    // A notes folder whose file system has neither renames that do not
    // replace nor hard links takes the notes all the same, beside its own.
    TempDir d;
    const fs::path data = d / "data", notes = data / "scratchpad";
    fs::create_directories(notes);
    write_all(notes / "n.md", "not a note");
    write_zip(d / "b.zip",
              {{"manifest.json", kManifest}, {"notes/n.md", note("1", "one")}, {"notes/m.md", note("2", "two")}});
    auto run = testkit::run_cmd(data, {cmd_line("backup_restore", {{"srcPath", (d / "b.zip").string()}})},
                                {{"TOMEVA_TEST_NO_LINKS", notes.string()}});
    EXPECT_EQ(run.answers().at(0).value("ok", OJ::object()).value("note_files", -1), 2) << run.answers()[0].dump();
    EXPECT_EQ(tree(notes), (std::map<std::string, std::string>{
                               {"n.md", "not a note"}, {"n-2.md", note("1", "one")}, {"m.md", note("2", "two")}}));
}

// A destination that the archive would replace while it is part of the
// data (a data file, a store, a note, a file the backup packs under another
// name, or any place in the data or notes folder, by whatever path) is
// refused before anything is written; a place beside those folders takes the
// backup.
TEST(BackupCommands, DestinationsInTheDataAreRefused) {
    TempDir d;
    auto data = d / "data", notes = d / "notes";
    populate(data);
    fs::create_directories(notes);
    write_all(notes / "own.md", "a note of the folder in force");
    fs::create_directories(d / "elsewhere");
    fs::create_hard_link(data / "library.json", d / "elsewhere" / "library-copy.json");
    fs::create_hard_link(data / "indexes" / "b1.db", d / "elsewhere" / "store-copy.db");
    fs::create_hard_link(notes / "own.md", d / "elsewhere" / "own-copy.md");
    fs::create_symlink(notes / "own.md", d / "elsewhere" / "own-link.md");
    fs::create_symlink(data / "indexes", d / "elsewhere" / "stores");
    const std::string in_data = "it lies in the data folder " + data.string() + ". Choose a place outside it.";
    const std::string in_notes = "it lies in the notes folder " + notes.string() + ". Choose a place outside it.";
    auto packs = [](const fs::path& p) { return "it is " + p.string() + ", which the backup packs. Choose another file."; };
    const std::string packed_note = packs(notes / "own.md");
    struct Case {
        fs::path dest;
        std::string why;  // empty: the backup is written there
    };
    std::vector<Case> cases = {
        {data / "settings.json", in_data},
        {data / "library.json", in_data},
        {data / "campaigns.json", in_data},
        {data / "library_index.db", in_data},
        {data / "indexes" / "b1.db", in_data},
        {data / "campaign_files" / "f1.txt", in_data},
        {data / "scratchpad" / "n.md", in_data},
        {data / "scratchpad" / "b.tomevabak", in_data},
        {data, in_data},
        {data / "models" / ".." / "new.zip", in_data},
        {d / "elsewhere" / "stores" / "b1.db", in_data},
        {notes / "own.md", in_notes},
        {notes / "b.tomevabak", in_notes},
        {d / "elsewhere" / "library-copy.json", packs(data / "library.json")},
        {d / "elsewhere" / "store-copy.db", packs(data / "indexes" / "b1.db")},
        {d / "elsewhere" / "own-copy.md", packed_note},
        {d / "elsewhere" / "own-link.md", in_notes},
        {d / "data2" / "b.tomevabak", ""},
        {d / "elsewhere" / "b.tomevabak", ""},
    };
    // The data folder and the notes folder seen through mounts of their own.
    fs::create_directories(d / "data-bound");
    fs::create_directories(d / "notes-bound");
    BindMount data_mount(data, d / "data-bound"), notes_mount(notes, d / "notes-bound");
    if (data_mount.mounted) cases.push_back({d / "data-bound" / "models" / "b.tomevabak", in_data});
    if (notes_mount.mounted) cases.push_back({d / "notes-bound" / "b.tomevabak", in_notes});
    fs::create_directories(d / "data2");
    const std::string own_settings =
        OJ{{"ollama_url", "u"}, {"llm_model", "l"}, {"embed_model", "e"}, {"scratchpad_dir", notes.string()}}.dump();
    // With the folder "notes" in force, then with the default one: "notes"
    // is then a folder like any other, where the backup may replace a file.
    for (bool own_folder : {true, false}) {
        write_all(data / "settings.json", own_folder ? own_settings : R"({"ollama_url":"u","llm_model":"l","embed_model":"e"})");
        for (const auto& c : cases) {
            const std::string why = (c.why == in_notes || c.why == packed_note) && !own_folder ? "" : c.why;
            SCOPED_TRACE(c.dest.string() + (own_folder ? " with its own notes folder" : ""));
            auto before = tree(data);
            before.erase("data.lock");
            const auto notes_before = tree(notes), elsewhere = tree(d / "elsewhere");
            OJ a = backup(data, c.dest);
            if (why.empty()) {
                EXPECT_TRUE(a.contains("ok")) << a.dump();
                const auto names = entry_names(c.dest);
                EXPECT_TRUE(!names.empty() && names.back() == "manifest.json") << testing::PrintToString(names);
                fs::remove(c.dest);
                continue;
            }
            EXPECT_EQ(err(a), "Cannot back up to " + c.dest.string() + ": " + why);
            auto after = tree(data);
            after.erase("data.lock");
            EXPECT_EQ(after, before);
            EXPECT_EQ(tree(notes), notes_before);
            EXPECT_EQ(tree(d / "elsewhere"), elsewhere);
        }
    }
    EXPECT_TRUE(fs::is_empty(d / "data2"));
}

TEST(BackupCommands, FailedBackupsKeepTheEarlierArchive) {
    TempDir d;
    auto data = d / "data";
    populate(data);
    auto dest = d / "b.tomevabak";
    ASSERT_EQ(backup(data, dest)["ok"], 10);
    const std::string earlier = read_all(dest);

    // A file that cannot be read fails the backup part way.
    fs::create_symlink("/proc/self/mem", data / "scratchpad" / "zz.md");
    EXPECT_EQ(err(backup(data, dest)).rfind("Cannot archive " + (data / "scratchpad" / "zz.md").string() + ": ", 0), 0u);
    EXPECT_EQ(read_all(dest), earlier);
    fs::remove(data / "scratchpad" / "zz.md");
    EXPECT_EQ(files_starting_with(d.path(), "b.tomevabak"), 1u);

    EXPECT_EQ(err(backup(data, d / "nowhere" / "b.zip")), "Cannot create backup file: " + (d / "nowhere" / "b.zip").string());
    EXPECT_FALSE(fs::exists(d / "nowhere"));
    write_all(data / "settings.json", "{");
    EXPECT_EQ(err(backup(data, d / "c.zip")),
              "Cannot read " + (data / "settings.json").string() + ": EOF while parsing an object at line 1 column 1");
    EXPECT_FALSE(fs::exists(d / "c.zip"));
}

TEST(BackupCommands, RestoreIsRefusedWhileABookIsIndexed) {
    TempDir d;
    testkit::FakeOllama server;
    server.set_embed_width(8);
    // Embeddings come slowly, so the job is still running at the restore.
    server.on("/api/embed", [](const testkit::Recorded& req) {
        testkit::Reply r;
        OJ vecs = OJ::array();
        const OJ body = OJ::parse(req.body);
        for (const auto& t : body["input"]) vecs.push_back(testkit::FakeOllama::embed(t, 8));
        r.body = OJ{{"embeddings", vecs}}.dump();
        r.delay = std::chrono::milliseconds(1500);
        return r;
    });
    testkit::PdfDoc doc;
    std::vector<std::string> lines;
    for (int i = 0; i < 12; ++i) lines.push_back("the dragon sleeps under the old mountain " + std::to_string(i));
    doc.pages.push_back(testkit::text_page(lines, 10));
    testkit::write_pdf(d / "book.pdf", doc);
    write_zip(d / "b.zip", {{"manifest.json", kManifest}, {"data/library.json", "{\"books\": []}"}});
    auto data = d / "data";
    auto a = answers(data, {cmd_line("index_book", testkit::index_args(d / "book.pdf", server.url())),
                            R"({"wait_event": "job_created"})",
                            cmd_line("backup_restore", {{"srcPath", (d / "b.zip").string()}}),
                            R"({"wait": true})",
                            cmd_line("backup_restore", {{"srcPath", (d / "b.zip").string()}})});
    ASSERT_EQ(a.size(), 3u);
    EXPECT_EQ(a[0]["ok"]["kind"], "started") << a[0].dump();
    EXPECT_EQ(err(a[1]), "Cannot restore while books are being indexed");
    EXPECT_EQ(a[2]["ok"]["data_files"], 1) << a[2].dump();
}

namespace {

std::vector<std::string> files_below(const fs::path& root) {
    std::vector<std::string> out;
    for (const auto& [name, bytes] : tree(root)) out.push_back(name);
    return out;
}

bool sound_database(const fs::path& path) {
    return testkit::sql_rows(path, "PRAGMA integrity_check") == std::vector<std::string>{"ok"};
}

// The archive read back by a standard zip reader and restored into a fresh
// data folder; answers that folder's restore answer.
OJ restore_fresh(const fs::path& archive, const fs::path& data) {
    EXPECT_EQ(testkit::run_program({"/usr/bin/unzip", "-tq", archive.string()}).status, 0) << archive;
    return restore(data, archive);
}

}  // namespace

// The backup packs only the notes its restore writes: one of the largest
// size goes in and comes back, a byte more refuses the backup naming it.
TEST(BackupCommands, NotesUpToTheLimitRoundTripLargerOnesRefuseTheBackup) {
    TempDir d;
    auto data = d / "data";
    const fs::path big = data / "scratchpad" / "old" / "big.md";
    fs::create_directories(big.parent_path());
    write_all(big, std::string(kMaxNoteSize + 1, 'n'));
    write_all(data / "scratchpad" / "big.txt", std::string(kMaxNoteSize + 1, 't'));  // not a note: packed as it is
    EXPECT_EQ(err(backup(data, d / "b.zip")), "Cannot back up the note " + big.string() +
                                                  ": it is larger than the 64.0 MiB a note may have. Move it out of "
                                                  "the notes folder, then back up again.");
    EXPECT_FALSE(fs::exists(d / "b.zip"));
    fs::resize_file(big, kMaxNoteSize);
    ASSERT_EQ(backup(data, d / "b.zip")["ok"], 2);
    TempDir into;
    OJ r = restore_fresh(d / "b.zip", into / "data");
    EXPECT_EQ(r.value("ok", OJ()).dump(), R"({"data_files":0,"note_files":1,"app_version":"1.0.2"})") << r.dump();
    EXPECT_EQ(fs::file_size(into / "data" / "scratchpad" / "big.md"), kMaxNoteSize);
}

// The notes folder and the stores' folder in mounts of their own on the data
// folder's disk: what the archive brings goes in all the same, and a notes
// folder there that takes no new file refuses the restore before anything
// changes. On the data folder's mount nothing shows that before the swap: the
// answer is then the result, counting the notes written and naming the others.
TEST(BackupCommands, NotesIntoOtherMountsGoInOrAreNamedInTheResult) {
    TempDir d;
    auto data = d / "data", notes = d / "notes";
    fs::create_directories(data / "indexes");
    fs::create_directories(notes);
    write_all(notes / "here.md", "already here");
    write_all(data / "settings.json",
              OJ{{"ollama_url", "u"}, {"llm_model", "l"}, {"embed_model", "e"}, {"scratchpad_dir", notes.string()}}.dump());
    write_all(data / "library.json", R"({"books": []})");
    const std::string restored =
        R"({"books": [{"id": "r", "name": "R", "path": "/x/r.db", "pdf_path": "/x/r.pdf", "chunks": 1, "indexed": true}]})";
    write_db(d / "r.db", 20000);
    write_zip(d / "a.zip", {{"manifest.json", kManifest},
                            {"data/library.json", restored},
                            {"data/indexes/r.db", read_all(d / "r.db")},
                            {"notes/here.md", "already here"},
                            {"notes/first.md", "first"}});
    write_zip(d / "b.zip", {{"manifest.json", kManifest},
                            {"data/library.json", R"({"books": []})"},
                            {"notes/first.md", "first"},
                            {"notes/new.md", "new"}});
    {
        BindMount notes_mount(notes), stores_mount(data / "indexes");
        if (!notes_mount.mounted || !stores_mount.mounted) GTEST_SKIP() << "a bind mount needs root";
        OJ a = restore(data, d / "a.zip");
        EXPECT_EQ(a.value("ok", OJ()).dump(), R"({"data_files":2,"note_files":2,"app_version":"0.9.0"})") << a.dump();
        EXPECT_EQ(read_all(data / "library.json"), restored);
        EXPECT_EQ(db_content(data / "indexes" / "r.db"), db_content(d / "r.db"));
        EXPECT_EQ(files_below(notes), (std::vector<std::string>{"first.md", "here.md"}));

        Immutable frozen(notes);
        if (!frozen.set) GTEST_SKIP() << "the file system has no immutable flag";
        EXPECT_EQ(err(restore(data, d / "b.zip")),
                  "Cannot write the note " + (notes / "new.md").string() + ": Operation not permitted (os error 1)");
        EXPECT_EQ(read_all(data / "library.json"), restored);
    }

    Immutable frozen(notes);
    OJ b = restore(data, d / "b.zip");
    ASSERT_TRUE(b.contains("ok")) << b.dump();
    EXPECT_EQ(b["ok"]["data_files"], 1);
    EXPECT_EQ(b["ok"]["note_files"], 1) << "the note already there counts";
    ASSERT_EQ(b["ok"]["notes_not_written"].size(), 1u) << b.dump();
    EXPECT_EQ(b["ok"]["notes_not_written"][0],
              "new.md (Cannot write " + (notes / "new.md").string() + ": Operation not permitted (os error 1))");
    EXPECT_EQ(read_all(data / "library.json"), R"({"books": []})");
    EXPECT_EQ(files_below(notes), (std::vector<std::string>{"first.md", "here.md"}));
    for (const auto& e : fs::directory_iterator(data))
        EXPECT_FALSE(e.path().filename().string().starts_with(".restore")) << e.path();
}

// Campaign texts deleted while the backup packs the folder they were listed
// in: what is gone is passed over, and the archive restores.
TEST(BackupCommands, FilesGoneWhileTheBackupWalksArePassedOver) {
    TempDir d;
    auto data = d / "data";
    const fs::path texts = data / "campaign_files";
    fs::create_directories(texts);
    auto small = [&](int i) { write_all(texts / fmt::format("s{:02}.txt", i), "cached text " + std::to_string(i)); };
    for (int i = 0; i < 20; ++i) small(i);
    // A text that takes a while to pack, with small ones listed after it.
    std::mt19937 rng(3);
    std::string slow(24u << 20, '\0');
    for (auto& c : slow) c = char('a' + rng() % 26);
    write_all(texts / "big.txt", slow);
    for (int i = 20; i < 40; ++i) small(i);
    std::vector<std::string> after_big;
    bool seen_big = false;
    for (const auto& e : fs::directory_iterator(texts)) {
        const std::string name = e.path().filename().string();
        if (seen_big) after_big.push_back(name);
        seen_big = seen_big || name == "big.txt";
    }
    ASSERT_FALSE(after_big.empty()) << "every small text is listed before the large one";

    const fs::path dest = d / "out" / "b.zip";
    fs::create_directories(dest.parent_path());
    auto run = std::async(std::launch::async, [&] {
        return testkit::run_cmd(data, {cmd_line("backup_create", {{"destPath", dest.string()}})});
    });
    // Once the archive passes what the small texts take, the large one is
    // being packed: the texts listed after it go.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    bool deleted = false;
    while (!deleted && std::chrono::steady_clock::now() < deadline) {
        for (const auto& e : fs::directory_iterator(dest.parent_path()))
            if (e.path().extension() == ".part" && fs::file_size(e.path()) > (256u << 10)) deleted = true;
        if (!deleted) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ASSERT_TRUE(deleted) << "the large text was never seen being packed";
    for (const auto& name : after_big) fs::remove(texts / name);
    auto done = run.get();
    ASSERT_EQ(done.answers().size(), 1u) << done.stderr_text;
    const OJ a = done.answers()[0];
    ASSERT_TRUE(a.contains("ok")) << a.dump();
    EXPECT_EQ(a["ok"], 41 - after_big.size());
    auto names = entry_names(dest);
    EXPECT_EQ(names.size(), a["ok"].get<size_t>() + 1);
    for (const auto& name : after_big)
        EXPECT_EQ(std::count(names.begin(), names.end(), "data/campaign_files/" + name), 0) << name;
    TempDir into;
    EXPECT_EQ(restore_fresh(dest, into / "data")["ok"]["data_files"], a["ok"]);
}

TEST(BackupCommands, BackupsDuringAReindexRestoreSoundStores) {
    TempDir d;
    auto data = d / "data";
    testkit::FakeOllama server;
    server.set_embed_width(8);
    auto lines = testkit::word_lines(24, 60, 10, [](size_t p, size_t w) { return fmt::format("rune{}x{} ", p, w); });
    testkit::write_pdf(d / "book.pdf", testkit::text_doc(lines, 10));
    auto first = answers(data, {cmd_line("index_book", testkit::index_args(d / "book.pdf", server.url())),
                                R"({"wait": true})", cmd_line("job_get", {{"jobId", "$0.job_id"}})});
    ASSERT_EQ(first.size(), 2u);
    const OJ book = first[1]["ok"]["result"];
    ASSERT_EQ(first[1]["ok"]["status"], "done") << first[1].dump();
    const std::string chunks = std::to_string(book["chunks"].get<uint64_t>());

    // The width probe is answered at once and the batches slowly: the
    // re-index has its staged store beside the live one while the backups run.
    server.on("/api/embed", [](const testkit::Recorded& req) {
        testkit::Reply r;
        OJ vecs = OJ::array();
        const OJ body = OJ::parse(req.body);
        for (const auto& t : body["input"]) vecs.push_back(testkit::FakeOllama::embed(t, 8));
        r.body = OJ{{"embeddings", vecs}}.dump();
        if (req.body.find("dimension probe") == std::string::npos) r.delay = std::chrono::milliseconds(1500);
        return r;
    });
    OJ embedding{{"wait_event", "job_progress"}, {"match", {{"job_id", "$0.job_id"}, {"stage", "embed"}}}};
    auto run = testkit::run_cmd(data, {cmd_line("reindex_book", testkit::reindex_args(book, server.url())),
                                       embedding.dump(), R"({"sleep_ms": 200})",
                                       cmd_line("backup_create", {{"destPath", (d / "b1.zip").string()}}),
                                       R"({"sleep_ms": 200})",
                                       cmd_line("backup_create", {{"destPath", (d / "b2.zip").string()}}),
                                       cmd_line("job_get", {{"jobId", "$0.job_id"}}), R"({"wait": true})",
                                       cmd_line("job_get", {{"jobId", "$0.job_id"}})});
    auto a = run.answers();
    ASSERT_EQ(a.size(), 5u) << run.stderr_text;
    EXPECT_EQ(a[3]["ok"]["status"], "running") << "the re-index had ended before the backups";
    EXPECT_EQ(a[4]["ok"]["status"], "done") << a[4].dump();

    const std::string id = book["id"];
    for (const auto& [answer, name] : {std::pair{1, "b1.zip"}, std::pair{2, "b2.zip"}}) {
        EXPECT_EQ(a[answer]["ok"], 3) << name << " " << a[answer].dump();
        for (const auto& entry : entry_names(d / name))
            for (std::string_view staged : {".tmp", "-wal", "-shm", "-journal"})
                EXPECT_FALSE(std::string_view(entry).ends_with(staged)) << name << ": " << entry;
        TempDir into;
        OJ r = restore_fresh(d / name, into / "data");
        EXPECT_EQ(r["ok"]["data_files"], 3) << name << " " << r.dump();
        EXPECT_EQ(files_below(into / "data" / "indexes"), (std::vector<std::string>{id + ".db"})) << name;
        EXPECT_TRUE(sound_database(into / "data" / "indexes" / (id + ".db"))) << name;
        EXPECT_TRUE(sound_database(into / "data" / "library_index.db")) << name;
        EXPECT_EQ(testkit::sql_rows(into / "data" / "indexes" / (id + ".db"), "SELECT count(*) FROM chunks"),
                  std::vector<std::string>{chunks})
            << name;
    }
}

TEST(BackupCommands, CommitsStillInTheWriteAheadLogArePacked) {
    TempDir d;
    auto data = d / "data";
    fs::create_directories(data / "indexes");
    // A writer of another process keeps the store open: its commits are in
    // the log, not yet in the store file.
    auto held = db::open(data / "indexes" / "held.db");
    ASSERT_TRUE(held);
    ASSERT_TRUE(held->exec("PRAGMA journal_mode=WAL; PRAGMA wal_autocheckpoint=0; CREATE TABLE t(v TEXT);"));
    for (int i = 0; i < 200; ++i) ASSERT_TRUE(held->exec(fmt::format("INSERT INTO t VALUES ('row {}')", i)));
    ASSERT_GT(fs::file_size(data / "indexes" / "held.db-wal"), 0u);

    ASSERT_EQ(backup(data, d / "b.zip")["ok"], 1);
    EXPECT_EQ(entry_names(d / "b.zip"), (std::vector<std::string>{"data/indexes/held.db", "manifest.json"}));
    TempDir into;
    EXPECT_EQ(restore_fresh(d / "b.zip", into / "data")["ok"]["data_files"], 1);
    EXPECT_TRUE(sound_database(into / "data" / "indexes" / "held.db"));
    EXPECT_EQ(testkit::sql_rows(into / "data" / "indexes" / "held.db", "SELECT count(*), max(v) FROM t"),
              std::vector<std::string>{"200|row 99"});
    EXPECT_EQ(files_below(data), (std::vector<std::string>{"data.lock", "indexes/held.db", "indexes/held.db-shm",
                                                           "indexes/held.db-wal"}));
}

TEST(BackupCommands, ConcurrentBackupsToOnePathLeaveAValidArchive) {
    TempDir d;
    auto data = d / "data";
    fs::create_directories(data / "indexes");
    {
        // Incompressible rows, so that each backup takes a while.
        auto store = db::open(data / "indexes" / "big.db");
        ASSERT_TRUE(store);
        ASSERT_TRUE(store->exec("CREATE TABLE t(b BLOB); WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n "
                                "WHERE i < 48) INSERT INTO t SELECT randomblob(65536) FROM n;"));
    }
    write_all(data / "library.json", "{\"books\": []}");
    const fs::path dest = d / "out" / "b.tomevabak";
    fs::create_directories(dest.parent_path());
    auto backup_line = cmd_line("backup_create", {{"destPath", dest.string()}});

    for (int trial = 0; trial < 3; ++trial) {
        std::vector<std::future<testkit::CmdRun>> runs;
        for (int i = 0; i < 2; ++i)
            runs.push_back(std::async(std::launch::async, [&] { return testkit::run_cmd(data, {backup_line}); }));
        for (auto& r : runs) {
            auto run = r.get();
            ASSERT_EQ(run.answers().size(), 1u) << run.stderr_text;
            EXPECT_EQ(run.answers()[0]["ok"], 2) << "trial " << trial << ": " << run.answers()[0].dump();
        }
        EXPECT_EQ(files_below(dest.parent_path()), (std::vector<std::string>{"b.tomevabak"})) << "trial " << trial;
        TempDir into;
        EXPECT_EQ(restore_fresh(dest, into / "data")["ok"]["data_files"], 2) << "trial " << trial;
        EXPECT_TRUE(sound_database(into / "data" / "indexes" / "big.db"));
    }

    // A backup killed while it writes leaves its temporaries beside the
    // archive and a note of where they are in the data folder; the next
    // start removes both.
    int in[2];
    ASSERT_EQ(pipe2(in, O_CLOEXEC), 0);
    pid_t pid = testkit::start_child(
        {.argv = {(testkit::bin_dir() / "tomeva_cmd").string(), "--data-dir", data.string()}, .fds = {{in[0], 0}}});
    ::close(in[0]);
    ASSERT_GT(pid, 0);
    const std::string line = backup_line + "\n";
    ASSERT_EQ(::write(in[1], line.data(), line.size()), ssize_t(line.size()));
    auto temporaries = [&] { return files_below(dest.parent_path()).size() > 1; };
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!temporaries() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    ::close(in[1]);
    const auto left = files_below(dest.parent_path());
    ASSERT_GE(left.size(), 2u) << "the kill came while the archive was written";
    // The store's snapshot was never in the data folder.
    auto listed = files_below(data);
    std::erase(listed, "data.lock");  // taken, or not yet, by the killed backup
    ASSERT_EQ(listed.size(), 3u);
    EXPECT_TRUE(listed[0].starts_with(".backup-") && listed[0].ends_with(".dest")) << listed[0];
    EXPECT_EQ(std::vector<std::string>(listed.begin() + 1, listed.end()),
              (std::vector<std::string>{"indexes/big.db", "library.json"}));
    answers(data, {cmd_line("library_load")});
    EXPECT_EQ(files_below(dest.parent_path()), (std::vector<std::string>{"b.tomevabak"}));
    EXPECT_EQ(files_below(data), (std::vector<std::string>{"data.lock", "indexes/big.db", "library.json"}));
    ASSERT_EQ(backup(data, dest)["ok"], 2);
    EXPECT_EQ(files_below(dest.parent_path()), (std::vector<std::string>{"b.tomevabak"}));
    EXPECT_EQ(files_below(data), (std::vector<std::string>{"data.lock", "indexes/big.db", "library.json"}));

    // A snapshot that an earlier version's killed backup left in the data
    // folder goes at the next start.
    write_all(data / ".backup-0123abcd.tmp", "half a snapshot");
    answers(data, {cmd_line("library_load")});
    EXPECT_EQ(files_below(data), (std::vector<std::string>{"data.lock", "indexes/big.db", "library.json"}));
}

// A backup restored into another data folder (another machine or user) names
// the stores of that folder, and a question is answered from them.
TEST(BackupCommands, RestoredIntoAnotherDataFolderTheBooksAnswer) {
    TempDir d;
    testkit::FakeOllama server;
    server.set_embed_width(8);
    std::vector<std::string> lines;
    for (int i = 0; i < 20; ++i) lines.push_back("The dragon rules explain how heroes handle dragon number " + std::to_string(i) + ".");
    testkit::write_pdf(d / "book.pdf", testkit::text_doc({lines}, 10));
    auto old_data = d / "old";
    auto first = answers(old_data, {cmd_line("index_book", testkit::index_args(d / "book.pdf", server.url())),
                                    R"({"wait": true})", cmd_line("job_get", {{"jobId", "$0.job_id"}})});
    ASSERT_EQ(first.size(), 2u);
    ASSERT_EQ(first[1]["ok"]["status"], "done") << first[1].dump();
    const std::string id = first[1]["ok"]["result"]["id"];
    ASSERT_EQ(backup(old_data, d / "b.zip")["ok"], 3);

    auto data = d / "new";
    ASSERT_EQ(restore(data, d / "b.zip")["ok"]["data_files"], 3);
    const fs::path store = data / "indexes" / (id + ".db");
    // The old folder is still there: the entry names this folder's store all the same.
    EXPECT_EQ(OJ::parse(read_all(data / "library.json"))["books"][0]["path"], store.string());
    fs::remove_all(old_data);

    const OJ listed = answers(data, {cmd_line("library_load")}).at(0)["ok"];
    ASSERT_EQ(listed.size(), 1u) << listed.dump();
    EXPECT_EQ(listed[0]["path"], store.string());
    OJ req = {{"db_paths", {listed[0]["path"]}}, {"db_names", {listed[0]["name"]}},
              {"query", "How do heroes handle a dragon?"}, {"top_k", 3}, {"use_hyde", false},
              {"llm_model", "qwen3:8b"}, {"embed_model", "nomic-embed-text"}, {"ollama_url", server.url()},
              {"personality", "helpful"}};
    auto asked = testkit::run_cmd(data, {cmd_line("query_books", {{"req", req}})}).answers();
    ASSERT_EQ(asked.size(), 1u);
    EXPECT_FALSE(asked[0].value("ok", OJ()).value("sources", OJ::array()).empty()) << asked[0].dump();

    // A list that still names the other folder (restored by an older
    // version) is answered with this folder's store, the file left as it is.
    OJ lib = OJ::parse(read_all(data / "library.json"));
    lib["books"][0]["path"] = (old_data / "indexes" / (id + ".db")).string();
    write_all(data / "library.json", lib.dump(2));
    EXPECT_EQ(answers(data, {cmd_line("library_load")}).at(0)["ok"][0]["path"], store.string());
    EXPECT_EQ(OJ::parse(read_all(data / "library.json")), lib);
}

// A backup packs only what its restore takes: a file that the restore would
// refuse fails the backup with its name (a store: its book's) and its cause.
TEST(BackupCommands, BackupsPackOnlyWhatTheRestoreTakes) {
    const std::string sound_db = db_bytes(300000);
    struct Case {
        std::string label;
        std::function<void(const fs::path& data, const fs::path& outside)> change;
        std::string error;    // empty: the backup restores
        bool prefix = false;  // the error begins with `error` and ends with the book's advice
    };
    const std::string advice = ". Re-index or remove the book, then back up again.";
    auto store_of = [](const fs::path& data) { return data / "indexes" / "b.db"; };
    auto book_error = [&](const fs::path& data, const std::string& why) {
        return "Cannot back up the book \"Bestiary\": its store " + store_of(data).string() + " " + why + advice;
    };
    std::mt19937 rng(7);
    std::string noise(16384, '\0');
    for (auto& c : noise) c = char(rng());
    const std::vector<Case> cases = {
        {"sound", [](const fs::path&, const fs::path&) {}, ""},
        {"store of random bytes", [&](const fs::path& data, const fs::path&) { write_all(store_of(data), noise); },
         "is not a sound database (file is not a database)"},
        {"store cut short",
         [&](const fs::path& data, const fs::path&) { fs::resize_file(store_of(data), sound_db.size() / 2); },
         "is not a sound database (", true},
        {"store of 0 bytes", [&](const fs::path& data, const fs::path&) { write_all(store_of(data), ""); },
         "is not a sound database (0 bytes)"},
        {"store of 1 byte", [&](const fs::path& data, const fs::path&) { write_all(store_of(data), "S"); },
         "is not a sound database (1 byte)"},
        {"store linked outside",
         [&](const fs::path& data, const fs::path& outside) {
             fs::rename(store_of(data), outside / "b.db");
             fs::create_symlink(outside / "b.db", store_of(data));
         },
         "is a link to {outside}/b.db, outside the data folder"},
        {"store linked inside the data folder",
         [&](const fs::path& data, const fs::path&) {
             fs::create_directories(data / "indexes" / "kept");
             fs::rename(store_of(data), data / "indexes" / "kept" / "b.db");
             fs::create_symlink(data / "indexes" / "kept" / "b.db", store_of(data));
         },
         ""},
        {"store link that leads nowhere",
         [&](const fs::path& data, const fs::path&) {
             fs::remove(store_of(data));
             fs::create_symlink(data / "indexes" / "gone.db", store_of(data));
         },
         "Cannot read {data}/indexes/b.db: No such file or directory (os error 2)"},
        {"unlisted store of random bytes",
         [&](const fs::path& data, const fs::path&) { write_all(data / "indexes" / "other.db", noise); },
         "Cannot back up {data}/indexes/other.db: it is not a sound database (file is not a database)."},
        {"library.json linked outside",
         [&](const fs::path& data, const fs::path& outside) {
             fs::rename(data / "library.json", outside / "library.json");
             fs::create_symlink(outside / "library.json", data / "library.json");
         },
         "Cannot back up {data}/library.json: it is a link to {outside}/library.json, outside the data folder."},
        {"library.json that does not read",
         [&](const fs::path& data, const fs::path&) { write_all(data / "library.json", "{\"books\": [}"); },
         "Cannot back up {data}/library.json: it cannot be read (expected value at line 1 column 12)."},
    };
    for (const auto& c : cases) {
        TempDir d;
        auto data = d / "data", outside = d / "outside", out = d / "out";
        fs::create_directories(data / "indexes");
        fs::create_directories(outside);
        fs::create_directories(out);
        write_all(store_of(data), sound_db);
        write_all(data / "library.json",
                  OJ{{"books", {{{"id", "b"}, {"name", "Bestiary"}, {"path", store_of(data).string()},
                                 {"pdf_path", "/x/b.pdf"}, {"chunks", 1}, {"indexed", true}}}}}
                      .dump(2));
        c.change(data, outside);
        OJ a = backup(data, out / "b.zip");
        auto expected = [&](std::string text) {
            for (auto [key, value] : {std::pair{"{data}", data.string()}, std::pair{"{outside}", outside.string()}})
                for (size_t at; (at = text.find(key)) != std::string::npos;) text.replace(at, strlen(key), value);
            return text;
        };
        if (c.error.empty()) {
            ASSERT_TRUE(a.contains("ok")) << c.label << ": " << a.dump();
            TempDir into;
            OJ r = restore_fresh(out / "b.zip", into / "data");
            EXPECT_EQ(r.value("ok", OJ()).value("data_files", OJ()), a["ok"]) << c.label << ": " << r.dump();
            continue;
        }
        const std::string want = expected(c.error);
        const std::string whole = want.starts_with("Cannot ") ? want : book_error(data, want);
        if (c.prefix) {
            EXPECT_TRUE(err(a).starts_with(whole.substr(0, whole.size() - advice.size()))) << c.label << ": " << err(a);
            EXPECT_TRUE(err(a).ends_with(advice)) << c.label << ": " << err(a);
        } else {
            EXPECT_EQ(err(a), whole) << c.label;
        }
        EXPECT_TRUE(fs::is_empty(out)) << c.label << ": the failed backup left files";
    }
}

// The data folder's disk full or read-only: a backup still goes to another
// disk, and restores; a notes folder whose disk cannot take the archive's
// notes refuses the restore before anything changes.
TEST(BackupCommands, FullAndReadOnlyDisks) {
    TempDir d;
    auto data = d / "data";
    testkit::SmallDisk disk(data, 4u << 20);
    if (!disk.mounted()) GTEST_SKIP() << "mounting a small file system needs root";
    fs::create_directories(data / "indexes");
    {
        auto store = db::open(data / "indexes" / "big.db");
        ASSERT_TRUE(store);
        ASSERT_TRUE(store->exec("PRAGMA journal_mode=WAL; CREATE TABLE t(x BLOB);"));
        for (int i = 0; i < 200; ++i) ASSERT_TRUE(store->exec("INSERT INTO t VALUES (randomblob(4000))"));
    }
    write_all(data / "library.json", "{\"books\": []}");
    fs::create_directories(data / "scratchpad");
    write_all(data / "scratchpad" / "n.md", "a note");
    disk.fill();
    OJ full = backup(data, d / "full.zip");
    ASSERT_EQ(full["ok"], 3) << full.dump();
    ASSERT_TRUE(disk.make_read_only());
    ASSERT_EQ(backup(data, d / "read-only.zip")["ok"], 3);
    for (const char* name : {"full.zip", "read-only.zip"}) {
        TempDir into;
        OJ r = restore_fresh(d / name, into / "data");
        EXPECT_EQ(r["ok"]["note_files"], 1) << name << " " << r.dump();
        EXPECT_EQ(testkit::sql_rows(into / "data" / "indexes" / "big.db", "SELECT count(*) FROM t"),
                  std::vector<std::string>{"200"});
    }

    // A destination disk without room for the store's snapshot, and one with
    // room for the snapshot but not for the archive: the backup names the
    // destination and the cause, and leaves nothing beside it.
    for (uint64_t room : {uint64_t(256) << 10, uint64_t(1200) << 10}) {
        SCOPED_TRACE(std::to_string(room >> 10) + " KiB for the destination");
        TempDir t;
        testkit::SmallDisk dest_disk(t / "dest", room);
        ASSERT_TRUE(dest_disk.mounted());
        const fs::path dest = t / "dest" / "b.zip";
        const std::string e = err(backup(data, dest));
        EXPECT_TRUE(e == "Cannot write the backup file " + dest.string() + ": database or disk is full" ||
                    e == "Cannot write the backup file " + dest.string() + ": No space left on device (os error 28)")
            << e;
        EXPECT_EQ(files_below(t / "dest"), std::vector<std::string>{});
    }

    // The notes folder in force on a disk that is full.
    auto live = d / "live";
    auto notes = d / "notes";
    testkit::SmallDisk notes_disk(notes, 64u << 10);
    ASSERT_TRUE(notes_disk.mounted());
    fs::create_directories(live);
    write_all(live / "settings.json",
              OJ{{"ollama_url", "u"}, {"llm_model", "l"}, {"embed_model", "e"}, {"scratchpad_dir", notes.string()}}.dump());
    write_all(live / "library.json", "{\"books\": []}");
    write_all(notes / "old.md", "kept");
    notes_disk.fill();
    write_zip(d / "notes.zip", {{"manifest.json", kManifest},
                                {"data/library.json", R"({"books": [{"id": "b", "name": "B", "path": "/x/b.db", "pdf_path": "/x/b.pdf", "chunks": 1, "indexed": true}]})"},
                                {"notes/big.md", std::string(100000, 'n')}});
    const auto before = tree(live);
    EXPECT_EQ(err(restore(live, d / "notes.zip")),
              "Cannot write the note " + (notes / "big.md").string() + ": No space left on device (os error 28)");
    EXPECT_EQ(tree(live), before);
    auto left = files_below(notes);
    EXPECT_EQ(left, (std::vector<std::string>{".filler", "old.md"}));

    // The notes folder in force on a disk of its own with room: a note of the
    // longest name a folder takes is restored; a restore that fails once the
    // notes are copied beside their targets (the data folder's lock cannot be
    // taken) takes the copies back.
    fs::remove(notes / ".filler");
    const std::string longest(252, 'n');
    write_zip(d / "long.zip",
              {{"manifest.json", kManifest}, {"notes/" + longest + ".md", "a note"}, {"notes/b.md", "b"}});
    OJ placed = restore(live, d / "long.zip");
    EXPECT_EQ(placed.value("ok", OJ::object()).value("note_files", -1), 2) << placed.dump();
    EXPECT_EQ(files_below(notes), (std::vector<std::string>{"b.md", longest + ".md", "old.md"}));
    fs::remove(notes / (longest + ".md"));
    fs::remove(notes / "b.md");
    fs::remove(live / "data.lock");
    fs::create_directories(live / "data.lock");
    write_zip(d / "short.zip", {{"manifest.json", kManifest}, {"notes/b.md", "b"}, {"notes/c.md", "c"}});
    EXPECT_EQ(err(restore(live, d / "short.zip")).rfind("Cannot lock " + (live / "data.lock").string() + ": ", 0), 0u);
    EXPECT_EQ(files_below(notes), (std::vector<std::string>{"old.md"}));
}

namespace {

const std::string kRestoring = "A backup is being restored; try again when it has finished.";

OJ book_json(const fs::path& data, const std::string& id) {
    return OJ{{"id", id},
              {"name", id},
              {"path", (data / "indexes" / (id + ".db")).string()},
              {"pdf_path", "/nowhere/" + id + ".pdf"},
              {"chunks", 1},
              {"indexed", true}};
}

// A book of store, registry row and library entry; the entry is appended to `books`.
void add_book(const fs::path& data, const std::string& id, size_t bytes, OJ& books) {
    write_db(data / "indexes" / (id + ".db"), bytes);
    ASSERT_TRUE(register_book_hash(data, "hash-" + id, id, "/nowhere/" + id + ".pdf"));
    books.push_back(book_json(data, id));
}

std::vector<std::string> registry_ids(const fs::path& registry) {
    if (!fs::exists(registry)) return {};
    return testkit::sql_rows(registry, "SELECT book_id FROM book_hashes ORDER BY book_id");
}

std::vector<std::string> library_ids(const std::string& text) {
    std::vector<std::string> out;
    const OJ lib = OJ::parse(text);
    for (const auto& b : lib["books"]) out.push_back(b["id"]);
    std::sort(out.begin(), out.end());
    return out;
}

bool has(const std::vector<std::string>& v, const std::string& x) { return std::find(v.begin(), v.end(), x) != v.end(); }

}  // namespace

// Writers started while a restore stages a large archive: each one either
// is refused, or its work is there after the restore (a backup: an archive
// whose every store has its registry row and library entry).
TEST(BackupCommands, WritersDuringARestoreKeepTheirWorkOrAreRefused) {
    TempDir d;
    testkit::FakeOllama server;
    server.set_embed_width(8);
    testkit::PdfDoc doc;
    std::vector<std::string> lines;
    for (int i = 0; i < 12; ++i) lines.push_back("the dragon sleeps under the old mountain " + std::to_string(i));
    doc.pages.push_back(testkit::text_page(lines, 10));
    testkit::write_pdf(d / "new.pdf", doc);

    // The archive: the books "old" and "ballast" (large, so that the staging
    // takes a while). The live folder has a third book, "extra".
    const fs::path made = d / "made";
    OJ archived = OJ::array();
    add_book(made, "old", 4096, archived);
    add_book(made, "ballast", 32 << 20, archived);
    write_all(made / "library.json", OJ{{"books", archived}}.dump());
    ASSERT_EQ(backup(made, d / "a.zip")["ok"], 4);

    struct Writer {
        std::string name;
        std::function<std::string(const fs::path& data, const fs::path& out)> line;
    };
    const std::vector<Writer> writers = {
        {"index", [&](const fs::path&, const fs::path&) {
             return cmd_line("index_book", testkit::index_args(d / "new.pdf", server.url()));
         }},
        {"save", [&](const fs::path& data, const fs::path&) {
             return cmd_line("library_save", {{"books", {book_json(data, "old"), book_json(data, "saved")}}});
         }},
        {"delete", [&](const fs::path& data, const fs::path&) {
             return cmd_line("delete_book", {{"bookId", "old"}, {"dbPath", (data / "indexes" / "old.db").string()}});
         }},
        {"backup", [&](const fs::path&, const fs::path& out) {
             return cmd_line("backup_create", {{"destPath", out.string()}});
         }},
    };
    // From 30 ms on the restore has the folder even on a loaded machine; a
    // writer that comes before it goes first, and the archive then replaces
    // its work, as it should.
    const std::vector<int> delays = {30, 60, 100, 150};
    for (const auto& w : writers) {
        int refused = 0, kept = 0, lost = 0, after = 0;
        for (int delay : delays) {
            SCOPED_TRACE(w.name + " after " + std::to_string(delay) + " ms");
            TempDir t;
            const fs::path data = t / "data", out = t / "during.zip";
            OJ live = OJ::array();
            add_book(data, "old", 4096, live);
            add_book(data, "extra", 4096, live);
            write_all(data / "library.json", OJ{{"books", live}}.dump());

            auto run = testkit::run_cmd(data, {cmd_line("backup_restore", {{"srcPath", (d / "a.zip").string()}}),
                                               OJ{{"sleep_ms", delay}}.dump(), w.line(data, out), R"({"wait": true})",
                                               cmd_line("job_list")});
            auto a = run.answers();
            ASSERT_EQ(a.size(), 3u) << run.stderr_text;
            // Whether the writer answered before the restore did.
            auto answered_at = [&](size_t n) {
                for (size_t i = 0; i < run.lines.size(); ++i)
                    if (run.lines[i].contains("n") && run.lines[i]["n"] == n) return i;
                return run.lines.size();
            };
            const bool restore_first = answered_at(0) < answered_at(1);
            const OJ& restored = a[0];
            const OJ& writer = a[1];
            ASSERT_EQ(restored["ok"]["data_files"], 4) << restored.dump();
            if (restore_first) ++after;
            if (writer.contains("err")) {
                EXPECT_EQ(writer["err"], kRestoring);
                ++refused;
                continue;
            }
            const auto books = library_ids(read_all(data / "library.json"));
            const auto rows = registry_ids(data / "library_index.db");
            bool ok = true;
            if (w.name == "index") {
                const OJ jobs = a[2]["ok"];
                ASSERT_EQ(jobs.size(), 1u) << jobs.dump();
                if (jobs[0]["status"] != "done") {
                    ++refused;
                    continue;
                }
                const std::string id = jobs[0]["result"]["id"];
                ok = has(books, id) && has(rows, id) && fs::exists(data / "indexes" / (id + ".db"));
            } else if (w.name == "save") {
                ok = has(books, "saved");
            } else if (w.name == "delete") {
                ok = !fs::exists(data / "indexes" / "old.db") && !has(rows, "old");
            } else {
                TempDir x;
                write_all(x / "library_index.db", unzip_entry(out, "data/library_index.db"));
                const auto packed_books = library_ids(unzip_entry(out, "data/library.json"));
                const auto packed_rows = registry_ids(x / "library_index.db");
                for (const auto& entry : entry_names(out))
                    if (entry.starts_with("data/indexes/")) {
                        const std::string id = fs::path(entry).stem().string();
                        ok = ok && has(packed_books, id) && has(packed_rows, id);
                    }
            }
            EXPECT_TRUE(ok) << "answered " << writer.dump() << "; library " << testing::PrintToString(books)
                            << ", registry " << testing::PrintToString(rows);
            ++(ok ? kept : lost);
        }
        std::printf("[ writers ] %s: %zu trials, %d refused, %d kept, %d lost, %d after the restore\n", w.name.c_str(),
                    delays.size(), refused, kept, lost, after);
        EXPECT_EQ(lost, 0) << w.name;
        EXPECT_LT(after, int(delays.size())) << w.name << ": no trial overlapped the restore";
    }
}

// A restore waits only a few seconds for the writers that it found running,
// and is then refused naming them: a campaign import whose model answers
// late holds it no longer, and finishes on its own.
TEST(BackupCommands, RestoreWaitsForRunningWritersOnlyAFewSeconds) {
    TempDir d;
    testkit::FakeOllama server;
    server.on("/api/generate", [](const testkit::Recorded&) {
        testkit::Reply r;
        r.body = R"({"response":"condensed"})";
        r.delay = std::chrono::milliseconds(9000);
        return r;
    });
    std::string words;
    for (int i = 0; i < 2500; ++i) words += "word" + std::to_string(i) + " ";
    write_all(d / "long.txt", words);
    write_zip(d / "b.zip", {{"manifest.json", kManifest}, {"data/library.json", R"({"books": []})"}});
    auto data = d / "data";
    auto run = testkit::run_cmd(
        data, {cmd_line("campaign_import_file",
                        {{"path", (d / "long.txt").string()}, {"ollamaUrl", server.url()}, {"model", "qwen2.5:3b"}}),
               R"({"sleep_ms": 300})", cmd_line("backup_restore", {{"srcPath", (d / "b.zip").string()}}),
               R"({"wait": true})"});
    auto a = run.answers();
    ASSERT_EQ(a.size(), 2u) << run.stderr_text;
    EXPECT_EQ(err(a[1]), "Cannot restore while a campaign file import is still running; try again when it has finished.");
    EXPECT_EQ(a[0].value("ok", OJ()).value("summarized", false), true) << a[0].dump();
    size_t restore_at = run.lines.size(), import_at = run.lines.size();
    for (size_t i = 0; i < run.lines.size(); ++i)
        if (run.lines[i].contains("n")) (run.lines[i]["n"] == 0 ? import_at : restore_at) = i;
    EXPECT_LT(restore_at, import_at) << "the restore waited for the import";
    EXPECT_FALSE(fs::exists(data / "library.json"));
}

// The backup reads what it must under the writers' lock and writes its
// archive after: while anything is written beside the destination, a writer
// of another process takes the data folder's lock at once.
TEST(BackupCommands, TheDestinationIsWrittenOutsideTheWritersLock) {
    TempDir d;
    auto data = d / "data";
    fs::create_directories(data);
    write_all(data / "library.json", R"({"books": []})");
    {
        // A large registry: its snapshot takes a while.
        auto registry = db::open(data / "library_index.db");
        ASSERT_TRUE(registry);
        ASSERT_TRUE(registry->exec("CREATE TABLE pad(b BLOB); WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 "
                                   "FROM n WHERE i < 400) INSERT INTO pad SELECT randomblob(65536) FROM n;"));
    }
    const fs::path out = d / "out";
    fs::create_directories(out);
    auto run = std::async(std::launch::async, [&] {
        return testkit::run_cmd(data, {cmd_line("backup_create", {{"destPath", (out / "b.zip").string()}})});
    });
    int seen = 0, locked = 0;
    for (auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
         std::chrono::steady_clock::now() < until && run.wait_for(std::chrono::milliseconds(0)) != std::future_status::ready;) {
        bool writing = false;
        std::error_code ec;
        for (const auto& e : fs::directory_iterator(out, ec)) writing = writing || fs::file_size(e.path(), ec) > 0;
        if (writing) {
            ++seen;
            auto lock = try_lock_file(data / "data.lock");
            if (lock && !lock->held()) ++locked;
        }
        std::this_thread::sleep_for(std::chrono::microseconds(500));
    }
    auto done = run.get();
    ASSERT_EQ(done.answers().size(), 1u) << done.stderr_text;
    EXPECT_EQ(done.answers()[0]["ok"], 2) << done.answers()[0].dump();
    EXPECT_GT(seen, 0) << "the destination was never seen being written";
    EXPECT_EQ(locked, 0) << "the data folder was locked " << locked << " of " << seen << " times the destination was written";
}

// A delete while a backup runs is refused: the backup packs the stores it
// listed at its start with their entries and registry rows. A delete that
// went first leaves neither its store nor its row in the archive.
TEST(BackupCommands, DeletesDuringABackupAreRefusedOrLeaveNoHalfBook) {
    const std::string kBackingUp = "A backup is being written; try again when it has finished.";
    int refused = 0, before = 0;
    // -1: the delete has answered before the backup starts.
    for (int delay : {-1, 0, 50, 200, 600}) {
        SCOPED_TRACE("delete after " + std::to_string(delay) + " ms");
        TempDir t;
        const fs::path data = t / "data", out = t / "b.zip";
        OJ books = OJ::array();
        for (const char* id : {"a", "b", "c", "d"}) add_book(data, id, 12 << 20, books);
        write_all(data / "library.json", OJ{{"books", books}}.dump());
        const std::string backup_line = cmd_line("backup_create", {{"destPath", out.string()}});
        const std::string delete_line =
            cmd_line("delete_book", {{"bookId", "c"}, {"dbPath", (data / "indexes" / "c.db").string()}});
        auto run = delay < 0 ? testkit::run_cmd(data, {delete_line, R"({"wait": true})", backup_line, R"({"wait": true})"})
                             : testkit::run_cmd(data, {backup_line, OJ{{"sleep_ms", delay}}.dump(), delete_line,
                                                       R"({"wait": true})"});
        auto a = run.answers();
        ASSERT_EQ(a.size(), 2u) << run.stderr_text;
        if (delay < 0) std::swap(a[0], a[1]);
        // A delete that came once the backup had answered has nothing to meet.
        size_t backup_at = run.lines.size(), delete_at = run.lines.size();
        for (size_t i = 0; i < run.lines.size(); ++i) {
            if (!run.lines[i].contains("n")) continue;
            (run.lines[i]["n"] == (delay < 0 ? 1 : 0) ? backup_at : delete_at) = i;
        }
        if (backup_at < delete_at && delay >= 0 && a[1].contains("ok")) continue;
        if (!a[0].contains("ok")) {
            ADD_FAILURE() << "the backup failed beside the delete " << a[1].dump() << ": " << a[0].dump();
            continue;
        }
        TempDir x;
        write_all(x / "library_index.db", unzip_entry(out, "data/library_index.db"));
        const auto rows = registry_ids(x / "library_index.db");
        const auto names = entry_names(out);
        const bool store_packed = has(names, "data/indexes/c.db");
        if (a[1].contains("err")) {
            EXPECT_EQ(a[1]["err"], kBackingUp);
            EXPECT_TRUE(fs::exists(data / "indexes" / "c.db"));
            EXPECT_TRUE(store_packed && has(rows, "c") && has(library_ids(unzip_entry(out, "data/library.json")), "c"));
            ++refused;
        } else {
            EXPECT_FALSE(store_packed) << "the delete answered ok, yet its store is packed";
            EXPECT_FALSE(has(rows, "c")) << "the delete answered ok, yet its registry row is packed";
            ++before;
        }
    }
    std::printf("[ deletes ] 5 trials: %d refused during the backup, %d before it\n", refused, before);
    EXPECT_GT(refused, 0) << "no delete met the backup";
    EXPECT_GT(before, 0) << "no delete went before the backup";
}

// A move that keeps failing after the commit: the restore says that it is
// not finished, every writer is refused until a start finishes it, and that
// start puts the archive in whole.
TEST(BackupCommands, SwapThatCannotFinishClosesTheFolderUntilTheNextStart) {
    TempDir d;
    const fs::path made = d / "made", data = d / "data";
    OJ archived = OJ::array(), live = OJ::array();
    add_book(made, "b1", 4096, archived);
    write_all(made / "library.json", OJ{{"books", archived}}.dump());
    ASSERT_EQ(backup(made, d / "a.zip")["ok"], 3);
    add_book(data, "mine", 4096, live);
    write_all(data / "library.json", OJ{{"books", live}}.dump());
    const std::string before = read_all(data / "library.json");
    // A folder where the store's log would be: the store's move fails.
    fs::create_directories(data / "indexes" / "b1.db-wal" / "blocker");

    const std::string unfinished = "The restore of the backup is not finished: it will be finished at the next start "
                                   "of Tomeva. Until then nothing in the data folder can be changed.";
    const std::vector<std::string> writers = {
        cmd_line("library_save", {{"books", live}}),
        cmd_line("rename_book", {{"bookId", "mine"}, {"newName", "Renamed"}}),
        cmd_line("delete_book", {{"bookId", "mine"}, {"dbPath", (data / "indexes" / "mine.db").string()}}),
        cmd_line("backup_create", {{"destPath", (d / "b.zip").string()}}),
        cmd_line("index_book", testkit::index_args(d / "a.zip")),
        cmd_line("campaigns_save", {{"campaigns", OJ::array()}}),
    };
    std::vector<std::string> first = {cmd_line("backup_restore", {{"srcPath", (d / "a.zip").string()}}),
                                      R"({"wait": true})"};
    first.insert(first.end(), writers.begin(), writers.end());
    auto a = answers(data, first);
    ASSERT_EQ(a.size(), 1 + writers.size());
    EXPECT_TRUE(err(a[0]).starts_with(unfinished + " Cause: Cannot write " + (data / "indexes" / "b1.db").string()))
        << a[0].dump();
    for (size_t i = 1; i < a.size(); ++i) EXPECT_EQ(err(a[i]), unfinished) << writers[i - 1];

    // The next start cannot finish it either: still closed, nothing changed.
    auto again = testkit::run_cmd(data, writers);
    ASSERT_EQ(again.answers().size(), writers.size());
    for (size_t i = 0; i < writers.size(); ++i) EXPECT_EQ(err(again.answers()[i]), unfinished) << writers[i];
    EXPECT_NE(again.stderr_text.find("[restore]"), std::string::npos);
    EXPECT_EQ(read_all(data / "library.json"), before);
    EXPECT_TRUE(fs::exists(data / "indexes" / "mine.db"));

    fs::remove_all(data / "indexes" / "b1.db-wal");
    auto last = answers(data, {cmd_line("library_load"), cmd_line("rename_book", {{"bookId", "b1"}, {"newName", "B"}})});
    ASSERT_EQ(last.size(), 2u);
    EXPECT_EQ(library_ids(OJ{{"books", last[0]["ok"]}}.dump()), std::vector<std::string>{"b1"}) << last[0].dump();
    EXPECT_EQ(last[1]["ok"], nullptr) << last[1].dump();
    EXPECT_TRUE(sound_database(data / "indexes" / "b1.db"));
}
