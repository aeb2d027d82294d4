/*
 * Sends command lines to the runner over throwaway folders, then compares both the answers and
 * what is left on disk. Answers are matched to lines by position, so the order of a batch matters
 * to the checks after it. Exports and backups are held to common rules: replace a file whole or
 * leave it alone, keep its mode, write through links, stay out of the data folder and leave no
 * temporaries behind. The later tests build a filled data folder with LivedIn and compare its
 * state before and after. Checks that depend on a mount are skipped where mounting fails.
 */
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <functional>
#include <map>
#include <thread>

#include "kit/backup_archives.hpp"
#include "kit/kit.hpp"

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

// The default bytes spell %PDF followed by 0 and 255. The zero would cut a C string short and 255
// is not valid UTF-8, so a file that matches them was written as raw bytes and not as text.
std::string pdf_export(const std::string& path, const OJ& data = OJ::array({37, 80, 68, 70, 0, 255})) {
    return cmd_line("write_pdf_export", {{"path", path}, {"data", data}});
}

// A socket's entry in a folder stays after its descriptor is closed.
bool make_socket_file(const fs::path& path) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // The path must leave room for a closing zero byte, which the zeroed addr supplies. A longer
    // path gives false instead of being cut, and the caller's ASSERT_TRUE then stops the test.
    if (path.native().size() >= sizeof(addr.sun_path)) return false;
    std::memcpy(addr.sun_path, path.c_str(), path.native().size());
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    // It is bind that creates the entry in the folder; no listen is needed for the file to count
    // as a socket.
    const bool bound = fd >= 0 && ::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)) == 0;
    if (fd >= 0) ::close(fd);
    return bound;
}

}  // namespace

