#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cmath>
#include <functional>
#include <memory>
#include <random>
#include <set>
#include <sstream>
#include <thread>

#include <fmt/format.h>

#include "kit/backup_archives.hpp"
#include "kit/kit.hpp"
#include "kit/sql_rows.hpp"
#include "support/sqlite.hpp"

using namespace tomeva;
using testkit::cmd_line;
using testkit::read_all;
using testkit::TempDir;
using testkit::write_all;
using OJ = nlohmann::ordered_json;
namespace fs = std::filesystem;

namespace {

// A store of about `bytes` bytes whose `meta` row tells which state it is of.
void write_store(const fs::path& path, const std::string& generation, size_t bytes) {
    fs::create_directories(path.parent_path());
    auto db = db::open(path);
    ASSERT_TRUE(db) << db.error().message;
    ASSERT_TRUE(db->exec("CREATE TABLE meta(key TEXT, value TEXT); CREATE TABLE chunks(x BLOB)"));
    ASSERT_TRUE(db->exec("INSERT INTO meta VALUES ('generation', '" + generation + "')"));
    ASSERT_TRUE(db->exec("BEGIN"));
    for (size_t done = 0; done < bytes; done += 8000) ASSERT_TRUE(db->exec("INSERT INTO chunks VALUES (randomblob(8000))"));
    ASSERT_TRUE(db->exec("COMMIT"));
}

// A data folder holding the books `ids`, each with its store.
void write_state(const fs::path& data, const std::vector<std::string>& ids, const std::string& generation) {
    OJ books = OJ::array();
    for (const auto& id : ids) {
        auto store = data / "indexes" / (id + ".db");
        write_store(store, generation, 3u << 20);
        books.push_back({{"id", id}, {"name", id}, {"path", store.string()}, {"pdf_path", "/books/" + id + ".pdf"},
                         {"chunks", 1}, {"indexed", true}});
    }
    write_all(data / "library.json", OJ{{"books", books}}.dump(2));
    write_all(data / "campaigns.json", OJ{{"campaigns", OJ::array()}}.dump());
    write_all(data / "settings.json", OJ{{"ollama_url", generation}, {"llm_model", "l"}, {"embed_model", "e"}}.dump());
    fs::create_directories(data / "scratchpad");
    write_all(data / "scratchpad" / (generation + ".md"), "<!---\nquery: " + generation + "\n--->\n");
}

std::map<std::string, std::string> tree(const fs::path& root) {
    std::map<std::string, std::string> out;
    for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it)
        if (it->is_regular_file()) out[fs::relative(it->path(), root).string()] = read_all(it->path());
    return out;
}

// The paths whose content differs between two trees, or that one lacks.
std::string differing(const std::map<std::string, std::string>& a, const std::map<std::string, std::string>& b) {
    std::string out;
    for (const auto& [k, v] : a)
        if (!b.count(k) || b.at(k) != v) out += " " + k;
    for (const auto& [k, v] : b)
        if (!a.count(k)) out += " " + k;
    return out;
}

// Files a restore or a store write leaves only while it runs.
std::vector<std::string> half_files(const fs::path& root) {
    std::vector<std::string> out;
    for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
        const std::string name = it->path().filename().string();
        if (name.starts_with(".restore") || name.ends_with(".restoring") || name.ends_with(".tmp") ||
            name.ends_with("-wal") || name.ends_with("-journal"))
            out.push_back(fs::relative(it->path(), root).string());
    }
    return out;
}

// library.json loads and every book it lists has a sound store.
void expect_listed_stores_sound(const fs::path& data, const std::string& when) {
    OJ lib = OJ::parse(read_all(data / "library.json"), nullptr, false);
    ASSERT_TRUE(lib.is_object() && lib["books"].is_array()) << when;
    for (const auto& b : lib["books"]) {
        const fs::path store = b["path"].get<std::string>();
        ASSERT_TRUE(fs::exists(store)) << when << ": " << store;
        EXPECT_EQ(testkit::sql_rows(store, "PRAGMA integrity_check"), std::vector<std::string>{"ok"}) << when << ": " << store;
    }
}

