#include "index/index_pipeline.hpp"

#include <mutex>
#include <optional>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "index/chunk.hpp"
#include "index/section_tags.hpp"
#include "index/store.hpp"
#include "index/terms.hpp"
#include "model/client.hpp"
#include "model/embed.hpp"
#include "support/error.hpp"

namespace tomeva {

namespace {

namespace fs = std::filesystem;

// "{context}{outermost message}", keeping the rest of the chain for the log.
std::unexpected<PipelineError> failure(std::string_view context, const Error& e) {
    return std::unexpected(PipelineError{std::string(context) + e.message, ErrorKind::Generic, e.causes});
}

std::unexpected<PipelineError> cancelled_failure() {
    return std::unexpected(PipelineError{cancelled_error().message, ErrorKind::Cancelled, {}});
}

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
    const std::filesystem::path& models_dir, bool use_ocr, const CancelFlag& cancel,
    const CommitStore& commit_store) {
    auto progress = [&](std::string_view stage, uint64_t done, uint64_t total, const std::string& message) {
        emit_job_progress(app, job_id, std::string(stage), done, total, message);
    };
    auto cancelled = [&] { return cancel && cancel->load(); };
    RequestCancel request_cancel = cancel.get();

    // Stores left by a killed run are swept when the next run starts.
    remove_stale_staged_stores(fs::path(store_path).parent_path());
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

    // The embedding requests start as soon as the book is known to have
    // text and follow its chunks while the rest is still being read.
    EmbedStream stream(ollama_url, embed_model,
                       {.probe = true, .cancel = request_cancel, .silence = kIndexSilenceLimit, .max_ready = 512});

    // Text layer, OCR fallback, page filters and chunking.
    auto book = chunk_book(pdf_path, ChunkConfig{.max_chars = 1000, .overlap = 150, .min_words = 15}, ocr,
                           [&](std::span<const Chunk> cut) { stream.add(cut); }, cancel);
    if (!book) {
        stream.stop();
        // A stopped read is the user's cancellation, not a failure.
        if (cancelled()) return cancelled_failure();
        if (!use_ocr && book.error().kind == ErrorKind::Scanned)
            return std::unexpected(PipelineError{book.error().message, ErrorKind::Scanned, {}});
        return failure("Chunking failed: ", book.error());
    }
    stream.finish();
    const std::vector<Chunk>& chunks = book->chunks;
    const uint64_t n = chunks.size();

    if (cancelled()) return cancelled_failure();

    progress("embed", 0, n, "Connecting to Ollama\u2026");
    auto width = stream.width();
    if (!width) {
        if (cancelled() || is_cancelled(width.error())) return cancelled_failure();
        // A server whose reply cannot be used was reached all the same.
        return failure(width.error().kind == ErrorKind::BadReply ? "Embedding failed: " : "Ollama connection failed: ",
                       width.error());
    }

    // The texts name the book's store, not the sibling it is built at.
    if (auto r = staged.reserve(); !r) return failure("Database init failed: ", r.error());
    auto created = create_store(staged.path(), store_source_name(pdf_path), *width, store_path);
    if (!created) return failure("Database init failed: ", created.error());
    if (auto r = create_term_tables(*created); !r) return failure("Terms table init failed: ", r.error());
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
    std::optional<StoreWriter> writer;
    if (auto opened = store.locked([](const db::Db& db) { return StoreWriter::open(db); }))
        writer.emplace(std::move(*opened));
    else
        return failure("Embedding failed: ", opened.error());

    // Each batch as it comes: progress, then its vectors.
    uint64_t sent = 0;
    auto take_batch = [&]() -> std::expected<bool, PipelineError> {
        auto batch = stream.next();
        if (!batch) {
            if (cancelled() || is_cancelled(batch.error())) return cancelled_failure();
            return failure("Embedding failed: ", batch.error());
        }
        if (!*batch) return false;
        if (cancelled()) return cancelled_failure();
        const auto& vectors = (*batch)->vectors;
        sent += vectors.size();
        progress("embed", sent, n, fmt::format("{}/{}", sent, n));
        auto written = store.locked([&](const db::Db&) {
            return writer->write_vectors(std::span(chunks).subspan((*batch)->first, vectors.size()), vectors);
        });
        if (!written) return failure("Embedding failed: ", written.error());
        return true;
    };
    // The batches already embedded, committed so that the next step can open
    // a transaction of its own.
    auto take_ready = [&]() -> std::expected<void, PipelineError> {
        while (stream.ready())
            if (auto more = take_batch(); !more)
                return std::unexpected(more.error());
            else if (!*more)
                break;
        if (auto r = store.locked([&](const db::Db&) { return writer->commit(); }); !r)
            return failure("Embedding failed: ", r.error());
        return {};
    };

    // What needs no vector runs while the server embeds: the chunk rows,
    // the full-text index, tagging and the index terms. Their outcomes are
    // reported where the run reaches them after the last batch.
    if (auto r = store.locked([&](const db::Db&) -> Status {
            TOMEVA_TRY_VOID(writer->write_chunks(chunks));
            return writer->commit();
        });
        !r)
        return failure("Embedding failed: ", r.error());
    if (auto r = take_ready(); !r) return std::unexpected(r.error());

    Status fts = store.locked([&](const db::Db& db) {
        db::InterruptOn interrupt(db, cancel.get());
        return rebuild_fts(db, false);
    });
    if (cancelled()) return cancelled_failure();
    if (auto r = take_ready(); !r) return std::unexpected(r.error());

    std::optional<uint64_t> terms;
    if (fts) {
        run_chargen_tagging(book->pages, with_store);
        if (cancelled()) return cancelled_failure();
        if (auto r = take_ready(); !r) return std::unexpected(r.error());
        with_store([&](const db::Db& db) { tag_sections(db, book->pages, cancelled); });
        if (cancelled()) return cancelled_failure();
        if (auto r = take_ready(); !r) return std::unexpected(r.error());
        if (term_task) terms = finish_index_terms(*term_task, with_store);
    }

    for (;;) {
        if (!stream.ready())
            if (auto r = store.locked([&](const db::Db&) { return writer->idle(); }); !r)
                return failure("Embedding failed: ", r.error());
        auto more = take_batch();
        if (!more) return std::unexpected(more.error());
        if (!*more) break;
    }
    if (auto r = store.locked([&](const db::Db&) { return writer->commit(); }); !r)
        return failure("Embedding failed: ", r.error());
    // The last point at which the run reacts to cancellation.
    if (cancelled()) return cancelled_failure();

    progress("fts", 0, 1, "Building search index\u2026");
    if (!fts) return failure("FTS failed: ", fts.error());
    announce_fts_built();
    if (terms) progress("index_extract", 1, 1, fmt::format("Index: {} terms", *terms));

    writer.reset();
    store.close();
    bool move_failed = false;
    MoveStore move_store = [&]() -> Status {
        auto moved = staged.commit();
        move_failed = !moved;
        return moved;
    };
    if (auto r = commit_store ? commit_store(n, move_store) : move_store(); !r)
        return failure(move_failed ? "Cannot remove old index: " : "", r.error());
    progress("done", 1, 1, "Ready.");
    return n;
}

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