TEST(FileCommands, PdfExportChecksTheNameThenReplacesTheFile) {
    TempDir d;
    struct Case {
        std::string name, error;  // empty error: written
    };
    // The ending is compared without regard to case and needs something before it: "..pdf" passes
    // with "." as its stem, while ".pdf" is refused. The last name has 251 + 4 = 255 bytes, so a
    // temporary named by adding a suffix to the target's name would not fit in the folder.
    const std::vector<Case> cases = {
        {"report.PDF", ""},          {"notes.Pdf", ""},     {"a.b.pdf", ""},    {"..pdf", ""},
        {"report.pdf.txt", "Export path must end in .pdf"}, {"report", "Export path must end in .pdf"},
        {"report.pdf.", "Export path must end in .pdf"},    {".pdf", "Export path must end in .pdf"},
        {"dir.pdf/", "Export path must end in .pdf"},       {"x.pdf\\y", "Export path must end in .pdf"},
        {std::string(251, 'r') + ".pdf", ""},  // the longest name a folder takes
    };
    std::vector<std::string> lines;
    for (const auto& c : cases) lines.push_back(pdf_export((d / c.name).string()));
    auto a = answers(d / "data", lines);
    for (size_t i = 0; i < cases.size(); ++i) {
        if (cases[i].error.empty()) {
            EXPECT_EQ(a.at(i)["ok"], OJ(nullptr)) << cases[i].name;
            // The length 6 is given because the literal holds a zero byte; without it the expected
            // string would end after %PDF.
            EXPECT_EQ(read_all(d / cases[i].name), std::string("%PDF\0\xff", 6)) << cases[i].name;
        } else {
            EXPECT_EQ(err(a.at(i)), cases[i].error) << cases[i].name;
            EXPECT_FALSE(fs::exists(d / cases[i].name)) << cases[i].name;
        }
    }

    write_all(d / "old.pdf", "a much longer earlier export");
    // The second and third strings in the NUL cases are built with an explicit length of 5, one
    // zero byte and four characters, so that the zero reaches the command. The two answers show
    // the order of the checks: the wrong ending is reported for ".txt", and the zero byte is
    // noticed once the ending is right.
    auto b = answers(d / "data", {pdf_export((d / "old.pdf").string(), OJ::array()),
                                pdf_export((d / "missing" / "x.pdf").string()),
                                pdf_export((d / "nul\0.txt").string() + std::string("\0.txt", 5)),
                                pdf_export((d / "n").string() + std::string("\0.pdf", 5)),
                                pdf_export((d / "big.pdf").string(), OJ::array({1, 256})),
                                pdf_export((d / "neg.pdf").string(), OJ::array({-1})),
                                pdf_export((d / "frac.pdf").string(), OJ::array({1.5}))});
    EXPECT_EQ(b.at(0)["ok"], OJ(nullptr));
    // An empty array is a valid export and gives an empty file; none of the longer earlier text
    // may remain.
    EXPECT_EQ(read_all(d / "old.pdf"), "");
    EXPECT_EQ(err(b.at(1)), "Cannot write file: " + (d / "missing" / "x.pdf").string() + ": No such file or directory (os error 2)");
    EXPECT_FALSE(fs::exists(d / "missing"));
    EXPECT_EQ(err(b.at(2)), "Export path must end in .pdf");
    EXPECT_EQ(err(b.at(3)), "Invalid path");
    // A path cut at its zero byte would have created a file named "n".
    EXPECT_FALSE(fs::exists(d / "n"));
    // 256, -1 and 1.5 are not byte values, so they fail while the arguments are read, before a
    // file is touched. rfind with position 0 matches at the start alone, which leaves the rest of
    // the message free.
    for (size_t i = 4; i < 7; ++i)
        EXPECT_EQ(err(b.at(i)).rfind("invalid args `data` for command `write_pdf_export`: ", 0), 0u) << err(b.at(i));
    EXPECT_FALSE(fs::exists(d / "big.pdf"));

    // An export that cannot be written whole leaves the earlier file as it
    // was, and neither its temporary nor the note of it in the data folder.
    TempDir e;
    write_all(e / "kept.pdf", "the earlier export");
    std::vector<OJ> c;
    {
        // 10000 bytes against a limit of 4096 make the write fail partway, after the export has
        // begun. The braces end the limit's life before the checks.
        testkit::FileSizeLimit limit(4096);
        c = answers(e / "data", {pdf_export((e / "kept.pdf").string(), OJ(std::vector<int>(10000, 37)))});
    }
    EXPECT_EQ(err(c.at(0)), "Cannot write file: " + (e / "kept.pdf").string() + ": File too large (os error 27)");
    EXPECT_EQ(read_all(e / "kept.pdf"), "the earlier export");
    std::vector<std::string> left;
    for (const auto& entry : fs::directory_iterator(e.path())) left.push_back(entry.path().filename().string());
    std::sort(left.begin(), left.end());
    // Listing the whole folder catches a leftover temporary whatever its name is.
    EXPECT_EQ(left, (std::vector<std::string>{"data", "kept.pdf"}));
    EXPECT_EQ(testkit::files_below(e / "data"), std::vector<std::string>{});
}

// A file that a save, an export, a backup or a restore replaces keeps the
// mode the user gave it.
TEST(FileCommands, ReplacedFilesKeepTheirMode) {
    TempDir d;
    const fs::path data = d / "data";
    fs::create_directories(data);
    const std::string settings = R"({"ollama_url":"u","llm_model":"l","embed_model":"e"})";
    struct Case {
        fs::path file;
        std::string before;
        std::vector<std::string> commands;
    };
    // The last case restores over settings.json from an archive that its own first line makes,
    // which is why an await line stands between the two. It is the restore, the last command, that
    // must replace the file and keep its mode.
    const std::vector<Case> cases = {
        {data / "settings.json", "{}", {cmd_line("settings_save", {{"settings", OJ::parse(settings)}})}},
        {data / "library.json", R"({"books": []})", {cmd_line("library_save", {{"books", OJ::array()}})}},
        {d / "report.pdf", "an earlier export", {pdf_export((d / "report.pdf").string())}},
        {d / "b.tomevabak", "an earlier backup", {cmd_line("backup_create", {{"destPath", (d / "b.tomevabak").string()}})}},
        {data / "settings.json", settings,
         {cmd_line("backup_create", {{"destPath", (d / "r.tomevabak").string()}}), R"({"await": 0})",
          cmd_line("backup_restore", {{"srcPath", (d / "r.tomevabak").string()}})}},
    };
    // Gives the file's identity on disk, or 0 if it cannot be read. A file moved into place has
    // another inode than the one it replaces, while a file rewritten in place keeps its own.
    auto inode = [](const fs::path& p) {
        struct stat st {};
        return ::stat(p.c_str(), &st) == 0 ? st.st_ino : ino_t(0);
    };
    for (const auto& c : cases) {
        // Two modes are tried so that a command giving new files one fixed mode fails at least
        // once. The trace prints them in decimal: 0600 shows as 384 and 0640 as 416.
        for (mode_t mode : {mode_t(0600), mode_t(0640)}) {
            SCOPED_TRACE(c.commands.back().substr(0, 40) + " " + std::to_string(mode));
            write_all(c.file, c.before);
            fs::permissions(c.file, fs::perms(mode));
            const ino_t before = inode(c.file);
            for (const auto& a : answers(data, c.commands)) EXPECT_FALSE(a.contains("err")) << a.dump();
            // Without this check the next one would prove little, since a file rewritten in place
            // keeps its mode anyway.
            EXPECT_NE(inode(c.file), before) << c.file << " was not replaced";
            EXPECT_EQ(fs::status(c.file).permissions(), fs::perms(mode)) << c.file;
            fs::remove(c.file);
        }
    }
}

