// Model administration on the model server: the installed model list and
// model pulls.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/error.hpp"

namespace tomeva {

struct OllamaModel {
    std::string name;
    std::string model;
    std::string modified_at;
    uint64_t size = 0;
};

// GET {address}/api/tags: the installed models in the server's order.
// Errors: "Cannot connect to Ollama. Is it running?",
// "Failed to parse Ollama model list".
Result<std::vector<OllamaModel>> list_ollama_models(std::string_view address);

// One line of a pull's streamed reply.
struct PullStatus {
    std::string status;
    std::optional<uint64_t> completed;
    std::optional<uint64_t> total;
    std::optional<std::string> error;
};

// POST {address}/api/pull with {"name"}: clears `cancel` first, then hands
// every accepted progress line to on_progress in arrival order. A set
// `cancel` stops the pull, also while the server is silent.
// Errors: "Failed to connect to Ollama", "Ollama pull API returned {}: {}",
// "Connection lost while pulling model", "Failed to parse Ollama pull
// progress", "Ollama pull failed: {}", "Cancelled".
Status pull_ollama_model(std::string_view address, std::string_view model, std::atomic<bool>& cancel,
                         const std::function<void(const PullStatus&)>& on_progress);

}  // namespace tomeva
