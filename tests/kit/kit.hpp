// Test helpers: temporary folders, the command runner, fixture paths.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "kit/held_moment.hpp"
#include <sys/types.h>

namespace tomeva::testkit {

// A fresh folder under the temporary folder, removed with the object.
class TempDir {
public:
    TempDir();
    // The same under another folder.
    explicit TempDir(const std::filesystem::path& under);
    ~TempDir();
    const std::filesystem::path& path() const { return path_; }
    std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

private:
    std::filesystem::path path_;
};

// Output of one tomeva_cmd run, one parsed JSON value per line.
struct CmdRun {
    std::vector<nlohmann::ordered_json> lines;
    std::string stderr_text;
    int status = 0;
    bool ended = true;  // false: killed at the guard
    // The answers ({"ok"} / {"err"}) in the order of their commands, and
    // the events by name in the order they came.
    std::vector<nlohmann::ordered_json> answers() const;
    std::vector<nlohmann::ordered_json> events(const std::string& name = "") const;
};

// Runs tomeva_cmd on the data folder with the given input lines.
CmdRun run_cmd(const std::filesystem::path& data_dir, const std::vector<std::string>& input_lines,
               const std::vector<std::pair<std::string, std::string>>& env = {});
// The same, killed when it has not ended within `guard` (a hang).
CmdRun run_cmd_within(std::chrono::seconds guard, const std::filesystem::path& data_dir,
                      const std::vector<std::string>& input_lines,
                      const std::vector<std::pair<std::string, std::string>>& env = {});

// Runs `call` on a thread of its own and answers whether it ended within the
// guard. One that waits longer (on a named pipe: a hang) is let go by a
// writer that comes and goes at `pipe`, and answers false once it ends.
bool ends_within(const std::function<void()>& call, const std::filesystem::path& pipe,
                 std::chrono::seconds guard = kEventGuard);

// The answers of one tomeva_cmd run on the data folder.
std::vector<nlohmann::ordered_json> answers(const std::filesystem::path& data_dir,
                                            const std::vector<std::string>& input_lines);
// An answer's value, or "<err> {text}"; an answer's error text, or "<ok> {json}".
nlohmann::ordered_json ok(const nlohmann::ordered_json& answer);
std::string err(const nlohmann::ordered_json& answer);

// Builds one input line {"cmd": name, "args": args}.
std::string cmd_line(const std::string& name, const nlohmann::ordered_json& args = nlohmann::ordered_json::object());

// Arguments of the index commands with the default models and the model
// server at `url` (by default an address where nothing listens): for the PDF
// at `pdf` (index_book, index_book_ocr, index_book_force) and for the book
// entry `entry` (reindex_book, reindex_book_ocr).
inline constexpr const char* kNoServer = "http://127.0.0.1:9";
nlohmann::ordered_json index_args(const std::filesystem::path& pdf, const std::string& url = kNoServer);
nlohmann::ordered_json reindex_args(const nlohmann::ordered_json& entry, const std::string& url = kNoServer);

// The command line of tomeva_index for one PDF, store and model server.
std::vector<std::string> index_program_args(const std::string& pdf, const std::string& db, const std::string& url);

// How a child process starts. Everything is prepared before the fork: the
// child only calls async-signal-safe functions (setpgid, dup2, fcntl, chdir,
// execve, _exit), since another thread of this process may hold a lock of the
// allocator at the moment of the fork.
struct ChildStart {
    std::vector<std::string> argv;  // argv[0]: a path, or a name looked up on PATH
    std::vector<std::pair<std::string, std::string>> env;  // set on top of this process's environment
    std::vector<std::pair<int, int>> fds;                   // (fd, number): the fd becomes that number in the child
    std::filesystem::path cwd;                              // empty: this process's folder
    bool own_group = false;                                 // the child leads a process group of its own
};
// The child's pid, or -1 when the fork failed. A child that cannot start its
// program ends with status 127.
pid_t start_child(const ChildStart& start);

// The program that a name runs: itself when it holds a '/', else the first
// executable file of that name in the folders of `path_var` (PATH's format);
// nothing when there is none.
std::optional<std::filesystem::path> find_program(const std::string& name, const std::string& path_var);

// Runs a program with arguments; captures standard output and error.
struct ProcResult {
    int status = -1;
    std::string out, err;
};
ProcResult run_program(const std::vector<std::string>& argv, const std::string& stdin_text = "",
                       const std::vector<std::pair<std::string, std::string>>& env = {});

// Starts a program (output discarded, `stdin_text` as its input), kills it
// with SIGKILL after `after` and reaps it. Answers false when it had ended
// on its own before.
bool kill_program_after(const std::vector<std::string>& argv, std::chrono::milliseconds after,
                        const std::string& stdin_text = "");
// The same, the time counted from when `ready` first answers true (polled
// every 100 us, until the program has ended or two minutes have passed); without
// `ready`, from the start; `env` is set on top of this process's environment.
// The input stays open until the kill, or with `input_ends` closes once
// written, so that a runner that is done ends on its own.
bool kill_program_when(const std::vector<std::string>& argv, const std::function<bool()>& ready,
                       std::chrono::microseconds after, const std::string& stdin_text = "",
                       const std::vector<std::pair<std::string, std::string>>& env = {}, bool input_ends = false);

// A program that runs until it ends or the test kills it: its input stays
// open after `stdin_text` (a command runner keeps reading), its output and
// errors are gathered on pipes as they come.
class LiveProgram {
public:
    LiveProgram(const std::vector<std::string>& argv, const std::string& stdin_text = "",
                const std::vector<std::pair<std::string, std::string>>& env = {});
    ~LiveProgram();  // kills it when it still runs
    LiveProgram(const LiveProgram&) = delete;
    LiveProgram& operator=(const LiveProgram&) = delete;