TEST(FileCommands, DevelopmentCommandsAreClosed) {
    TempDir d;
    // The calls with a missing path and with a string as data get argument errors, not the
    // "disabled" text, so arguments are read before the refusal. The well-formed calls reach the
    // refusal itself.
    auto a = answers(d.path(), {cmd_line("is_dev_build"),
                                cmd_line("dev_read_text_file", {{"path", (d / "x").string()}}),
                                cmd_line("dev_read_text_file"),
                                cmd_line("dev_append_log", {{"filename", "log.txt"}, {"content", "c"}}),
                                cmd_line("dev_log_append", {{"filename", "log.txt"}, {"data", {1, 2}}}),
                                cmd_line("dev_log_append", {{"filename", "log.txt"}, {"data", "x"}})});
    EXPECT_EQ(a.at(0)["ok"], false);
    EXPECT_EQ(err(a.at(1)), "dev_read_text_file is disabled in release builds");
    EXPECT_EQ(err(a.at(2)),
              "invalid args `path` for command `dev_read_text_file`: command dev_read_text_file missing required key path");
    EXPECT_EQ(err(a.at(3)), "dev_append_log is disabled in release builds");
    EXPECT_EQ(err(a.at(4)), "dev_log_append is disabled in release builds");
    EXPECT_EQ(err(a.at(5)).rfind("invalid args `data` for command `dev_log_append`: ", 0), 0u);
    // A default-made iterator is the end position, so equality means the folder is empty: neither
    // a log nor any other file was created.
    EXPECT_EQ(fs::directory_iterator(d.path()), fs::directory_iterator());
}

