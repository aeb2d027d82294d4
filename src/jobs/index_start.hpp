// The start of index jobs behind the five index commands: naming, the
// duplicate check and the job start; and book deletion.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>

#include "jobs/job_manager.hpp"
#include "library/library.hpp"
#include "support/error.hpp"
#include "support/json.hpp"
#include "support/shell.hpp"

namespace tomeva {

// "started" with the job id, or "duplicate" with the library book that
// already holds the PDF.
struct IndexBookResult {
    bool duplicate = false;
    std::string job_id;
    std::string existing_id;
    std::string existing_name;
};
json::Json serialize_index_book_result(const IndexBookResult& r);

struct IndexStart {
    std::string pdf_path;
    std::string ollama_url;
    std::string embed_model;
    std::string llm_model;
    std::string index_model;
    bool use_ocr = false;
    JobKind kind = JobKind::Index;
    std::optional<std::string> existing_book_id;  // reused as the book id
    bool duplicate_check = true;
};

// Checks and hashes the PDF, answers a duplicate, or registers a job, emits
// `job_created` and starts the job's task. Blocks the calling thread (hash,
// Title, manager lock); never call it from a job task.
Result<IndexBookResult> start_index_job(const ShellHandle& app, const IndexStart& start);

// Re-indexes the entry's PDF under the entry's id. Error: "PDF not found at {}".
Result<IndexBookResult> start_reindex(const ShellHandle& app, const BookEntry& entry, const std::string& ollama_url,
                                      const std::string& embed_model, const std::string& llm_model,
                                      const std::string& index_model);
Result<IndexBookResult> start_reindex_ocr(const ShellHandle& app, const BookEntry& entry,
                                          const std::string& ollama_url, const std::string& embed_model,
                                          const std::string& llm_model, const std::string& index_model);

// The display name of a new book: the Title when it is longer than three
// bytes after trimming, else the file stem with "_" and "-" as spaces and
// each word's first character upper-cased.
std::string book_name_for(const std::string& pdf_path, const std::optional<std::string>& title);

// A book id names the store file `indexes/<id>.db`: it must be one plain
// file-name component. Error: "Invalid book id: {}".
Status check_book_id(const std::string& id);

// How long delete_book waits for a cancelled job of the book to stop, and
// its error when the job is still running then (nothing is removed).
inline constexpr std::chrono::seconds kDeleteWaitLimit{3};
inline constexpr const char* kStillIndexing =
    "The book is still being indexed: its job has been cancelled, try again once it has stopped";

// Removes the book store at db_path (only a `.db` file directly inside the
// data directory's `indexes` folder) with its -wal, -shm and -journal
// companions, then forgets the book's hashes when book_id is given. A job
// building that store is cancelled first and waited for (kDeleteWaitLimit).
Status delete_book(const ShellHandle& app, const std::optional<std::string>& book_id, const std::string& db_path);

}  // namespace tomeva
