// Alone in its file, so that a build linking another definition never pulls
// this one from the library.
#include "window_probe.hpp"

namespace tomeva::app {

WindowProbe* window_probe() { return nullptr; }

}  // namespace tomeva::app