// A folder whose file system refuses locks (NFS without its lock service
// answers ENOLCK, some FUSE mounts EOPNOTSUPP) takes notes, exports and
// backups all the same, and keeps nothing else; where the lock fails for
// another reason the command names that cause and leaves nothing.
TEST(FileCommands, FoldersWithoutLocksTakeNotesExportsAndBackups) {
    // The first two errors mean that the file system has no locks to give, and the commands go on
    // without one. EIO stands for a real failure and has to stop them.
    for (const std::string refusal : {"ENOLCK", "EOPNOTSUPP", "EIO"}) {
        SCOPED_TRACE(refusal);
        TempDir d;
        const fs::path data = d / "data", shared = d / "shared";
        fs::create_directories(shared);
        // The notes folder lies below the shared one, so the saved note meets the refused lock
        // just as the export and the backup do. The same settings go to disk and into the save
        // command.
        const OJ settings{{"ollama_url", "u"}, {"llm_model", "l"}, {"embed_model", "e"}, {"scratchpad_dir", (shared / "notes").string()}};
        fs::create_directories(data);
        write_all(data / "settings.json", settings.dump());
        auto run = testkit::run_cmd(
            data,
            {cmd_line("scratchpad_save", {{"settings", settings}, {"query", "q"}, {"output", "o"}, {"sources", "s"},
                                          {"template", "npc"}, {"savedAt", "2024-05-01T12:00:00Z"}}),
             pdf_export((shared / "report.pdf").string()),
             cmd_line("backup_create", {{"destPath", (shared / "b.zip").string()}})},
            {{"LD_PRELOAD", (testkit::bin_dir() / "libno_locks_preload.so").string()},
             {"TOMEVA_TEST_NO_LOCKS_DIR", shared.string()},
             {"TOMEVA_TEST_NO_LOCKS_ERRNO", refusal}});
        auto a = run.answers();
        ASSERT_EQ(a.size(), 3u) << run.stderr_text;
        if (refusal == "EIO") {
            EXPECT_EQ(err(a[0]), "Cannot write: Input/output error (os error 5)");
            EXPECT_EQ(err(a[1]), "Cannot write file: " + (shared / "report.pdf").string() + ": Input/output error (os error 5)");
            EXPECT_EQ(err(a[2]), "Cannot create backup file: " + (shared / "b.zip").string() +
                                     ": Input/output error (os error 5)");
            EXPECT_EQ(testkit::files_below(shared), std::vector<std::string>{});
        } else {
            for (const auto& answer : a) EXPECT_TRUE(answer.contains("ok")) << answer.dump();
            // The note's name comes from savedAt and template: 2024-05-01T12:00:00Z with "npc"
            // gives 2024-05-01_1200_npc.md.
            EXPECT_EQ(testkit::files_below(shared),
                      (std::vector<std::string>{"b.zip", "notes/2024-05-01_1200_npc.md", "report.pdf"}));
        }
        // Checked for all three errors, so a record of a temporary left in the data folder shows
        // up both after success and after failure.
        EXPECT_EQ(testkit::files_below(data), (std::vector<std::string>{"data.lock", "settings.json"}));
    }
}

// An export or a backup over a symbolic link writes the file the link leads
// to and keeps the link; over a named pipe, a socket or a device it is
// refused, and that entry stays what it was.
TEST(FileCommands, ExportsAndBackupsWriteThroughLinksAndReplaceNoOtherKindOfFile) {
    TempDir d;
    const fs::path data = d / "data", out = d / "out", real = d / "real";
    fs::create_directories(data);
    fs::create_directories(out);
    fs::create_directories(real);
    // Holds what differs between the two commands, so that one loop can put both through the same
    // kinds of target: how to build the line, how to tell that a file was written, and how a
    // refusal begins.
    struct Command {
        std::string name, refused;  // refused: the answer's start, before the path
        std::function<std::string(const fs::path&)> line;
        std::function<bool(const fs::path&)> written;
    };
    const std::vector<Command> commands = {
        {"export", "Cannot write file: ", [](const fs::path& p) { return pdf_export(p.string()); },
         [](const fs::path& p) { return read_all(p) == std::string("%PDF\0\xff", 6); }},
        {"backup", "Cannot create backup file: ",
         [](const fs::path& p) { return cmd_line("backup_create", {{"destPath", p.string()}}); },
         [](const fs::path& p) {
             // A backup counts as written when the archive's entries can be listed and
             // manifest.json is the last of them.
             const auto names = testkit::entry_names(p);
             return !names.empty() && names.back() == "manifest.json";
         }},
    };
    for (const auto& c : commands) {
        SCOPED_TRACE(c.name);
        // Backups get names ending in .pdf too. The export insists on that ending and the backup
        // accepts it, so both can share these paths; the command's name in each keeps the rounds
        // apart.
        const fs::path file = real / ("old-" + c.name + ".pdf"), link = out / ("link-" + c.name + ".pdf");
        const fs::path chain = out / ("chain-" + c.name + ".pdf"), dangling = out / ("new-" + c.name + ".pdf");
        const fs::path plain = out / ("plain-" + c.name + ".pdf"), fifo = out / ("pipe-" + c.name + ".pdf");
        const fs::path sock = out / ("sock-" + c.name + ".pdf");
        write_all(file, "the earlier file");
        write_all(plain, "the earlier file");
        fs::create_symlink(file, link);
        // This link holds a bare file name, which is resolved from the folder the link is in.
        // Following it takes two steps, chain to link and link to file.
        fs::create_symlink(link.filename(), chain);
        // The target does not exist yet, so the command has to create it in the other folder and
        // not put a file in the link's place.
        fs::create_symlink(real / ("made-" + c.name + ".pdf"), dangling);
        // Opening a pipe for writing can block until a reader comes, so the command has to
        // recognise it by its type and not by trying to write.
        ASSERT_EQ(::mkfifo(fifo.c_str(), 0644), 0);
        ASSERT_TRUE(make_socket_file(sock));
        auto a = answers(data, {c.line(plain), c.line(link), c.line(chain), c.line(dangling), c.line(fifo), c.line(sock)});
        for (size_t i = 0; i < 4; ++i) EXPECT_FALSE(a.at(i).contains("err")) << a.at(i).dump();
        EXPECT_TRUE(c.written(plain));
        // Both link and chain end at this file, so it is written twice; the checks on the links
        // below show that neither was replaced by a file.
        EXPECT_TRUE(c.written(file));
        EXPECT_TRUE(c.written(real / ("made-" + c.name + ".pdf")));
        for (const auto& l : {link, chain, dangling}) EXPECT_TRUE(fs::is_symlink(l)) << l;
        // The two commands word the refusal differently: the export runs on after the path with "
        // is not", the backup puts a colon there.
        const std::string how = c.name == "export" ? " is not a regular file (" : ": not a regular file (";
        EXPECT_EQ(err(a.at(4)), c.refused + fifo.string() + how + "a named pipe)");
        EXPECT_EQ(err(a.at(5)), c.refused + sock.string() + how + "a socket)");
        EXPECT_TRUE(fs::is_fifo(fifo));
        EXPECT_TRUE(fs::is_socket(sock));
    }
    // Nothing else was made beside the targets.
    std::vector<std::string> names;
    for (const auto& dir : {out, real})
        for (const auto& entry : fs::directory_iterator(dir)) names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    // Each command accounts for six names in out (plain, link, chain, new, pipe, sock) and two in
    // real (old, made), so two commands make 2 * 8 = 16. A temporary left behind would raise the
    // count.
    EXPECT_EQ(names.size(), 16u) << testing::PrintToString(names);
}

