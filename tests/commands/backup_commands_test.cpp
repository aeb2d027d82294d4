#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <future>
#include <regex>
#include <thread>

#include <fmt/format.h>
#include <minizip/zip.h>

#include "kit/fake_ollama.hpp"
#include "kit/kit.hpp"
#include "kit/pdf_fixture.hpp"
#include "kit/sql_rows.hpp"

using namespace tomeva;
using testkit::cmd_line;
using testkit::answers;
using testkit::err;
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
};

void write_zip(const fs::path& path, const std::vector<Entry>& entries) {
    zipFile zf = zipOpen64(path.c_str(), APPEND_STATUS_CREATE);
    ASSERT_NE(zf, nullptr);
    for (const auto& e : entries) {
        zip_fileinfo info{};
        info.tmz_date.tm_year = 1980;
        info.tmz_date.tm_mday = 1;
        if (e.link) info.external_fa = uLong(S_IFLNK | 0777) << 16;
        ASSERT_EQ(zipOpenNewFileInZip4_64(zf, e.name.c_str(), &info, nullptr, 0, nullptr, 0, nullptr,
                                          e.stored ? 0 : Z_DEFLATED, e.stored ? 0 : 6, 0, -MAX_WBITS, DEF_MEM_LEVEL,
                                          Z_DEFAULT_STRATEGY, nullptr, 0, 0x031e, 0, 0),
                  ZIP_OK);
        zipWriteInFileInZip(zf, e.content.data(), unsigned(e.content.size()));
        zipCloseFileInZip(zf);
    }
    zipClose(zf, nullptr);
}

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
    write_all(data / "campaigns.json", "[]");
    write_all(data / "library_index.db", std::string("SQLite format 3\0reg", 19));
    write_all(data / "campaign_files" / "f1.txt", "cached text");
    std::string store(300000, '\0');
    for (size_t i = 0; i < store.size(); ++i) store[i] = char((i * 7919) % 251);
    write_all(data / "indexes" / "b1.db", store);
    write_all(data / "indexes" / "sub" / "b2.db", "");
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
    EXPECT_EQ(unzip_entry(d / "b.tomevabak", "data/indexes/b1.db"), read_all(data / "indexes" / "b1.db"));

    TempDir fresh;
    EXPECT_EQ(backup(fresh / "data", fresh / "empty.zip")["ok"], 0);
    EXPECT_EQ(entry_names(fresh / "empty.zip"), (std::vector<std::string>{"manifest.json"}));
    EXPECT_TRUE(fs::is_directory(fresh / "data" / "scratchpad"));
}

