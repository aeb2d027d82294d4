// Background indexing jobs.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>

#include "lib/shell.hpp"

namespace tomeva {

// The process-wide owner of job records, reached through its mutex.
class JobManager {
public:
    std::mutex mu;
};

// Emits {"job_id","stage","done","total","message"} as `job_progress`.
// Never fails and takes no lock; the job record is not touched.
void emit_job_progress(const ShellHandle& app, const std::string& job_id, const std::string& stage,
                       std::uint64_t done, std::uint64_t total, const std::string& message);

}  // namespace tomeva
