// Model-server commands: the installed-model list and model pulls.
#include "lib/dispatch.hpp"

namespace tomeva {

void register_model_commands(Dispatcher&) {}

}  // namespace tomeva