// A refusal names the file the user chose or knows, and the cause.
TEST(FileCommands, RefusalsNameTheFileAndTheCause) {
    TempDir d;
    const fs::path data = d / "data", out = d / "out";
    fs::create_directories(data);
    fs::create_directories(out / "folder.pdf");
    fs::create_directories(out / "folder.zip");
    write_all(out / "own.pdf", "the user's file");
    write_all(out / "mounted.pdf", "a file mounted over another");
    // Binds one file over the other, which makes mounted.pdf a mount point. Linux refuses to
    // rename a file onto a mount point with EBUSY, number 16, and that is the failure the third
    // case expects.
    testkit::BindMount bound(out / "own.pdf", out / "mounted.pdf");
    const std::string ok_settings = R"({"ollama_url":"u","llm_model":"l","embed_model":"e"})";
    struct Case {
        std::string line, said;
        bool needs_mount = false;
    };
    const std::vector<Case> cases = {
        {pdf_export((out / "folder.pdf").string()), "Cannot write file: " + (out / "folder.pdf").string() + ": Is a directory (os error 21)"},
        {cmd_line("backup_create", {{"destPath", (out / "folder.zip").string()}}), "Cannot create backup file: " + (out / "folder.zip").string() + ": Is a directory (os error 21)"},
        {pdf_export((out / "mounted.pdf").string()),
         "Cannot write file: " + (out / "mounted.pdf").string() + ": Device or resource busy (os error 16)", true},
    };
    std::vector<std::string> lines;
    for (const auto& c : cases) lines.push_back(c.line);
    auto a = answers(data, lines);
    for (size_t i = 0; i < cases.size(); ++i) {
        if (cases[i].needs_mount && !bound.mounted) continue;  // mounting needs root
        EXPECT_EQ(err(a.at(i)), cases[i].said);
    }
    EXPECT_TRUE(fs::is_empty(out / "folder.pdf"));
    // While the mount holds, both names lead to the same file, so falling back to writing
    // mounted.pdf in place would change this text.
    EXPECT_EQ(read_all(out / "own.pdf"), "the user's file");
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(out)) names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"folder.pdf", "folder.zip", "mounted.pdf", "own.pdf"}));

    // A save the data folder's disk cannot take names the file it replaces,
    // not its temporary; the file stays as it was.
    testkit::SmallDisk disk(data, 1u << 20);
    if (!disk.mounted()) return;
    write_all(data / "settings.json", ok_settings);
    ASSERT_TRUE(disk.make_read_only());
    auto b = answers(data, {cmd_line("settings_save", {{"settings", OJ::parse(ok_settings)}})});
    EXPECT_EQ(err(b.at(0)), "Cannot write " + (data / "settings.json").string() + ": Read-only file system (os error 30)");
    EXPECT_EQ(read_all(data / "settings.json"), ok_settings);
}

