// The model-server client: embeddings, the embedding-model check, batch
// embedding of chunks, the chat and generation wire records, the installed
// model list and model pulls.
//
// Server addresses are used as given: the endpoint path is appended to them
// unchanged. No address is ever written into an error text or a log line
// (an address may carry credentials).
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "support/error.hpp"

namespace tomeva {

namespace http {
class Client;
}

// ---- process-wide clients -------------------------------------------------

// The process-wide clients, one per module that talks to the model server.
enum class ClientSlot {
    ModelServer,     // embeddings, the model check, the model list and pulls
    QueryExpansion,  // the hypothetical passage of the question path
    Summariser,      // the campaign summariser
    Startup,         // the start-up tasks (warm-up, update check)
};

// The slot's client, created on first use with default settings (no
// time-outs, proxy variables honoured, connections reused). Concurrent first
// uses create it once.
const http::Client& shared_http_client(ClientSlot slot = ClientSlot::ModelServer);

// ---- embeddings -------------------------------------------------------------

using Embedding = std::vector<float>;

// An optional flag that abandons a request in flight (polled every 50 ms);
// a request it stops fails with the bare "Cancelled".
using RequestCancel = const std::atomic<bool>*;

// The longest the server may stay silent on a request before it fails with
// "Ollama did not answer within {} s"; none: wait as long as it takes.
using Silence = std::optional<std::chrono::milliseconds>;

// The silence that indexing waits through.
inline constexpr std::chrono::milliseconds kIndexSilenceLimit{300'000};

// "Ollama did not answer within 300 s" for that limit.
std::string silence_text(std::chrono::milliseconds limit);

// POST {address}/api/embed with {"model","input"}; one vector per text as the
// server answers them (not counted, not checked).
// Errors: "Failed to connect to Ollama" (cause: the transport error),
// "Ollama embed API returned {status}: {body}",
// "Failed to parse Ollama embed response" (cause: the reader's error),
// "Cancelled", the silence text.
Result<std::vector<Embedding>> embed_batch(const http::Client& client, std::string_view address,
                                           std::string_view model, const std::vector<std::string>& texts,
                                           RequestCancel cancel = nullptr, Silence silence = std::nullopt);

// Reads an embedding reply body (`embeddings`, other members ignored); the
// errors are the JSON reader's messages.
Result<std::vector<Embedding>> read_embed_response(std::string_view body);

// One text through the model-server client; the reply's first vector.
// Errors: those of embed_batch, or "Empty embedding response".
Result<Embedding> embed_text(std::string_view address, std::string_view model, std::string_view text,
                             RequestCancel cancel = nullptr, Silence silence = std::nullopt);

// GET {address}/api/tags; succeeds when a listed name begins with `model`.
// Errors: "Cannot connect to Ollama. Is it running?",
// "Failed to parse Ollama model list",
// "Model '{}' not found.\nAvailable: {}\nRun: ollama pull {}", "Cancelled".
Status check_embed_model(const http::Client& client, std::string_view address, std::string_view model,
                         RequestCancel cancel = nullptr, Silence silence = std::nullopt);

// The width of the model's vectors, from embedding "dimension probe".
// Errors: those of embed_text; "Ollama returned an empty vector for model
// '{}'" (no store can hold vectors of width 0).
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
// texts"; the handler's error unchanged; a cancelled request's bare
// "Cancelled". `cancel` and `silence` reach every request.
Result<uint64_t> embed_chunks(std::string_view address, std::string_view model, const std::vector<Chunk>& chunks,
                              size_t batch_size, const EmbedBatchHandler& on_batch, RequestCancel cancel = nullptr,
                              Silence silence = std::nullopt);

// Embeds a book's chunks while they are still being cut. Chunks come in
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

// ---- chat and generation records ------------------------------------------

struct ChatMessage {
    std::string role;  // "system" or "user"
    std::string content;
};

struct ChatOptions {
    uint64_t num_ctx = 0;
    float temperature = 0;  // written shortest (0.35); non-finite as null
};

// Body of POST {address}/api/chat.
struct ChatRequest {
    std::string model;
    std::vector<ChatMessage> messages;
    bool stream = false;
    ChatOptions options;
    std::optional<bool> think;  // left out entirely when unset
};

// Compact JSON: model, messages, stream, options, think (when set).
std::string write_chat_request(const ChatRequest& request);

struct GenerateOptions {
    std::optional<uint64_t> num_ctx;
    std::optional<double> temperature;
};

// Body of POST {address}/api/generate: only the members set are written, in
// ascending name order.
struct GenerateRequest {
    std::optional<std::string> keep_alive;
    std::optional<std::string> model;
    std::optional<GenerateOptions> options;
    std::optional<std::string> prompt;
    std::optional<bool> stream;
    std::optional<bool> think;
};

std::string write_generate_request(const GenerateRequest& request);

struct MsgContent {
    std::string content;
    // Streamed lines only: a reasoning piece. Read as a boolean, false when
    // missing; any other value makes the line unreadable.
    bool thinking = false;
};

// Reply to an unstreamed chat request (only `message.content` is read).
struct ChatResponse {
    MsgContent message;
};

// One line of a streamed chat reply.
struct StreamChunk {
    MsgContent message;
    bool done = false;
};

// Readers; errors are the JSON reader's messages.
Result<ChatResponse> read_chat_response(std::string_view body);
Result<StreamChunk> read_stream_chunk(std::string_view line);
// The `response` member when it is a string, else an empty text; fails only
// when the body is not JSON.
Result<std::string> read_generate_response(std::string_view body);

// Cuts a streamed chat reply (newline-delimited JSON) into records, whatever
// the sizes of the pieces the body arrives in. Invalid UTF-8 is dropped;
// blank lines and lines that are not StreamChunk records are skipped; text
// after the last line break is never read.
class StreamLineReader {
public:
    // Answer false to stop reading: the lines still buffered are left unread.
    using OnChunk = std::function<bool(const StreamChunk&)>;
    // Sees each trimmed, non-blank line that is not a record; false stops.
    using OnOther = std::function<bool(std::string_view line)>;

    // Feeds one piece of the body. Answers false once a callback asked to stop.
    bool feed(std::string_view piece, const OnChunk& on_chunk, const OnOther& on_other = {});

private:
    std::string pending_;  // bytes of an incomplete UTF-8 sequence
    std::string text_;     // decoded text not yet cut into lines
    bool stopped_ = false;
};

// ---- model list and pulls ---------------------------------------------------

struct OllamaModel {
    std::string name;
    std::string model;
    std::string modified_at;
    uint64_t size = 0;
};

// GET {address}/api/tags: the installed models in the server's order.
// Errors: "Cannot connect to Ollama. Is it running?",
// "Failed to parse Ollama model list".
Result<std::vector<OllamaModel>> list_ollama_models(std::string_view address);

// One line of a pull's streamed reply.
struct PullStatus {
    std::string status;
    std::optional<uint64_t> completed;
    std::optional<uint64_t> total;
    std::optional<std::string> error;
};

// POST {address}/api/pull with {"name"}: clears `cancel` first, then hands
// every accepted progress line to on_progress in arrival order. A set
// `cancel` stops the pull, also while the server is silent.
// Errors: "Failed to connect to Ollama", "Ollama pull API returned {}: {}",
// "Connection lost while pulling model", "Failed to parse Ollama pull
// progress", "Ollama pull failed: {}", "Cancelled".
Status pull_ollama_model(std::string_view address, std::string_view model, std::atomic<bool>& cancel,
                         const std::function<void(const PullStatus&)>& on_progress);

}  // namespace tomeva
