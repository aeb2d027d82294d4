/*
 * Helpers that let tests run the built programs as child processes, feed and read them, kill them
 * at chosen moments, and put the test process itself under resource limits. Every child goes
 * through start_child, which does its preparation before the fork; the blocking runner, the kill
 * helper and LiveProgram differ in how they move data through the pipes and when they reap. Runs
 * of the command runner end in parsed_run, which turns output lines into JSON. The limit classes
 * change settings of the whole process and put them back in their destructors, so they must not
 * overlap carelessly with other work in the same process.
 */
#include "kit/kit.hpp"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <condition_variable>
#include <cstdio>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <future>
#include <linux/magic.h>
#include <poll.h>
#include <mutex>
#include <random>
#include <sstream>
#include <stdexcept>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/statfs.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

extern char** environ;

#include "support/sqlite.hpp"

namespace tomeva::testkit {

namespace {
// Every test process has the vector extension, as the programs do.
const bool vec_registered = [] {
    // Runs during static initialisation. bin_dir() builds its path inside the call, so this does
    // not depend on another static being initialised first.
    auto r = db::register_vec_extension(bin_dir() / "vec0.so");
    return bool(r);
}();
}  // namespace

TempDir::TempDir() : TempDir(std::filesystem::temp_directory_path()) {}

TempDir::TempDir(const std::filesystem::path& under) {
    // mkdtemp replaces the six X characters in place, so the template has to be a writable string,
    // and path_ is taken from it only afterwards.
    std::string tmpl = (under / "tomeva-test-XXXXXX").string();
    if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
    path_ = tmpl;
}

// A test may have taken rights away from the folder, and without them its entries could not be
// listed or removed, so the owner's rights come back first. They are added to the top folder only,
// not to those below it. Both calls use the error_code form because a destructor must not throw.
TempDir::~TempDir() {
    std::error_code ec;
    std::filesystem::permissions(path_, std::filesystem::perms::owner_all, std::filesystem::perm_options::add, ec);
    std::filesystem::remove_all(path_, ec);
}

std::vector<nlohmann::ordered_json> CmdRun::answers() const {
    std::vector<nlohmann::ordered_json> out;
    for (const auto& l : lines)
        if (l.contains("ok") || l.contains("err")) out.push_back(l);
    // Answers may be printed in another order than their commands, so the number "n" decides. An
    // answer without one counts as 0 and comes first; equal numbers keep their printed order. For
    // example, n = 2, 1, none becomes none, 1, 2.
    std::stable_sort(out.begin(), out.end(), [](const auto& a, const auto& b) {
        return a.value("n", size_t(0)) < b.value("n", size_t(0));
    });
    // The number has done its work in the sort; dropping it leaves callers with the bare answer to
    // compare.
    for (auto& a : out) a.erase("n");
    return out;
}

// An empty name selects the lines of every event. Lines without an "event" key are passed over,
// which leaves out plain answers.
std::vector<nlohmann::ordered_json> CmdRun::events(const std::string& name) const {
    std::vector<nlohmann::ordered_json> out;
    for (const auto& l : lines)
        if (l.contains("event") && (name.empty() || l["event"] == name)) out.push_back(l);
    return out;
}

std::vector<nlohmann::ordered_json> answers(const std::filesystem::path& data_dir,
                                            const std::vector<std::string>& input_lines) {
    return run_cmd(data_dir, input_lines).answers();
}

nlohmann::ordered_json ok(const nlohmann::ordered_json& a) {
    // An error becomes a string value instead of an exception, so a failed comparison in a test
    // shows the error text.
    return a.contains("ok") ? a["ok"] : nlohmann::ordered_json("<err> " + a.value("err", std::string()));
}

std::string err(const nlohmann::ordered_json& a) {
    return a.contains("err") ? a["err"].get<std::string>() : "<ok> " + a.dump();
}

std::string cmd_line(const std::string& name, const nlohmann::ordered_json& args) {
    // dump() without an indent writes no line breaks and escapes those inside strings, so a
    // command always takes exactly one input line.
    return nlohmann::ordered_json{{"cmd", name}, {"args", args}}.dump();
}

namespace {
nlohmann::ordered_json model_args(const std::string& url) {
    return {{"ollamaUrl", url}, {"embedModel", "nomic-embed-text"}, {"llmModel", "qwen3:latest"},
            {"indexModel", "qwen2.5:3b"}};
}
}  // namespace

nlohmann::ordered_json index_args(const std::filesystem::path& pdf, const std::string& url) {
    // The doubled braces make an object with one key. update() then appends the model keys, so
    // "pdfPath" stays first in the ordered JSON.
    nlohmann::ordered_json a{{"pdfPath", pdf.string()}};
    a.update(model_args(url));
    return a;
}

nlohmann::ordered_json reindex_args(const nlohmann::ordered_json& entry, const std::string& url) {
    nlohmann::ordered_json a{{"entry", entry}};
    a.update(model_args(url));
    return a;
}

std::vector<std::string> index_program_args(const std::string& pdf, const std::string& db, const std::string& url) {
    return {(bin_dir() / "tomeva_index").string(), "--pdf", pdf, "--db", db, "--ollama", url};
}

std::optional<std::filesystem::path> find_program(const std::string& name, const std::string& path_var) {
    if (name.find('/') != std::string::npos) return name;
    size_t from = 0;
    // The bound is <= so that an empty entry at the very end is still looked at. With
    // "/usr/bin:/bin" (13 characters) the entries are 0 to 8 and 9 to 13, then from becomes 14 and
    // the loop ends; with "/bin:" the last round starts at 5, equal to the size, and tries the
    // current folder.
    while (from <= path_var.size()) {
        size_t to = std::min(path_var.find(':', from), path_var.size());
        // An empty entry is the current folder.
        std::filesystem::path dir = to > from ? path_var.substr(from, to - from) : ".";
        if (access((dir / name).c_str(), X_OK) == 0) return dir / name;
        from = to + 1;
    }
    return std::nullopt;
}

// Builds the environment, the program path and the argument arrays in the parent, then forks. The
// parent returns at once with the pid and does not learn here whether the program could start;
// that shows only as status 127 when the child is reaped. The caller owns the reaping and its own
// copies of the passed descriptors.
pid_t start_child(const ChildStart& start) {
    // The environment: this process's, with the given variables replaced or
    // added (the last value of a name repeated in `start.env` wins).
    std::vector<std::pair<std::string, std::string>> set;
    for (const auto& [k, v] : start.env) {
        // Removing an earlier value before adding the new one keeps each name once: A=1 followed
        // by A=2 leaves only A=2.
        std::erase_if(set, [&](const auto& kv) { return kv.first == k; });
        set.emplace_back(k, v);
    }
    std::vector<std::string> env_strings;
    for (char** e = environ; *e; ++e) {
        std::string_view entry(*e);
        std::string_view name = entry.substr(0, entry.find('='));
        // Inherited entries whose name is about to be set are left out, since a name that occurs
        // twice in an environment has no dependable value.
        if (std::none_of(set.begin(), set.end(), [&](const auto& kv) { return kv.first == name; }))
            env_strings.emplace_back(entry);
    }
    // The lookup follows the PATH the child will have: the one in start.env, else this process's,
    // else this default.
    std::string path_var = "/usr/bin:/bin";
    if (const char* p = std::getenv("PATH")) path_var = p;
    for (const auto& [k, v] : set) {
        env_strings.push_back(k + "=" + v);
        if (k == "PATH") path_var = v;
    }
    std::vector<char*> envp;
    // envp holds pointers into env_strings, so that vector must not grow or change from here until
    // execve. The same holds for argv and arg_strings below.
    for (auto& e : env_strings) envp.push_back(e.data());
    envp.push_back(nullptr);

    std::vector<std::string> arg_strings = start.argv;
    // No program at all is reported like a failed fork, before any process exists.
    if (arg_strings.empty()) return -1;
    // execve does not search PATH, so the search happens here, where allocating is still allowed.
    // A name that is not found is passed on as it is, leaving the failure to execve in the child.
    const std::string program = find_program(arg_strings[0], path_var).value_or(arg_strings[0]).string();
    std::vector<char*> argv;
    for (auto& a : arg_strings) argv.push_back(a.data());
    argv.push_back(nullptr);

    // Plain pointers and values are taken out now, so that the child needs nothing but these after
    // the fork.
    const char* cwd = start.cwd.empty() ? nullptr : start.cwd.c_str();
    const std::pair<int, int>* fds = start.fds.data();
    const size_t fd_count = start.fds.size();
    const bool own_group = start.own_group;

    pid_t pid = fork();
    if (pid != 0) return pid;
    // The child: async-signal-safe calls only, on the memory prepared above.
    if (own_group) setpgid(0, 0);
    // The pairs are applied in order, so a number filled by one pair must not be the source of a
    // later one. dup2 gives the new number without close-on-exec, which is how it survives execve
    // while the originals close.
    for (size_t i = 0; i < fd_count; ++i) {
        // dup2 onto itself keeps close-on-exec set: clear it instead.
        int r = fds[i].first == fds[i].second ? fcntl(fds[i].first, F_SETFD, 0) : dup2(fds[i].first, fds[i].second);
        if (r < 0) _exit(127);
    }
    if (cwd && chdir(cwd) != 0) _exit(127);
    execve(program.c_str(), argv.data(), envp.data());
    // _exit, not exit: the child holds copies of the parent's stdio buffers and exit handlers, and
    // running them here would write output twice or undo the parent's work.
    _exit(127);
}

ProcResult run_program(const std::vector<std::string>& argv, const std::string& stdin_text,
                       const std::vector<std::pair<std::string, std::string>>& env) {
    int in[2], out[2], err[2];
    // Close-on-exec keeps the pipe ends out of children started meanwhile by other threads. A
    // stray copy of a write end would hold back the end of file that the readers wait for.
    if (pipe2(in, O_CLOEXEC) || pipe2(out, O_CLOEXEC) || pipe2(err, O_CLOEXEC)) throw std::runtime_error("pipe");
    pid_t pid = start_child({.argv = argv, .env = env, .fds = {{in[0], 0}, {out[1], 1}, {err[1], 2}}});
    if (pid < 0) throw std::runtime_error("fork");
    // The child has its own copies now. While the parent kept the write ends of the outputs open,
    // the reads below would never see an end of file.
    close(in[0]);
    close(out[1]);
    close(err[1]);
    ProcResult r;
    size_t written = 0;
    if (stdin_text.empty()) {
        close(in[1]);
        in[1] = -1;
    }
    // poll ignores entries with a negative descriptor, so an output that has ended is switched off
    // by setting its fd to -1. The input is the last entry and is left out by the count once it is
    // closed.
    pollfd fds[3] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}, {in[1], POLLOUT, 0}};
    int open_outputs = 2;
    while (open_outputs > 0) {
        int nfds = in[1] >= 0 ? 3 : 2;
        if (poll(fds, nfds, -1) < 0) break;
        for (int k = 0; k < 2; ++k) {
            if (fds[k].fd >= 0 && (fds[k].revents & (POLLIN | POLLHUP))) {
                char buf[65536];
                ssize_t n = read(fds[k].fd, buf, sizeof buf);
                // Zero is the end of the stream and a negative result an error; either way this
                // output is finished.
                if (n <= 0) {
                    close(fds[k].fd);
                    fds[k].fd = -1;
                    --open_outputs;
                } else {
                    (k == 0 ? r.out : r.err).append(buf, size_t(n));
                }
            }
        }
        if (in[1] >= 0 && (fds[2].revents & (POLLOUT | POLLERR | POLLHUP))) {
            ssize_t n = write(in[1], stdin_text.data() + written, stdin_text.size() - written);
            if (n > 0) written += size_t(n);
            // All written or a failed write: closing the pipe tells the child that no more input
            // comes. After a failure the rest of the text is dropped.
            if (n < 0 || written == stdin_text.size()) {
                close(in[1]);
                in[1] = -1;
            }
        }
    }
    // Both outputs ended before all the input was taken; the remainder is not sent.
    if (in[1] >= 0) close(in[1]);
    int st = 0;
    waitpid(pid, &st, 0);
    // A normal exit gives its own code, and an end by a signal gives 128 plus the signal number,
    // as shells do: exit code 3 gives 3, SIGKILL (9) gives 137.
    r.status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    return r;
}

