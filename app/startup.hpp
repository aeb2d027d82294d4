// Start-up tasks: the chat-model warm-up and the update check, started once
// the window exists.
#pragma once

#include <string>
#include <string_view>

#include "support/shell.hpp"

namespace tomeva::app {

// Starts the warm-up, then the update check, each detached; returns at once.
void setup_app(const ShellHandle& shell);

// {"keep_alive":"5m","model":<model>}, compact.
std::string warmup_body(std::string_view model);

// Loads the settings (defaults on any failure), logs
// "[preload] warming {model} at {url}" and POSTs the warm-up body to
// {ollama_url}/api/generate; the outcome is dropped.
void preload_model(const ShellHandle& shell);

}  // namespace tomeva::app
