/*
 * Reads the text of a PDF's pages by starting external programs and collecting what they print.
 * Both page readers first settle a program path with find_tool, then hand an argument vector to
 * run_child, which spawns, drains, optionally kills and always waits for the child. pdftotext runs
 * once for the whole document and its output is cut into pages afterwards. The tesseract path runs
 * two programs per page, linked by a PNG in a temporary folder that lives as long as the call.
 * Calls share no mutable state of this code; the environment and the stop flags are only read.
 */
#include "extract/extractor_tools.hpp"

#include <array>
#include <cstdlib>
#include <cerrno>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "support/descriptor.hpp"
#include "support/log.hpp"
#include "support/utf8.hpp"
#include "support/uuid.hpp"
#include "support/words.hpp"

extern char** environ;

namespace tomeva {

namespace {

// ---------------------------------------------------------------------------
// Child processes: an argument vector, never a shell.

struct ChildOutput {
    bool stopped = false;  // killed because the flag was set
    bool exited = false;     // false: ended by a signal
    int code = 0;         // exit code, or the signal number
    std::string out;
    std::string err;
    // False for a child ended by a signal. A child may exit with 0 just before the kill reaches
    // it, so callers that pass a flag test `stopped` before this.
    bool success() const { return exited && code == 0; }
};

struct Pipe {
    Fd read, write;
    bool open() {
        int fds[2];
        // Close-on-exec keeps both ends out of children that other threads spawn meanwhile. Such a
        // child would hold a write end open, and the reader here would see no end of file until it
        // exited.
        if (::pipe2(fds, O_CLOEXEC) != 0) return false;
        *read.out() = fds[0];
        *write.out() = fds[1];
        return true;
    }
};

// Owns the list of descriptor changes the child makes, in the order added, before the program
// starts. Copying is barred because the list would be destroyed twice.
class SpawnActions {
public:
    SpawnActions() { posix_spawn_file_actions_init(&a_); }
    ~SpawnActions() { posix_spawn_file_actions_destroy(&a_); }
    SpawnActions(const SpawnActions&) = delete;
    SpawnActions& operator=(const SpawnActions&) = delete;
    posix_spawn_file_actions_t* get() { return &a_; }

private:
    posix_spawn_file_actions_t a_;
};

// This process's environment with the "NAME=value" entries of `set` in
// place of those of the same names.
std::vector<std::string> environment_with(const std::vector<std::string>& set) {
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) {
        std::string_view entry(*e);
        bool replaced = false;
        // The compared prefix includes the '=', so "OMP_THREAD_LIMIT=1" gives the 17 characters
        // "OMP_THREAD_LIMIT=" and a longer name that merely begins the same way is kept. Each
        // entry of `set` therefore needs its '='.
        for (const auto& s : set)
            replaced = replaced || entry.starts_with(std::string_view(s).substr(0, s.find('=') + 1));
        if (!replaced) env.emplace_back(entry);
    }
    env.insert(env.end(), set.begin(), set.end());
    return env;
}

// Starts argv[0] (searched on PATH when it has no slash) with standard input
// from /dev/null; each output stream is captured or sent to /dev/null. Waits
// for the end; with a flag, checks it every 50 ms and kills the child once
// it is set. `env` ("NAME=value") is set on top of this process's
// environment. The error is the system's text when the program cannot start.
Result<ChildOutput> run_child(const std::vector<std::string>& argv, bool capture_out, bool capture_err,
                              const ExtractCancel& stop = nullptr, const std::vector<std::string>& env = {}) {
    Pipe out_pipe, err_pipe;
    if ((capture_out && !out_pipe.open()) || (capture_err && !err_pipe.open())) return fail(os_error_text(errno));

    SpawnActions actions;
    posix_spawn_file_actions_addopen(actions.get(), 0, "/dev/null", O_RDONLY, 0);
    // The duplicate made on descriptor 1 or 2 does not carry close-on-exec, so it survives into
    // the program while the original pipe ends close.
    if (capture_out)
        posix_spawn_file_actions_adddup2(actions.get(), out_pipe.write.get(), 1);
    else
        posix_spawn_file_actions_addopen(actions.get(), 1, "/dev/null", O_WRONLY, 0);
    if (capture_err)
        posix_spawn_file_actions_adddup2(actions.get(), err_pipe.write.get(), 2);
    else
        posix_spawn_file_actions_addopen(actions.get(), 2, "/dev/null", O_WRONLY, 0);

    // The pointers reach into `argv` and `child_env`, which must stay unchanged until the spawn
    // returns. Both arrays end in a null pointer, as the call demands, and argv must hold at least
    // the program.
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    const std::vector<std::string> child_env = env.empty() ? std::vector<std::string>{} : environment_with(env);
    std::vector<char*> envp;
    for (const auto& e : child_env) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
    pid_t pid = 0;
    int rc = posix_spawnp(&pid, args[0], actions.get(), nullptr, args.data(), env.empty() ? environ : envp.data());
    // posix_spawnp returns its error number, so the text is made from rc and not from errno.
    if (rc != 0) return fail(os_error_text(rc));
    // The parent must give up its own write ends; otherwise the reads below would never meet end
    // of file, even after the child has ended.
    out_pipe.write.reset();
    err_pipe.write.reset();

    ChildOutput result;
    // Kills at most once and answers true only on the call that does it. The child has not been
    // reaped at either place of use, so its pid cannot yet belong to another process.
    auto stop_if_asked = [&] {
        if (result.stopped || !stop || !stop->load()) return false;
        ::kill(pid, SIGKILL);
        result.stopped = true;
        return true;
    };
    std::array<pollfd, 2> fds{};
    std::array<std::string*, 2> sinks{&result.out, &result.err};
    std::array<Fd*, 2> readers{&out_pipe.read, &err_pipe.read};
    char buf[65536];
    // Both streams are drained in one loop, because a child blocked on a full stderr pipe would
    // never finish the stdout the parent was waiting for. The loop ends when both readers are
    // closed or the child is killed; streams that are not captured have no reader and are skipped.
    for (;;) {
        nfds_t n = 0;
        // Maps a slot of the packed poll array back to its stream. With stdout already closed, n
        // is 1, fds[0] is stderr and which[0] is 1.
        std::array<size_t, 2> which{};
        for (size_t k = 0; k < 2; ++k) {
            if (readers[k]->get() < 0) continue;
            fds[n] = {readers[k]->get(), POLLIN, 0};
            which[n++] = k;
        }
        if (n == 0) break;
        if (stop_if_asked()) break;
        // Without a flag there is nothing to check between outputs, so the wait has no time limit.
        int ready = ::poll(fds.data(), n, stop ? 50 : -1);
        if (ready < 0) {
            if (errno == EINTR) continue;
            break;
        }
        if (ready == 0) continue;
        for (nfds_t i = 0; i < n; ++i) {
            // A hang-up can arrive with data still in the pipe, so it leads to a read as well; the
            // stream is closed only when read gives 0 or a real error.
            if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
            size_t k = which[i];
            ssize_t got = ::read(readers[k]->get(), buf, sizeof buf);
            if (got > 0)
                sinks[k]->append(buf, size_t(got));
            else if (got == 0 || errno != EINTR)
                readers[k]->reset();
        }
    }
    int status = 0;
    for (;;) {
        // With a flag the wait must not block, or a flag set now would go unnoticed; 0 means the
        // child still runs. After a kill the loop goes on until the child is reaped, so no zombie
        // is left.
        pid_t got = ::waitpid(pid, &status, stop ? WNOHANG : 0);
        if (got == pid) break;
        if (got < 0 && errno != EINTR) break;
        if (got == 0) {
            // Output closed early; the child may still run.
            if (!stop_if_asked()) ::poll(nullptr, 0, 50);
        }
    }
    if (WIFEXITED(status)) {
        result.exited = true;
        result.code = WEXITSTATUS(status);
    } else {
        result.code = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
    }
    return result;
}

// A path argument that cannot be taken for an option.
std::string path_arg(const std::filesystem::path& p) {
    // "-x.pdf" becomes "./-x.pdf", the same file; absolute paths pass unchanged.
    std::string s = p.string();
    if (!s.empty() && s[0] == '-') return "./" + s;
    return s;
}

// A private folder (mode 0700) in the temporary folder, removed with the object.
class PrivateTempDir {
public:
    static Result<PrivateTempDir> create() {
        std::error_code ec;
        auto base = std::filesystem::temp_directory_path(ec);
        if (ec) base = "/tmp";
        // mkdtemp replaces the six X's in this string in place, so afterwards it holds the real
        // folder name.
        std::string tmpl = (base / "tomeva_ocr_XXXXXX").string();
        if (!::mkdtemp(tmpl.data()))
            return fail(fmt::format("Cannot create temporary folder in {}: {}", base.string(), os_error_text(errno)));
        PrivateTempDir dir;
        dir.path_ = tmpl;
        return dir;
    }
    // Emptying the source matters: its destructor would otherwise delete the folder the new object
    // now owns.
    PrivateTempDir(PrivateTempDir&& other) noexcept : path_(std::move(other.path_)) { other.path_.clear(); }
    PrivateTempDir& operator=(PrivateTempDir&&) = delete;
    ~PrivateTempDir() {
        if (path_.empty()) return;
        // Removal errors are dropped, as a destructor has no way to report them.
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
    }
    const std::filesystem::path& path() const { return path_; }

private:
    PrivateTempDir() = default;
    std::filesystem::path path_;
};

std::string exit_text(const ChildOutput& r) {
    return r.exited ? fmt::format("exit status {}", r.code) : fmt::format("terminated by signal {}", r.code);
}


bool is_executable_file(const std::string& path) {
    struct stat st;
    // The regular-file test is needed because folders usually carry the execute permission too.
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

// The first executable `name` in the folders of PATH, as a path with a
// slash, so that the program tested is the one run.
std::optional<std::string> search_path(std::string_view name) {
    const char* path = std::getenv("PATH");
    std::string_view dirs = path ? path : "";
    // "/a::/b" tries /a/name, ./name and /b/name in that order. The last entry has no colon after
    // it, and its failure ends the search.
    while (true) {
        size_t colon = dirs.find(':');
        std::string_view dir = dirs.substr(0, colon);
        // An empty entry stands for the working folder.
        std::string candidate = dir.empty() ? "./" + std::string(name) : fmt::format("{}/{}", dir, name);
        if (is_executable_file(candidate)) return candidate;
        if (colon == std::string_view::npos) return std::nullopt;
        dirs.remove_prefix(colon + 1);
    }
}

}  // namespace

std::optional<std::string> find_tool(std::string_view name, std::string_view probe) {
    const std::string candidates[] = {fmt::format("/opt/homebrew/bin/{}", name),
                                      fmt::format("/usr/local/bin/{}", name)};
    for (const auto& candidate : candidates) {
        struct stat st;
        if (::stat(candidate.c_str(), &st) == 0) return candidate;
        // The result is true once the program has started and ended; its exit code does not count,
        // since the probe only asks whether it can be run.
        if (run_child({candidate, std::string(probe)}, false, false)) return candidate;
    }
    // The bare name is looked up the way it would be started.
    return search_path(name);
}

// Here page_total serves progress and the log only; the length of the answer follows the form
// feeds in the output. No flag is passed, so the call lasts until the tool ends.
Result<std::vector<std::string>> pdftotext_extract_pages(const std::filesystem::path& pdf, uint64_t page_total,
                                                         const PageProgressFn& progress) {
    auto tool = find_tool("pdftotext", "-v");
    if (!tool) return fail("pdftotext not found — install poppler-utils");
    std::error_code ec;
    auto canonical = std::filesystem::canonical(pdf, ec);
    if (ec) return fail(fmt::format("Cannot resolve: {}", pdf.string()), os_error_text(ec.value()));
    if (progress) (*progress)(0, page_total);

    // The final "-" sends the text to standard output, where run_child captures it.
    auto run = run_child({*tool, "-enc", "UTF-8", "-q", path_arg(canonical), "-"}, true, true);
    if (!run) return fail("pdftotext subprocess failed — is poppler installed?", run.error());
    if (!run->success()) {
        // The tool's own message is preferred; when stderr is blank, the exit code or signal
        // stands in, so the error is never without a reason.
        std::string detail(trim_white_space(utf8_lossy(run->err)));
        if (detail.empty()) detail = exit_text(*run);
        return fail(fmt::format("pdftotext error: {}", detail));
    }
    std::string text = utf8_lossy(run->out);
    eprintln("[pdftotext] {} words from {} pages", count_words(text), page_total);
    if (progress) (*progress)(page_total, page_total);
    std::vector<std::string> pages;
    for (auto piece : split_form_feeds(text)) pages.emplace_back(piece);
    return pages;
}

// `cancel` is looked at only between pages, so a page under way is finished first; `abandon` also
// goes to run_child and kills the running tool. The first failure ends the call and the texts
// gathered so far are discarded. Both tools must be found even when page_total is 0.
Result<std::vector<std::string>> tesseract_extract_pages(const std::filesystem::path& pdf, uint64_t page_total,
                                                         const PageProgressFn& progress,
                                                         const ExtractCancel& cancel,
                                                         const ExtractCancel& abandon) {
    auto tesseract = find_tool("tesseract", "--version");
    if (!tesseract) return fail("Tesseract not found.\nmacOS: brew install tesseract\nLinux: apt install tesseract-ocr");
    auto pdftoppm = find_tool("pdftoppm", "-v");
    if (!pdftoppm) return fail("pdftoppm not found — install with: brew install poppler");

    std::vector<std::string> texts;
    if (page_total == 0) return texts;
    texts.reserve(size_t(page_total));
    auto dir = TOMEVA_TRY(PrivateTempDir::create());
    const std::string pdf_arg = path_arg(pdf);
    for (uint64_t page = 1; page <= page_total; ++page) {
        if (cancel && cancel->load()) return fail("OCR cancelled by user");
        if (abandon && abandon->load()) return fail(std::string(kExtractionAbandoned));
        // Reported before the page's work, with pages counted from 1, so the last report comes
        // while the last page is still to be read.
        if (progress) (*progress)(page, page_total);
        auto prefix = dir.path() / fmt::format("tomeva_ocr_{}", uuid_v4());
        std::string p = std::to_string(page);
        // Equal -f and -l limit the run to one page, and -singlefile keeps the page number out of
        // the file name, which makes it exactly the prefix plus ".png".
        auto render = run_child({*pdftoppm, "-png", "-singlefile", "-f", p, "-l", p, pdf_arg, path_arg(prefix)},
                                true, true, abandon);
        if (!render) return fail("pdftoppm spawn failed", render.error());
        if (render->stopped) return fail(std::string(kExtractionAbandoned));
        if (!render->success())
            return fail(fmt::format("pdftoppm error on page {}: {}", page, utf8_lossy(render->err)));
        auto image = prefix;
        image += ".png";
        std::error_code ec;
        if (!std::filesystem::exists(image, ec))
            return fail(fmt::format("pdftoppm produced no PNG for page {}", page));
        // One OpenMP thread: its workers spin-wait for each other and, with
        // every core busy, take many times the page's own work.
        auto read = run_child({*tesseract, path_arg(image), "stdout", "-l", "eng"}, true, true, abandon,
                              {"OMP_THREAD_LIMIT=1"});
        if (!read) return fail("tesseract spawn failed", read.error());
        if (read->stopped) return fail(std::string(kExtractionAbandoned));
        if (!read->success()) return fail(fmt::format("tesseract error: {}", utf8_lossy(read->err)));
        texts.push_back(utf8_lossy(read->out));
        // Deleting each image once read keeps the folder from growing with the page count. A
        // failure here is ignored, because the folder's removal covers it.
        std::filesystem::remove(image, ec);
    }
    return texts;
}

}  // namespace tomeva
