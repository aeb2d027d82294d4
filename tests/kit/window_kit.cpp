#include "kit/window_kit.hpp"

#include <X11/Xatom.h>
#include <X11/Xlib.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <glib.h>
#include <poll.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include "kit/fake_ollama.hpp"
#include "kit/kit.hpp"
#include "support/http.hpp"

namespace tomeva::testkit {

namespace {

bool found_on_path(const std::string& name) {
    const char* path = std::getenv("PATH");
    return find_program(name, path ? path : "/usr/bin:/bin").has_value();
}

}  // namespace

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
        pid_ = std::exchange(o.pid_, -1);
    }
    return *this;
}

Child::~Child() {
    if (pid_ <= 0) return;
    kill(-pid_, SIGKILL);
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
}

std::optional<int> Child::wait(std::chrono::milliseconds limit) {
    auto until = std::chrono::steady_clock::now() + limit;
    while (pid_ > 0) {
        int status = 0;
        pid_t r = waitpid(pid_, &status, WNOHANG);
        if (r == pid_) {
            pid_ = -1;
            return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        }
        if (std::chrono::steady_clock::now() > until) return std::nullopt;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return std::nullopt;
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
    close(fds[1]);
    if (devnull >= 0) close(devnull);
    if (pid < 0) {
        close(fds[0]);
        return;
    }
    std::string text;
    pollfd p{fds[0], POLLIN, 0};
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < until && text.find('\n') == std::string::npos) {
        if (poll(&p, 1, 200) <= 0) continue;
        char buf[64];
        ssize_t n = read(fds[0], buf, sizeof buf);
        if (n <= 0) break;
        text.append(buf, size_t(n));
    }
    close(fds[0]);
    proc_ = Child::adopt(pid);
    if (!text.empty()) display_ = std::atoi(text.c_str());
}

Ran run_on(const XServer& x, const std::vector<std::string>& argv) {
    auto r = run_program(argv, "", {{"DISPLAY", x.display()}});
    return {r.status, r.out, r.err};
}

std::optional<std::string> find_window(const XServer& x, const std::string& title, std::chrono::milliseconds limit) {
    auto until = std::chrono::steady_clock::now() + limit;
    for (;;) {
        auto r = run_on(x, {"/usr/bin/xwininfo", "-name", title});
        size_t at = r.out.find("Window id: ");
        if (r.status == 0 && at != std::string::npos) {
            size_t start = at + 11;
            return r.out.substr(start, r.out.find(' ', start) - start);
        }
        if (std::chrono::steady_clock::now() >= until) return std::nullopt;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
}

bool request_close(const XServer& x, const std::string& window_id) { return request_close(x.display(), window_id); }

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
    all.push_back({"GSETTINGS_BACKEND", "memory"});
    driver_ = Child({"WebKitWebDriver", "--port=" + std::to_string(port)}, all, log);
    http::Client probe(http::ClientOptions{.timeout = std::chrono::seconds(2)});
    bool up = false;
    for (int i = 0; i < 200 && !up; ++i) {
        auto r = probe.get(base_ + "/status");
        up = r && r->status == 200;
        if (!up) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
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
    auto v = call("POST", "/session", caps, std::chrono::seconds(60));
    if (!v.contains("sessionId")) {
        error_ = "no session: " + v.dump();
        return;
    }
    id_ = v["sessionId"].get<std::string>();
    call("POST", "/session/" + id_ + "/timeouts", {{"script", 60000}});
    // The session can start before the page has loaded.
    for (int i = 0; i < 300; ++i) {
        auto s = execute("return document.readyState + '|' + document.title;");
        if (s.is_string() && s.get<std::string>() == "complete|Tomeva") return;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    error_ = "the page did not load";
}

WindowSession::~WindowSession() { close(); }

void WindowSession::close() {
    if (id_.empty()) return;
    call("DELETE", "/session/" + id_, nullptr, std::chrono::seconds(20));
    id_.clear();
}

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
    auto j = nlohmann::json::parse(r->body, nullptr, false);
    if (j.is_discarded() || !j.contains("value")) return {{"bad_reply", r->body}};
    return j["value"];
}

nlohmann::json WindowSession::execute(const std::string& script, const nlohmann::json& args) {
    return call("POST", "/session/" + id_ + "/execute/sync", {{"script", script}, {"args", args}});
}

nlohmann::json WindowSession::execute_async(const std::string& script, const nlohmann::json& args) {
    return call("POST", "/session/" + id_ + "/execute/async", {{"script", script}, {"args", args}});
}

std::string WindowSession::element(const std::string& css) {
    auto v = call("POST", "/session/" + id_ + "/element", {{"using", "css selector"}, {"value", css}});
    for (auto& [k, val] : v.items())
        if (k.starts_with("element-")) return val.get<std::string>();
    return {};
}

void WindowSession::click(const std::string& element_id) {
    call("POST", "/session/" + id_ + "/element/" + element_id + "/click", nlohmann::json::object());
}

std::string WindowSession::screenshot_png() {
    auto v = call("GET", "/session/" + id_ + "/screenshot", nullptr);
    if (!v.is_string()) return {};
    gsize len = 0;
    guchar* raw = g_base64_decode(v.get<std::string>().c_str(), &len);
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
