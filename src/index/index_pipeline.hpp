// One book from PDF to a complete book store.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "support/error.hpp"
#include "support/shell.hpp"

namespace tomeva {

struct PipelineError {
    std::string message;                  // the text the user sees
    ErrorKind kind = ErrorKind::Generic;  // Scanned: a plain job found no usable text layer
    std::vector<std::string> causes;      // what lies under the message, for the log

    bool scanned() const { return kind == ErrorKind::Scanned; }
    bool cancelled() const { return kind == ErrorKind::Cancelled; }
    // The message with its causes: "message: cause: cause".
    std::string full() const { return Error(message, causes).full(); }
};

// Moves the complete, closed store over its target.
using MoveStore = std::function<Status()>;
// Runs in place of the plain move once the new store is complete and closed,
// with the number of chunks stored: it calls `move_store` and may record the
// book around the move. An error fails the run with that error; one that
// comes before the move leaves the target as it was.
using CommitStore = std::function<Status(std::uint64_t chunks, const MoveStore& move_store)>;

// Builds the store at store_path (replacing an older one only on success),
// emitting `job_progress` for job_id. Reads `cancel` and fails with
// "Cancelled" when it is set. Blocks; run it inside the job's task.
std::expected<std::uint64_t, PipelineError> run_index_pipeline(
    const ShellHandle& app, const std::string& job_id, const std::string& pdf_path,
    const std::string& store_path, const std::string& ollama_url, const std::string& embed_model,
    const std::filesystem::path& models_dir, bool use_ocr, const CancelFlag& cancel,
    const CommitStore& commit_store = {});

// Emits {"job_id","stage","done","total","message"} as `job_progress`.
// Never fails and takes no lock; the job record is not touched.
void emit_job_progress(const ShellHandle& app, const std::string& job_id, const std::string& stage,
                       std::uint64_t done, std::uint64_t total, const std::string& message);

}  // namespace tomeva
