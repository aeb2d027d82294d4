// Asks a window to close as a window manager's close button does, through
// the X server of DISPLAY, outside anything the program itself orders:
//   x_close WINDOW_ID
#include <cstdio>
#include <cstdlib>

#include "kit/window_kit.hpp"

int main(int argc, char** argv) {
    const char* display = std::getenv("DISPLAY");
    if (argc != 2 || !display) {
        std::fprintf(stderr, "usage: DISPLAY=:N x_close WINDOW_ID\n");
        return 2;
    }
    return tomeva::testkit::request_close(display, argv[1]) ? 0 : 1;
}
