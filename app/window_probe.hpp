// What the test build of the window adds to it: a fault injected at a
// guarded boundary, commands of its own and a main-loop heartbeat. The
// program itself has no probe.
#pragma once

#include <string>
#include <string_view>

#include "commands/dispatch.hpp"

typedef struct _GtkWidget GtkWidget;

namespace tomeva::app {

class WindowProbe {
public:
    virtual ~WindowProbe() = default;
    // Called first inside every guarded boundary, on its thread; may throw.
    virtual void at_boundary(std::string_view boundary) = 0;
    // Runs one of the test build's own commands; false, with the payload
    // untouched, for any other name.
    virtual bool run_command(const ShellHandle& shell, const std::string& name, json::Value& payload,
                             const Responder& reply) = 0;
    // The window exists (main thread).
    virtual void window_created(GtkWidget* window) = 0;
};

// Null in the program; the test build links a definition of its own.
WindowProbe* window_probe();

}  // namespace tomeva::app