// Runs the program on `input` (with `env` set) and kills it `after` the file
// `appears` exists (the swap of a restore has begun then), or when it has ended.
void kill_when_file_appears(const std::vector<std::string>& argv, const std::string& input, const fs::path& appears,
                            std::chrono::microseconds after,
                            const std::vector<std::pair<std::string, std::string>>& env = {}) {
    int in[2];
    ASSERT_EQ(pipe2(in, O_CLOEXEC), 0);
    int null = open("/dev/null", O_WRONLY | O_CLOEXEC);
    ASSERT_GE(null, 0);
    pid_t pid = testkit::start_child({.argv = argv, .env = env, .fds = {{in[0], 0}, {null, 1}, {null, 2}}});
    close(in[0]);
    close(null);
    ASSERT_GT(pid, 0);
    [[maybe_unused]] ssize_t n = write(in[1], input.data(), input.size());
    const auto give_up = std::chrono::steady_clock::now() + testkit::kEventGuard;
    while (!fs::exists(appears) && waitpid(pid, nullptr, WNOHANG) == 0 && std::chrono::steady_clock::now() < give_up)
        std::this_thread::sleep_for(std::chrono::microseconds(50));
    std::this_thread::sleep_for(after);
    kill(pid, SIGKILL);
    while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
    close(in[1]);
}

}  // namespace

// A restore of a several-book archive killed at random moments: the books
// library.json lists always have whole stores, and after the next start the
// data folder is the old one or the new one, with nothing half-written.
TEST(RestoreKill, KilledRestoreLeavesTheOldFolderOrTheNewOne) {
    TempDir d;
    const fs::path data = d / "data", pristine = d / "pristine", archive = d / "b.tomevabak";
    write_state(data, {"b", "c", "d", "e"}, "new");
    auto made = testkit::run_cmd(data, {cmd_line("backup_create", {{"destPath", archive.string()}})});
    ASSERT_EQ(made.answers().size(), 1u) << made.stderr_text;
    ASSERT_TRUE(made.answers()[0].contains("ok")) << made.answers()[0].dump();
    fs::remove_all(data);
    write_state(data, {"a", "b"}, "old");
    fs::copy(data, pristine, fs::copy_options::recursive);
    const auto old_tree = tree(data);

    const std::string input = cmd_line("backup_restore", {{"srcPath", archive.string()}}) + "\n";
    const auto started = std::chrono::steady_clock::now();
    auto whole = testkit::run_cmd(data, {cmd_line("backup_restore", {{"srcPath", archive.string()}})});
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
    ASSERT_TRUE(whole.answers().at(0).contains("ok")) << whole.answers()[0].dump();
    const auto new_tree = tree(data);
    ASSERT_NE(new_tree, old_tree);

    const auto seed = testkit::kill_seed();
    std::mt19937 rng(seed);
    // Half the kills fall anywhere in the run, half in the swap, which takes
    // a few milliseconds once the journal is in place.
    std::uniform_int_distribution<int> when(0, int(took.count()));
    std::uniform_int_distribution<int> into_swap_us(0, 6000);
    int olds = 0, news = 0, finished = 0;
    const std::vector<std::string> argv = {(testkit::bin_dir() / "tomeva_cmd").string(), "--data-dir", data.string()};
    const int rounds = testkit::kill_rounds(12);
    for (int round = 0; round < rounds; ++round) {
        const bool in_swap = round % 2 == 1;
        const int after = in_swap ? into_swap_us(rng) : when(rng);
        SCOPED_TRACE(in_swap ? fmt::format("killed {} us into the swap (TOMEVA_KILL_SEED={})", after, seed)
                             : fmt::format("killed after {} ms of {} (TOMEVA_KILL_SEED={})", after, took.count(), seed));
        fs::remove_all(data);
        fs::copy(pristine, data, fs::copy_options::recursive);
        if (in_swap)
            kill_when_file_appears(argv, input, data / ".restore.journal", std::chrono::microseconds(after));
        else
            testkit::kill_program_after(argv, std::chrono::milliseconds(after), input);
        expect_listed_stores_sound(data, "after the kill");

        auto next = testkit::run_cmd(data, {cmd_line("library_load")});
        ASSERT_EQ(next.answers().size(), 1u) << next.stderr_text;
        if (next.stderr_text.find("[restore] finished") != std::string::npos) ++finished;
        EXPECT_TRUE(next.answers()[0]["ok"].is_array()) << next.answers()[0].dump();
        const auto now = tree(data);
        if (now == old_tree) ++olds;
        else if (now == new_tree) ++news;
        else
            ADD_FAILURE() << "the data folder is neither the old one (differs in" << differing(now, old_tree)
                          << ") nor the new one (differs in" << differing(now, new_tree) << ")";
        EXPECT_EQ(half_files(data), std::vector<std::string>{});
        expect_listed_stores_sound(data, "after the next start");
    }
    std::printf("%d killed restores: %d left the old folder, %d the new one (%d of them finished at the next start)\n",
                rounds, olds, news, finished);
}

