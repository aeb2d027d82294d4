#include "index_pipeline.hpp"

#include <mutex>
#include <optional>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "jobs.hpp"
#include "pipeline/chunk.hpp"
#include "pipeline/embed.hpp"
#include "pipeline/index_extract.hpp"
#include "pipeline/section_tags.hpp"
#include "pipeline/store.hpp"
#include "support/error.hpp"
#include "support/uuid.hpp"

namespace tomeva {

namespace {

namespace fs = std::filesystem;

constexpr std::string_view kCancelled = "Cancelled";

std::unexpected<PipelineError> failure(std::string message, bool scanned = false) {
    return std::unexpected(PipelineError{std::move(message), scanned});
}

// The new store is written at a sibling path in the target's folder and moved
// over the target only once the run has succeeded, so that a failed run
// leaves an older store in place. Until then the sibling and its companions
// are removed when the run ends.
class StagedStore {
public:
    explicit StagedStore(fs::path target) : target_(std::move(target)) {
        path_ = target_;
        path_ += "." + uuid_v4().substr(0, 8) + ".tmp";
    }
    ~StagedStore() {
        if (!committed_) remove_store_file(path_);
    }
    StagedStore(const StagedStore&) = delete;
    StagedStore& operator=(const StagedStore&) = delete;

    const fs::path& path() const { return path_; }

    // Moves the sibling over the target (replace_store_file). The connection
    // to the sibling must be closed. Error: the file-system error text.
    std::expected<void, std::string> commit() {
        if (auto r = replace_store_file(path_, target_); !r) return r;
        committed_ = true;
        return {};
    }

private:
    fs::path target_;
    fs::path path_;
    bool committed_ = false;
};

// The run's store connection behind its lock.
class StoreLock {
public:
    explicit StoreLock(db::Db store) : store_(std::move(store)) {}

    template <class F>
    auto locked(F&& work) {
        std::lock_guard lk(mu_);
        return work(static_cast<const db::Db&>(store_));
    }
    WithStore with_store() {
        return [this](const std::function<void(const db::Db&)>& work) { locked(work); };
    }
    void close() {
        std::lock_guard lk(mu_);
        store_.close();
    }

private:
    std::mutex mu_;
    db::Db store_;
};

}  // namespace

std::expected<std::uint64_t, PipelineError> run_index_pipeline(
    const ShellHandle& app, const std::string& job_id, const std::string& pdf_path,
    const std::string& store_path, const std::string& ollama_url, const std::string& embed_model,
    const std::filesystem::path& models_dir, bool use_ocr, const CancelFlag& cancel) {
    auto progress = [&](std::string_view stage, uint64_t done, uint64_t total, const std::string& message) {
        emit_job_progress(app, job_id, std::string(stage), done, total, message);
    };
    auto cancelled = [&] { return cancel && cancel->load(); };
    RequestCancel request_cancel = cancel.get();

    StagedStore staged(store_path);
    progress("extract", 0, 1, "Reading PDF\u2026");

    std::optional<OcrFallback> ocr;
    if (use_ocr) {
        auto on_page = std::make_shared<std::function<void(uint64_t, uint64_t)>>(
            [app, job_id](uint64_t done, uint64_t total) {
                emit_job_progress(app, job_id, "ocr", done, total, fmt::format("OCR page {}/{}", done, total));
            });
        ocr = OcrFallback{models_dir, std::move(on_page), cancel};
    }

    // Text layer, OCR fallback, page filters and chunking.
    auto book = chunk_book(pdf_path, ChunkConfig{.max_chars = 1000, .overlap = 150, .min_words = 15}, ocr);
    if (!book) {
        if (!use_ocr && book.error().message == kNoTextLayerMessage) return failure(book.error().message, true);
        // A stopped OCR run is the user's cancellation, not a failure.
        if (use_ocr && cancelled()) return failure(std::string(kCancelled));
        return failure("Chunking failed: " + book.error().message);
    }
    const std::vector<Chunk>& chunks = book->chunks;
    const uint64_t n = chunks.size();

    if (cancelled()) return failure(std::string(kCancelled));

    progress("embed", 0, n, "Connecting to Ollama\u2026");
    auto width = probe_embedding_dim(ollama_url, embed_model, request_cancel);
    if (!width) {
        if (cancelled()) return failure(std::string(kCancelled));
        return failure("Ollama connection failed: " + width.error().message);
    }

    auto created = create_store(staged.path(), store_source_name(pdf_path), *width);
    if (!created) {
        // The texts name the book's store, not the sibling it is built at.
        std::string message = created.error().message;
        if (message == fmt::format("Cannot open database: {}", staged.path().string()))
            message = fmt::format("Cannot open database: {}", store_path);
        return failure("Database init failed: " + message);
    }
    if (auto r = create_term_tables(*created); !r) return failure("Terms table init failed: " + r.error().message);
    ensure_section_flag_columns(*created);

    std::optional<IndexTermTask> term_task;
    if (!cancelled()) {
        term_task = start_index_terms(book->pages, [app, job_id](uint64_t done, uint64_t total) {
            emit_job_progress(app, job_id, "index_extract", done, total,
                              fmt::format("Scanning index: page {}/{}", done, total));
        });
    }

    StoreLock store(std::move(*created));
    const WithStore with_store = store.with_store();

    // Embedding, one transaction per batch.
    uint64_t sent = 0;
    bool stopped = false;
    auto on_batch = [&](std::vector<EmbeddedChunk> batch) -> Status {
        if (cancelled()) {
            stopped = true;
            return fail(std::string(kCancelled));
        }
        sent += batch.size();
        progress("embed", sent, n, fmt::format("{}/{}", sent, n));
        return store.locked(
            [&](const db::Db& db) { return store_chunk_batch(db, std::span<const EmbeddedChunk>(batch)); });
    };
    auto embedded = embed_chunks(ollama_url, embed_model, chunks, kEmbedBatchSize, on_batch, request_cancel);
    if (!embedded) {
        if (stopped || cancelled()) return failure(std::string(kCancelled));
        return failure("Embedding failed: " + embedded.error().message);
    }
    // The last point at which the run reacts to cancellation.
    if (cancelled()) return failure(std::string(kCancelled));

    progress("fts", 0, 1, "Building search index\u2026");
    if (auto r = store.locked(rebuild_fts); !r) return failure("FTS failed: " + r.error().message);

    run_chargen_tagging(book->pages, with_store);
    with_store([&](const db::Db& db) { tag_sections(db, book->pages); });

    if (term_task) {
        if (auto stored = finish_index_terms(*term_task, with_store))
            progress("index_extract", 1, 1, fmt::format("Index: {} terms", *stored));
    }

    store.close();
    if (auto moved = staged.commit(); !moved) return failure("Cannot remove old index: " + moved.error());
    progress("done", 1, 1, "Ready.");
    return n;
}

}  // namespace tomeva
