// Background indexing jobs: the job records, their manager and the task that
// runs one job.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "index/index_pipeline.hpp"
#include "library/library.hpp"
#include "library/library_index.hpp"
#include "support/json.hpp"
#include "support/shell.hpp"

namespace tomeva {

enum class JobKind { Index, IndexOcr, Reindex };
enum class JobStatus { Queued, Running, Done, Failed, Cancelled };
enum class JobErrorKind { Generic, Scanned };

std::string_view job_kind_text(JobKind k);
std::string_view job_status_text(JobStatus s);
std::string_view serialize_error_kind(JobErrorKind k);

// Queued and running jobs are active; the other statuses are final.
inline bool is_active(JobStatus s) { return s == JobStatus::Queued || s == JobStatus::Running; }

struct JobProgress {
    std::string stage;
    std::uint64_t done = 0;
    std::uint64_t total = 0;
    std::string message;
};

struct Job {
    std::string id;
    std::string pdf_path;
    std::string book_name;
    JobKind kind = JobKind::Index;
    JobStatus status = JobStatus::Queued;
    JobProgress progress;  // the registration value; progress travels as events
    std::uint64_t started_at = 0;
    std::optional<std::uint64_t> finished_at;
    std::optional<BookEntry> result;
    std::optional<std::string> error;
    JobErrorKind error_kind = JobErrorKind::Generic;
};

struct JobEntry {
    Job job;
    CancelFlag cancel;
    std::filesystem::path store_path;  // the book store the job builds, as store_key gives it
    bool task_ended = false;           // the job's task will touch nothing more
};

// What a job runs to build its store; run_index_pipeline unless replaced.
using IndexPipelineFn = std::function<std::expected<std::uint64_t, PipelineError>(
    const ShellHandle& app, const std::string& job_id, const std::string& pdf_path, const std::string& store_path,
    const std::string& ollama_url, const std::string& embed_model, const std::filesystem::path& models_dir,
    bool use_ocr, const CancelFlag& cancel, const CommitStore& commit_store)>;

// The process-wide owner of job records. Every member function and every
// access to `jobs` happens while `mu` is held; events are emitted after it is
// released.
class JobManager {
public:
    std::mutex mu;
    std::condition_variable task_ended;  // notified (under mu) when a job's task ends
    std::unordered_map<std::string, JobEntry> jobs;
    IndexPipelineFn pipeline = run_index_pipeline;

    // Inserts a queued job under a new random id (replacing an entry of the
    // same id) and answers the id and the job's cancel flag.
    std::pair<std::string, CancelFlag> register_job(const std::string& pdf_path, const std::string& book_name,
                                                    JobKind kind);
    // Sets the status and `finished_at` = now; an unknown id changes nothing.
    void finish_job(const std::string& id, JobStatus status);
    // The job's task ended abnormally: unless the task had already ended,
    // the job fails with `error` and its task counts as ended. Answers
    // whether the record changed.
    bool fail_task(const std::string& id, const std::string& error);
};

// A store path as jobs and deletions compare it: absolute, with links and
// dot components resolved as far as the path exists. Looks at the file
// system: never call it under the manager's lock.
std::filesystem::path store_key(const std::filesystem::path& path);

// Sets the cancel flag of every job whose task may still write the store
// (`key` as store_key gives it) and waits, at most `limit`, until those
// tasks have ended; answers whether they all did. Takes the manager's lock,
// with no file work under it.
bool cancel_and_wait_for_store_jobs(JobManager& mgr, const std::filesystem::path& key,
                                    std::chrono::milliseconds limit);

// An independent copy of the record, without the cancel flag.
inline Job snapshot_job(const JobEntry& entry) { return entry.job; }

// The record as a JSON object, members in record order.
json::Json serialize_job_result(const Job& job);
json::Json job_json(const Job& job);
// Compact JSON text of job_json.
std::string serialize_job(const Job& job);

// Everything the task of one job needs, prepared by the index start.
struct IndexJobInput {
    ShellHandle app;
    std::string job_id;
    std::string pdf_path;
    std::filesystem::path store_path;
    std::string ollama_url;
    std::string embed_model;
    std::filesystem::path models_dir;
    bool use_ocr = false;
    CancelFlag cancel;
    std::string book_id;
    std::string book_name;
    std::filesystem::path data_dir;
    std::string content_hash;
    std::optional<std::string> existing_book_id;  // set: library.json is not touched
    HashClaim hash_claim;  // released once the outcome is recorded
};

// The job's task: marks the job running, runs the pipeline and records the
// outcome in library.json, the content-hash registry and the job record,
// then emits `job_finished`. Blocks until the job has ended.
void run_index_job(IndexJobInput in);

}  // namespace tomeva
