// One book from PDF to a complete book store.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>

#include "shell.hpp"

namespace tomeva {

struct PipelineError {
    std::string message;
    bool scanned = false;  // a plain job found no usable text layer
};

// Builds the store at store_path (replacing an older one only on success),
// emitting `job_progress` for job_id. Reads `cancel` and fails with
// "Cancelled" when it is set. Blocks; run it inside the job's task.
std::expected<std::uint64_t, PipelineError> run_index_pipeline(
    const ShellHandle& app, const std::string& job_id, const std::string& pdf_path,
    const std::string& store_path, const std::string& ollama_url, const std::string& embed_model,
    const std::filesystem::path& models_dir, bool use_ocr, const CancelFlag& cancel);

}  // namespace tomeva