namespace {
// A killed run's last line may be cut short: `killed` drops lines that do not parse.
CmdRun parsed_run(int status, const std::string& out, const std::string& err, bool killed = false) {
    CmdRun run;
    run.status = status;
    run.stderr_text = err;
    std::istringstream is(out);
    std::string line;
    while (std::getline(is, line)) {
        if (line.empty()) continue;
        if (!killed) {
            // A complete run must print valid JSON on every line that is not empty; a line that is
            // not JSON throws here and so fails the test.
            run.lines.push_back(nlohmann::ordered_json::parse(line));
        } else if (auto j = nlohmann::ordered_json::parse(line, nullptr, false); !j.is_discarded()) {
            run.lines.push_back(std::move(j));
        }
    }
    return run;
}
}  // namespace

CmdRun run_cmd(const std::filesystem::path& data_dir, const std::vector<std::string>& input_lines,
               const std::vector<std::pair<std::string, std::string>>& env) {
    std::string input;
    for (const auto& l : input_lines) input += l + "\n";
    auto p = run_program({(bin_dir() / "tomeva_cmd").string(), "--data-dir", data_dir.string()}, input, env);
    return parsed_run(p.status, p.out, p.err);
}

CmdRun run_cmd_within(std::chrono::seconds guard, const std::filesystem::path& data_dir,
                      const std::vector<std::string>& input_lines,
                      const std::vector<std::pair<std::string, std::string>>& env) {
    std::string input;
    for (const auto& l : input_lines) input += l + "\n";
    LiveProgram p({(bin_dir() / "tomeva_cmd").string(), "--data-dir", data_dir.string()}, input, env);
    // wait_end() also closes the input once it is written, without which a command runner would
    // wait for more. A run killed at the guard is parsed leniently.
    const bool ended = p.wait_end(guard);
    CmdRun run = parsed_run(p.status(), p.out(), p.err(), !ended);
    run.ended = ended;
    return run;
}