namespace {

// A data folder as a user has it: the settings naming a notes folder beside
// it, a book with its store, the registry, the campaigns, a saved note and
// the folder's lock.
struct LivedIn {
    // The notes folder lies beside the data folder, not in it, and is known to the program through
    // scratchpad_dir in settings.json. A test that spoils that file therefore also hides where the
    // notes are.
    fs::path data, notes;
    explicit LivedIn(const fs::path& root) : data(root / "data"), notes(root / "notes") {
        fs::create_directories(data / "indexes");
        fs::create_directories(notes);
        write_all(data / "settings.json", OJ{{"ollama_url", "u"}, {"llm_model", "l"}, {"embed_model", "e"},
                                             {"scratchpad_dir", notes.string()}}.dump());
        write_all(data / "library.json",
                  OJ{{"books", {{{"id", "b1"}, {"name", "Small2"}, {"path", (data / "indexes" / "b1.db").string()},
                                 {"pdf_path", "/books/small.pdf"}, {"chunks", 1}, {"indexed", true}}}}}.dump());
        write_all(data / "campaigns.json", R"({"campaigns": []})");
        testkit::write_db(data / "library_index.db", 0);
        testkit::write_db(data / "indexes" / "b1.db", 200000);
        write_all(data / "data.lock", "");
        write_all(notes / "n.md", "<!---\nquery: q\n--->\n\n# q\n\na saved note\n");
    }
    // Every file of both folders with its size and a digest of its bytes.
    std::map<std::string, std::string> state() const {
        std::map<std::string, std::string> all;
        auto digest = [](const std::string& bytes) {
            return std::to_string(bytes.size()) + " bytes, " + std::to_string(std::hash<std::string>{}(bytes));
        };
        for (auto& [name, bytes] : testkit::tree(data)) all[name] = digest(bytes);
        for (auto& [name, bytes] : testkit::tree(notes)) all["notes/" + name] = digest(bytes);
        return all;
    }
};

std::string backup_line(const fs::path& dest) { return cmd_line("backup_create", {{"destPath", dest.string()}}); }

}  // namespace

