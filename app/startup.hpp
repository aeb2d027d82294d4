// Start-up tasks: the end of an interrupted restore and the removal of what
// interrupted writes left, run before the window exists; the chat-model
// warm-up and the update check, started once it does.
#pragma once

#include <string>
#include <string_view>

#include "support/shell.hpp"

namespace tomeva::app {

// Finishes or discards a restore that a killed run left in the data folder
// (a failure is logged and the start goes on), then removes the temporaries
// and unlisted cached texts that killed or failed writes left.
void finish_restore_at_start(const ShellHandle& shell);

// Starts the warm-up, then the update check, each detached; returns at once.
void setup_app(const ShellHandle& shell);

// {"keep_alive":"5m","model":<model>}, compact.
std::string warmup_body(std::string_view model);

// Loads the settings (defaults on any failure), logs
// "[preload] warming {model} at {url}" and POSTs the warm-up body to
// {ollama_url}/api/generate; the outcome is dropped.
void preload_model(const ShellHandle& shell);

}  // namespace tomeva::app
