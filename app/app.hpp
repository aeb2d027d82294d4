// The desktop program's start routine.
#pragma once

namespace tomeva::app {

// Registers the vector extension, creates the shared state, builds the
// application context on its own 8 MiB thread, opens the window, starts the
// start-up tasks and runs the event loop; ends the process (0 after the
// window closed, 101 after a fatal start-up failure). "--automation" lets a
// WebDriver session drive the window.
[[noreturn]] void run(int argc, char** argv);

}  // namespace tomeva::app
