// Background indexing jobs.
#pragma once

#include <mutex>

#include "lib/shell.hpp"

namespace tomeva {

// The process-wide owner of job records, reached through its mutex.
class JobManager {
public:
    std::mutex mu;
};

}  // namespace tomeva