TEST(BackupCommands, RoundTripRestoresEveryFile) {
    TempDir d;
    auto data = d / "data";
    populate(data);
    auto before = tree(data);
    ASSERT_EQ(backup(data, d / "b.tomevabak")["ok"], 10);
    fs::remove_all(data);
    fs::create_directories(data / "indexes");
    write_all(data / "indexes" / "b1.db-wal", "stale log");
    write_all(data / "library_index.db-shm", "stale");
    OJ r = restore(data, d / "b.tomevabak");
    EXPECT_EQ(r["ok"].dump(), R"({"data_files":7,"note_files":2,"app_version":"1.0.2"})");
    auto after = tree(data);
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
    struct Case {
        std::string label;
        std::vector<Entry> entries;
        std::string error;  // empty: answered RestoreResult below
        std::string result;
        std::map<std::string, std::string> files;  // expected below the data folder
    };
    const std::vector<Case> cases = {
        {"no manifest", {{"data/settings.json", "{}"}}, "This file is missing its manifest \u2014 it isn't a Tomeva backup.", "", {}},
        {"manifest lacks entry_count",
         {{"data/library.json", "x"},
          {"manifest.json", R"({"format_version":1,"app_version":"1","created_at":"t"})"}},
         "Backup manifest is corrupt", "", {}},
        {"newer format",
         {{"data/library.json", "x"},
          {"manifest.json", R"({"format_version":2,"app_version":"9","created_at":"t","entry_count":1})"}},
         "This backup was made by a newer version of Tomeva (format v2). Update Tomeva and try again.", "", {}},
        {"paths",
         {{"manifest.json", R"({"format_version":0,"app_version":"0.1","created_at":"t","entry_count":0,"x":1})"},
          {"data/../escape.txt", "no"},
          {"data//abs.txt", "no"},
          {"data/indexes/../../escape2.txt", "no"},
          {"data/./campaign_files/./c.txt", "yes"},
          {"data/indexes/", ""},
          {"Data/library.json", "no"},
          {"other.txt", "no"}},
         "", R"({"data_files":1,"note_files":0,"app_version":"0.1"})", {{"campaign_files/c.txt", "yes"}}},
        {"link entry then a file under it",
         {{"manifest.json", kManifest},
          {"data/indexes", "../../outside", true},
          {"data/indexes/x.db", "store"},
          {"notes/evil.md", "/etc/passwd", true},
          {"notes/.hidden.md", "h"},
          {"notes/a/../ok.md", "ok"},
          {"notes/readme.txt", "t"},
          {"notes/big.md", huge}},
         "", R"({"data_files":1,"note_files":1,"app_version":"0.9.0"})",
         {{"indexes/x.db", "store"}, {"scratchpad/ok.md", "ok"}}},
    };
    for (const auto& c : cases) {
        TempDir root;
        auto data = root / "data";
        fs::create_directories(data);
        fs::path zip = arch / (std::to_string(&c - cases.data()) + ".zip");
        write_zip(zip, c.entries);
        OJ a = restore(data, zip);
        if (!c.error.empty())
            EXPECT_EQ(err(a), c.error) << c.label;
        else
            EXPECT_EQ(a.value("ok", OJ()).dump(), c.result) << c.label << " " << a.dump();
        EXPECT_EQ(tree(data), c.files) << c.label;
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
    EXPECT_EQ(tree(data), (std::map<std::string, std::string>{{"indexes/a.db", "old store"}, {"library.json", "lib"}}));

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

TEST(BackupCommands, NotesGoToAFolderTheRestoredSettingsMayUse) {
    TempDir d;
    auto chosen = d / "chosen";
    auto absent = d / "absent";
    fs::create_directories(chosen);
    auto settings_with = [](const fs::path& dir) {
        return OJ{{"ollama_url", "u"}, {"llm_model", "l"}, {"embed_model", "e"}, {"scratchpad_dir", dir.string()}}.dump();
    };
    write_zip(d / "to_chosen.zip", {{"manifest.json", kManifest}, {"data/settings.json", settings_with(chosen)},
                                    {"notes/n.md", "one"}});
    write_zip(d / "to_absent.zip", {{"manifest.json", kManifest}, {"data/settings.json", settings_with(absent)},
                                    {"notes/n.md", "two"}});
    auto data = d / "data";
    EXPECT_EQ(restore(data, d / "to_chosen.zip")["ok"]["note_files"], 1);
    EXPECT_EQ(read_all(chosen / "n.md"), "one");
    EXPECT_EQ(restore(data, d / "to_absent.zip")["ok"]["note_files"], 1);
    EXPECT_FALSE(fs::exists(absent));
    EXPECT_EQ(read_all(data / "scratchpad" / "n.md"), "two");
}

TEST(BackupCommands, DestinationInsideTheNotesFolderAndFailedBackups) {
    TempDir d;
    auto data = d / "data";
    populate(data);
    auto dest = data / "scratchpad" / "b.tomevabak";
    ASSERT_EQ(backup(data, dest)["ok"], 10);
    ASSERT_EQ(backup(data, dest)["ok"], 10);
    for (const auto& n : entry_names(dest)) EXPECT_EQ(n.find("tomevabak"), std::string::npos) << n;
    const std::string earlier = read_all(dest);

    // A file that cannot be read fails the backup part way.
    fs::create_symlink("/proc/self/mem", data / "indexes" / "zz.db");
    EXPECT_EQ(err(backup(data, dest)), "Cannot archive " + (data / "indexes" / "zz.db").string());
    EXPECT_EQ(read_all(dest), earlier);
    EXPECT_FALSE(fs::exists(data / "scratchpad" / "b.tomevabak.part"));

    EXPECT_EQ(err(backup(data, d / "nowhere" / "b.zip")), "Cannot create backup file: " + (d / "nowhere" / "b.zip").string());
    EXPECT_FALSE(fs::exists(d / "nowhere"));
    write_all(data / "settings.json", "{");
    EXPECT_EQ(err(backup(data, d / "c.zip")), "EOF while parsing an object at line 1 column 1");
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
        for (const auto& t : OJ::parse(req.body)["input"]) vecs.push_back(testkit::FakeOllama::embed(t, 8));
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
        EXPECT_EQ(a[answer]["ok"], 3) << name;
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
    EXPECT_EQ(files_below(data), (std::vector<std::string>{"indexes/held.db", "indexes/held.db-shm",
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

    // A backup killed while it writes leaves its temporaries; the next
    // backup to that destination removes them.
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
    ASSERT_EQ(left.size(), 2u) << "the kill came while the archive was written";
    ASSERT_EQ(backup(data, dest)["ok"], 2);
    EXPECT_EQ(files_below(dest.parent_path()), (std::vector<std::string>{"b.tomevabak"}));
    EXPECT_EQ(files_below(data), (std::vector<std::string>{"indexes/big.db", "library.json"}));
}
