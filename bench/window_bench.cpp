// Start to first paint of the page, and the idle window's resident memory
// (the program with its web and network processes), under a private X server.
//
// window_bench [runs]
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "kit/args.hpp"
#include "kit/kit.hpp"
#include "kit/window_kit.hpp"

using namespace tomeva::testkit;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

// The placeholder page's background, #1d1b26.
bool page_painted(Display* d) {
    // Reads a single pixel from the root window, which shows what is on the screen whichever
    // window drew it. The point is the centre of a 1920 x 1080 screen. One pixel keeps the polling
    // cheap.
    XImage* img = XGetImage(d, DefaultRootWindow(d), 960, 540, 1, 1, AllPlanes, ZPixmap);
    if (!img) return false;
    unsigned long px = XGetPixel(img, 0, 0);
    XDestroyImage(img);
    // The page's own background at the window's centre (the placeholder's, or
    // the front end's parchment under the empty output).
    return px == 0x1d1b26 || px == 0x14120f;
}

// The root and all processes below it. The list grows while it is walked, so children found for
// one entry are searched for their own children later; the index stays valid when push_back moves
// the elements.
std::vector<pid_t> descendants(pid_t root) {
    std::vector<pid_t> out{root};
    for (size_t i = 0; i < out.size(); ++i) {
        for (const auto& e : fs::directory_iterator("/proc")) {
            std::string name = e.path().filename();
            if (name.empty() || !std::isdigit(static_cast<unsigned char>(name[0]))) continue;
            std::ifstream st(e.path() / "stat");
            std::string line;
            std::getline(st, line);
            // The second field of stat is the command name in parentheses, which may itself hold
            // spaces or a parenthesis, so the fields are read from after the last one. "120 (a) b)
            // S 100" gives state S and parent 100.
            size_t close = line.rfind(')');
            // A process that ended during the walk leaves the line empty and is passed over here.
            if (close == std::string::npos) continue;
            std::istringstream rest(line.substr(close + 2));
            char state;
            pid_t ppid;
            rest >> state >> ppid;
            if (ppid == out[i]) out.push_back(pid_t(std::stol(name)));
        }
    }
    return out;
}

// Gives 0 for a process that has gone, so it adds nothing to the sum. Pages shared between
// processes count in each of them.
long rss_kib(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(in, line))
        if (line.starts_with("VmRSS:")) return std::stol(line.substr(6));
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    Args args(argc, argv, "usage: window_bench [runs]   (default 5)");
    const uint64_t asked = args.done() ? 5 : args.count(args.operand(), "runs");
    args.end();
    // The range is checked on the 64-bit value, before it is narrowed to int.
    if (asked < 1 || asked > 1000) args.fail("runs must be from 1 to 1000");
    const int runs = int(asked);
    std::vector<double> paints;
    long rss = 0;
    for (int run = 0; run < runs; ++run) {
        // Each run gets its own server and its own folders, so neither pixels nor saved data of
        // the run before can shorten the next start.
        XServer x;
        if (!x.ok()) {
            std::fprintf(stderr, "no X server\n");
            return 1;
        }
        Display* d = XOpenDisplay(x.display().c_str());
        if (!d) {
            std::fprintf(stderr, "cannot open the display %s\n", x.display().c_str());
            return 1;
        }
        TempDir dir;
        Env env = {{"DISPLAY", x.display()},
                   {"GSETTINGS_BACKEND", "memory"},
                   {"XDG_DATA_HOME", (dir / "data").string()},
                   {"HOME", dir.path().string()},
                   {"NO_AT_BRIDGE", "1"}};
        // Taken before the child is created, so starting the process is part of the figure.
        auto start = Clock::now();
        Child app({(bin_dir() / "tomeva_loopback").string()}, env, dir / "log");
        bool painted = false;
        while (!painted && Clock::now() - start < std::chrono::seconds(30)) {
            painted = page_painted(d);
            // The pause between looks can make a paint appear about 2 ms later than it was.
            if (!painted) std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        double secs = std::chrono::duration<double>(Clock::now() - start).count();
        if (!painted) {
            std::fprintf(stderr, "run %d: no paint within 30 s\n", run);
            return 1;
        }
        paints.push_back(secs);
        // Memory is measured in the last run only, while app is still running, after 5 s for the
        // window to settle. The paint time is already stored, so the wait does not enter it.
        if (run == runs - 1) {
            std::this_thread::sleep_for(std::chrono::seconds(5));
            for (pid_t p : descendants(app.pid())) rss += rss_kib(p);
        }
        // The connection is closed while its server still runs; x is declared first and so is
        // destroyed last, at the end of the loop body.
        XCloseDisplay(d);
    }
    // Sorting also puts the minimum first and the maximum last. With an even number of runs the
    // upper of the two middle values is reported: the fourth of six.
    std::sort(paints.begin(), paints.end());
    std::printf("start to first paint: median %.3f s, min %.3f s, max %.3f s over %d runs\n", paints[paints.size() / 2],
                paints.front(), paints.back(), runs);
    std::printf("idle resident memory (program + web processes): %.1f MiB\n", double(rss) / 1024.0);
    return 0;
}
