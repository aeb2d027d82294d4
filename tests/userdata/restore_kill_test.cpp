#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <random>
#include <thread>

#include <fmt/format.h>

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

// Runs the program on `input` and kills it `after` the file `appears`
// exists (the swap of a restore has begun then), or when it has ended.
void kill_when_file_appears(const std::vector<std::string>& argv, const std::string& input, const fs::path& appears,
                            std::chrono::microseconds after) {
    int in[2];
    ASSERT_EQ(pipe2(in, O_CLOEXEC), 0);
    int null = open("/dev/null", O_WRONLY | O_CLOEXEC);
    ASSERT_GE(null, 0);
    pid_t pid = testkit::start_child({.argv = argv, .fds = {{in[0], 0}, {null, 1}, {null, 2}}});
    close(in[0]);
    close(null);
    ASSERT_GT(pid, 0);
    [[maybe_unused]] ssize_t n = write(in[1], input.data(), input.size());
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(15);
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