// An export or a backup that would land in the data folder (its files or
// folders) once every link of its path is followed, or that would replace a
// saved note, is refused before anything is written, and nothing of the data
// changes; a new file beside the notes takes an export.
TEST(FileCommands, ExportsAndBackupsNeverLandInTheData) {
    // The target is a function because the real paths are known only once a temporary folder
    // exists, and each run makes a new one.
    struct Link {
        std::string name;
        std::function<fs::path(const LivedIn&)> to;
    };
    // The links cover single files, a chain of two, a relative target resolved from out, a target
    // that does not exist yet, and whole folders. A check on the path as typed would miss them
    // all, since each lies in out.
    const std::vector<Link> links = {
        {"settings.pdf", [](const LivedIn& h) { return h.data / "settings.json"; }},
        {"library.pdf", [](const LivedIn& h) { return h.data / "library.json"; }},
        {"registry.pdf", [](const LivedIn& h) { return h.data / "library_index.db"; }},
        {"store.pdf", [](const LivedIn& h) { return h.data / "indexes" / "b1.db"; }},
        {"lock.pdf", [](const LivedIn& h) { return h.data / "data.lock"; }},
        {"note.pdf", [](const LivedIn& h) { return h.notes / "n.md"; }},
        {"chain.pdf", [](const LivedIn&) { return fs::path("chain-2.pdf"); }},
        {"chain-2.pdf", [](const LivedIn& h) { return h.data / "indexes" / "b1.db"; }},
        {"relative.pdf", [](const LivedIn&) { return fs::path("../data/library.json"); }},
        {"dangling.pdf", [](const LivedIn& h) { return h.data / "indexes" / "new.pdf"; }},
        {"dirlink", [](const LivedIn& h) { return h.data; }},
        {"notes-link", [](const LivedIn& h) { return h.notes; }},
    };
    enum Why { Written, InData, InNotes, TheNote };
    struct Case {
        std::string dest;  // below the folder "out" beside the data, or "notes/..."
        Why export_why, backup_why;
    };
    // The two columns differ where notes are concerned: a backup is kept out of the whole notes
    // folder, while an export may add a new file there and is refused only over the saved note. So
    // notes/new.pdf is written by the export and refused to the backup.
    const std::vector<Case> cases = {
        {"plain.pdf", Written, Written},
        {"settings.pdf", InData, InData},
        {"library.pdf", InData, InData},
        {"registry.pdf", InData, InData},
        {"store.pdf", InData, InData},
        {"lock.pdf", InData, InData},
        {"note.pdf", TheNote, InNotes},
        {"chain.pdf", InData, InData},
        {"relative.pdf", InData, InData},
        {"dangling.pdf", InData, InData},
        {"dirlink/new.pdf", InData, InData},
        {"dirlink/indexes/b1.pdf", InData, InData},
        {"notes-link/n.pdf", Written, InNotes},
        {"notes/new.pdf", Written, InNotes},
    };
    // Where settings.json does not read, the notes folder is not known: an
    // export that would replace a file named as a note is refused in the
    // backup's words, which then refuses every destination.
    for (const auto& c : cases) {
        // Each destination runs four times, export and backup with readable and unreadable
        // settings, which makes 14 * 4 = 56 runs. Each gets its own home, so one run cannot affect
        // the next.
        for (const auto& [is_export, settings_read] : {std::pair{true, true}, {false, true}, {true, false}, {false, false}}) {
            TempDir d;
            const LivedIn home(d.path());
            const fs::path out = d / "out";
            fs::create_directories(out);
            write_all(out / "plain.pdf", "an earlier export");
            for (const auto& l : links) fs::create_symlink(l.to(home), out / l.name);
            // "notes/new.pdf" goes straight below the root, to the real notes folder.
            // "notes-link/n.pdf" does not start with "notes/", so it stays below out and passes
            // through the link.
            const fs::path dest = c.dest.starts_with("notes/") ? d / c.dest : out / c.dest;
            SCOPED_TRACE((is_export ? "export to " : "backup to ") + dest.string() +
                         (settings_read ? "" : ", settings.json unreadable"));
            if (!settings_read) write_all(home.data / "settings.json", "{\"ollama_url\": ");
            // Taken after settings.json is spoiled; any earlier, and the test's own change would
            // count as damage done by the command.
            const auto before = home.state();
            const OJ a = answers(home.data, {is_export ? pdf_export(dest.string()) : backup_line(dest)}).at(0);
            const Why why = is_export ? c.export_why : c.backup_why;
            const std::string unreadable = "Cannot read " + (home.data / "settings.json").string() + ": ";
            const std::string refused = (is_export ? "Cannot write file: " : "Cannot back up to ") + dest.string() + ": ";
            // This branch must come first, as unreadable settings override the table for backups
            // and for an export over the note. Other exports keep their usual outcome:
            // settings.pdf is still refused as lying in the data folder, and plain.pdf is still
            // written.
            if (!settings_read && (!is_export || why == TheNote)) {
                EXPECT_TRUE(err(a).starts_with((is_export ? refused : "") + unreadable)) << err(a);
            } else if (why == Written) {
                EXPECT_TRUE(a.contains("ok")) << a.dump();
                if (is_export) EXPECT_EQ(read_all(dest), std::string("%PDF\0\xff", 6));
                else EXPECT_EQ(testkit::entry_names(dest).back(), "manifest.json");
                // Two of the destinations lie in the notes folder, so an export left there would
                // make the state below differ from the one before.
                fs::remove(dest);
            } else if (why == InData) {
                EXPECT_EQ(err(a), refused + "it lies in the data folder " + home.data.string() + ". Choose a place outside it.");
            } else if (why == InNotes) {
                EXPECT_EQ(err(a), refused + "it lies in the notes folder " + home.notes.string() + ". Choose a place outside it.");
            } else {
                EXPECT_EQ(err(a), refused + "it is the saved note " + (home.notes / "n.md").string() + ". Choose another file.");
            }
            EXPECT_EQ(home.state(), before);
            for (const auto& l : links) EXPECT_TRUE(fs::is_symlink(out / l.name)) << l.name;
        }
    }
}

