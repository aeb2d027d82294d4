// Job commands: list, inspect, cancel, dismiss and count background jobs.
#include <algorithm>
#include <vector>

#include "commands/dispatch.hpp"
#include "jobs/job_manager.hpp"

namespace tomeva {

namespace {

using json::Json;

// Snapshots are taken under the lock and turned into JSON after it is released, so other users of
// the job map wait only for the copying. The newest start comes first: starts of 5, 9 and 5 list
// as 9, 5, 5, with the equal ones left in map order.
Result<Json> job_list_cmd(const ShellHandle& app, const Args&) {
    auto mgr = app->state().jobs;
    std::vector<Job> jobs;
    {
        std::lock_guard lk(mgr->mu);
        jobs.reserve(mgr->jobs.size());
        for (const auto& [_, entry] : mgr->jobs) jobs.push_back(snapshot_job(entry));
        std::stable_sort(jobs.begin(), jobs.end(),
                         [](const Job& a, const Job& b) { return a.started_at > b.started_at; });
    }
    Json out = Json::array();
    for (const auto& j : jobs) out.push_back(job_json(j));
    return out;
}

Result<Json> job_get_cmd(const ShellHandle& app, const Args& args) {
    std::string id = args.string("jobId");
    auto mgr = app->state().jobs;
    std::optional<Job> job;
    {
        std::lock_guard lk(mgr->mu);
        if (auto it = mgr->jobs.find(id); it != mgr->jobs.end()) job = snapshot_job(it->second);
    }
    // An unknown id is answered with null, not with an error.
    if (!job) return nullptr;
    return job_json(*job);
}

Result<Json> job_cancel_cmd(const ShellHandle& app, const Args& args) {
    std::string id = args.string("jobId");
    auto mgr = app->state().jobs;
    {
        std::lock_guard lk(mgr->mu);
        auto it = mgr->jobs.find(id);
        if (it == mgr->jobs.end()) return false;
        // Raising the flag only asks a running job to stop. A queued job is also finished as
        // cancelled right here, with mu still held during finish_job. An entry that has already
        // ended still yields true, since only an unknown id gives false.
        it->second.cancel->exchange(true);
        if (it->second.job.status == JobStatus::Queued) mgr->finish_job(id, JobStatus::Cancelled);
    }
    // Sent after the lock is released, so a listener that asks for the job straight away does not
    // wait on this command.
    emit_event(app, "job_updated", id);
    return true;
}

Result<Json> job_dismiss_cmd(const ShellHandle& app, const Args& args) {
    std::string id = args.string("jobId");
    auto mgr = app->state().jobs;
    {
        std::lock_guard lk(mgr->mu);
        auto it = mgr->jobs.find(id);
        // An active job cannot be dismissed; it has to end first. False therefore means either an
        // unknown id or a job still active, and no event is sent.
        if (it == mgr->jobs.end() || is_active(it->second.job.status)) return false;
        mgr->jobs.erase(it);
    }
    emit_event(app, "job_dismissed", id);
    return true;
}

Result<Json> job_active_count_cmd(const ShellHandle& app, const Args&) {
    auto mgr = app->state().jobs;
    // Held until return, so the count describes one moment of the map.
    std::lock_guard lk(mgr->mu);
    uint64_t n = 0;
    for (const auto& [_, entry] : mgr->jobs)
        if (is_active(entry.job.status)) ++n;
    return n;
}

}  // namespace

void register_job_commands(Dispatcher& d) {
    d.add("job_list", RunMode::Task, job_list_cmd);
    d.add("job_get", RunMode::Task, job_get_cmd);
    d.add("job_cancel", RunMode::Task, job_cancel_cmd);
    d.add("job_dismiss", RunMode::Task, job_dismiss_cmd);
    d.add("job_active_count", RunMode::Task, job_active_count_cmd);
}

}  // namespace tomeva