// The future's get() waits for the call and rethrows whatever it threw, so an exception in `call`
// reaches the test on both paths.
bool ends_within(const std::function<void()>& call, const std::filesystem::path& pipe, std::chrono::seconds guard) {
    auto done = std::async(std::launch::async, call);
    if (done.wait_for(guard) == std::future_status::ready) {
        done.get();
        return true;
    }
    // Opening the write end releases a reader blocked in opening the pipe, and closing it gives
    // that reader an end of file. O_NONBLOCK makes the open fail at once when nobody is reading,
    // instead of hanging this thread too.
    int fd = ::open(pipe.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd >= 0) ::close(fd);
    done.get();
    return false;
}

bool kill_program_after(const std::vector<std::string>& argv, std::chrono::milliseconds after,
                        const std::string& stdin_text) {
    // The empty function means there is nothing to wait for, so the time counts from the start.
    return kill_program_when(argv, {}, after, stdin_text);
}

bool kill_program_when(const std::vector<std::string>& argv, const std::function<bool()>& ready,
                       std::chrono::microseconds after, const std::string& stdin_text,
                       const std::vector<std::pair<std::string, std::string>>& env, bool input_ends) {
    int in[2];
    if (pipe2(in, O_CLOEXEC)) throw std::runtime_error("pipe");
    int null = open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (null < 0) throw std::runtime_error("/dev/null");
    pid_t pid = start_child({.argv = argv, .env = env, .fds = {{in[0], 0}, {null, 1}, {null, 2}}});
    close(in[0]);
    close(null);
    if (pid < 0) throw std::runtime_error("fork");
    // The input goes in from a thread of its own, so that the kill comes on
    // time however much of it the child has still to read, and stays open (a
    // command runner keeps reading) until the kill. A failed write needs no
    // handling: a child that ended early is answered.
    std::signal(SIGPIPE, SIG_IGN);
    // With a non-blocking pipe, a full buffer answers EAGAIN instead of holding the feeder, and
    // the 20 ms poll below lets it notice `stop` soon. Otherwise the join could wait on a child
    // that reads nothing.
    fcntl(in[1], F_SETFL, fcntl(in[1], F_GETFL) | O_NONBLOCK);
    std::atomic<bool> stop{false};
    std::thread feed([&] {
        for (size_t at = 0; at < stdin_text.size() && !stop;) {
            pollfd p{in[1], POLLOUT, 0};
            if (poll(&p, 1, 20) <= 0) continue;
            ssize_t n = write(in[1], stdin_text.data() + at, stdin_text.size() - at);
            if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
            if (n <= 0) break;
            at += size_t(n);
        }
        if (input_ends) {
            close(in[1]);
            in[1] = -1;
        }
    });
    if (ready) {
        const auto give_up = std::chrono::steady_clock::now() + std::chrono::minutes(2);
        // A look at files that vanish meanwhile may throw: not ready yet.
        auto is_ready = [&] {
            try {
                return ready();
            } catch (const std::exception&) {
                return false;
            }
        };
        // waitpid answers 0 while the child runs. If it has ended, this call reaps it and the loop
        // stops even though `ready` was never true.
        while (!is_ready() && waitpid(pid, nullptr, WNOHANG) == 0 && std::chrono::steady_clock::now() < give_up)
            std::this_thread::sleep_for(std::chrono::microseconds(100));
    }
    std::this_thread::sleep_for(after);
    // A child already reaped in the loop above gives -1 here, and one that ended during the sleep
    // gives its pid; only 0 means that it was still running.
    bool was_running = waitpid(pid, nullptr, WNOHANG) == 0;
    kill(pid, SIGKILL);
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    // The feeder may set in[1] to -1 itself, so the descriptor is looked at only after the join,
    // when no other thread can touch it.
    stop = true;
    feed.join();
    if (in[1] >= 0) close(in[1]);
    return was_running;
}

