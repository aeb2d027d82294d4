// Driving the desktop program's real window: a private X server, the
// program started on it, and a WebDriver session through WebKitWebDriver.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>
#include <sys/types.h>

namespace tomeva::testkit {

using Env = std::vector<std::pair<std::string, std::string>>;

// A child process started in the background; killed with the object unless
// it was waited for.
class Child {
public:
    Child() = default;
    Child(const std::vector<std::string>& argv, const Env& env, const std::filesystem::path& log);
    // Takes charge of a process started elsewhere (leader of its own group).
    static Child adopt(pid_t pid) {
        Child c;
        c.pid_ = pid;
        return c;
    }
    Child(Child&& o) noexcept : pid_(std::exchange(o.pid_, -1)) {}
    Child& operator=(Child&& o) noexcept;
    ~Child();
    pid_t pid() const { return pid_; }
    // The exit status, or nothing when it did not end in time (the child
    // keeps running).
    std::optional<int> wait(std::chrono::milliseconds limit);

private:
    pid_t pid_ = -1;
};

// Xvfb on a display of its own choosing, with one screen of that size
// ("WIDTHxHEIGHT") at 24 bits.
class XServer {
public:
    explicit XServer(const std::string& screen = "1920x1080");
    bool ok() const { return display_ >= 0; }
    std::string display() const { return ":" + std::to_string(display_); }

private:
    int display_ = -1;
    Child proc_;
};

// Runs a program with DISPLAY set; standard output and error captured.
struct Ran {
    int status = -1;
    std::string out, err;
};
Ran run_on(const XServer& x, const std::vector<std::string>& argv);

// The id of the top-level window with that exact title, waiting up to limit
// for X to tell of one (a new window or a changed title).
std::optional<std::string> find_window(const XServer& x, const std::string& title, std::chrono::milliseconds limit);
// Waits until no top-level window has that title; false when one still has
// it at the limit.
bool window_gone(const XServer& x, const std::string& title, std::chrono::milliseconds limit);
// Waits until the window is mapped and viewable (its size then settled).
bool window_viewable(const XServer& x, const std::string& window_id, std::chrono::milliseconds limit);

// Waits until a path exists, told by inotify on its nearest folder.
bool wait_for_path(const std::filesystem::path& path, std::chrono::milliseconds limit);
// Waits until the file holds `text`, told by inotify on the file's folder.
bool wait_for_text(const std::filesystem::path& file, const std::string& text, std::chrono::milliseconds limit);
// Waits until a process (a child or not) has ended; false at the limit.
bool wait_ended(pid_t pid, std::chrono::milliseconds limit);

// Asks the window to close as a window manager would (WM_DELETE_WINDOW), on
// the server of `x` or of the display named.
bool request_close(const XServer& x, const std::string& window_id);
bool request_close(const std::string& display, const std::string& window_id);

// A WebDriver session on a freshly started desktop program.
class WindowSession {
public:
    // The program's environment: DISPLAY plus env. Waits for the page to load.
    WindowSession(const XServer& x, const Env& env, const std::filesystem::path& log);
    ~WindowSession();
    bool ok() const { return !id_.empty(); }
    const std::string& error() const { return error_; }

    nlohmann::json execute(const std::string& script, const nlohmann::json& args = nlohmann::json::array());
    // The script's last argument is the callback that ends it.
    nlohmann::json execute_async(const std::string& script, const nlohmann::json& args = nlohmann::json::array());
    std::string element(const std::string& css);
    void click(const std::string& element_id);
    std::string screenshot_png();
    // Ends the session; the driver closes the program's window.
    void close();

private:
    nlohmann::json call(const std::string& method, const std::string& path, const nlohmann::json& body,
                        std::chrono::milliseconds limit = std::chrono::minutes(4));
    std::string base_;
    std::string id_;
    std::string error_;
    Child driver_;
};

// Where tests leave screenshots and logs: <build>/test-output.
std::filesystem::path test_output_dir();

}  // namespace tomeva::testkit
