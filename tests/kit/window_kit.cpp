/*
 * Starts real processes for window tests and waits for what they do: a virtual X server, programs
 * on it, and a WebDriver session that drives the application's page. Child owns a process and
 * kills it at the end; XServer and WindowSession each keep one. Waits share a fixed deadline and
 * wake on a file descriptor: a pidfd for a process, the X connection for windows, inotify for
 * files. The window functions open their own X connection by display name, so they need nothing
 * but a running server. WindowSession sends its commands through call(), which hands failures back
 * as JSON.
 */
#include "kit/window_kit.hpp"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <glib.h>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>

#include "kit/fake_ollama.hpp"
#include "kit/kit.hpp"
#include "support/http.hpp"

namespace tomeva::testkit {

namespace {

bool found_on_path(const std::string& name) {
    const char* path = std::getenv("PATH");
    return find_program(name, path ? path : "/usr/bin:/bin").has_value();
}

using Clock = std::chrono::steady_clock;

// Milliseconds left until `until`, for poll(2); 0 once past.
int left_ms(Clock::time_point until) {
    // Rounds down, so less than a millisecond counts as past. The cap of 1 << 30 ms, about twelve
    // days, keeps the value inside poll's int.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count();
    return left <= 0 ? 0 : int(std::min<long long>(left, 1 << 30));
}

// Waits until fd is readable or the time is up; true when readable.
bool readable(int fd, Clock::time_point until) {
    for (;;) {
        // `until` is a moment and not a length, so a poll interrupted by a signal goes on with
        // only the time that remains. Hang-up counts as readable too, and the read that follows
        // then reports the end.
        pollfd p{fd, POLLIN, 0};
        int r = poll(&p, 1, left_ms(until));
        if (r > 0) return true;
        if (r == 0) return false;
        if (errno != EINTR) return false;
    }
}

// A pidfd becomes readable when its process ends, which lets poll wait for that with a limit.
// Answers -1 with errno set on failure.
int pidfd_of(pid_t pid) { return int(syscall(SYS_pidfd_open, pid, 0)); }

// The UTF-8 title of a window (_NET_WM_NAME, else WM_NAME); empty if none.
std::string title_of(Display* d, Window w) {
    Atom utf8 = XInternAtom(d, "UTF8_STRING", False);
    Atom net_name = XInternAtom(d, "_NET_WM_NAME", False);
    Atom type = None;
    int format = 0;
    unsigned long n = 0, after = 0;
    unsigned char* data = nullptr;
    std::string out;
    // The length is in 32-bit units, so this reads up to 256 KiB. UTF8_STRING data has 8-bit
    // items, which makes n the number of bytes.
    if (XGetWindowProperty(d, w, net_name, 0, 1 << 16, False, utf8, &type, &format, &n, &after, &data) == Success &&
        data && type == utf8)
        out.assign(reinterpret_cast<char*>(data), n);
    if (data) XFree(data);
    if (!out.empty()) return out;
    XTextProperty prop{};
    if (XGetWMName(d, w, &prop) && prop.value) {
        char** list = nullptr;
        int count = 0;
        // A positive result counts characters that could not be converted; the list is still
        // filled then, hence >= and not ==.
        if (Xutf8TextPropertyToTextList(d, &prop, &list, &count) >= Success && list && count > 0) out = list[0];
        if (list) XFreeStringList(list);
        XFree(prop.value);
    }
    return out;
}

// Windows come and go while the tree is read: their errors are no failure.
int ignore_x_errors(Display*, XErrorEvent*) { return 0; }

// Calls `found` on every top-level window (asking X to tell of its title
// changes) until it answers true, each time X reports a window created or
// changed, until the limit. The answer of the last look.
bool watch_top_windows(const std::string& display, std::chrono::milliseconds limit,
                       const std::function<bool(Display*, const std::vector<Window>&)>& found) {
    Display* d = XOpenDisplay(display.c_str());
    if (!d) return false;
    // Xlib's handler is one for the whole process and the default one exits, so it is replaced
    // during the watch and put back after it.
    auto old_handler = XSetErrorHandler(ignore_x_errors);
    Window root = DefaultRootWindow(d);
    // Selected before the tree is first read, so a window created between the reading and the
    // waiting still leaves an event.
    XSelectInput(d, root, SubstructureNotifyMask);
    auto until = Clock::now() + limit;
    bool done = false;
    for (;;) {
        Window r = 0, parent = 0, *kids = nullptr;
        unsigned n = 0;
        std::vector<Window> windows;
        if (XQueryTree(d, root, &r, &parent, &kids, &n)) {
            for (unsigned i = 0; i < n; ++i) {
                // Also asked for before `found` reads any title, so that a title set just after
                // the look wakes the loop.
                XSelectInput(d, kids[i], PropertyChangeMask | StructureNotifyMask);
                windows.push_back(kids[i]);
            }
            if (kids) XFree(kids);
        }
        // The round trip brings in errors from windows that are already gone while they are still
        // ignored.
        XSync(d, False);
        done = found(d, windows);
        if (done) break;
        // Something changed, or the time is up.
        bool changed = XPending(d) > 0 || readable(ConnectionNumber(d), until);
        // XPending was asked first because events that Xlib has already queued no longer make the
        // socket readable.
        if (!changed) break;
        // What the events say does not matter, as the tree is read afresh. Emptying the queue
        // turns a burst of them into one new look.
        while (XPending(d) > 0) {
            XEvent ev;
            XNextEvent(d, &ev);
        }
    }
    XSetErrorHandler(old_handler);
    XCloseDisplay(d);
    return done;
}

}  // namespace

// Standard output and error both go to the log, which is emptied first; if it cannot be opened,
// the program starts without the redirection. The group of its own lets the destructor reach
// processes the program starts in turn.
Child::Child(const std::vector<std::string>& argv, const Env& env, const std::filesystem::path& log) {
    int fd = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    ChildStart start{.argv = argv, .env = env, .own_group = true};
    if (fd >= 0) start.fds = {{fd, 1}, {fd, 2}};
    pid_ = start_child(start);
    if (fd >= 0) close(fd);
}

Child& Child::operator=(Child&& o) noexcept {
    if (this != &o) {
        this->~Child();
        // The source is left with -1, so only one Child ever kills and reaps the process.
        pid_ = std::exchange(o.pid_, -1);
    }
    return *this;
}

Child::~Child() {
    // Must stay ahead of the kills: with a pid of 0 they would signal the caller's own group, and
    // with -1 every process it may signal.
    if (pid_ <= 0) return;
    // The negative number addresses the whole group. The waitpid below then reaps the child, so
    // that no zombie stays behind.
    kill(-pid_, SIGKILL);
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
}

// Answers the exit code, or 128 plus the signal number: 137 after SIGKILL. When the limit passes,
// the process runs on and is still owned, so wait can be called again.
std::optional<int> Child::wait(std::chrono::milliseconds limit) {
    if (pid_ <= 0) return std::nullopt;
    int fd = pidfd_of(pid_);
    if (fd < 0) return std::nullopt;
    bool ended = readable(fd, Clock::now() + limit);
    close(fd);
    if (!ended) return std::nullopt;
    int status = 0;
    if (waitpid(pid_, &status, 0) != pid_) return std::nullopt;
    // The process is reaped and its number may be used again, so the destructor must not signal
    // it. A second wait answers nothing.
    pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// Works for a process that is not a child, as it only watches and does not reap. ESRCH means that
// no such process exists, which counts as ended; other failures answer false.
bool wait_ended(pid_t pid, std::chrono::milliseconds limit) {
    int fd = pidfd_of(pid);
    if (fd < 0) return errno == ESRCH;
    bool ended = readable(fd, Clock::now() + limit);
    close(fd);
    return ended;
}

XServer::XServer(const std::string& screen) {
    if (!found_on_path("Xvfb")) return;
    int fds[2];
    if (pipe2(fds, O_CLOEXEC)) return;
    int devnull = open("/dev/null", O_WRONLY | O_CLOEXEC);
    // The server writes the display number it chose to fd 3.
    pid_t pid = start_child({.argv = {"Xvfb", "-displayfd", "3", "-screen", "0", screen + "x24", "-nolisten", "tcp",
                                      "-noreset"},
                             .fds = {{fds[1], 3}, {devnull, 1}, {devnull, 2}},
                             .own_group = true});
    // The parent's copy of the write end has to go, or read would never report the end of the pipe
    // when the server dies early.
    close(fds[1]);
    if (devnull >= 0) close(devnull);
    if (pid < 0) {
        close(fds[0]);
        return;
    }
    std::string text;
    pollfd p{fds[0], POLLIN, 0};
    auto until = std::chrono::steady_clock::now() + std::chrono::minutes(2);
    // A read may bring only part of the number, so the newline marks it complete. Polling in steps
    // of 200 ms lets the loop check its two-minute limit.
    while (std::chrono::steady_clock::now() < until && text.find('\n') == std::string::npos) {
        if (poll(&p, 1, 200) <= 0) continue;
        char buf[64];
        ssize_t n = read(fds[0], buf, sizeof buf);
        if (n <= 0) break;
        text.append(buf, size_t(n));
    }
    close(fds[0]);
    // From here on the server is ended with this object, even if it never reported a display
    // number.
    proc_ = Child::adopt(pid);
    if (!text.empty()) display_ = std::atoi(text.c_str());
}

Ran run_on(const XServer& x, const std::vector<std::string>& argv) {
    auto r = run_program(argv, "", {{"DISPLAY", x.display()}});
    return {r.status, r.out, r.err};
}

// Compares whole titles, and only of direct children of the root window. The id is written as hex
// with 0x, the form window_viewable and request_close read back.
std::optional<std::string> find_window(const XServer& x, const std::string& title, std::chrono::milliseconds limit) {
    std::optional<std::string> id;
    watch_top_windows(x.display(), limit, [&](Display* d, const std::vector<Window>& windows) {
        for (Window w : windows)
            if (title_of(d, w) == title) {
                char buf[32];
                std::snprintf(buf, sizeof buf, "0x%lx", w);
                id = buf;
                return true;
            }
        return false;
    });
    return id;
}

// Also true when the window has never appeared, so wait for it with find_window first. A display
// that cannot be opened answers false.
bool window_gone(const XServer& x, const std::string& title, std::chrono::milliseconds limit) {
    return watch_top_windows(x.display(), limit, [&](Display* d, const std::vector<Window>& windows) {
        return std::none_of(windows.begin(), windows.end(), [&](Window w) { return title_of(d, w) == title; });
    });
}

bool window_viewable(const XServer& x, const std::string& window_id, std::chrono::milliseconds limit) {
    Window target = Window(std::strtoul(window_id.c_str(), nullptr, 0));
    // A window is viewable when it and all its ancestors are mapped. The target is asked directly
    // and need not be top-level; while it does not exist, the answer is false and the watch goes
    // on.
    return watch_top_windows(x.display(), limit, [&](Display* d, const std::vector<Window>&) {
        XWindowAttributes a{};
        return XGetWindowAttributes(d, target, &a) && a.map_state == IsViewable;
    });
}

namespace {

// Waits until `ready()` holds, looking again at every change inotify reports
// in `dir` (its nearest existing folder while it is not there).
bool watch_folder(std::filesystem::path dir, std::chrono::milliseconds limit, const std::function<bool()>& ready) {
    // Nonblocking, so that the loop that empties the queue stops when nothing is left instead of
    // hanging.
    int fd = inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
    if (fd < 0) return ready();
    auto until = Clock::now() + limit;
    bool done = false;
    for (;;) {
        // Watch the folder itself once it is there, else the nearest one above.
        std::filesystem::path at = dir;
        std::error_code ec;
        while (!std::filesystem::is_directory(at, ec) && at.has_relative_path()) at = at.parent_path();
        // Set before ready() looks, so a change between the two is queued and not lost. When
        // a/b/file is awaited and only a exists, a is watched first, and b in a later round once
        // it is there.
        int wd = inotify_add_watch(fd, at.c_str(), IN_CREATE | IN_MOVED_TO | IN_CLOSE_WRITE | IN_MODIFY | IN_ATTRIB);
        done = ready();
        if (done || !readable(fd, until)) {
            if (wd >= 0) inotify_rm_watch(fd, wd);
            break;
        }
        char buf[4096];
        while (read(fd, buf, sizeof buf) > 0) {
        }
        if (wd >= 0) inotify_rm_watch(fd, wd);
    }
    close(fd);
    return done;
}

}  // namespace

bool wait_for_path(const std::filesystem::path& path, std::chrono::milliseconds limit) {
    return watch_folder(path.parent_path(), limit, [&] { return std::filesystem::exists(path); });
}

// Reads the whole file again at each look, so a text that arrives in two writes is still found.
bool wait_for_text(const std::filesystem::path& file, const std::string& text, std::chrono::milliseconds limit) {
    return watch_folder(file.parent_path(), limit, [&] { return read_all(file).find(text) != std::string::npos; });
}

bool request_close(const XServer& x, const std::string& window_id) { return request_close(x.display(), window_id); }

// Sends the message a window manager sends for the close button, so the program closes in its own
// way and may also decline. True means only that the event was sent; window_gone tells whether the
// window went.
bool request_close(const std::string& display, const std::string& window_id) {
    Display* d = XOpenDisplay(display.c_str());
    if (!d) return false;
    Window w = Window(std::strtoul(window_id.c_str(), nullptr, 0));
    XEvent ev{};
    ev.xclient.type = ClientMessage;
    ev.xclient.window = w;
    ev.xclient.message_type = XInternAtom(d, "WM_PROTOCOLS", False);
    ev.xclient.format = 32;
    ev.xclient.data.l[0] = long(XInternAtom(d, "WM_DELETE_WINDOW", False));
    ev.xclient.data.l[1] = CurrentTime;
    // With an empty event mask, X delivers the event to the client that created the window.
    Status s = XSendEvent(d, w, False, NoEventMask, &ev);
    XFlush(d);
    XCloseDisplay(d);
    return s != 0;
}

// ---- WebDriver -------------------------------------------------------------------

WindowSession::WindowSession(const XServer& x, const Env& env, const std::filesystem::path& log) {
    int port = unused_port();
    base_ = "http://127.0.0.1:" + std::to_string(port);
    Env all = env;
    all.push_back({"DISPLAY", x.display()});
    // Keeps the settings in memory, so a test neither reads nor changes the user's own.
    all.push_back({"GSETTINGS_BACKEND", "memory"});
    driver_ = Child({"WebKitWebDriver", "--port=" + std::to_string(port)}, all, log);
    // The driver listens once it is up: a connection is refused until then.
    // Tried again each 50 ms while it runs, for minutes at most.
    http::Client probe(http::ClientOptions{.timeout = std::chrono::seconds(30)});
    int driver_ended = pidfd_of(driver_.pid());
    bool up = false;
    for (auto until = Clock::now() + std::chrono::minutes(3); !up && Clock::now() < until;) {
        auto r = probe.get(base_ + "/status");
        up = r && r->status == 200;
        // Serves as the 50 ms pause between tries and ends it at once if the driver exits, so a
        // driver that cannot start does not cost the full three minutes.
        if (!up && driver_ended >= 0 && readable(driver_ended, Clock::now() + std::chrono::milliseconds(50))) break;
    }
    // The member function close() hides the system call here, hence the leading colons.
    if (driver_ended >= 0) ::close(driver_ended);
    if (!up) {
        error_ = "WebKitWebDriver did not start";
        return;
    }
    nlohmann::json caps = {
        {"capabilities",
         {{"alwaysMatch",
           {{"browserName", "tomeva"},
            {"webkitgtk:browserOptions",
             {{"binary", (bin_dir() / "tomeva_loopback").string()}, {"args", nlohmann::json::array({"--automation"})}}}}}}}};
    auto v = call("POST", "/session", caps, std::chrono::minutes(3));
    // A refused connection, an unreadable reply and an error from the driver all arrive as JSON
    // without this key, so one check covers them.
    if (!v.contains("sessionId")) {
        error_ = "no session: " + v.dump();
        return;
    }
    id_ = v["sessionId"].get<std::string>();
    // Allows a script 180000 ms, three minutes, before the driver cuts it off.
    call("POST", "/session/" + id_ + "/timeouts", {{"script", 180000}});
    // The session can start before the page has loaded: the script answers
    // at its load event. A script cut off by the page's navigation is sent again.
    for (int tries = 0; tries < 20; ++tries) {
        auto s = execute_async(R"(
          const done = arguments[0];
          const state = () => document.readyState + '|' + document.title;
          if (document.readyState === 'complete') done(state());
          else addEventListener('load', () => done(state()), { once: true });
        )");
        // An answer that is not a string is an error, such as a script cut off by navigation, and
        // leads to another try. A complete page with a different title will not change by waiting,
        // so it ends the tries.
        if (s.is_string() && s.get<std::string>() == "complete|Tomeva") return;
        if (s.is_string() && s.get<std::string>().starts_with("complete|")) {
            error_ = "the page loaded as " + s.dump();
            return;
        }
    }
    error_ = "the page did not load";
}

WindowSession::~WindowSession() { close(); }

// Clearing the id makes a second call, or the destructor after an explicit close, do nothing. The
// driver itself runs on until driver_ is destroyed.
void WindowSession::close() {
    if (id_.empty()) return;
    call("DELETE", "/session/" + id_, nullptr, std::chrono::seconds(20));
    id_.clear();
}

// Answers the reply's "value" member without looking at the HTTP status, so the driver's own
// errors come back as a value too. Failures on the way become an object with "transport_error" or
// "bad_reply". A null body sends none.
nlohmann::json WindowSession::call(const std::string& method, const std::string& path, const nlohmann::json& body,
                                   std::chrono::milliseconds limit) {
    http::Client client(http::ClientOptions{.timeout = limit});
    http::Request req;
    req.method = method;
    req.url = base_ + path;
    if (!body.is_null()) {
        req.body = body.dump();
        req.headers.push_back({"Content-Type", "application/json"});
    }
    auto r = client.send(req);
    if (!r) return {{"transport_error", r.error().message}};
    // The last argument turns parse errors into a discarded value instead of an exception.
    auto j = nlohmann::json::parse(r->body, nullptr, false);
    if (j.is_discarded() || !j.contains("value")) return {{"bad_reply", r->body}};
    return j["value"];
}

nlohmann::json WindowSession::execute(const std::string& script, const nlohmann::json& args) {
    return call("POST", "/session/" + id_ + "/execute/sync", {{"script", script}, {"args", args}});
}

// The driver adds its callback after `args`, so a script called without arguments finds it as
// arguments[0], and the call is answered when the script invokes it.
nlohmann::json WindowSession::execute_async(const std::string& script, const nlohmann::json& args) {
    return call("POST", "/session/" + id_ + "/execute/async", {{"script", script}, {"args", args}});
}

// The driver names the element under a key that starts with "element-". An error object has no
// such key, so a selector without a match gives an empty string.
std::string WindowSession::element(const std::string& css) {
    auto v = call("POST", "/session/" + id_ + "/element", {{"using", "css selector"}, {"value", css}});
    for (auto& [k, val] : v.items())
        if (k.starts_with("element-")) return val.get<std::string>();
    return {};
}

void WindowSession::click(const std::string& element_id) {
    // An empty object and not null, since call() would send null as no body at all.
    call("POST", "/session/" + id_ + "/element/" + element_id + "/click", nlohmann::json::object());
}

std::string WindowSession::screenshot_png() {
    auto v = call("GET", "/session/" + id_ + "/screenshot", nullptr);
    if (!v.is_string()) return {};
    gsize len = 0;
    guchar* raw = g_base64_decode(v.get<std::string>().c_str(), &len);
    // The decoded length is passed along because PNG data contains zero bytes.
    std::string out(reinterpret_cast<char*>(raw), len);
    g_free(raw);
    return out;
}

std::filesystem::path test_output_dir() {
    auto dir = bin_dir().parent_path() / "test-output";
    std::filesystem::create_directories(dir);
    return dir;
}

}  // namespace tomeva::testkit