// A notes folder whose file system has neither renames that do not replace
// nor hard links (an SMB share, some FUSE mounts), on the data folder's disk
// or on one of its own: a restore killed in its swap, and finished at the
// next start, leaves each note whole under its own name, and only there.
TEST(RestoreKill, NotesFolderWithoutLinksGetsEachNoteWholeOnce) {
    TempDir d;
    const fs::path archive = d / "b.tomevabak";
    {
        const fs::path src = d / "src";
        write_state(src, {"b"}, "new");
        for (int i = 0; i < 16; ++i)
            write_all(src / "scratchpad" / fmt::format("n{:02}.md", i),
                      "<!---\nquery: n\n--->\n" + std::string(1u << 20, char('a' + i)));
        // Settings that name a notes folder of their own: the notes go into the one in force.
        write_all(src / "settings.json", OJ{{"ollama_url", "new"}, {"llm_model", "l"}, {"embed_model", "e"},
                                            {"scratchpad_dir", (src / "scratchpad").string()}}
                                             .dump());
        auto made = testkit::run_cmd(src, {cmd_line("backup_create", {{"destPath", archive.string()}})});
        ASSERT_TRUE(made.answers().at(0).contains("ok")) << made.answers()[0].dump();
    }
    const std::string input = cmd_line("backup_restore", {{"srcPath", archive.string()}}) + "\n";
    const auto seed = testkit::kill_seed();
    std::mt19937 rng(seed);
    for (const bool own_disk : {false, true}) {
        SCOPED_TRACE(own_disk ? "a notes folder on a disk of its own" : "a notes folder on the data folder's disk");
        TempDir t;
        const fs::path data = t / "data", notes = t / "notes", pristine = t / "pristine";
        std::unique_ptr<testkit::SmallDisk> disk;
        if (own_disk) {
            disk = std::make_unique<testkit::SmallDisk>(notes, 128u << 20);
            if (!disk->mounted()) {
                std::printf("a notes folder on a disk of its own: mounting a small file system needs root\n");
                continue;
            }
        }
        fs::create_directories(notes);
        write_state(data, {"a"}, "old");
        write_all(data / "settings.json",
                  OJ{{"ollama_url", "u"}, {"llm_model", "l"}, {"embed_model", "e"}, {"scratchpad_dir", notes.string()}}.dump());
        fs::copy(data, pristine, fs::copy_options::recursive);
        const std::vector<std::pair<std::string, std::string>> env = {{"TOMEVA_TEST_NO_LINKS", notes.string()}};
        auto reset = [&] {
            fs::remove_all(data);
            fs::copy(pristine, data, fs::copy_options::recursive);
            for (const auto& e : fs::directory_iterator(notes)) fs::remove_all(e.path());
        };
        auto whole = testkit::run_cmd(data, {cmd_line("backup_restore", {{"srcPath", archive.string()}})}, env);
        ASSERT_TRUE(whole.answers().at(0).contains("ok")) << whole.answers()[0].dump();
        const auto restored = tree(notes);
        ASSERT_EQ(restored.size(), 17u);

        // Half the kills fall anywhere in the first 40 ms of the swap, which
        // copying the notes' 16 MB in would take; half from 50 us on, as many
        // at each scale, since renaming them in takes a few milliseconds.
        std::uniform_int_distribution<int> into_swap_us(0, 40000);
        std::uniform_real_distribution<double> log_us(std::log(50.0), std::log(40000.0));
        const std::vector<std::string> argv = {(testkit::bin_dir() / "tomeva_cmd").string(), "--data-dir", data.string()};
        const int rounds = testkit::kill_rounds(8);
        int finished = 0;
        for (int round = 0; round < rounds; ++round) {
            const int after = round % 2 ? int(std::exp(log_us(rng))) : into_swap_us(rng);
            SCOPED_TRACE(fmt::format("killed {} us into the swap (TOMEVA_KILL_SEED={})", after, seed));
            reset();
            kill_when_file_appears(argv, input, data / ".restore.journal", std::chrono::microseconds(after), env);
            auto next = testkit::run_cmd(data, {cmd_line("library_load")}, env);
            finished += next.stderr_text.find("[restore] finished") != std::string::npos;
            EXPECT_EQ(differing(tree(notes), restored), "") << next.stderr_text;
        }
        std::printf("%s: %d of %d restores killed in the swap (finished at the next start)\n",
                    own_disk ? "notes on a disk of their own" : "notes on the data folder's disk", finished, rounds);
    }
}