// State shared by the caller, the feeder and the reader. mu guards the strings and the two bools;
// `stop` is atomic because the feeder checks it in the middle of a write without the lock. One
// condition variable serves both directions, hence notify_all everywhere: a single wake-up could
// go to the wrong waiter.
struct LiveProgram::Shared {
    std::mutex mu;
    std::condition_variable cv;
    std::string out, err;
    bool closed = false;     // both outputs at their end
    bool input_end = false;  // the input is to close once written
    std::string input;       // not yet written
    std::atomic<bool> stop{false};
};

// Starts the child and two threads, one for its input and one for both outputs. The threads
// capture the descriptors and the shared state by value, not `this`, and each closes the
// descriptors it was given.
LiveProgram::LiveProgram(const std::vector<std::string>& argv, const std::string& stdin_text,
                         const std::vector<std::pair<std::string, std::string>>& env)
    : shared_(std::make_shared<Shared>()) {
    int in[2], out[2], err[2];
    if (pipe2(in, O_CLOEXEC) || pipe2(out, O_CLOEXEC) || pipe2(err, O_CLOEXEC)) throw std::runtime_error("pipe");
    pid_ = start_child({.argv = argv, .env = env, .fds = {{in[0], 0}, {out[1], 1}, {err[1], 2}}});
    close(in[0]);
    close(out[1]);
    close(err[1]);
    if (pid_ < 0) throw std::runtime_error("fork");
    in_ = in[1];
    std::signal(SIGPIPE, SIG_IGN);
    fcntl(in_, F_SETFL, fcntl(in_, F_GETFL) | O_NONBLOCK);
    // The input goes in from a thread of its own, and stays open until the
    // kill or wait_end().
    shared_->input = stdin_text;
    feeder_ = std::thread([fd = in_, shared = shared_] {
        for (std::unique_lock lk(shared->mu);;) {
            // Waking with text means write it; waking with none means the input is to end. Text
            // queued before input_end is therefore still written before the pipe closes, unless
            // `stop` is set.
            shared->cv.wait(lk, [&] { return shared->stop || shared->input_end || !shared->input.empty(); });
            if (shared->stop || shared->input.empty()) break;  // killed, or all written
            // The text is taken out and the lock released for the writing, so that send() and the
            // reader are not held up by a child that reads slowly.
            const std::string text = std::move(shared->input);
            shared->input.clear();
            lk.unlock();
            bool failed = false;
            for (size_t at = 0; at < text.size() && !shared->stop && !failed;) {
                pollfd p{fd, POLLOUT, 0};
                if (poll(&p, 1, 20) <= 0) continue;
                ssize_t n = write(fd, text.data() + at, text.size() - at);
                if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
                failed = n <= 0;
                if (!failed) at += size_t(n);
            }
            lk.lock();
            if (failed) break;  // it ended early
        }
        close(fd);
    });
    reader_ = std::thread([o = out[0], e = err[0], shared = shared_] {
        pollfd fds[2] = {{o, POLLIN, 0}, {e, POLLIN, 0}};
        for (int open = 2; open > 0;) {
            if (poll(fds, 2, -1) < 0) {
                if (errno == EINTR) continue;
                break;
            }
            for (int k = 0; k < 2; ++k) {
                // A closed output has fd -1 and is skipped. POLLHUP counts as readable because the
                // last bytes can still be in the pipe when the writer has gone; the read that
                // returns 0 ends it.
                if (fds[k].fd < 0 || !(fds[k].revents & (POLLIN | POLLHUP | POLLERR))) continue;
                char buf[65536];
                ssize_t n = read(fds[k].fd, buf, sizeof buf);
                if (n < 0 && errno == EINTR) continue;
                std::lock_guard lk(shared->mu);
                if (n <= 0) {
                    close(fds[k].fd);
                    fds[k].fd = -1;
                    --open;
                } else {
                    (k == 0 ? shared->out : shared->err).append(buf, size_t(n));
                }
                shared->cv.notify_all();
            }
        }
        // Set only when neither output can bring more, so whoever sees `closed` also sees the
        // complete text.
        std::lock_guard lk(shared->mu);
        shared->closed = true;
        shared->cv.notify_all();
    });
}