// A folder link that another program flips between a harmless folder and
// the data folder while backups and exports go through it: each command
// writes into the folder it checked, so nothing lands in the data folder and
// no sound book is blamed for a snapshot taken on the other side.
TEST(FileCommands, AFolderLinkSwappedMeanwhileLeadsNothingIntoTheData) {
    TempDir d;
    const LivedIn home(d.path());
    const fs::path out = d / "out", harmless = out / "harmless", flip = out / "dirlink";
    fs::create_directories(harmless);
    write_all(harmless / "library.json", "the user's own file");
    write_all(harmless / "library.pdf", "the user's own file");
    fs::create_symlink(harmless, flip);
    const auto before = home.state();
    constexpr int kRounds = 150;
    std::vector<std::string> input;
    for (int i = 0; i < kRounds; ++i) {
        // Both names already exist in the harmless folder, and library.json exists in the data
        // folder as well. A backup that followed the link after it had flipped would overwrite the
        // real library, which the final state would show.
        input.push_back(backup_line(flip / "library.json"));
        input.push_back(pdf_export((flip / "library.pdf").string()));
    }
    std::atomic<bool> done = false;
    std::atomic<uint64_t> swaps = 0;
    std::thread swapper([&] {
        // The new link is made under another name and then renamed over the old one. A rename
        // replaces the link itself in one step, so the commands find a link there at any moment;
        // removing and recreating it in place would leave gaps.
        const fs::path next = out / ".next";
        for (bool to_data = true; !done; to_data = !to_data) {
            fs::remove(next);
            fs::create_symlink(to_data ? home.data : harmless, next);
            fs::rename(next, flip);
            ++swaps;
        }
    });
    // The swapper runs before the commands start and after they end.
    while (swaps < 100) std::this_thread::yield();
    auto run = testkit::run_cmd(home.data, input);
    const uint64_t swapped_during = swaps;
    done = true;
    swapper.join();
    EXPECT_GT(swaps.load(), swapped_during);
    const auto a = run.answers();
    ASSERT_EQ(a.size(), size_t(2 * kRounds)) << run.stderr_text;
    // Indexed by is_export: 0 counts backups and 1 counts exports.
    int written[2] = {0, 0}, refused[2] = {0, 0};
    for (size_t i = 0; i < a.size(); ++i) {
        // The lines were added in pairs, backup first, so odd positions are exports.
        const bool is_export = i % 2 == 1;
        if (a[i].contains("ok")) {
            ++written[is_export];
            continue;
        }
        ++refused[is_export];
        const fs::path dest = flip / (is_export ? "library.pdf" : "library.json");
        // How many commands are written or refused depends on timing, so the counts are printed
        // and not checked. What is fixed is that there are two outcomes: success, or this exact
        // refusal. An answer that blames a book or reports a missing folder fails here.
        EXPECT_EQ(err(a[i]), (is_export ? "Cannot write file: " : "Cannot back up to ") + dest.string() +
                                 ": it lies in the data folder " + home.data.string() + ". Choose a place outside it.");
    }
    std::printf("backups: %d written, %d refused; exports: %d written, %d refused; %llu swaps\n", written[0],
                refused[0], written[1], refused[1], static_cast<unsigned long long>(swaps.load()));
    EXPECT_EQ(home.state(), before);
    // The harmless folder held these two names from the start, so a third would be a temporary
    // left by a command that lost its folder midway.
    EXPECT_EQ(testkit::files_below(harmless), (std::vector<std::string>{"library.json", "library.pdf"}));
}
