// Embeddings from the model server: single texts and batches, the
// embedding-model check, the width probe, and batch embedding of a book's
// chunks.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "model/client.hpp"
#include "support/error.hpp"

namespace tomeva {

using Embedding = std::vector<float>;

// POST {address}/api/embed with {"model","input"}; one vector per text as the
// server answers them (not counted, not checked).
// Errors: "Failed to connect to Ollama" (cause: the transport error),
// "Cancelled", the silence text; of kind BadReply (the server was reached),
// "Ollama embed API returned {status}: {body}" and
// "Failed to parse Ollama embed response" (cause: the reader's error).
Result<std::vector<Embedding>> embed_batch(const http::Client& client, std::string_view address,
                                           std::string_view model, const std::vector<std::string>& texts,
                                           RequestCancel cancel = nullptr, Silence silence = std::nullopt);

// Reads an embedding reply body (`embeddings`, other members ignored); the
// errors are the JSON reader's messages. The tokens NaN, Infinity and
// -Infinity, which servers that do not check their floats write, are read as
// those values so that the callers can refuse them by name.
Result<std::vector<Embedding>> read_embed_response(std::string_view body);

// One text through the model-server client; the reply's first vector.
// Errors: those of embed_batch; of kind BadReply, "Empty embedding response",
// the empty-vector text of probe_embedding_dim and "Ollama returned a vector
// with a value that is not a finite number (NaN or infinite)".
Result<Embedding> embed_text(std::string_view address, std::string_view model, std::string_view text,
                             RequestCancel cancel = nullptr, Silence silence = std::nullopt);

// GET {address}/api/tags; succeeds when a listed name begins with `model`.
// Errors: "Cannot connect to Ollama. Is it running?",
// "Failed to parse Ollama model list",
// "Model '{}' not found.\nAvailable: {}\nRun: ollama pull {}", "Cancelled".
Status check_embed_model(const http::Client& client, std::string_view address, std::string_view model,
                         RequestCancel cancel = nullptr, Silence silence = std::nullopt);

// The width of the model's vectors, from embedding "dimension probe".
// Errors: those of embed_batch; of kind BadReply, "Empty embedding
// response", "Ollama returned an empty vector for model '{}': check the
// embedding model on the model server" (no store can hold vectors of width
// 0) and "Ollama returned a vector with a value that is not a finite number
// (NaN or infinite) for model '{}'".
Result<uint64_t> probe_embedding_dim(std::string_view address, std::string_view model,
                                     RequestCancel cancel = nullptr, Silence silence = std::nullopt);

// A window of a book's text as the chunker cuts it and the model embeds it.
struct Chunk {
    std::vector<uint64_t> pages;        // exactly one element, equal to page
    std::string text;                   // trimmed window text
    std::string full_text;              // the same text (the embedded one)
    std::vector<std::string> element_types;  // {"paragraph"}
    std::optional<std::string> heading;      // always absent
    uint64_t id = 0;                    // running number across the book
    uint64_t page = 0;                  // 1-based
    uint64_t word_count = 0;
};

// A chunk with its vector, as one batch hands it on.
struct EmbeddedChunk : Chunk {
    Embedding embedding;
};

// Takes one batch's pairs in chunk order; an error ends embed_chunks.
using EmbedBatchHandler = std::function<Status(std::vector<EmbeddedChunk>)>;

inline constexpr size_t kEmbedBatchSize = 16;

// Checks the model, then embeds the chunks in consecutive batches (one
// request at a time, through an EmbedStream), handing each batch to
// `on_batch` in order; the next request may be under way while a batch is
// handled, and is abandoned when the handler fails. Answers the number of chunks embedded; an empty list answers 0
// without any request.
// Errors: those of check_embed_model; "Embedding failed at chunk {first}"
// over the request's error, or over "server returned {m} vectors for {n}
// texts", "the vector of chunk {} holds a value that is not a finite number
// (NaN or infinite)" or "vector width changed from {} to {}" (all vectors of
// one call have the width of the first); the handler's error unchanged; a
// cancelled request's bare "Cancelled". `cancel` and `silence` reach every
// request.
Result<uint64_t> embed_chunks(std::string_view address, std::string_view model, const std::vector<Chunk>& chunks,
                              size_t batch_size, const EmbedBatchHandler& on_batch, RequestCancel cancel = nullptr,
                              Silence silence = std::nullopt);

// Embeds a book's chunks while they are still being cut; every vector has
// the probed width (or the first batch's) and finite values, else the batch
// fails as embed_chunks' do. Chunks come in
// order through add(); a thread of the stream sends the probe (when asked
// for), the model check and then one batch after another, strictly one
// request at a time. A batch's request body is written as soon as its
// chunks are in, and its reply is read before the next request leaves, so
// the next request follows the previous reply at once. Batches wait, in
// order, until the consumer takes them with next().
class EmbedStream {
public:
    struct Options {
        bool probe = false;  // ask the vector width ("dimension probe") first
        size_t batch_size = kEmbedBatchSize;
        RequestCancel cancel = nullptr;  // reaches every request
        Silence silence;
        size_t max_ready = 64;  // batches held before the requests pause
    };
    struct Batch {
        size_t first = 0;  // index of the batch's first chunk
        std::vector<Embedding> vectors;
    };

    EmbedStream(std::string address, std::string model, Options options);
    ~EmbedStream();  // stop(), then waits for the thread
    EmbedStream(const EmbedStream&) = delete;
    EmbedStream& operator=(const EmbedStream&) = delete;

    // Producer side (one thread). Appends chunks; their full_text is what is
    // embedded. The first call, even with no chunk, lets the requests begin.
    void add(std::span<const Chunk> chunks);
    // No more chunks: the last, shorter batch is complete. Lets the requests
    // begin too.
    void finish();

    // Consumer side (one thread). The probed width, waiting for it.
    // Errors: those of probe_embedding_dim.
    Result<uint64_t> width();
    // The next batch in chunk order, waiting for it; nothing once every
    // batch has been taken (and at once when no chunk was added). The first
    // call waits for finish() and the model check and logs "Embedding {}
    // chunks with {} (batch {})"; each batch taken logs its "Embedded" line.
    // Errors: those of embed_chunks' requests; a stopped stream answers
    // "Cancelled".
    Result<std::optional<Batch>> next();
    // Whether next() would answer without waiting.
    bool ready() const;
    // Abandons the request in flight; no other is sent.
    void stop();

private:
    struct Body {
        size_t first;
        size_t count;
        std::string body;
    };
    void run();
    void queue_body();

    const std::string address_, model_;
    Options options_;
    std::atomic<bool> stop_{false};

    // the producer's batch being filled
    std::vector<std::string> texts_;
    size_t filled_first_ = 0;

    mutable std::mutex mu_;
    std::condition_variable cv_;
    bool started_ = false, finished_ = false, thread_done_ = false;
    size_t added_ = 0;
    std::deque<Body> bodies_;
    std::optional<Result<uint64_t>> width_;
    std::optional<Status> checked_;
    std::chrono::steady_clock::time_point checked_at_;
    std::deque<Batch> ready_;
    std::optional<Error> error_;
    size_t taken_ = 0;
    bool announced_ = false;
    std::thread thread_;
};

}  // namespace tomeva