// kill() also stops and joins the feeder. The reader is joined last, since it ends when the
// outputs do, after the child has gone.
LiveProgram::~LiveProgram() {
    kill();
    if (reader_.joinable()) reader_.join();
}

bool LiveProgram::wait_for(const std::string& text, bool on_err, std::chrono::seconds guard, size_t count) {
    auto seen = [&] {
        const std::string& all = on_err ? shared_->err : shared_->out;
        size_t n = 0;
        // Counts occurrences that do not overlap, from the start of the text each time, and stops
        // at `count`: "aa" occurs twice in "aaaa" but once in "aaa".
        for (size_t at = all.find(text); at != std::string::npos && n < count; at = all.find(text, at + text.size())) ++n;
        return n >= count;
    };
    std::unique_lock lk(shared_->mu);
    // `closed` ends the wait early, as no more text can come. The text is then checked once more,
    // so that an end or a timeout without it answers false.
    shared_->cv.wait_for(lk, guard, [&] { return seen() || shared_->closed; });
    return seen();
}

bool LiveProgram::wait_for_out(const std::string& text, std::chrono::seconds guard, size_t count) {
    return wait_for(text, false, guard, count);
}
bool LiveProgram::wait_for_err(const std::string& text, std::chrono::seconds guard, size_t count) {
    return wait_for(text, true, guard, count);
}

