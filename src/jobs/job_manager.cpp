/*
 * Holds the job table and takes a job from registration to its recorded outcome. register_job adds
 * an entry; run_index_job marks it running, calls the pipeline without the manager's lock, then
 * records the result or error and wakes those waiting on task_ended. fail_task does that
 * bookkeeping for a task that ended by an exception. The JobManager methods here take no lock
 * themselves, so callers must hold mu.
 */
#include "jobs/job_manager.hpp"

#include <exception>

#include "index/store.hpp"
#include "jobs/book_records.hpp"
#include "library/library_index.hpp"
#include "support/clock.hpp"
#include "support/log.hpp"
#include "support/utf8.hpp"
#include "support/uuid.hpp"

namespace tomeva {

std::string_view job_kind_text(JobKind k) {
    switch (k) {
        case JobKind::Index: return "index";
        case JobKind::IndexOcr: return "indexocr";
        case JobKind::Reindex: return "reindex";
    }
    return "index";
}

std::string_view job_status_text(JobStatus s) {
    switch (s) {
        case JobStatus::Queued: return "queued";
        case JobStatus::Running: return "running";
        case JobStatus::Done: return "done";
        case JobStatus::Failed: return "failed";
        case JobStatus::Cancelled: return "cancelled";
    }
    return "queued";
}

std::string_view serialize_error_kind(JobErrorKind k) { return k == JobErrorKind::Scanned ? "scanned" : "generic"; }

std::pair<std::string, CancelFlag> JobManager::register_job(const std::string& pdf_path, const std::string& book_name,
                                                            JobKind kind) {
    std::string id = uuid_v4();
    CancelFlag flag = make_cancel_flag();
    Job job;
    job.id = id;
    job.pdf_path = pdf_path;
    job.book_name = book_name;
    job.kind = kind;
    job.progress = JobProgress{"queued", 0, 1, "Waiting\u2026"};
    job.started_at = unix_seconds_now();
    // The table entry and the caller share one flag, so a cancel set through the table reaches the
    // running job.
    jobs.insert_or_assign(id, JobEntry{std::move(job), flag});
    return {id, flag};
}

// An id no longer in the table is ignored. The end of the task is marked apart, by
// mark_task_ended; waiters look at that and not at the status.
void JobManager::finish_job(const std::string& id, JobStatus status) {
    auto it = jobs.find(id);
    if (it == jobs.end()) return;
    it->second.job.status = status;
    it->second.job.finished_at = unix_seconds_now();
}

json::Json serialize_job_result(const Job& job) {
    return job.result ? serialize_book_entry(*job.result) : json::Json(nullptr);
}

// Every key is present whatever the job's state: an unset finish time, result or error is written
// as null.
json::Json job_json(const Job& job) {
    json::Json j = json::Json::object();
    j["id"] = job.id;
    j["pdf_path"] = job.pdf_path;
    j["book_name"] = job.book_name;
    j["kind"] = job_kind_text(job.kind);
    j["status"] = job_status_text(job.status);
    json::Json p = json::Json::object();
    p["stage"] = job.progress.stage;
    p["done"] = job.progress.done;
    p["total"] = job.progress.total;
    p["message"] = job.progress.message;
    j["progress"] = std::move(p);
    j["started_at"] = job.started_at;
    j["finished_at"] = job.finished_at ? json::Json(*job.finished_at) : json::Json(nullptr);
    j["result"] = serialize_job_result(job);
    j["error"] = job.error ? json::Json(*job.error) : json::Json(nullptr);
    j["error_kind"] = serialize_error_kind(job.error_kind);
    return j;
}

std::string serialize_job(const Job& job) { return json::to_compact(job_json(job)); }

namespace {

// Records a failed or cancelled outcome; the caller holds the manager's lock.
void record_failure(JobManager& mgr, const std::string& id, const PipelineError& failure) {
    JobStatus status = failure.cancelled() ? JobStatus::Cancelled : JobStatus::Failed;
    if (auto it = mgr.jobs.find(id); it != mgr.jobs.end()) {
        // The whole chain: the user sees why, not only where it failed.
        it->second.job.error = failure.full();
        it->second.job.error_kind = failure.scanned() ? JobErrorKind::Scanned : JobErrorKind::Generic;
    }
    mgr.finish_job(id, status);
}

// Marks the job's task as ended; the caller holds the manager's lock.
void mark_task_ended(JobManager& mgr, const std::string& id) {
    if (auto it = mgr.jobs.find(id); it != mgr.jobs.end()) it->second.task_ended = true;
    mgr.task_ended.notify_all();
}

}  // namespace

bool JobManager::fail_task(const std::string& id, const std::string& error) {
    auto it = jobs.find(id);
    // A job whose end is already recorded keeps its outcome: an exception after that point, say
    // from the last emit_event, must not turn Done into Failed. The false result tells the caller
    // to emit no job_finished.
    if (it == jobs.end() || it->second.task_ended) return false;
    record_failure(*this, id, PipelineError{error});
    mark_task_ended(*this, id);
    return true;
}

// Brings different spellings of one path to the same key, so that stores can be compared with ==.
// weakly_canonical resolves the part that exists and keeps the rest, so a store not yet built has
// a key too. Without symlinks, /d/indexes/../indexes/a.db gives /d/indexes/a.db. When resolving
// fails, the path is only tidied as text.
std::filesystem::path store_key(const std::filesystem::path& path) {
    std::error_code ec;
    auto absolute = std::filesystem::absolute(path, ec);
    if (ec) return path.lexically_normal();
    auto resolved = std::filesystem::weakly_canonical(absolute, ec);
    return ec ? absolute.lexically_normal() : resolved;
}

bool cancel_and_wait_for_store_jobs(JobManager& mgr, const std::filesystem::path& key,
                                    std::chrono::milliseconds limit) {
    std::unique_lock lk(mgr.mu);
    // The predicate runs under the lock, before the first wait and after each wake-up, so a
    // matching job registered meanwhile is cancelled at the next check. With no matching job this
    // returns true at once; after a timeout the jobs stay cancelled and the result is false.
    return mgr.task_ended.wait_for(lk, limit, [&] {
        bool busy = false;
        for (auto& [id, entry] : mgr.jobs) {
            if (entry.task_ended || entry.store_path != key) continue;
            // The loop goes on after a match, because the store is free only when all jobs that
            // build it have ended.
            if (entry.cancel) entry.cancel->store(true);
            busy = true;
        }
        return !busy;
    });
}

void run_index_job(IndexJobInput in) {
    auto mgr = in.app->state().jobs;
    IndexPipelineFn pipeline;
    bool cancelled_before_start = false;
    {
        std::lock_guard lk(mgr->mu);
        pipeline = mgr->pipeline;
        if (in.cancel && in.cancel->load()) {
            // Cancelled while queued: the store the user may want kept is
            // never touched.
            record_failure(*mgr, in.job_id, PipelineError{"Cancelled", ErrorKind::Cancelled, {}});
            mark_task_ended(*mgr, in.job_id);
            cancelled_before_start = true;
        } else if (auto it = mgr->jobs.find(in.job_id); it != mgr->jobs.end()) {
            it->second.job.status = JobStatus::Running;
        }
    }
    if (cancelled_before_start) {
        // Released before the event, so that a listener that reacts by starting the same PDF again
        // does not meet this job's claim.
        in.hash_claim.reset();
        emit_event(in.app, "job_finished", in.job_id);
        return;
    }
    emit_event(in.app, "job_updated", in.job_id);

    // A new book's store takes its place together with its registry row and
    // its library entry.
    BookEntry entry{in.book_id, in.book_name, utf8_lossy(in.store_path.native()), in.pdf_path, 0, true};
    // Left empty for a job that reuses a book id: no library entry is appended then, and the
    // registry row is written after the pipeline instead.
    CommitStore commit_store;
    if (!in.existing_book_id)
        commit_store = [&](std::uint64_t chunks, const MoveStore& move_store) {
            entry.chunks = chunks;
            return record_new_book(NewBook{in.app, in.job_id, entry, in.content_hash, in.data_dir}, move_store);
        };

    std::expected<std::uint64_t, PipelineError> outcome = std::unexpected(PipelineError{"Indexing failed"});
    // An exception becomes an outcome like any other error, so the record update below still runs
    // and threads waiting for this job's end are woken.
    try {
        outcome = pipeline(in.app, in.job_id, in.pdf_path, in.store_path.string(), in.ollama_url, in.embed_model,
                           in.models_dir, in.use_ocr, in.cancel, commit_store);
    } catch (const std::exception& e) {
        outcome = std::unexpected(PipelineError{std::string("Internal error: ") + e.what()});
    } catch (...) {
        outcome = std::unexpected(PipelineError{"Internal error"});
    }
    if (!outcome && !outcome.error().cancelled())
        eprintln("[job {}] failed: {}", in.job_id, outcome.error().full());

    // The file work of the outcome happens before the manager's lock is
    // taken, which then covers only the record update. A new book was
    // recorded by the pipeline's commit.
    if (outcome) {
        entry.chunks = *outcome;
        if (in.existing_book_id)
            if (auto reg = register_book_hash(in.data_dir, in.content_hash, in.book_id, in.pdf_path); !reg)
                eprintln("[job {}] hash register failed: {}", in.job_id, reg.error().message);
    }
    {
        // Result, status and end of task change in one locked step, so whoever holds the lock does
        // not see this job Done without its result.
        std::lock_guard lk(mgr->mu);
        if (outcome) {
            if (auto it = mgr->jobs.find(in.job_id); it != mgr->jobs.end()) it->second.job.result = entry;
            mgr->finish_job(in.job_id, JobStatus::Done);
        } else {
            record_failure(*mgr, in.job_id, outcome.error());
        }
        mark_task_ended(*mgr, in.job_id);
    }
    in.hash_claim.reset();
    emit_event(in.app, "job_finished", in.job_id);
}

}  // namespace tomeva
