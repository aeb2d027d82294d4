// What a start, a note save, a backup and an export remove: in the data
// folder's own folders the program's own names that nobody holds; outside
// it only what a record of this data folder names.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <set>
#include <thread>

#include "kit/kit.hpp"
#include "support/descriptor.hpp"
#include "support/file_record.hpp"

using namespace tomeva;
using testkit::cmd_line;
using testkit::TempDir;
using testkit::write_all;
using OJ = nlohmann::ordered_json;
namespace fs = std::filesystem;

namespace {

enum class Folder { Data, Indexes, Texts, DefaultNotes, SharedNotes, Dest, Export };

std::set<std::string> names_in(const fs::path& dir) {
    std::set<std::string> out;
    for (const auto& e : fs::directory_iterator(dir)) out.insert(e.path().filename().string() + (e.is_directory() ? "/" : ""));
    return out;
}

}  // namespace

// Files of every temporary name the program makes, made by someone else in
// each folder the program writes, with the notes folder in force the
// default one and then a folder shared with other files.
TEST(Leftovers, OutsideTheDataFolderOnlyWhatItsRecordsNameGoes) {
    const std::string uuid = "0f8fad5b-d9cb-469f-a165-70867728950e";
    struct Planted {
        std::string name;  // a folder when it ends in "/"
        std::set<Folder> goes_from;
    };
    const std::vector<Planted> planted = {
        {".tomeva-1a2b3c4d.tmp", {Folder::Data, Folder::Indexes, Folder::Texts}},
        {".tomeva-1a2b3c4d.part", {}},
        {".tomeva-1a2b3c4d.snap", {}},
        {".tomeva-1a2b3c4d.where", {Folder::Data}},
        {".backup-1a2b3c4d.dest", {Folder::Data}},
        {".backup-1a2b3c4d.tmp", {Folder::Data}},
        {"game.zip.1a2b3c4d.part", {}},
        {"game.zip.1a2b3c4d.snap", {}},
        {".1a2b3c4d-1.restoring", {}},
        {".draft.md.0badcafe.restoring", {}},
        {".bashrc.12345678.restoring", {}},
        {"settings.tmp.999999999.1", {Folder::Data}},
        {"b1.db.1a2b3c4d.tmp", {Folder::Indexes}},
        {"b1.db.1a2b3c4d.tmp.new", {Folder::Indexes}},
        {"." + uuid + ".1a2b3c4d.tmp", {Folder::Texts}},
        {uuid + ".txt", {Folder::Texts}},
        {".restore-1a2b3c4d/", {Folder::Data}},
        {"keep.md", {}},
    };
    for (bool shared : {false, true}) {
        SCOPED_TRACE(shared ? "a notes folder shared with other files" : "the default notes folder");
        TempDir d;
        const fs::path data = d / "data";
        const std::map<Folder, fs::path> folders = {
            {Folder::Data, data},           {Folder::Indexes, data / "indexes"},
            {Folder::Texts, data / "campaign_files"}, {Folder::DefaultNotes, data / "scratchpad"},
            {Folder::SharedNotes, d / "notes"},       {Folder::Dest, d / "dest"},
            {Folder::Export, d / "exports"}};
        for (const auto& [folder, dir] : folders) {
            fs::create_directories(dir);
            for (const auto& p : planted) {
                if (p.name.ends_with("/")) fs::create_directories(dir / p.name);
                else write_all(dir / p.name, "someone else's");
            }
        }
        // Records of no process of this program (an earlier version's form)
        // that name files of the others.
        write_all(data / ".tomeva-1a2b3c4d.where", (d / "exports" / ".tomeva-1a2b3c4d.tmp").string());
        write_all(data / ".backup-1a2b3c4d.dest", (d / "dest" / "game.zip").string());
        // One in this version's form naming a file of the user's by its true identity.
        const auto kept = *identity_of(d / "dest" / "keep.md");
        write_all(data / ".tomeva-2b3c4d5e.where", "tomeva file record 1\n" + std::to_string(kept.dev) + " " +
                                                      std::to_string(kept.ino) + " " + (d / "dest" / "keep.md").string() +
                                                      std::string(1, '\0'));
        OJ settings{{"ollama_url", testkit::kNoServer}, {"llm_model", "l"}, {"embed_model", "e"}};
        if (shared) settings["scratchpad_dir"] = (d / "notes").string();
        write_all(data / "settings.json", settings.dump());

        const std::vector<std::string> work = {
            cmd_line("scratchpad_save", {{"settings", settings},
                                         {"query", "Who guards the gate?"},
                                         {"output", "A golem."},
                                         {"sources", "Rules"},
                                         {"template", "npc"},
                                         {"savedAt", "2024-05-01T12:00:00Z"}}),
            cmd_line("backup_create", {{"destPath", (d / "dest" / "game.zip").string()}}),
            cmd_line("write_pdf_export", {{"path", (d / "exports" / "report.pdf").string()}, {"data", OJ::array({37, 80})}}),
        };
        auto run = testkit::run_cmd(data, work);
        ASSERT_EQ(run.answers().size(), 3u) << run.stderr_text;
        for (const auto& a : run.answers()) EXPECT_TRUE(a.contains("ok")) << a.dump();
        testkit::run_cmd(data, {});

        const fs::path notes = shared ? d / "notes" : data / "scratchpad";
        for (const auto& [folder, dir] : folders) {
            std::set<std::string> want;
            for (const auto& p : planted)
                if (!p.goes_from.count(folder)) want.insert(p.name);
            std::set<std::string> have = names_in(dir);
            // What the commands made, and the folders of the data folder.
            for (const char* made : {"settings.json", "data.lock", "indexes/", "campaign_files/", "scratchpad/"})
                if (folder == Folder::Data) have.erase(made);
            if (dir == notes) {
                EXPECT_EQ(have.erase("2024-05-01_1200_npc.md"), 1u) << dir;
            }
            if (folder == Folder::Dest) {
                EXPECT_EQ(have.erase("game.zip"), 1u);
            }
            if (folder == Folder::Export) {
                EXPECT_EQ(have.erase("report.pdf"), 1u);
            }
            EXPECT_EQ(have, want) << dir;
        }
    }
}