// Records the status when the child has ended. With WNOHANG a running child gives 0 and nothing
// changes, and a child reaped earlier gives -1, which leaves the recorded status as it was.
void LiveProgram::reap(int options) {
    int st = 0;
    pid_t r;
    while ((r = waitpid(pid_, &st, options)) < 0 && errno == EINTR) {
    }
    if (r != pid_) return;
    ended_ = true;
    status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
}

// Closes the input by way of the feeder and waits for that. With `now` the text not yet written is
// given up. The flags change under the lock, so the feeder cannot miss the wake-up between its
// check and its wait, and the lock is released before the join because the feeder needs it to
// finish.
void LiveProgram::end_input(bool now) {
    {
        std::lock_guard lk(shared_->mu);
        shared_->stop = shared_->stop || now;
        shared_->input_end = true;
    }
    shared_->cv.notify_all();
    if (feeder_.joinable()) feeder_.join();
}

bool LiveProgram::kill() {
    if (pid_ < 0 || ended_) return false;
    // Looks first whether it ended by itself, so that the answer tells a real kill from a program
    // that was already done.
    reap(WNOHANG);
    const bool was_running = !ended_;
    if (was_running) {
        ::kill(pid_, SIGKILL);
        reap(0);
    }
    end_input(true);
    return was_running;
}