namespace {

// tomeva_cmd on a data folder whose input stays open for lines sent later;
// its output and standard error go to files of the trial.
class LiveCmd {
public:
    LiveCmd(const fs::path& data, const fs::path& out) : out_(out) {
        int in[2];
        EXPECT_EQ(pipe2(in, O_CLOEXEC), 0);
        int o = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        fs::path err_path = out;
        err_path += ".err";
        int e = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        pid_ = testkit::start_child({.argv = {(testkit::bin_dir() / "tomeva_cmd").string(), "--data-dir", data.string()},
                                     .fds = {{in[0], 0}, {o, 1}, {e, 2}}});
        close(in[0]);
        close(o);
        close(e);
        in_ = in[1];
    }
    ~LiveCmd() {
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            reap();
        }
        if (in_ >= 0) close(in_);
    }
    pid_t pid() const { return pid_; }
    void send(const std::string& line) {
        const std::string text = line + "\n";
        EXPECT_EQ(write(in_, text.data(), text.size()), ssize_t(text.size()));
    }
    // Waits (two minutes at most) until `ready` holds, polling every 50 us, while the program runs.
    bool wait_until(const std::function<bool()>& ready) {
        const auto give_up = std::chrono::steady_clock::now() + testkit::kEventGuard;
        while (std::chrono::steady_clock::now() < give_up) {
            std::error_code ec;
            if (ready()) return true;
            if (waitpid(pid_, nullptr, WNOHANG) != 0) {
                pid_ = -1;
                return ready();
            }
            std::this_thread::sleep_for(std::chrono::microseconds(50));
        }
        return false;
    }
    // The answers so far.
    std::vector<OJ> answers() const {
        std::vector<OJ> out;
        std::istringstream lines(read_all(out_));
        for (std::string l; std::getline(lines, l);) {
            OJ j = OJ::parse(l, nullptr, false);
            if (j.is_object() && (j.contains("ok") || j.contains("err"))) out.push_back(j);
        }
        return out;
    }
    // Ends the input and waits for the program to end; its standard error.
    std::string finish() {
        close(in_);
        in_ = -1;
        reap();
        fs::path err_path = out_;
        err_path += ".err";
        return read_all(err_path);
    }
    void kill_now() {
        kill(pid_, SIGKILL);
        reap();
    }

private:
    void reap() {
        if (pid_ <= 0) return;
        while (waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
        }
        pid_ = -1;
    }
    fs::path out_;
    pid_t pid_ = -1;
    int in_ = -1;
};

std::set<std::string> names_in(const fs::path& dir, std::string_view ending) {
    std::set<std::string> out;
    for (const auto& e : fs::directory_iterator(dir))
        if (e.path().filename().string().ends_with(ending)) out.insert(e.path().filename().string());
    return out;
}

}  // namespace