// A data file that is a named pipe is refused unopened: neither the start,
// which reads campaigns.json holding data.lock and looks for a restore's
// journal, nor a command reading settings.json, library.json (a rename holds
// data.lock too) or an archive to restore waits on it for a writer. A writer's end opened whenever a reader waits there shows
// such a read, and lets it end.
TEST(Leftovers, NamedPipesAtTheDataFilesAreNeverOpened) {
    struct Case {
        std::string file;  // below the data folder
        std::function<std::vector<std::string>(const fs::path& pipe)> work;
        std::string said;  // the answer's error, or with no work what the start logs ("{pipe}": the pipe's path)
    };
    const std::string pipe_cause = "not a regular file (a named pipe)";
    auto none = [](const fs::path&) { return std::vector<std::string>{}; };
    const std::vector<Case> cases = {
        {"settings.json", [](const fs::path&) { return std::vector{cmd_line("settings_load")}; }, "{pipe} is " + pipe_cause},
        {"library.json", [](const fs::path&) { return std::vector{cmd_line("rename_book", {{"bookId", "b"}, {"newName", "n"}})}; },
         "{pipe} is " + pipe_cause},
        {"library.json", [](const fs::path&) { return std::vector{cmd_line("library_load")}; }, "{pipe} is " + pipe_cause},
        {"campaigns.json", none, "[campaigns] no cached text removed: Cannot read campaigns.json: " + pipe_cause},
        // A restore journal, which every start looks for, and an archive to restore.
        {".restore.journal", none, "[restore] the restore journal {pipe} was not read: " + pipe_cause},
        {"../b.zip", [](const fs::path& pipe) { return std::vector{cmd_line("backup_restore", {{"srcPath", pipe.string()}})}; },
         "Cannot open backup file: {pipe}: " + pipe_cause},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        TempDir d;
        const fs::path data = d / "data", pipe = data / c.file;
        fs::create_directories(data / "campaign_files");
        write_all(data / "campaign_files" / "0f8fad5b-d9cb-469f-a165-70867728950e.txt", "cached");
        ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
        std::atomic<bool> done = false, opened = false;
        std::thread writer([&] {
            while (!done) {
                if (int fd = ::open(pipe.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC); fd >= 0) {
                    opened = true;
                    ::close(fd);
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            }
        });
        const auto work = c.work(pipe);
        auto run = testkit::run_cmd(data, work);
        done = true;
        writer.join();
        EXPECT_FALSE(opened);
        std::string said = c.said;
        if (auto at = said.find("{pipe}"); at != std::string::npos) said.replace(at, 6, pipe.string());
        if (work.empty()) {
            EXPECT_NE(run.stderr_text.find(said), std::string::npos) << run.stderr_text;
            if (c.file == "campaigns.json")
                EXPECT_EQ(names_in(data / "campaign_files"), std::set<std::string>{"0f8fad5b-d9cb-469f-a165-70867728950e.txt"});
        } else {
            ASSERT_EQ(run.answers().size(), 1u) << run.stderr_text;
            EXPECT_EQ(testkit::err(run.answers()[0]), said);
        }
    }
}

// A record is read no further than the largest one the program writes: one
// of that size still removes what it names; a larger one (a sparse file of
// 64 GiB, the header and then zeros) is named in the log and names nothing,
// without being read.
TEST(Leftovers, ARecordLargerThanAnyWrittenIsDamagedAndNotRead) {
    for (bool too_large : {false, true}) {
        SCOPED_TRACE(too_large ? "64 GiB" : "the largest record written");
        TempDir d;
        const fs::path data = d / "data", left = d / "dest" / ".tomeva-0000000a.part";
        fs::create_directories(data);
        fs::create_directories(left.parent_path());
        write_all(left, "a killed backup's archive");
        const auto id = identity_of(left).value();
        const std::string header = "tomeva file record 1\n";
        const std::string entry = std::to_string(id.dev) + " " + std::to_string(id.ino) + " " + left.string() + '\0';
        const fs::path record = data / ".tomeva-3c4d5e6f.where";
        if (too_large) {
            testkit::write_sparse(record, header + entry, uint64_t(64) << 30);
        } else {
            // Padding that names nothing, then the entry, to the last byte a record may hold.
            const size_t pad = kMaxRecordBytes - header.size() - entry.size() - 1;
            write_all(record, header + std::string(pad, 'x') + '\0' + entry);
        }
        auto start = testkit::run_cmd(data, {});
        EXPECT_EQ(start.status, 0) << start.stderr_text;
        EXPECT_EQ(fs::exists(left), too_large);
        EXPECT_FALSE(fs::exists(record));
        const std::string logged = "[leftovers] " + record.string() + " is larger than any record this program writes";
        EXPECT_EQ(start.stderr_text.find(logged) != std::string::npos, too_large) << start.stderr_text;
    }
}