bool LiveProgram::wait_end(std::chrono::seconds guard) {
    // The end of its input lets a command runner finish.
    {
        std::lock_guard lk(shared_->mu);
        shared_->input_end = true;
    }
    shared_->cv.notify_all();
    bool closed;
    {
        std::unique_lock lk(shared_->mu);
        // The end of both outputs is taken as the sign that the program is ending; reap(0) below
        // then collects its status.
        closed = shared_->cv.wait_for(lk, guard, [&] { return shared_->closed; });
    }
    if (!closed) {
        kill();
        return false;
    }
    reap(0);
    end_input(true);
    return true;
}

void LiveProgram::send(const std::string& text) {
    {
        std::lock_guard lk(shared_->mu);
        shared_->input += text;
    }
    shared_->cv.notify_all();
}

std::vector<std::string> cmd_program(const std::filesystem::path& data_dir) {
    return {(bin_dir() / "tomeva_cmd").string(), "--data-dir", data_dir.string()};
}

CmdRun cmd_run_of(const LiveProgram& p, bool ended) { return parsed_run(p.status(), p.out(), p.err(), !ended); }

std::string LiveProgram::out() const {
    std::lock_guard lk(shared_->mu);
    return shared_->out;
}

std::string LiveProgram::err() const {
    std::lock_guard lk(shared_->mu);
    return shared_->err;
}

int kill_rounds(int usual) {
    const char* given = std::getenv("TOMEVA_KILL_ROUNDS");
    if (!given) return usual;
    std::string_view text(given);
    int rounds = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), rounds);
    // The whole text has to be a number: "12x" stops before its end, "0" is below 1, and a value
    // too large for int sets ec. All three throw, so a mistyped setting does not quietly fall back
    // to the usual count.
    if (ec != std::errc() || end != text.data() + text.size() || rounds < 1)
        throw std::runtime_error("TOMEVA_KILL_ROUNDS is not a positive number: " + std::string(text));
    return rounds;
}

std::uint32_t kill_seed() {
    std::uint32_t seed = 0;
    if (const char* given = std::getenv("TOMEVA_KILL_SEED")) {
        std::string_view text(given);
        auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), seed);
        if (ec != std::errc() || end != text.data() + text.size())
            throw std::runtime_error("TOMEVA_KILL_SEED is not a number: " + std::string(text));
    } else {
        seed = std::random_device{}();
    }
    std::printf("kill points from seed %u (TOMEVA_KILL_SEED=%u replays them)\n", unsigned(seed), unsigned(seed));
    // Flushed at once, so the seed is not left in a buffer if the test process dies later.
    std::fflush(stdout);
    return seed;
}

// A file that cannot be opened gives an empty string, the same as an empty file.
std::string read_all(const std::filesystem::path& p) {
    std::ifstream f(p, std::ios::binary);
    std::ostringstream s;
    s << f.rdbuf();
    return s.str();
}

void write_all(const std::filesystem::path& p, const std::string& bytes) {
    std::ofstream f(p, std::ios::binary | std::ios::trunc);
    f << bytes;
}

std::filesystem::path memory_folder() {
    struct statfs fs {};
    // The type is checked because /dev/shm may exist as an ordinary folder on disk.
    if (::statfs("/dev/shm", &fs) == 0 && fs.f_type == TMPFS_MAGIC) return "/dev/shm";
    return std::filesystem::temp_directory_path();
}

void write_sparse(const std::filesystem::path& p, const std::string& head, std::uint64_t size) {
    write_all(p, head);
    // Growing the file leaves the hole; a size below the head's length cuts the head instead:
    // "abcd" with size 2 leaves "ab".
    std::filesystem::resize_file(p, size);
}