// Two data folders whose settings name one notes folder on a disk of its own
// (a synced or shared folder), where a restore copies each note beside its
// target first. A start on the other folder while one restores, or after it
// was killed in its swap, touches none of its copies: every note arrives. A
// copy that is gone when it is to be moved in (someone else removed it) is a
// note not written, named in the answer or in the log.
TEST(RestoreKill, NotesFolderSharedByTwoDataFoldersLosesNoNote) {
    TempDir d;
    testkit::SmallDisk disk(d / "notes", 256u << 20);
    if (!disk.mounted()) GTEST_SKIP() << "mounting a small file system needs root";
    const fs::path archive = d / "b.tomevabak";
    constexpr int kNotes = 60;
    std::set<std::string> all;
    {
        const fs::path src = d / "src";
        write_state(src, {"b", "c"}, "new");
        for (int i = 0; i < kNotes; ++i) {
            const std::string name = fmt::format("n{:02}.md", i);
            write_all(src / "scratchpad" / name, "<!---\nquery: " + name + "\n--->\n" + std::string(20000, 'n'));
            all.insert(name);
        }
        fs::remove(src / "scratchpad" / "new.md");
        // Settings that name a notes folder of their own: the notes go into the one in force.
        write_all(src / "settings.json", OJ{{"ollama_url", "new"}, {"llm_model", "l"}, {"embed_model", "e"},
                                            {"scratchpad_dir", (src / "scratchpad").string()}}
                                             .dump());
        auto made = testkit::run_cmd(src, {cmd_line("backup_create", {{"destPath", archive.string()}})});
        ASSERT_TRUE(made.answers().at(0).contains("ok")) << made.answers()[0].dump();
    }
    const OJ settings{{"ollama_url", "u"}, {"llm_model", "l"}, {"embed_model", "e"}, {"scratchpad_dir", (d / "notes").string()}};
    const std::string restore_line = cmd_line("backup_restore", {{"srcPath", archive.string()}});
    auto copies = [&] { return names_in(d / "notes", ".restoring"); };
    const int rounds = testkit::kill_rounds(1);
    int lost = 0, named = 0, gone = 0;
    for (int round = 0; round < rounds; ++round) {
        for (const bool killed : {false, true}) {
            for (const bool remove_one : {false, true}) {
                // Stopped at its first copy: the other folder started, or that
                // copy removed; then it goes on, or is killed in its swap (the
                // other folder started again) and started again.
                SCOPED_TRACE(fmt::format("{}, {}", remove_one ? "its first copy removed" : "the other folder started",
                                         killed ? "then killed in its swap" : "then it goes on"));
                TempDir t;
                const fs::path x = t / "x", y = t / "y";
                for (const auto& data : {x, y}) {
                    write_state(data, {"a"}, "old");
                    fs::remove(data / "scratchpad" / "old.md");
                    write_all(data / "settings.json", settings.dump());
                }
                for (const auto& e : fs::directory_iterator(d / "notes")) fs::remove_all(e.path());
                // A folder where a store's log would be: the swap cannot go
                // on, and the copies stay, until it goes.
                const fs::path blocker = x / "indexes" / "b.db-wal";
                fs::create_directories(blocker / "blocker");
                LiveCmd restoring(x, t / "x.out");
                restoring.send(restore_line);
                ASSERT_TRUE(restoring.wait_until([&] { return !copies().empty(); })) << read_all(t / "x.out");
                kill(restoring.pid(), SIGSTOP);
                const auto placed = copies();
                ASSERT_FALSE(placed.empty());
                const std::string removed = *placed.begin();
                if (remove_one) fs::remove(d / "notes" / removed);
                else EXPECT_EQ(testkit::run_cmd(y, {}).status, 0);
                std::string log;
                std::vector<OJ> answered;
                if (killed) {
                    kill(restoring.pid(), SIGCONT);
                    ASSERT_TRUE(restoring.wait_until([&] { return fs::exists(x / ".restore.journal"); }));
                    restoring.kill_now();
                    fs::remove_all(blocker);
                    if (!remove_one) {
                        EXPECT_EQ(testkit::run_cmd(y, {}).status, 0);
                    }
                    auto next = testkit::run_cmd(x, {cmd_line("library_load")});
                    EXPECT_NE(next.stderr_text.find("[restore] finished the restore that was interrupted"), std::string::npos)
                        << next.stderr_text;
                    log = next.stderr_text;
                } else {
                    fs::remove_all(blocker);
                    kill(restoring.pid(), SIGCONT);
                    log = restoring.finish();
                    answered = restoring.answers();
                    ASSERT_EQ(answered.size(), 1u) << log;
                }
                const auto present = names_in(d / "notes", ".md");
                std::set<std::string> missing;
                std::set_difference(all.begin(), all.end(), present.begin(), present.end(),
                                    std::inserter(missing, missing.end()));
                EXPECT_EQ(copies(), std::set<std::string>{});
                if (!remove_one) {
                    EXPECT_EQ(missing, std::set<std::string>{});
                    lost += int(missing.size());
                    if (!killed) {
                        EXPECT_EQ(answered[0]["ok"].dump(),
                                  fmt::format(R"({{"data_files":5,"note_files":{},"app_version":"1.0.2"}})", kNotes));
                    }
                    continue;
                }
                ++gone;
                ASSERT_EQ(missing.size(), 1u);
                const std::string note = *missing.begin();
                const std::string why = " (its copy " + (d / "notes" / removed).string() + " was gone when it was to be moved in)";
                if (killed) {
                    EXPECT_NE(log.find("[restore] note not written: " + note + why), std::string::npos) << log;
                    named += log.find("[restore] note not written: " + note + why) != std::string::npos;
                } else {
                    const OJ& r = answered[0]["ok"];
                    EXPECT_EQ(r.value("note_files", -1), kNotes - 1) << r.dump();
                    EXPECT_EQ(r.value("notes_not_written", OJ()), OJ::array({note + why})) << r.dump();
                    named += r.value("notes_not_written", OJ()) == OJ::array({note + why});
                }
            }
        }
    }
    std::printf("%d rounds: %d notes lost where the other folder started; %d of %d removed copies named\n", rounds, lost,
                named, gone);
}

