#include "kit/kit.hpp"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <poll.h>
#include <sstream>
#include <stdexcept>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include "support/sqlite.hpp"

namespace tomeva::testkit {

namespace {
// Every test process has the vector extension, as the programs do.
const bool vec_registered = [] {
    auto r = db::register_vec_extension(bin_dir() / "vec0.so");
    return bool(r);
}();
}  // namespace

TempDir::TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "tomeva-test-XXXXXX").string();
    if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
    path_ = tmpl;
}

TempDir::~TempDir() {
    std::error_code ec;
    std::filesystem::permissions(path_, std::filesystem::perms::owner_all, std::filesystem::perm_options::add, ec);
    std::filesystem::remove_all(path_, ec);
}

std::vector<nlohmann::ordered_json> CmdRun::answers() const {
    std::vector<nlohmann::ordered_json> out;
    for (const auto& l : lines)
        if (l.contains("ok") || l.contains("err")) out.push_back(l);
    return out;
}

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
    return a.contains("ok") ? a["ok"] : nlohmann::ordered_json("<err> " + a.value("err", std::string()));
}

std::string err(const nlohmann::ordered_json& a) {
    return a.contains("err") ? a["err"].get<std::string>() : "<ok> " + a.dump();
}

std::string cmd_line(const std::string& name, const nlohmann::ordered_json& args) {
    return nlohmann::ordered_json{{"cmd", name}, {"args", args}}.dump();
}

ProcResult run_program(const std::vector<std::string>& argv, const std::string& stdin_text,
                       const std::vector<std::pair<std::string, std::string>>& env) {
    int in[2], out[2], err[2];
    if (pipe2(in, O_CLOEXEC) || pipe2(out, O_CLOEXEC) || pipe2(err, O_CLOEXEC)) throw std::runtime_error("pipe");
    pid_t pid = fork();
    if (pid == 0) {
        dup2(in[0], 0);
        dup2(out[1], 1);
        dup2(err[1], 2);
        for (const auto& [k, v] : env) setenv(k.c_str(), v.c_str(), 1);
        std::vector<char*> args;
        for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        execv(args[0], args.data());
        _exit(127);
    }
    close(in[0]);
    close(out[1]);
    close(err[1]);
    ProcResult r;
    size_t written = 0;
    if (stdin_text.empty()) {
        close(in[1]);
        in[1] = -1;
    }
    pollfd fds[3] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}, {in[1], POLLOUT, 0}};
    int open_outputs = 2;
    while (open_outputs > 0) {
        int nfds = in[1] >= 0 ? 3 : 2;
        if (poll(fds, nfds, -1) < 0) break;
        for (int k = 0; k < 2; ++k) {
            if (fds[k].fd >= 0 && (fds[k].revents & (POLLIN | POLLHUP))) {
                char buf[65536];
                ssize_t n = read(fds[k].fd, buf, sizeof buf);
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
            if (n < 0 || written == stdin_text.size()) {
                close(in[1]);
                in[1] = -1;
            }
        }
    }
    if (in[1] >= 0) close(in[1]);
    int st = 0;
    waitpid(pid, &st, 0);
    r.status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    return r;
}

CmdRun run_cmd(const std::filesystem::path& data_dir, const std::vector<std::string>& input_lines,
               const std::vector<std::pair<std::string, std::string>>& env) {
    std::string input;
    for (const auto& l : input_lines) input += l + "\n";
    auto p = run_program({(bin_dir() / "tomeva_cmd").string(), "--data-dir", data_dir.string()}, input, env);
    CmdRun run;
    run.status = p.status;
    run.stderr_text = p.err;
    std::istringstream is(p.out);
    std::string line;
    while (std::getline(is, line))
        if (!line.empty()) run.lines.push_back(nlohmann::ordered_json::parse(line));
    return run;
}

bool kill_program_after(const std::vector<std::string>& argv, std::chrono::milliseconds after,
                        const std::string& stdin_text) {
    int in[2];
    if (pipe2(in, O_CLOEXEC)) throw std::runtime_error("pipe");
    pid_t pid = fork();
    if (pid == 0) {
        int null = open("/dev/null", O_WRONLY);
        dup2(in[0], 0);
        dup2(null, 1);
        dup2(null, 2);
        std::vector<char*> args;
        for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        execv(args[0], args.data());
        _exit(127);
    }
    close(in[0]);
    // The input stays open (a command runner keeps reading) until the kill.
    if (!stdin_text.empty() && write(in[1], stdin_text.data(), stdin_text.size()) < 0) {
    }
    std::this_thread::sleep_for(after);
    bool was_running = waitpid(pid, nullptr, WNOHANG) == 0;
    kill(pid, SIGKILL);
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    close(in[1]);
    return was_running;
}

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

std::filesystem::path bin_dir() { return TOMEVA_BIN_DIR; }
std::filesystem::path fixture_dir() { return std::filesystem::path(TOMEVA_SOURCE_DIR) / "tests" / "fixtures"; }

}  // namespace tomeva::testkit