    // Waits until `text` is in its standard output (or error) `count` times,
    // or it has ended, or the guard has passed; answers whether it came.
    bool wait_for_out(const std::string& text, std::chrono::seconds guard = kEventGuard, size_t count = 1);
    bool wait_for_err(const std::string& text, std::chrono::seconds guard = kEventGuard, size_t count = 1);
    // Writes more to its input, after what was given before.
    void send(const std::string& text);
    // Ends it with SIGKILL and reaps it; answers whether it still ran.
    bool kill();
    // Waits until it ends by itself (or the guard passes, then kills it);
    // answers whether it ended by itself.
    bool wait_end(std::chrono::seconds guard = kEventGuard);
    int status() const { return status_; }  // as run_program's, once ended
    std::string out() const;
    std::string err() const;

private:
    bool wait_for(const std::string& text, bool on_err, std::chrono::seconds guard, size_t count);
    void reap(int options);
    void end_input(bool now);

    pid_t pid_ = -1;
    int in_ = -1;  // owned by the feeder thread
    int status_ = -1;
    bool ended_ = false;
    struct Shared;
    std::shared_ptr<Shared> shared_;
    std::thread reader_, feeder_;
};

// The output of a tomeva_cmd run as a LiveProgram; `ended`: it ended by
// itself (else a last line cut short by the kill is dropped).
CmdRun cmd_run_of(const LiveProgram& p, bool ended);

// The command line of tomeva_cmd on the data folder.
std::vector<std::string> cmd_program(const std::filesystem::path& data_dir);

// The seed of the random kill points of a test: the value of TOMEVA_KILL_SEED
// when it is set (to replay a failed run), else a fresh one. It is printed, so
// that any run can be replayed.
std::uint32_t kill_seed();
// The number of killed runs of such a test: TOMEVA_KILL_ROUNDS when it is set
// (more trials outside the suite), else `usual`.
int kill_rounds(int usual);

// The number of entries of `dir` whose name begins with `prefix`.
size_t files_starting_with(const std::filesystem::path& dir, const std::string& prefix);

// While it lives, no file of this process grows past `bytes` (a write that
// would answers EFBIG instead of raising SIGXFSZ).
class FileSizeLimit {
public:
    explicit FileSizeLimit(std::uint64_t bytes);
    ~FileSizeLimit();
    FileSizeLimit(const FileSizeLimit&) = delete;
    FileSizeLimit& operator=(const FileSizeLimit&) = delete;

private:
    std::uint64_t old_soft_ = 0;
    void (*old_handler_)(int) = nullptr;
};

// A tmpfs of `bytes` mounted on the folder (created when missing) while it
// lives; mounting needs root, so a test asks `mounted()` first.
class SmallDisk {
public:
    SmallDisk(const std::filesystem::path& dir, std::uint64_t bytes);
    ~SmallDisk();
    SmallDisk(const SmallDisk&) = delete;
    SmallDisk& operator=(const SmallDisk&) = delete;
    bool mounted() const { return mounted_; }
    // Takes up the free space with the file ".filler" at the top.
    void fill() const;
    // Mounts it again read-only.
    bool make_read_only() const;

private:
    std::filesystem::path dir_;
    bool mounted_ = false;
};

// While it lives, this process has no descriptor left to open: the soft
// limit is lowered near the descriptors open now and the rest are taken.
// Both are given back when it goes.
class DescriptorsTaken {
public:
    DescriptorsTaken();
    ~DescriptorsTaken();
    DescriptorsTaken(const DescriptorsTaken&) = delete;
    DescriptorsTaken& operator=(const DescriptorsTaken&) = delete;
    // Whether the last take ended at the limit (EMFILE).
    bool full() const { return full_; }

private:
    std::vector<int> taken_;
    uint64_t soft_ = 0;
    bool full_ = false;
};

std::string read_all(const std::filesystem::path& p);
void write_all(const std::filesystem::path& p, const std::string& bytes);

// The tmpfs at /dev/shm, else (a system without one) the temporary folder: a
// sparse file there takes no disk.
std::filesystem::path memory_folder();
// A file of `size` bytes: `head`, then a hole, which reads as zeros and is
// stored nowhere (as long as nothing maps the file into memory).
void write_sparse(const std::filesystem::path& p, const std::string& head, std::uint64_t size);

std::filesystem::path bin_dir();     // the built programs
std::filesystem::path fixture_dir();  // tests/fixtures of the checkout

}  // namespace tomeva::testkit