// A running program restores a backup that fails after it finished a restore
// killed in another program: the answer says the folder now holds the
// earlier backup, and the folder does.
TEST(RestoreKill, AFailedRestoreSaysThatItFinishedAKilledOne) {
    TempDir d;
    const fs::path src = d / "src", archive = d / "b.tomevabak";
    write_state(src, {"b", "c"}, "new");
    auto made = testkit::run_cmd(src, {cmd_line("backup_create", {{"destPath", archive.string()}})});
    ASSERT_TRUE(made.answers().at(0).contains("ok")) << made.answers()[0].dump();
    write_all(d / "not.zip", "PK but not an archive");
    testkit::write_zip(d / "empty-store.zip", {{"manifest.json", testkit::kManifest},
                                               {"data/library.json", R"({"books": []})"},
                                               {"data/indexes/e.db", ""}});
    const std::string finished =
        "A restore that was interrupted earlier has now been finished: the data folder holds that backup. This backup "
        "was not restored: ";
    struct Case {
        fs::path archive;
        std::string error;
    };
    for (const auto& c : std::vector<Case>{
             {d / "not.zip", "This file isn't a valid Tomeva backup (not a readable archive)."},
             {d / "empty-store.zip", "Backup archive is corrupt: data/indexes/e.db is not a sound database (0 bytes)"}}) {
        SCOPED_TRACE(c.archive.filename().string());
        TempDir t;
        const fs::path data = t / "data";
        write_state(data, {"a"}, "old");
        LiveCmd running(data, t / "running.out");
        running.send(cmd_line("library_load"));
        ASSERT_TRUE(running.wait_until([&] { return running.answers().size() == 1; }));
        {
            // Killed in its swap, which a folder where a store's log would be holds up.
            fs::create_directories(data / "indexes" / "b.db-wal" / "blocker");
            LiveCmd other(data, t / "other.out");
            other.send(cmd_line("backup_restore", {{"srcPath", archive.string()}}));
            ASSERT_TRUE(other.wait_until([&] { return fs::exists(data / ".restore.journal"); }));
            other.kill_now();
            fs::remove_all(data / "indexes" / "b.db-wal");
        }
        running.send(cmd_line("backup_restore", {{"srcPath", c.archive.string()}}));
        const std::string log = running.finish();
        auto a = running.answers();
        ASSERT_EQ(a.size(), 2u) << log;
        EXPECT_EQ(a[1].value("err", ""), finished + c.error) << a[1].dump();
        EXPECT_FALSE(fs::exists(data / ".restore.journal"));
        EXPECT_EQ(OJ::parse(read_all(data / "settings.json"))["ollama_url"], "new");
        expect_listed_stores_sound(data, "after the failed restore");
    }
}
