/*
 * Packs one progress step into a JSON object and emits it through the shell; anything thrown on
 * the way is swallowed, so reporting cannot abort the caller.
 */
#include "jobs.hpp"

namespace tomeva {

void emit_job_progress(const ShellHandle& app, const std::string& job_id, const std::string& stage,
                       std::uint64_t done, std::uint64_t total, const std::string& message) {
    try {
        json::Json payload = json::Json::object();
        payload["job_id"] = job_id;
        payload["stage"] = stage;
        payload["done"] = done;
        payload["total"] = total;
        payload["message"] = message;
        emit_event(app, "job_progress", payload);
    } catch (...) {
    }
}

}  // namespace tomeva
