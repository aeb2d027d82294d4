/*
 * Runs the backup and restore commands on data folders built in temporary directories and checks
 * both the JSON answer and the files left on disk. The usual path is to fill a folder, pack it or
 * write an archive by hand, disturb something, run the command, then compare file trees. An answer
 * carries either "ok" with its counts or an error text; many error texts are compared word for
 * word, so rewording a message in the program means changing it here too. Refusals are checked
 * against snapshots taken just before the command, so a snapshot must come after the setup it
 * covers. Tests that need bind mounts, small disks or the immutable flag skip themselves, or drop
 * those cases, where the system does not grant them.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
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

#include "kit/backup_archives.hpp"
#include "kit/fake_ollama.hpp"
#include "kit/kit.hpp"
#include "kit/pdf_fixture.hpp"
#include "jobs/book_records.hpp"
#include "kit/sql_rows.hpp"
#include "support/sqlite.hpp"
#include "userdata/backup.hpp"

using namespace tomeva;
using namespace tomeva::testkit;
using Entry = testkit::ZipEntry;
using OJ = nlohmann::ordered_json;
namespace fs = std::filesystem;

namespace {

// Lays down eleven files, of which a backup packs ten: five single files, two stores and three
// files of the scratchpad. The model file stays out of the archive. Several tests assert the count
// 10, or 7 restored data files, so a file added here changes those numbers.
void populate(const fs::path& data) {
    fs::create_directories(data / "campaign_files");
    fs::create_directories(data / "indexes" / "sub");
    // A folder without files gives no entry in the archive, which the exact count of entries in
    // the first test shows.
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
    // The number under "ok" counts the packed files without the manifest: 5 + 2 + 3 = 10, while
    // the archive holds 11 entries.
    OJ a = backup(data, d / "b.tomevabak");
    EXPECT_EQ(a["ok"], 10) << a.dump();
    auto names = entry_names(d / "b.tomevabak");
    // An ASSERT, because the iterator arithmetic below reaches names.begin() + 10 and would run
    // past the end of a shorter list.
    ASSERT_EQ(names.size(), 11u);
    EXPECT_EQ(std::vector<std::string>(names.begin(), names.begin() + 5),
              (std::vector<std::string>{"data/settings.json", "data/library.json", "data/campaigns.json",
                                        "data/library_index.db", "data/campaign_files/f1.txt"}));
    // Positions 5 and 6 are the stores, 7 to 9 the scratchpad's files. The order of the groups is
    // fixed, the order inside these two is not, so both are sorted before they are compared.
    std::vector<std::string> stores(names.begin() + 5, names.begin() + 7), notes(names.begin() + 7, names.begin() + 10);
    std::sort(stores.begin(), stores.end());
    std::sort(notes.begin(), notes.end());
    EXPECT_EQ(stores, (std::vector<std::string>{"data/indexes/b1.db", "data/indexes/sub/b2.db"}));
    EXPECT_EQ(notes, (std::vector<std::string>{"notes/.hidden", "notes/n.md", "notes/old/m.md"}));
    EXPECT_EQ(names.back(), "manifest.json");
    // The listing shows each entry deflated and stamped with 1 January 1980, the earliest date a
    // zip entry can hold, so the files' own times do not get into the archive.
    for (const auto& l : entry_lines(d / "b.tomevabak")) EXPECT_NE(l.find(" defN 80-Jan-01 00:00 "), std::string::npos) << l;
    // regex_match has to cover the whole text, which pins the order of the keys, the two-space
    // indent and the missing newline at the end. The fraction of a second may be absent or have 3,
    // 6 or 9 digits. The version 1.0.2 is literal here and in the restore answers below, so a new
    // program version changes them together.
    EXPECT_TRUE(std::regex_match(unzip_entry(d / "b.tomevabak", "manifest.json"),
                                 std::regex("\\{\n  \"format_version\": 1,\n  \"app_version\": \"1\\.0\\.2\",\n"
                                            "  \"created_at\": \"\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\d(\\.\\d{3}|\\.\\d{6}|\\.\\d{9})?\\+00:00\",\n"
                                            "  \"entry_count\": 10\n\\}")));
    // The packed store is written to a file of its own because db_content reads from a path.
    // Contents are compared rather than bytes, so the packed copy may be laid out differently from
    // the live store.
    write_all(d / "packed.db", unzip_entry(d / "b.tomevabak", "data/indexes/b1.db"));
    EXPECT_EQ(db_content(d / "packed.db"), db_content(data / "indexes" / "b1.db"));

    // A data folder that does not exist yet is no error: the answer is 0, the archive holds just
    // the manifest, and the data folder with its scratchpad is there afterwards.
    TempDir fresh;
    EXPECT_EQ(backup(fresh / "data", fresh / "empty.zip")["ok"], 0);
    EXPECT_EQ(entry_names(fresh / "empty.zip"), (std::vector<std::string>{"manifest.json"}));
    EXPECT_TRUE(fs::is_directory(fresh / "data" / "scratchpad"));
}

// The expected tree is the one from before the backup, edited for what a round trip changes: the
// model file is gone, the hidden file is gone, and the note from the subfolder moves up.
TEST(BackupCommands, RoundTripRestoresEveryFile) {
    TempDir d;
    auto data = d / "data";
    populate(data);
    auto before = logical_tree(data);
    // An ASSERT, because the data folder is deleted next and a failed backup would leave nothing
    // to restore from.
    ASSERT_EQ(backup(data, d / "b.tomevabak")["ok"], 10);
    fs::remove_all(data);
    fs::create_directories(data / "indexes");
    // Leftovers of earlier stores. SQLite finds a log or shared-memory file by the name of its
    // database, so one left lying here would be taken to belong to the restored store.
    write_all(data / "indexes" / "b1.db-wal", "stale log");
    write_all(data / "library_index.db-shm", "stale");
    OJ r = restore(data, d / "b.tomevabak");
    // Ten packed files come back as 7 data files and 2 notes, because .hidden is not restored. The
    // JSON is compared as text, so the order of the keys counts, and a "notes_not_written" list
    // would fail the test.
    EXPECT_EQ(r["ok"].dump(), R"({"data_files":7,"note_files":2,"app_version":"1.0.2"})") << r.dump();
    auto after = logical_tree(data);
    // Models are not packed, and the folder was deleted before the restore, so nothing brings this
    // file back.
    before.erase("models/det.onnx");
    before.erase("scratchpad/.hidden");               // a hidden name is not a note
    before["scratchpad/m.md"] = before["scratchpad/old/m.md"];  // notes land directly in the folder
    before.erase("scratchpad/old/m.md");
    EXPECT_EQ(after, before);
}

// What stands where a restore must write and cannot be replaced is named
// with its cause: a folder of the data that leads elsewhere, something other
// than a file at the restore's journal. Nothing changes, and once it is
// mended the same archive restores.
TEST(BackupCommands, ARestoreNamesWhatStandsInItsWay) {
    // block sets up the obstacle and mend takes it away again, both on the same two folders. said
    // holds placeholders because the table is built before the temporary paths exist.
    struct Case {
        std::string label;
        std::function<void(const fs::path& data, const fs::path& elsewhere)> block, mend;
        std::string said;  // {data}, {elsewhere}
    };
    const std::vector<Case> cases = {
        {"stores folder a link elsewhere",
         [](const fs::path& data, const fs::path& elsewhere) {
             // The stores stay reachable through the link, so the path still looks as if it lay in
             // the data folder while a write would land outside it. The refusal therefore has to
             // go by where the folder leads.
             fs::rename(data / "indexes", elsewhere / "indexes");
             fs::create_symlink(elsewhere / "indexes", data / "indexes");
         },
         [](const fs::path& data, const fs::path& elsewhere) {
             fs::remove(data / "indexes");
             fs::rename(elsewhere / "indexes", data / "indexes");
         },
         "Cannot write {data}/indexes/b1.db: {data}/indexes leads to {elsewhere}/indexes, outside the data folder"},
        {"a named pipe at the journal",
         [](const fs::path& data, const fs::path&) { ASSERT_EQ(::mkfifo((data / ".restore.journal").c_str(), 0600), 0); },
         [](const fs::path& data, const fs::path&) { fs::remove(data / ".restore.journal"); },
         "The restore journal {data}/.restore.journal is not a regular file (a named pipe): remove it and restore again"},
        {"a folder at the journal",
         [](const fs::path& data, const fs::path&) { fs::create_directories(data / ".restore.journal"); },
         [](const fs::path& data, const fs::path&) { fs::remove(data / ".restore.journal"); },
         "The restore journal {data}/.restore.journal is not a regular file (a folder): remove it and restore again"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        TempDir d;
        const fs::path data = d / "data", elsewhere = d / "elsewhere";
        populate(data);
        fs::create_directories(elsewhere);
        ASSERT_EQ(backup(data, d / "b.tomevabak")["ok"], 10);
        // Makes the live library differ from the packed one. Otherwise the last check could not
        // tell a restored file from one that was left alone.
        write_all(data / "library.json", R"({"books": [], "changed": "after the backup"})");
        c.block(data, elsewhere);
        // Both snapshots are taken after block, so the obstacle is part of the expected state and
        // has to survive the refusal as well.
        const auto before = tree(data);
        const auto outside = tree(elsewhere);
        // Each placeholder is replaced until none is left, since the first message holds {data}
        // twice. The loop ends because the inserted paths do not contain the placeholder.
        std::string said = c.said;
        for (const auto& [key, value] : {std::pair{std::string("{data}"), data.string()}, {"{elsewhere}", elsewhere.string()}})
            for (size_t at; (at = said.find(key)) != std::string::npos;) said.replace(at, key.size(), value);
        EXPECT_EQ(err(restore(data, d / "b.tomevabak")), said);
        EXPECT_EQ(tree(data), before);
        EXPECT_EQ(tree(elsewhere), outside);
        c.mend(data, elsewhere);
        // The same archive goes in once the obstacle is gone, which shows that the refusal left
        // nothing behind that blocks a later restore.
        OJ r = restore(data, d / "b.tomevabak");
        EXPECT_EQ(r["ok"]["data_files"], 7) << r.dump();
        EXPECT_EQ(read_all(data / "library.json"), "{\"books\": []}");
    }
}

// Each case starts from a fresh copy of the seed files, restores one hand-made archive and then
// checks four things: the answer, the full tree of the data folder, that no .restore file is left
// in it, and that nothing appeared beside it.
TEST(BackupCommands, CraftedArchivesWriteOnlyWhereMeant) {
    TempDir d;
    auto arch = d / "arch";
    fs::create_directories(arch);
    // 67,108,865 bytes, one more than the 64 MiB a note may have.
    const std::string huge((64u << 20) + 1, 'x');
    // Real database bytes, since a restore checks the stores it brings and would refuse a
    // placeholder text.
    const std::string db = db_bytes(0);
    const std::string old_library = R"({"books": []})";
    const std::string new_library =
        R"({"books": [{"id": "b", "name": "B", "path": "/x/b.db", "pdf_path": "/x/b.pdf", "chunks": 1, "indexed": true}]})";
    // What every data folder holds before the restore.
    const std::map<std::string, std::string> seed = {{"library.json", old_library},
                                                     {"indexes/old.db", db},
                                                     {"scratchpad/n.md", "the user's note"},
                                                     {"models/ocr/eng.model", "model"}};
    // insert keeps a key that is already there, so an entry given in extra wins over the seed file
    // of the same name. The seed has to survive a successful restore as well, apart from what the
    // archive replaces.
    auto with_seed = [&](std::map<std::string, std::string> extra) {
        extra.insert(seed.begin(), seed.end());
        return extra;
    };
    // A case sets either error or result. files is the complete tree and not just the additions,
    // so a file that vanished or was changed fails the case as much as one too many.
    struct Case {
        std::string label;
        std::vector<Entry> entries;
        std::string error;  // empty: answered RestoreResult below
        std::string result;
        std::map<std::string, std::string> files;  // expected below the data folder
        bool error_prefix = false;                 // the error only begins with `error`
    };
    // In "paths" one entry counts: data/./campaign_files/./c.txt, once its dot segments are
    // dropped. Names with "..", an empty segment, a capital D, a lock file's name or an unknown
    // top name are passed over without failing the restore, and so is a manifest that says 0
    // entries before nine others. In the link case the third value marks a link entry; it is
    // skipped, so x.db lands in the real folder. Duplicates are found after dot segments are
    // dropped. A bad file refuses the whole archive, even when a sound store comes before it.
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
    // The last entry in the table declares 1ull << 50 bytes, which is 1.0 PiB, for a body of four
    // bytes, so the check of free space has to go by the declared size. What the disk has free
    // varies between machines, hence the prefix comparison.
    for (const auto& c : cases) {
        TempDir root;
        auto data = root / "data";
        for (const auto& [rel, bytes] : seed) {
            fs::create_directories((data / rel).parent_path());
            write_all(data / rel, bytes);
        }
        // The position in the table names the archive. It is written to a folder outside root
        // because root may hold nothing but "data" at the end.
        fs::path zip = arch / (std::to_string(&c - cases.data()) + ".zip");
        write_zip(zip, c.entries);
        OJ a = restore(data, zip);
        // Messages that end in a detail from a JSON parser, from SQLite or about the disk are
        // compared by their beginning. In the last branch a missing "ok" turns into null, so the
        // comparison fails with the answer printed instead of throwing.
        if (c.error_prefix)
            EXPECT_TRUE(err(a).starts_with(c.error)) << c.label << ": " << err(a);
        else if (!c.error.empty())
            EXPECT_EQ(err(a), c.error) << c.label;
        else
            EXPECT_EQ(a.value("ok", OJ()).dump(), c.result) << c.label << " " << a.dump();
        // The lock file the restore's commit takes, never the archive's.
        auto files = tree(data);
        if (auto lock = files.find("data.lock"); lock != files.end()) {
            // The "paths" archive carries a data.lock with the text "no", so an empty file shows
            // that its entry was not written.
            EXPECT_EQ(lock->second, "") << c.label;
            files.erase(lock);
        }
        EXPECT_EQ(files, c.files) << c.label;
        // The restore's working files, its journal among them, begin with .restore and have to be
        // gone after a success and after a refusal alike.
        for (const auto& e : fs::directory_iterator(data))
            EXPECT_FALSE(e.path().filename().string().starts_with(".restore")) << c.label << ": " << e.path();
        // An entry such as data/../escape.txt, taken literally, would land in this folder next to
        // "data".
        std::vector<std::string> top;
        for (const auto& e : fs::directory_iterator(root.path())) top.push_back(e.path().filename().string());
        EXPECT_EQ(top, (std::vector<std::string>{"data"})) << c.label;
    }

    TempDir root;
    auto data = root / "data";
    fs::create_directories(data);
    // The file begins with the two letters of a zip but holds no archive. It gets another message
    // than a path that does not exist, and after both refusals the data folder is still empty,
    // without even a lock file.
    write_all(arch / "not.zip", "PK but not really");
    EXPECT_EQ(err(restore(data, arch / "not.zip")), "This file isn't a valid Tomeva backup (not a readable archive).");
    EXPECT_EQ(err(restore(data, arch / "missing.zip")), "Cannot open backup file: " + (arch / "missing.zip").string());
    EXPECT_TRUE(fs::is_empty(data));

}

// A settings.json that does not read counts as the defaults: an archive that
// brings settings replaces it (the damaged file kept aside) and its notes go
// to the default folder; one without settings is refused naming the file.
TEST(BackupCommands, DamagedSettingsAreReplacedByTheArchivesOrRefuseIt) {
    // The archive brings the same library that is already there, so the cases differ only in the
    // settings.
    const std::string library = R"({"books": []})";
    // Without a folder the key is left out altogether, which stands for the default notes folder.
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
    // Lies in a folder that outlives the loop, because the table is built with its path before the
    // first case runs.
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
        // The text breaks off after the colon and one space: 1 brace, 12 characters of quoted key,
        // the colon and the space make 15, which is the column the error names.
        write_all(data / "settings.json", "{\"ollama_url\": ");
        write_all(data / "library.json", library);
        std::vector<Entry> entries = {{"manifest.json", kManifest}, {"data/library.json", library}, {"notes/a.md", "a"}};
        // With the settings the archive holds two data files and one note, the counts expected
        // below.
        if (c.settings) entries.push_back({"data/settings.json", *c.settings});
        write_zip(t / "b.zip", entries);
        OJ a = restore(data, t / "b.zip");
        auto files = tree(data);
        files.erase("data.lock");
        // Without settings in the archive nothing could take the damaged file's place, so the
        // restore is refused and both files keep their bytes. The note is not written either.
        if (!c.restored) {
            EXPECT_EQ(err(a), "Cannot read " + (data / "settings.json").string() + ": EOF while parsing a value at line 1 column 15");
            EXPECT_EQ(files, (std::map<std::string, std::string>{{"settings.json", "{\"ollama_url\": "}, {"library.json", library}}));
            continue;
        }
        EXPECT_EQ(a.value("ok", OJ()).dump(), R"({"data_files":2,"note_files":1,"app_version":"0.9.0"})") << a.dump();
        // Read back from the restored file: the model's name shows that it is the archive's, while
        // a notes folder that the archive names is dropped, even in the case that names "chosen".
        OJ restored = OJ::parse(files["settings.json"]);
        EXPECT_EQ(restored["llm_model"], "restored");
        EXPECT_EQ(restored.value("scratchpad_dir", OJ()), OJ()) << "the notes folder in force was the default one";
        EXPECT_EQ(files["scratchpad/a.md"], "a");
        // The name of the kept file ends in a part that is not fixed, so it is looked up by its
        // beginning. There has to be exactly one, with the damaged bytes unchanged.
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
    // One byte changed in a store's entry, or in the manifest's, which is read first.
    const std::string payload(5000, 'Q');
    // changed is searched for in the raw bytes of the archive, so the entry it belongs to has to
    // be in there uncompressed. In the first case a run of 100 Q can only be found in the store's
    // payload.
    const struct {
        std::vector<testkit::ZipEntry> entries;
        std::string changed, err;
    } cases[] = {
        {{{"manifest.json", kManifest}, {"data/library.json", "lib"}, {"data/indexes/a.db", payload, false, true}},
         std::string(100, 'Q'),
         "Backup archive is corrupt: data/indexes/a.db cannot be read (CRC error)"},
        {{{"data/library.json", "lib"}, {"manifest.json", kManifest, false, true}},
         "0.9.0",
         "Backup archive is corrupt: manifest.json cannot be read (CRC error)"},
    };
    for (const auto& c : cases) {
        write_zip(d / "bad.zip", c.entries);
        std::string bytes = read_all(d / "bad.zip");
        size_t at = bytes.find(c.changed);
        // Without a match at would be npos and the next line would write outside the string.
        ASSERT_NE(at, std::string::npos);
        // Flips the lowest bit of the second character found: a Q (0x51) becomes a P (0x50), the
        // dot in 0.9.0 (0x2E) becomes a slash (0x2F). Size and structure stay the same and the
        // manifest still parses as JSON, so only the checksum gives the change away.
        bytes[at + 1] ^= 1;
        write_all(d / "bad.zip", bytes);
        // In both archives an intact library.json comes with the damaged entry, so the comparison
        // of the tree shows whether it was written before the damage was noticed.
        EXPECT_EQ(err(restore(data, d / "bad.zip")), c.err);
        // Nothing of the archive goes in, not even the files before the damaged one.
        EXPECT_EQ(tree(data), (std::map<std::string, std::string>{{"indexes/a.db", "old store"}}));
    }

    // An entry that inflates beyond the size its directory declares.
    const std::string big(100000, 'Z');
    // The whole input is compressed in one call, and deflate answers Z_STREAM_END only if the
    // output fits, so the buffer gets zlib's upper bound and a little more.
    std::string packed(compressBound(uLong(big.size())) + 64, '\0');
    z_stream zs{};
    // Negative window bits make zlib write a bare deflate stream without its own header and
    // checksum, which is the form a zip entry holds.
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
    // The last argument opens the entry in raw mode: minizip takes the bytes as already compressed
    // and leaves their real size and checksum to the caller.
    zipOpenNewFileInZip2(zf, "data/indexes/a.db", &info, nullptr, 0, nullptr, 0, nullptr, Z_DEFLATED, 6, 1);
    zipWriteInFileInZip(zf, packed.data(), unsigned(packed.size()));
    // Declares 1000 bytes although the stream inflates to 100,000. The checksum is that of the
    // first 1000, so a reader that stopped there would find size and checksum in order. The
    // restore has to notice that the stream goes on.
    zipCloseFileInZipRaw(zf, 1000, crc32(0, reinterpret_cast<const Bytef*>(big.data()), 1000));
    // Writes the central directory, without which the file would not be readable as an archive and
    // the test would meet another error.
    zipClose(zf, nullptr);
    EXPECT_EQ(err(restore(data, d / "bomb.zip")), "Backup archive is corrupt: data/indexes/a.db holds more than its entry declares");
    // The refusal comes while the entry is being read, so the store in place must not have been
    // touched by then.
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
    // Builds a note with the header block that precedes its text. Notes that share a "saved" value
    // are not the same note for that reason: value 2 is used below with three different bodies,
    // and all three are kept.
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
    // Both folders exist in each case, so a note that went to the wrong one would show up there
    // instead of failing for want of a folder.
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
        // These three force the three outcomes: n.md is taken by something that is not a note,
        // m.md by a note with another body, and k.md by the very note the archive brings.
        write_all(expect_dir / "n.md", "not a note");
        write_all(expect_dir / "m.md", note("2", "older answer"));
        write_all(expect_dir / "k.md", note("3", "same"));
        // Traced through the rules: n.md is taken, so the note becomes n-2.md. notes/m.md becomes
        // m-2.md and notes/old/m.md then finds both names taken and becomes m-3.md. Both copies of
        // k.md equal the file in place, so no new file is made for them.
        write_zip(d / "b.zip", {{"manifest.json", kManifest},
                                {"data/settings.json", settings_with(c.archive_names_other ? std::optional(chosen) : std::nullopt)},
                                {"notes/n.md", note("1", "one")},
                                {"notes/m.md", note("2", "newer answer")},
                                {"notes/k.md", note("3", "same")},
                                {"notes/old/m.md", note("2", "first answer")},
                                {"notes/old/k.md", note("3", "same")}});
        OJ a = restore(data, d / "b.zip");
        // All five notes of the archive count, including the two that were already there. The
        // fallback of -1 cannot be mistaken for a count when the answer is an error.
        EXPECT_EQ(a.value("ok", OJ()).value("note_files", -1), 5) << c.label << " " << a.dump();
        // The folder that the archive's settings name holds a file called n.md too. It has to stay
        // the only one there, untouched.
        EXPECT_EQ(tree(chosen), (std::map<std::string, std::string>{{"n.md", "the user's own file"}})) << c.label;
        EXPECT_EQ(tree(expect_dir), (std::map<std::string, std::string>{{"n.md", "not a note"},
                                                                         {"n-2.md", note("1", "one")},
                                                                         {"m.md", note("2", "older answer")},
                                                                         {"m-2.md", note("2", "newer answer")},
                                                                         {"m-3.md", note("2", "first answer")},
                                                                         {"k.md", note("3", "same")}}))
            << c.label;
        if (!c.expect_mine) {
            EXPECT_TRUE(fs::is_empty(mine)) << c.label;
        }
        OJ restored = OJ::parse(read_all(data / "settings.json"));
        // The restored settings keep the folder that was in force: the path of "mine", or no key
        // at all for the default, whatever the archive's settings said.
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
    // The limit is switched on by an environment variable given to this one run, with the notes
    // folder as its value, so the test needs no special file system. n.md is taken, so the first
    // note goes in as n-2.md as it would elsewhere.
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
    // Each destination is tried twice, first with "notes" as the notes folder in force and then
    // with the default one. A refusal has to leave the data, the notes and the folder "elsewhere"
    // as they were; a success has to give a complete archive.
    TempDir d;
    auto data = d / "data", notes = d / "notes";
    populate(data);
    fs::create_directories(notes);
    write_all(notes / "own.md", "a note of the folder in force");
    fs::create_directories(d / "elsewhere");
    // A hard link is the same file under a second name, and its path gives no hint of that. Such a
    // destination can be recognised only by the identity of the file.
    fs::create_hard_link(data / "library.json", d / "elsewhere" / "library-copy.json");
    fs::create_hard_link(data / "indexes" / "b1.db", d / "elsewhere" / "store-copy.db");
    fs::create_hard_link(notes / "own.md", d / "elsewhere" / "own-copy.md");
    // Symbolic links are followed first. own-link.md is therefore refused for lying in the notes
    // folder, while the hard link to the same note is refused as a file that the backup packs.
    fs::create_symlink(notes / "own.md", d / "elsewhere" / "own-link.md");
    fs::create_symlink(data / "indexes", d / "elsewhere" / "stores");
    // The target does not exist yet, so resolving the link has to work for a file still to be
    // created: writing through it would make a new file among the stores.
    fs::create_symlink(data / "indexes" / "new.zip", d / "elsewhere" / "into-stores.zip");
    const std::string in_data = "it lies in the data folder " + data.string() + ". Choose a place outside it.";
    const std::string in_notes = "it lies in the notes folder " + notes.string() + ". Choose a place outside it.";
    auto packs = [](const fs::path& p) { return "it is " + p.string() + ", which the backup packs. Choose another file."; };
    const std::string packed_note = packs(notes / "own.md");
    struct Case {
        fs::path dest;
        std::string why;  // empty: the backup is written there
    };
    // The folder "data2" begins with the same letters as "data" but is a different folder, so the
    // check has to compare whole path parts. models/../new.zip is in the data folder once its ".."
    // is resolved, and the data folder itself is refused like a place inside it.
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
        {d / "elsewhere" / "into-stores.zip", in_data},
        {d / "data2" / "b.tomevabak", ""},
        {d / "elsewhere" / "b.tomevabak", ""},
    };
    // The data folder and the notes folder seen through mounts of their own.
    fs::create_directories(d / "data-bound");
    fs::create_directories(d / "notes-bound");
    // A bind mount shows the same folder under a second path without a link that could be
    // resolved. The mounts are held in named variables so that they last through the loop below,
    // and a case is added only where mounting worked, so the other cases run without root too.
    BindMount data_mount(data, d / "data-bound"), notes_mount(notes, d / "notes-bound");
    if (data_mount.mounted) cases.push_back({d / "data-bound" / "models" / "b.tomevabak", in_data});
    if (notes_mount.mounted) cases.push_back({d / "notes-bound" / "b.tomevabak", in_notes});
    // Folders inside them, mounted elsewhere.
    fs::create_directories(notes / "old");
    fs::create_directories(d / "stores-bound");
    fs::create_directories(d / "old-notes-bound");
    // Here a folder from inside is mounted, so the way up from the mount point does not pass
    // through the data or notes folder. Comparing parent folders with those two is not enough to
    // recognise it.
    BindMount stores_mount(data / "indexes", d / "stores-bound"), old_notes_mount(notes / "old", d / "old-notes-bound");
    if (stores_mount.mounted) cases.push_back({d / "stores-bound" / "b.tomevabak", in_data});
    if (old_notes_mount.mounted) cases.push_back({d / "old-notes-bound" / "b.tomevabak", in_notes});
    fs::create_directories(d / "data2");
    const std::string own_settings =
        OJ{{"ollama_url", "u"}, {"llm_model", "l"}, {"embed_model", "e"}, {"scratchpad_dir", notes.string()}}.dump();
    // With the folder "notes" in force, then with the default one: "notes"
    // is then a folder like any other, where the backup may replace a file.
    for (bool own_folder : {true, false}) {
        // Rewritten in each pass before the snapshots are taken, so the change of settings is not
        // mistaken for one made by the backup.
        write_all(data / "settings.json", own_folder ? own_settings : R"({"ollama_url":"u","llm_model":"l","embed_model":"e"})");
        for (const auto& c : cases) {
            // With the default folder in force the expectations about "notes" and its note turn
            // into successes. This pass has to come second, because its backups replace own.md and
            // the names linked to it, and the test then removes them.
            const std::string why = (c.why == in_notes || c.why == packed_note) && !own_folder ? "" : c.why;
            SCOPED_TRACE(c.dest.string() + (own_folder ? " with its own notes folder" : ""));
            auto before = tree(data);
            // The lock file may be created by the command itself, so it is left out of both trees.
            before.erase("data.lock");
            const auto notes_before = tree(notes), elsewhere = tree(d / "elsewhere");
            OJ a = backup(data, c.dest);
            if (why.empty()) {
                EXPECT_TRUE(a.contains("ok")) << a.dump();
                // The manifest is packed last, so finding it at the end shows that the archive was
                // written to its end.
                const auto names = entry_names(c.dest);
                EXPECT_TRUE(!names.empty() && names.back() == "manifest.json") << testing::PrintToString(names);
                // Removed so that the next case finds "elsewhere" as it was and "data2" is empty
                // at the end.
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
    // After the archives themselves were removed, anything still here would be a working file the
    // backup left beside its destination.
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
    // rfind with position 0 tests for a prefix. The system's own wording of the failure is left
    // open.
    EXPECT_EQ(err(backup(data, dest)).rfind("Cannot archive " + (data / "scratchpad" / "zz.md").string() + ": ", 0), 0u);
    EXPECT_EQ(read_all(dest), earlier);
    fs::remove(data / "scratchpad" / "zz.md");
    // Counts names that begin with the archive's, so an unfinished copy beside it under a longer
    // name would raise the number to 2.
    EXPECT_EQ(files_starting_with(d.path(), "b.tomevabak"), 1u);

    // A missing parent folder is reported and not created.
    EXPECT_EQ(err(backup(data, d / "nowhere" / "b.zip")), "Cannot create backup file: " + (d / "nowhere" / "b.zip").string() +
                                                            ": No such file or directory (os error 2)");
    EXPECT_FALSE(fs::exists(d / "nowhere"));
    // The text is one character long, which is why the error names column 1. Nothing may be left
    // at the destination.
    write_all(data / "settings.json", "{");
    EXPECT_EQ(err(backup(data, d / "c.zip")),
              "Cannot read " + (data / "settings.json").string() + ": EOF while parsing an object at line 1 column 1");
    EXPECT_FALSE(fs::exists(d / "c.zip"));
}

// The backup packs only the notes its restore writes: one of the largest
// size goes in and comes back, a byte more refuses the backup naming it.
TEST(BackupCommands, NotesUpToTheLimitRoundTripLargerOnesRefuseTheBackup) {
    // The limit itself is still allowed: kMaxNoteSize passes and kMaxNoteSize + 1 is refused. The
    // note lies in a subfolder so that the message has to name its full path.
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
    // Cuts off the one byte too many, so the file is exactly as large as a note may be.
    fs::resize_file(big, kMaxNoteSize);
    // The answer is 2 for big.md and big.txt. The restore then reports one note and no data file,
    // because big.txt is packed but is not a note.
    ASSERT_EQ(backup(data, d / "b.zip")["ok"], 2);
    TempDir into;
    OJ r = restore_fresh(d / "b.zip", into / "data");
    EXPECT_EQ(r.value("ok", OJ()).dump(), R"({"data_files":0,"note_files":1,"app_version":"1.0.2"})") << r.dump();
    // The note comes back directly in the scratchpad, without its folder "old".
    EXPECT_EQ(fs::file_size(into / "data" / "scratchpad" / "big.md"), kMaxNoteSize);
}

// The notes folder and the stores' folder in mounts of their own on the data
// folder's disk: what the archive brings goes in all the same, and a notes
// folder there that takes no new file refuses the restore before anything
// changes. On the data folder's mount nothing shows that before the swap: the
// answer is then the result, counting the notes written and naming the others.
TEST(BackupCommands, NotesIntoOtherMountsGoInOrAreNamedInTheResult) {
    // Works in two halves. In the inner block the notes and the stores are on mounts of their own;
    // after it they are plain folders on the data folder's mount again, and the same archive gets
    // a different answer.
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
    // Built outside the data folder, so that the store can get into it only through the archive.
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
        // Each folder is mounted on itself. The disk stays the same, but Linux refuses a rename
        // from one mount to another even then, so the restore cannot move finished files straight
        // in from the data folder.
        BindMount notes_mount(notes), stores_mount(data / "indexes");
        if (!notes_mount.mounted || !stores_mount.mounted) GTEST_SKIP() << "a bind mount needs root";
        OJ a = restore(data, d / "a.zip");
        // Two data files, the library and the store, and two notes: here.md is already in place
        // with the same text and counts along with the new first.md.
        EXPECT_EQ(a.value("ok", OJ()).dump(), R"({"data_files":2,"note_files":2,"app_version":"0.9.0"})") << a.dump();
        EXPECT_EQ(read_all(data / "library.json"), restored);
        EXPECT_EQ(db_content(data / "indexes" / "r.db"), db_content(d / "r.db"));
        EXPECT_EQ(files_below(notes), (std::vector<std::string>{"first.md", "here.md"}));

        // Declared after the mounts and therefore destroyed before them, so the flag is taken off
        // while the folder is still mounted. With the flag set nobody can add a file to the
        // folder, not even root.
        Immutable frozen(notes);
        if (!frozen.set) GTEST_SKIP() << "the file system has no immutable flag";
        // first.md is already there and needs no write, so the note that the error names is
        // new.md. The library keeps the earlier archive's text, which shows that the refusal came
        // before the data was changed.
        EXPECT_EQ(err(restore(data, d / "b.zip")),
                  "Cannot write the note " + (notes / "new.md").string() + ": Operation not permitted (os error 1)");
        EXPECT_EQ(read_all(data / "library.json"), restored);
    }

    // The folder is frozen again, now without a mount of its own. The flag needs no second check
    // because the test has already skipped where it cannot be set.
    Immutable frozen(notes);
    OJ b = restore(data, d / "b.zip");
    ASSERT_TRUE(b.contains("ok")) << b.dump();
    // One data file is in, one note counts because it was there before, and new.md is listed with
    // its cause. The library of the archive is in place by then, so the answer has to be a result
    // and not an error.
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

// A backup restored into another data folder (another machine or user) names
// the stores of that folder, and a question is answered from them.
TEST(BackupCommands, RestoredIntoAnotherDataFolderTheBooksAnswer) {
    // Indexes a small book in one data folder, restores its backup into a second one, deletes the
    // first and then asks a question, so an answer can come only from the restored store.
    TempDir d;
    testkit::FakeOllama server;
    server.set_embed_width(8);
    std::vector<std::string> lines;
    for (int i = 0; i < 20; ++i) lines.push_back("The dragon rules explain how heroes handle dragon number " + std::to_string(i) + ".");
    testkit::write_pdf(d / "book.pdf", testkit::text_doc({lines}, 10));
    auto old_data = d / "old";
    // Three input lines give two answers, since the wait has none of its own. It lets the job
    // finish before job_get asks for it, and "$0.job_id" stands for the id in the first answer.
    auto first = answers(old_data, {cmd_line("index_book", testkit::index_args(d / "book.pdf", server.url())),
                                    R"({"wait": true})", cmd_line("job_get", {{"jobId", "$0.job_id"}})});
    // The next lines index into the answers, so a missing one has to end the test here.
    ASSERT_EQ(first.size(), 2u);
    ASSERT_EQ(first[1]["ok"]["status"], "done") << first[1].dump();
    // The book's id is also the name of its store file, from which the expected path below is
    // built.
    const std::string id = first[1]["ok"]["result"]["id"];
    ASSERT_EQ(backup(old_data, d / "b.zip")["ok"], 3);

    auto data = d / "new";
    ASSERT_EQ(restore(data, d / "b.zip")["ok"]["data_files"], 3);
    const fs::path store = data / "indexes" / (id + ".db");
    // The old folder is still there: the entry names this folder's store all the same.
    EXPECT_EQ(OJ::parse(read_all(data / "library.json"))["books"][0]["path"], store.string());
    // Removed only after the path in the file was checked, because a path to the old store would
    // also have worked as long as that folder existed.
    fs::remove_all(old_data);

    const OJ listed = answers(data, {cmd_line("library_load")}).at(0)["ok"];
    ASSERT_EQ(listed.size(), 1u) << listed.dump();
    EXPECT_EQ(listed[0]["path"], store.string());
    // The path and the name come from the program's own listing, so the question goes to the store
    // exactly as the library reports it.
    OJ req = {{"db_paths", {listed[0]["path"]}}, {"db_names", {listed[0]["name"]}},
              {"query", "How do heroes handle a dragon?"}, {"top_k", 3}, {"use_hyde", false},
              {"llm_model", "qwen3:8b"}, {"embed_model", "nomic-embed-text"}, {"ollama_url", server.url()},
              {"personality", "helpful"}};
    // The sources are taken from the store, so a list that is not empty shows that it was found
    // and read. The fake server still runs and answers the model requests.
    auto asked = testkit::run_cmd(data, {cmd_line("query_books", {{"req", req}})}).answers();
    ASSERT_EQ(asked.size(), 1u);
    EXPECT_FALSE(asked[0].value("ok", OJ()).value("sources", OJ::array()).empty()) << asked[0].dump();

    // A list that still names the other folder (restored by an older
    // version) is answered with this folder's store, the file left as it is.
    OJ lib = OJ::parse(read_all(data / "library.json"));
    // The path now points into the deleted folder, so the right answer cannot come from a check
    // that the named file exists.
    lib["books"][0]["path"] = (old_data / "indexes" / (id + ".db")).string();
    write_all(data / "library.json", lib.dump(2));
    EXPECT_EQ(answers(data, {cmd_line("library_load")}).at(0)["ok"][0]["path"], store.string());
    EXPECT_EQ(OJ::parse(read_all(data / "library.json")), lib);
}

// A backup packs only what its restore takes: a file that the restore would
// refuse fails the backup with its name (a store: its book's) and its cause.
TEST(BackupCommands, BackupsPackOnlyWhatTheRestoreTakes) {
    // Each case builds a data folder with one listed book, disturbs it with change and runs the
    // backup. If no error is expected, the archive is restored and compared, which ties what the
    // backup accepts to what the restore takes.
    const std::string sound_db = db_bytes(300000);
    struct Case {
        std::string label;
        std::function<void(const fs::path& data, const fs::path& outside)> change;
        std::string error;    // empty: the backup restores
        bool prefix = false;  // the error begins with `error` and ends with the book's advice
    };
    // The message about a listed book ends with this advice. Files without a book, such as an
    // unlisted store or library.json, are reported by their path and without it.
    const std::string advice = ". Re-index or remove the book, then back up again.";
    auto store_of = [](const fs::path& data) { return data / "indexes" / "b.db"; };
    // Wraps a cause in the message about the listed book: "is not a sound database (0 bytes)"
    // becomes "Cannot back up the book "Bestiary": its store", the path, the cause and the advice.
    auto book_error = [&](const fs::path& data, const std::string& why) {
        return "Cannot back up the book \"Bestiary\": its store " + store_of(data).string() + " " + why + advice;
    };
    // The fixed seed gives the same bytes in each run, so the expected SQLite message does not
    // depend on chance.
    std::mt19937 rng(7);
    std::string noise(16384, '\0');
    for (auto& c : noise) c = char(rng());
    // Links are judged by where they lead: a store linked to a place inside the data folder is
    // packed, one linked outside is refused, and one that leads nowhere is a read error. An error
    // that begins with "Cannot " is the whole message, any other is the cause for book_error.
    std::vector<Case> cases = {
        {"sound", [](const fs::path&, const fs::path&) {}, ""},
        {"store with commits in its log alone",
         [&](const fs::path& data, const fs::path&) { leave_log(store_of(data), "DELETE FROM t WHERE rowid % 2 = 0"); },
         ""},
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
        // Only a data file with no entry at all is left out.
        {"library.json a folder",
         [&](const fs::path& data, const fs::path&) {
             fs::remove(data / "library.json");
             fs::create_directories(data / "library.json");
         },
         "Cannot archive {data}/library.json: not a regular file (a folder)"},
        {"campaigns.json a link to a folder",
         [&](const fs::path& data, const fs::path& outside) { fs::create_symlink(outside, data / "campaigns.json"); },
         "Cannot archive {data}/campaigns.json: not a regular file (a folder)"},
        {"library_index.db a link to a device",
         [&](const fs::path& data, const fs::path&) { fs::create_symlink("/dev/null", data / "library_index.db"); },
         "Cannot archive {data}/library_index.db: not a regular file (a device)"},
        {"settings.json a link to a device",
         [&](const fs::path& data, const fs::path&) { fs::create_symlink("/dev/null", data / "settings.json"); },
         "Cannot read {data}/settings.json: not a regular file (a device)"},
    };
    // A journal, log or shared-memory file that is a named pipe, beside a
    // store or the registry, is never opened (it would wait for a writer).
    for (std::string side : {"-journal", "-wal", "-shm"}) {
        // side is captured by copy, and the cases below copy this lambda, because they run only
        // after the variables of this loop are gone.
        auto pipe_beside = [side](const fs::path& db) {
            auto pipe = db;
            pipe += side;
            ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
        };
        // The closing parenthesis belongs to one opened in the messages below. For -wal the cause
        // reads "is not a sound database ({data}/indexes/b.db-wal is not a regular file (a named
        // pipe))".
        const std::string refused = side + " is not a regular file (a named pipe))";
        cases.push_back({"store" + side + " a named pipe",
                         [&, pipe_beside](const fs::path& data, const fs::path&) { pipe_beside(store_of(data)); },
                         "is not a sound database ({data}/indexes/b.db" + refused});
        cases.push_back({"library_index.db" + side + " a named pipe",
                         [pipe_beside](const fs::path& data, const fs::path&) {
                             // The registry itself is sound, so the pipe beside it is the one
                             // thing the backup can object to.
                             write_db(data / "library_index.db", 0);
                             pipe_beside(data / "library_index.db");
                         },
                         "Cannot back up {data}/library_index.db: it is not a sound database ({data}/library_index.db" +
                             refused + "."});
    }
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
        // Runs after the store and the library were written, because several changes move or
        // replace them.
        c.change(data, outside);
        // Collected before the run so that each pipe can be checked afterwards: the backup must
        // neither remove it nor put a file in its place.
        std::vector<fs::path> pipes;
        for (const auto& e : fs::recursive_directory_iterator(data))
            if (e.is_fifo()) pipes.push_back(e.path());
        // The run has a time limit. Opening a pipe without a writer would block, and the limit
        // turns that into a failed test instead of one that hangs.
        auto run = run_cmd_within(kEventGuard, data, {cmd_line("backup_create", {{"destPath", (out / "b.zip").string()}})});
        ASSERT_TRUE(run.ended) << c.label << ": no answer";
        for (const auto& p : pipes) EXPECT_TRUE(fs::is_fifo(p)) << c.label << ": " << p;
        OJ a = run.answers().at(0);
        // Fills in the paths of this case. The keys are plain C strings here, hence strlen for the
        // length to replace.
        auto expected = [&](std::string text) {
            for (auto [key, value] : {std::pair{"{data}", data.string()}, std::pair{"{outside}", outside.string()}})
                for (size_t at; (at = text.find(key)) != std::string::npos;) text.replace(at, strlen(key), value);
            return text;
        };
        if (c.error.empty()) {
            ASSERT_TRUE(a.contains("ok")) << c.label << ": " << a.dump();
            TempDir into;
            OJ r = restore_fresh(out / "b.zip", into / "data");
            // The data folder has no notes, so the number of files packed and the number of data
            // files restored have to be equal.
            EXPECT_EQ(r.value("ok", OJ()).value("data_files", OJ()), a["ok"]) << c.label << ": " << r.dump();
            // Compared with the live store, including what is only in its log.
            EXPECT_EQ(db_content(into / "data" / "indexes" / "b.db"), db_content(store_of(data))) << c.label;
            continue;
        }
        const std::string want = expected(c.error);
        // The first word decides which form applies: whole messages are taken as they stand, bare
        // causes are wrapped for the book.
        const std::string whole = want.starts_with("Cannot ") ? want : book_error(data, want);
        if (c.prefix) {
            // whole is the known beginning followed directly by the advice. Cutting the advice off
            // leaves the beginning, and the next check looks for the advice at the end, so the
            // text in between is free.
            EXPECT_TRUE(err(a).starts_with(whole.substr(0, whole.size() - advice.size()))) << c.label << ": " << err(a);
            EXPECT_TRUE(err(a).ends_with(advice)) << c.label << ": " << err(a);
        } else {
            EXPECT_EQ(err(a), whole) << c.label;
        }
        // The folder held nothing before the run, so a partial archive or a working file would
        // show up here.
        EXPECT_TRUE(fs::is_empty(out)) << c.label << ": the failed backup left files";
    }
}

// The data folder's disk full or read-only: a backup still goes to another
// disk, and restores; a notes folder whose disk cannot take the archive's
// notes refuses the restore before anything changes.
TEST(BackupCommands, FullAndReadOnlyDisks) {
    // Small mounted disks stand in for full and read-only ones. The first part has the data on
    // such a disk, the second the destination, the third the notes folder.
    TempDir d;
    auto data = d / "data";
    testkit::SmallDisk disk(data, 4u << 20);
    if (!disk.mounted()) GTEST_SKIP() << "mounting a small file system needs root";
    fs::create_directories(data / "indexes");
    {
        // The block closes the store before the disk is filled. 200 rows of 4000 random bytes make
        // about 800,000 bytes, which do not shrink when deflated; the sizes of the destination
        // disks below rely on that.
        auto store = db::open(data / "indexes" / "big.db");
        ASSERT_TRUE(store);
        ASSERT_TRUE(store->exec("PRAGMA journal_mode=WAL; CREATE TABLE t(x BLOB);"));
        for (int i = 0; i < 200; ++i) ASSERT_TRUE(store->exec("INSERT INTO t VALUES (randomblob(4000))"));
    }
    write_all(data / "library.json", "{\"books\": []}");
    fs::create_directories(data / "scratchpad");
    write_all(data / "scratchpad" / "n.md", "a note");
    // Filled last, since nothing more could be written to the folder afterwards.
    disk.fill();
    OJ full = backup(data, d / "full.zip");
    // The store, the library and the note: 3 files. A working copy has to go to the destination's
    // disk, as there is no room for one beside the store.
    ASSERT_EQ(full["ok"], 3) << full.dump();
    // Now the command can create nothing at all in the data folder, neither a lock file nor the
    // shared-memory file that SQLite normally keeps beside a database in WAL mode.
    ASSERT_TRUE(disk.make_read_only());
    ASSERT_EQ(backup(data, d / "read-only.zip")["ok"], 3);
    for (const char* name : {"full.zip", "read-only.zip"}) {
        TempDir into;
        OJ r = restore_fresh(d / name, into / "data");
        EXPECT_EQ(r["ok"]["note_files"], 1) << name << " " << r.dump();
        // The rows were written in WAL mode, so the full count shows that the log's content went
        // into the archive too.
        EXPECT_EQ(testkit::sql_rows(into / "data" / "indexes" / "big.db", "SELECT count(*) FROM t"),
                  std::vector<std::string>{"200"});
    }

    // A destination disk without room for the store's snapshot, one with
    // room for the snapshot but not for the archive, and one full at 0 bytes:
    // the backup names the destination and the cause, and leaves nothing
    // beside it.
    for (uint64_t room : {uint64_t(256) << 10, uint64_t(1200) << 10, uint64_t(0)}) {
        // 256 KiB is less than the store's roughly 800,000 bytes, so the snapshot already fails.
        // 1200 KiB, or 1,228,800 bytes, holds the snapshot but not an archive of about the same
        // size beside it. 0 stands for a disk of 64 KiB that is then filled up.
        SCOPED_TRACE(std::to_string(room >> 10) + " KiB for the destination");
        TempDir t;
        testkit::SmallDisk dest_disk(t / "dest", room ? room : 64u << 10);
        // An ASSERT and not a skip: the first small disk was mounted, so mounting is known to work
        // here.
        ASSERT_TRUE(dest_disk.mounted());
        if (room == 0) dest_disk.fill();
        const fs::path dest = t / "dest" / "b.zip";
        const std::string e = err(backup(data, dest));
        // Space can run out while SQLite writes the snapshot or while the archive is written, so
        // either cause is accepted. Both have to name the destination.
        EXPECT_TRUE(e == "Cannot write the backup file " + dest.string() + ": database or disk is full" ||
                    e == "Cannot write the backup file " + dest.string() + ": No space left on device (os error 28)")
            << e;
        // Only the filled disk holds a file, its filler. Snapshot and partial archive have to be
        // gone from the others.
        EXPECT_EQ(files_below(t / "dest"), room ? std::vector<std::string>{} : std::vector<std::string>{".filler"});
    }

    // The notes folder in force on a disk that is full.
    auto live = d / "live";
    auto notes = d / "notes";
    // Only the notes are on the small disk. The data folder has room, so a restore that looked at
    // that disk alone would go ahead.
    testkit::SmallDisk notes_disk(notes, 64u << 10);
    ASSERT_TRUE(notes_disk.mounted());
    fs::create_directories(live);
    write_all(live / "settings.json",
              OJ{{"ollama_url", "u"}, {"llm_model", "l"}, {"embed_model", "e"}, {"scratchpad_dir", notes.string()}}.dump());
    write_all(live / "library.json", "{\"books\": []}");
    write_all(notes / "old.md", "kept");
    notes_disk.fill();
    // The library in the archive differs from the one in place, so a restore that wrote the data
    // before it tried the note would change the tree.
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
    // With ".md" the name is 255 bytes long, the most Linux takes. A working copy whose name was
    // made by adding to the note's would be too long to create.
    const std::string longest(252, 'n');
    write_zip(d / "long.zip",
              {{"manifest.json", kManifest}, {"notes/" + longest + ".md", "a note"}, {"notes/b.md", "b"}});
    OJ placed = restore(live, d / "long.zip");
    EXPECT_EQ(placed.value("ok", OJ::object()).value("note_files", -1), 2) << placed.dump();
    EXPECT_EQ(files_below(notes), (std::vector<std::string>{"b.md", longest + ".md", "old.md"}));
    // The restored notes are taken away so that the last check starts from old.md alone.
    fs::remove(notes / (longest + ".md"));
    fs::remove(notes / "b.md");
    // The earlier restore left its lock file here, and a folder cannot be made while a file has
    // the name. A folder in its place cannot be opened as a lock file even by root, whom file
    // permissions would not stop.
    fs::remove(live / "data.lock");
    fs::create_directories(live / "data.lock");
    write_zip(d / "short.zip", {{"manifest.json", kManifest}, {"notes/b.md", "b"}, {"notes/c.md", "c"}});
    EXPECT_EQ(err(restore(live, d / "short.zip")).rfind("Cannot lock " + (live / "data.lock").string() + ": ", 0), 0u);
    // Neither the notes nor the copies made for them may be left, although the failure came after
    // they had been written to this disk.
    EXPECT_EQ(files_below(notes), (std::vector<std::string>{"old.md"}));
}