std::filesystem::path bin_dir() { return TOMEVA_BIN_DIR; }
std::filesystem::path fixture_dir() { return std::filesystem::path(TOMEVA_SOURCE_DIR) / "tests" / "fixtures"; }

size_t files_starting_with(const std::filesystem::path& dir, const std::string& prefix) {
    size_t n = 0;
    // Looks at the folder itself, not below it, and throws when the folder cannot be opened.
    for (const auto& e : std::filesystem::directory_iterator(dir))
        if (e.path().filename().string().starts_with(prefix)) ++n;
    return n;
}

FileSizeLimit::FileSizeLimit(std::uint64_t bytes) {
    // The signal is ignored before the limit drops, since its default action would end the process
    // at the first write past it. The destructor goes the other way round: limit first, then
    // handler.
    old_handler_ = std::signal(SIGXFSZ, SIG_IGN);
    rlimit lim{};
    ::getrlimit(RLIMIT_FSIZE, &lim);
    old_soft_ = lim.rlim_cur;
    // Only the soft limit changes. Raising it again up to the hard limit needs no privilege, so
    // the destructor can restore it.
    lim.rlim_cur = bytes;
    ::setrlimit(RLIMIT_FSIZE, &lim);
}

FileSizeLimit::~FileSizeLimit() {
    rlimit lim{};
    ::getrlimit(RLIMIT_FSIZE, &lim);
    lim.rlim_cur = old_soft_;
    ::setrlimit(RLIMIT_FSIZE, &lim);
    std::signal(SIGXFSZ, old_handler_);
}

SmallDisk::SmallDisk(const std::filesystem::path& dir, std::uint64_t bytes) : dir_(dir) {
    std::filesystem::create_directories(dir);
    const std::string options = "size=" + std::to_string(bytes);
    mounted_ = ::mount("tomeva-test", dir.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, options.c_str()) == 0;
}

SmallDisk::~SmallDisk() {
    // A lazy unmount takes the folder out of the tree even while files on it are still open.
    if (mounted_) ::umount2(dir_.c_str(), MNT_DETACH);
}

void SmallDisk::fill() const {
    // Append mode lets a second call go on at the end of the same file and take up space freed
    // since the first.
    int fd = ::open((dir_ / ".filler").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd < 0) return;
    const std::string block(4096, 'f');
    while (::write(fd, block.data(), block.size()) > 0) {
    }
    // A whole block may no longer fit where a few bytes still do; single bytes use up that rest.
    for (char c = 'f'; ::write(fd, &c, 1) == 1;) {
    }
    ::close(fd);
}

DescriptorsTaken::DescriptorsTaken() {
    rlimit lim{};
    ::getrlimit(RLIMIT_NOFILE, &lim);
    soft_ = lim.rlim_cur;
    size_t open_now = 0;
    // The count includes the descriptor of this listing itself.
    for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) ++open_now;
    // The limit bounds descriptor numbers, and the lower it is, the fewer the loop below has to
    // take. With 10 counted it becomes 74, or the hard limit if that is less.
    lim.rlim_cur = std::min<rlim_t>(lim.rlim_max, open_now + 64);
    ::setrlimit(RLIMIT_NOFILE, &lim);
    // dup takes the lowest free number each time, so gaps are filled too. The failing call is the
    // last one before errno is read, which keeps its EMFILE intact.
    for (int fd; (fd = ::dup(2)) >= 0;) taken_.push_back(fd);
    full_ = errno == EMFILE;
}

DescriptorsTaken::~DescriptorsTaken() {
    for (int fd : taken_) ::close(fd);
    rlimit lim{};
    ::getrlimit(RLIMIT_NOFILE, &lim);
    lim.rlim_cur = rlim_t(soft_);
    ::setrlimit(RLIMIT_NOFILE, &lim);
}

bool SmallDisk::make_read_only() const {
    // A remount replaces the mount flags, so those of the first mount are given again. It fails
    // while a file on the disk is open for writing.
    return mounted_ && ::mount(nullptr, dir_.c_str(), nullptr, MS_REMOUNT | MS_RDONLY | MS_NOSUID | MS_NODEV, nullptr) == 0;
}

}  // namespace tomeva::testkit
