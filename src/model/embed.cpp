/*
 * Turns text into vectors by posting it to the model server and checking what comes back. Replies
 * go through a strict fast reader first, and through the general JSON reader when that declines.
 * Single texts and width probes take one blocking request. Bulk work goes through EmbedStream,
 * whose own thread probes the width if asked, checks that the model is listed, then posts queued
 * bodies one at a time and keeps the finished batches for next(). Both sides share the queues,
 * counters and results under mu_, with cv_ waking either. The order of calls is add() as often as
 * needed, finish(), then next() until it yields no batch.
 */
#include "model/embed.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <chrono>
#include <cmath>
#include <limits>
#include <mutex>

#include <fmt/format.h>

#include "model/client.hpp"
#include "support/http.hpp"
#include "support/json.hpp"
#include "support/log.hpp"
#include "support/tasks.hpp"

namespace tomeva {

using model_client::endpoint;
using model_client::error_body_text;
using model_client::is_success;
using model_client::transport_failure;

namespace {

constexpr std::string_view kLogTarget = "tomeva_lib::pipeline::embed";

// ---- readers ----------------------------------------------------------------

// A direct reader for the usual shape of an embedding reply: an object whose
// `embeddings` holds arrays of plain numbers and whose other members are
// scalars. It builds no value tree, which matters for replies of hundreds of
// kilobytes. Anything it is not sure of (escapes, non-ASCII text, nested
// values, numbers out of range, any syntax error) makes it decline, and the
// general reader decides, so results and messages are the general reader's.
class FastEmbedReader {
public:
    explicit FastEmbedReader(std::string_view s) : s_(s) {}

    // Walks the members in one pass and answers the vectors only if the whole text fits the
    // expected shape. nullopt means "undecided", not "invalid".
    std::optional<std::vector<Embedding>> read() {
        std::vector<Embedding> out;
        bool seen = false;
        ws();
        if (!eat('{')) return std::nullopt;
        ws();
        if (peek() != '}') {
            for (;;) {
                ws();
                std::string_view key;
                if (!plain_string(key)) return std::nullopt;
                ws();
                if (!eat(':')) return std::nullopt;
                ws();
                if (key == "embeddings") {
                    // A second `embeddings` member declines, as its vectors would be appended to
                    // those of the first.
                    if (seen || !vectors(out)) return std::nullopt;
                    seen = true;
                } else if (!scalar()) {
                    return std::nullopt;
                }
                ws();
                if (eat(',')) continue;
                if (peek() == '}') break;
                return std::nullopt;
            }
        }
        // The empty object and the break both leave the position on '}', so one step passes it.
        // Only white space may follow: `{"embeddings":[]} x` declines.
        ++i_;
        ws();
        if (i_ != s_.size() || !seen) return std::nullopt;
        return out;
    }

private:
    // The end of the input reads as '\0', which no caller looks for, so users of peek() and eat()
    // need no bounds check.
    char peek() const { return i_ < s_.size() ? s_[i_] : '\0'; }
    bool eat(char c) {
        if (peek() != c) return false;
        ++i_;
        return true;
    }
    void ws() {
        while (i_ < s_.size() && (s_[i_] == ' ' || s_[i_] == '\t' || s_[i_] == '\n' || s_[i_] == '\r')) ++i_;
    }
    bool digit() const { return i_ < s_.size() && s_[i_] >= '0' && s_[i_] <= '9'; }

    // A string of printable ASCII without escapes.
    bool plain_string(std::string_view& text) {
        if (!eat('"')) return false;
        size_t start = i_;
        while (i_ < s_.size()) {
            unsigned char c = s_[i_];
            if (c == '"') {
                // A view into the input, not a copy, and without the quotes.
                text = s_.substr(start, i_ - start);
                ++i_;
                return true;
            }
            if (c == '\\' || c < 0x20 || c >= 0x80) return false;
            ++i_;
        }
        return false;
    }

    // A number, converted as the general reader converts it to f32.
    bool number(float& out) {
        // Servers that write floats without checking them send these; the
        // vector is refused later, naming them, rather than as a syntax error.
        if (literal("NaN")) {
            out = std::numeric_limits<float>::quiet_NaN();
            return true;
        }
        const bool negative = peek() == '-';
        if (literal("Infinity") || literal("-Infinity")) {
            out = negative ? -std::numeric_limits<float>::infinity() : std::numeric_limits<float>::infinity();
            return true;
        }
        size_t start = i_;
        bool neg = eat('-');
        // JSON allows no leading zeros: `0.5` goes on to the fraction, `05` is refused.
        if (eat('0')) {
            if (digit()) return false;
        } else {
            if (!digit()) return false;
            while (digit()) ++i_;
        }
        bool is_float = false;
        if (eat('.')) {
            is_float = true;
            if (!digit()) return false;
            while (digit()) ++i_;
        }
        if (peek() == 'e' || peek() == 'E') {
            is_float = true;
            ++i_;
            if (peek() == '+' || peek() == '-') ++i_;
            if (!digit()) return false;
            while (digit()) ++i_;
        }
        const char* b = s_.data() + start;
        const char* e = s_.data() + i_;
        // Whole numbers are converted as 64-bit integers. One that does not fit, such as
        // 18446744073709551616 (2^64), falls through to the double conversion below.
        if (!is_float) {
            if (!neg) {
                uint64_t u;
                if (auto r = std::from_chars(b, e, u); r.ec == std::errc() && r.ptr == e) {
                    out = float(u);
                    return true;
                }
            } else {
                int64_t v;
                if (auto r = std::from_chars(b, e, v); r.ec == std::errc() && r.ptr == e) {
                    // An integer zero has no sign, so `-0` gets its sign back here.
                    out = v == 0 ? -0.0f : float(v);
                    return true;
                }
            }
        }
        // Fractions, exponents and oversized integers end up here. A number that from_chars finds
        // out of range for a double, such as 1e999, declines.
        double d;
        auto r = std::from_chars(b, e, d);
        if (r.ec != std::errc() || r.ptr != e) return false;
        out = float(d);
        return true;
    }

    // Moves on only after a full match, so number() can try several words from the same place.
    // What follows is left to the caller: `nullx` matches here, then read() finds neither ',' nor
    // '}' and declines.
    bool literal(std::string_view word) {
        if (s_.substr(i_, word.size()) != word) return false;
        i_ += word.size();
        return true;
    }

    // Checks and skips a member whose value is not wanted. A '{' or '[' falls to number(), which
    // finds no digit and refuses it; that is how nested values decline.
    bool scalar() {
        char c = peek();
        if (c == '"') {
            std::string_view ignored;
            return plain_string(ignored);
        }
        if (c == 't') return literal("true");
        if (c == 'f') return literal("false");
        if (c == 'n') return literal("null");
        float ignored;
        return number(ignored);
    }

    // Reads `[[0.1,0.2],[0.3,0.4]]` as two vectors of width 2. Empty lists are accepted at both
    // levels, since counts and widths are judged by the callers. A failure can leave `out` partly
    // filled, and read() then discards it.
    bool vectors(std::vector<Embedding>& out) {
        if (!eat('[')) return false;
        ws();
        if (eat(']')) return true;
        for (;;) {
            ws();
            Embedding& v = out.emplace_back();
            if (out.size() > 1) v.reserve(out[out.size() - 2].size());  // widths are alike
            if (!eat('[')) return false;
            ws();
            if (!eat(']')) {
                for (;;) {
                    ws();
                    float f;
                    if (!number(f)) return false;
                    v.push_back(f);
                    ws();
                    if (eat(',')) continue;
                    if (eat(']')) break;
                    return false;
                }
            }
            ws();
            if (eat(',')) continue;
            if (eat(']')) return true;
            return false;
        }
    }

    std::string_view s_;
    size_t i_ = 0;
};

}  // namespace

Result<std::vector<Embedding>> read_embed_response(std::string_view body) {
    if (auto fast = FastEmbedReader(body).read()) return std::move(*fast);
    return json::read_text(body, [](json::Node n) {
        std::vector<Embedding> out;
        json::read_struct(n, "EmbedResponse",
                          {{"embeddings", json::Missing::Required, [&](json::Node v) {
                                out = v.as_seq<Embedding>([](json::Node vec) {
                                    return vec.as_seq<float>([](json::Node x) { return x.as_f32(); });
                                });
                            }}});
        return out;
    });
}

namespace {

// Keeps just the `name` of each entry in `models`, in the server's order, for check_model() to
// match and list.
Result<std::vector<std::string>> read_model_names(std::string_view body) {
    return json::read_text(body, [](json::Node n) {
        std::vector<std::string> names;
        json::read_struct(n, "ListResponse",
                          {{"models", json::Missing::Required, [&](json::Node v) {
                                names = v.as_seq<std::string>([](json::Node e) {
                                    std::string name;
                                    json::read_struct(e, "ModelInfo",
                                                      {{"name", json::Missing::Required,
                                                        [&](json::Node x) { name = x.as_string(); }}});
                                    return name;
                                });
                            }}});
        return names;
    });
}

// ---- embeddings -----------------------------------------------------------------

bool all_finite(const Embedding& v) {
    // True for an empty vector as well, so callers that need a width test for emptiness first.
    return std::all_of(v.begin(), v.end(), [](float x) { return std::isfinite(x); });
}

constexpr std::string_view kNotFinite = "a value that is not a finite number (NaN or infinite)";

// A reply of a server that was reached, but which gives no vectors.
std::unexpected<Error> unusable(Error e) {
    // The kind sets a server that answered badly apart from one that could not be reached or fell
    // silent; those errors do not pass through here.
    e.kind = ErrorKind::BadReply;
    return std::unexpected(std::move(e));
}

// No store can hold vectors of width 0, and a re-index would not help.
std::unexpected<Error> empty_vector(std::string_view model) {
    return unusable(Error(fmt::format(
        "Ollama returned an empty vector for model '{}': check the embedding model on the model server", model)));
}

// {"model","input"}, compact.
template <class Texts>
std::string embed_request_body(std::string_view model, const Texts& texts) {
    // The order of `texts` matters, because vectors are matched to them by position alone. A
    // template, as batches pass strings and the probe passes string views.
    json::Json body = json::Json::object();
    body["model"] = std::string(model);
    json::Json input = json::Json::array();
    for (const auto& t : texts) input.push_back(std::string(t));
    body["input"] = std::move(input);
    return json::to_compact(body);
}

// One POST of a prepared body; `stop` abandons it like `cancel`.
Result<std::vector<Embedding>> post_embed(const http::Client& client, std::string_view address, std::string body,
                                          RequestCancel cancel, RequestCancel stop, Silence silence) {
    http::Request req;
    req.method = "POST";
    req.url = endpoint(address, "/api/embed");
    req.body = std::move(body);
    req.headers.emplace_back("content-type", "application/json");
    req.read_timeout = silence;
    req.cancel = cancel;
    // Two flags, because a stream's request can be ended by the caller's cancel or by the stream's
    // own stop().
    req.stop = stop;
    auto sent = client.send(req);
    if (!sent) return transport_failure(sent.error(), silence, "Failed to connect to Ollama");
    const http::Response& r = *sent;
    // The reply began but then stalled. This is tested before the status and body errors so that
    // the message names the silence, and it is not marked BadReply.
    if (r.timed_out && silence) {
        if (!is_success(r.status)) return fail(silence_text(*silence));
        return fail("Failed to parse Ollama embed response", silence_text(*silence));
    }
    if (!is_success(r.status))
        return unusable(Error("Ollama embed API returned " + http::status_text(r.status) + ": " + error_body_text(r)));
    // A success status does not prove that the body arrived whole, so a broken transfer is
    // reported before any parsing.
    if (r.body_error) return unusable(Error("Failed to parse Ollama embed response", {*r.body_error}));
    auto parsed = read_embed_response(r.body);
    if (!parsed) return unusable(parsed.error().wrap("Failed to parse Ollama embed response"));
    return std::move(*parsed);
}

}  // namespace

Result<std::vector<Embedding>> embed_batch(const http::Client& client, std::string_view address,
                                           std::string_view model, const std::vector<std::string>& texts,
                                           RequestCancel cancel, Silence silence) {
    return post_embed(client, address, embed_request_body(model, texts), cancel, nullptr, silence);
}

Result<Embedding> embed_text(std::string_view address, std::string_view model, std::string_view text,
                             RequestCancel cancel, Silence silence) {
    const http::Client& client = shared_http_client();
    auto vectors = TOMEVA_TRY(embed_batch(client, address, model, {std::string(text)}, cancel, silence));
    // One text was sent, so just the first vector is used. The tests run in order: no vector, a
    // vector of width 0, then values that are not finite.
    if (vectors.empty()) return unusable(Error("Empty embedding response"));
    if (vectors.front().empty()) return empty_vector(model);
    if (!all_finite(vectors.front()))
        return unusable(Error(fmt::format("Ollama returned a vector with {}", kNotFinite)));
    return std::move(vectors.front());
}

namespace {

Status check_model(const http::Client& client, std::string_view address, std::string_view model,
                   RequestCancel cancel, RequestCancel stop, Silence silence) {
    http::Request req;
    req.url = endpoint(address, "/api/tags");
    req.read_timeout = silence;
    req.cancel = cancel;
    req.stop = stop;
    auto sent = client.send(req);
    if (!sent) return transport_failure(sent.error(), silence, "Cannot connect to Ollama. Is it running?");
    if (sent->timed_out && silence) return fail("Failed to parse Ollama model list", silence_text(*silence));
    if (sent->body_error) return fail("Failed to parse Ollama model list", *sent->body_error);
    auto names = read_model_names(sent->body);
    if (!names) return fail("Failed to parse Ollama model list", names.error());
    std::string listed;
    for (const auto& name : *names) {
        // A prefix is enough: `embedder` is satisfied by a listed `embedder:latest`.
        if (name.starts_with(model)) return {};
        // Names passed over are gathered on the way, so that when nothing matches the error can
        // list them all, as in "a, b, c".
        if (!listed.empty()) listed += ", ";
        listed += name;
    }
    std::string m(model);
    return fail("Model '" + m + "' not found.\nAvailable: " + listed + "\nRun: ollama pull " + m);
}

// Learns the width by embedding one fixed text and counting the values of the first vector. Empty
// and non-finite vectors are refused, so a width returned here is at least 1.
Result<uint64_t> probe_width(const http::Client& client, std::string_view address, std::string_view model,
                             RequestCancel cancel, RequestCancel stop, Silence silence) {
    static constexpr std::array<std::string_view, 1> kProbe{"dimension probe"};
    auto vectors = TOMEVA_TRY(post_embed(client, address, embed_request_body(model, kProbe), cancel, stop, silence));
    if (vectors.empty()) return unusable(Error("Empty embedding response"));
    if (vectors.front().empty()) return empty_vector(model);
    if (!all_finite(vectors.front()))
        return unusable(Error(fmt::format("Ollama returned a vector with {} for model '{}'", kNotFinite, model)));
    return uint64_t(vectors.front().size());
}

}  // namespace

Status check_embed_model(const http::Client& client, std::string_view address, std::string_view model,
                         RequestCancel cancel, Silence silence) {
    return check_model(client, address, model, cancel, nullptr, silence);
}

Result<uint64_t> probe_embedding_dim(std::string_view address, std::string_view model, RequestCancel cancel,
                                     Silence silence) {
    return probe_width(shared_http_client(), address, model, cancel, nullptr, silence);
}

// ---- the embedding stream -------------------------------------------------------

EmbedStream::EmbedStream(std::string address, std::string model, Options options)
    : address_(std::move(address)), model_(std::move(model)), options_(options) {
    // add() compares the size after pushing a text, so it would never meet 0, and the whole input
    // would go out as one body from finish().
    if (options_.batch_size == 0) options_.batch_size = 1;
    // With 0 the thread would wait for room in ready_ that can never exist, and next() for a batch
    // that never comes.
    if (options_.max_ready == 0) options_.max_ready = 1;
    // A throw in the stream's thread fails the stream; the process goes on.
    thread_ = tasks::start_thread("embed stream", [this] { run(); }, [this](std::string_view what) {
        // The first error is kept. thread_done_ matters as much as the error: without it width()
        // and next() would wait for good.
        std::lock_guard lk(mu_);
        if (!error_) error_ = Error("Embedding failed: " + std::string(what));
        thread_done_ = true;
        cv_.notify_all();
    });
}

EmbedStream::~EmbedStream() {
    // Must come before the join: the thread may be asleep on cv_ or inside a request, and stop()
    // ends both.
    stop();
    if (thread_.joinable()) thread_.join();
}

// Turns the gathered texts into one request body. With a batch size of 32 and 70 chunks, the
// bodies start at chunks 0, 32 and 64 and hold 32, 32 and 6 texts. texts_ and filled_first_ are
// used outside the lock, so add() and finish() must not run at the same time.
void EmbedStream::queue_body() {
    Body b{filled_first_, texts_.size(), embed_request_body(model_, texts_)};
    filled_first_ += texts_.size();
    texts_.clear();
    std::lock_guard lk(mu_);
    bodies_.push_back(std::move(b));
    cv_.notify_all();
}

// Full batches are queued at once, so embedding can begin while more chunks are on their way. A
// remainder stays in texts_ for the next add() or for finish().
void EmbedStream::add(std::span<const Chunk> chunks) {
    for (const Chunk& c : chunks) {
        texts_.push_back(c.full_text);
        if (texts_.size() == options_.batch_size) queue_body();
    }
    // Locked only after the loop, as queue_body() locks mu_ itself. An empty span still sets
    // started_, which lets the width probe run before there are chunks.
    std::lock_guard lk(mu_);
    added_ += chunks.size();
    started_ = true;
    cv_.notify_all();
}

// The last, shorter batch is queued before finished_ is set. The thread ends when it sees
// finished_ with no bodies left, so the other order could lose that batch. started_ is set too, to
// wake a thread that never got a chunk.
void EmbedStream::finish() {
    if (!texts_.empty()) queue_body();
    std::lock_guard lk(mu_);
    started_ = finished_ = true;
    cv_.notify_all();
}

void EmbedStream::stop() {
    // Set before the lock, which is then needed for the wake-up: a waiter that has just read stop_
    // as false is asleep by the time the lock is gained, so it cannot miss the notice. Requests in
    // flight watch the same flag.
    stop_ = true;
    std::lock_guard lk(mu_);
    cv_.notify_all();
}

// The thread's life in order: wait for a start, probe if asked, wait for chunks, check the model,
// then post bodies until none are left. mu_ is released around each request so that add(), ready()
// and next() can go on meanwhile.
void EmbedStream::run() {
    const http::Client& client = shared_http_client();
    const RequestCancel cancel = options_.cancel;
    const RequestCancel stop = &stop_;
    // Each return in run() goes through here, because waiters rely on thread_done_. It locks mu_,
    // so the caller must have released it.
    auto end = [&](std::optional<Error> error) {
        std::lock_guard lk(mu_);
        if (error && !error_) error_ = std::move(*error);
        thread_done_ = true;
        cv_.notify_all();
    };

    std::unique_lock lk(mu_);
    cv_.wait(lk, [&] { return started_ || stop_; });
    if (stop_) {
        lk.unlock();
        return end(std::nullopt);
    }
    // Set by the probe, or else by the first batch, and then binding for the rest: after 768, a
    // vector of 1024 values fails the stream.
    std::optional<size_t> width;
    if (options_.probe) {
        lk.unlock();
        if (cancel && cancel->load()) return end(cancelled_error());
        auto w = probe_width(client, address_, model_, cancel, stop, options_.silence);
        const bool ok = w.has_value();
        if (ok) width = size_t(*w);
        lk.lock();
        // Kept whole, value or error, so that width() can hand back either. A failed probe also
        // ends the stream before any chunk is sent.
        width_ = std::move(w);
        cv_.notify_all();
        if (!ok) {
            lk.unlock();
            return end(std::nullopt);
        }
    }
    // The model check waits for the first chunk. If finish() comes with nothing added, the thread
    // ends without it.
    cv_.wait(lk, [&] { return added_ > 0 || finished_ || stop_; });
    if (stop_ || added_ == 0) {
        lk.unlock();
        return end(std::nullopt);
    }
    lk.unlock();
    if (cancel && cancel->load()) return end(cancelled_error());
    Status checked = check_model(client, address_, model_, cancel, stop, options_.silence);
    lk.lock();
    const bool ok = checked.has_value();
    checked_ = std::move(checked);
    // The clock for the rate in next() starts here, so the probe and the model check do not count.
    checked_at_ = std::chrono::steady_clock::now();
    cv_.notify_all();
    if (!ok) {
        lk.unlock();
        return end(std::nullopt);
    }

    for (;;) {
        // Sleeps while max_ready batches wait to be taken, which bounds the vectors held when the
        // reader is slow.
        cv_.wait(lk, [&] {
            return stop_ || (ready_.size() < options_.max_ready && (!bodies_.empty() || finished_));
        });
        // After the wait, an empty queue without a stop means finished_ is set and the last body
        // has been sent.
        if (stop_ || bodies_.empty()) break;
        Body b = std::move(bodies_.front());
        bodies_.pop_front();
        lk.unlock();
        if (cancel && cancel->load()) return end(cancelled_error());

        auto vectors = post_embed(client, address_, std::move(b.body), cancel, stop, options_.silence);
        std::optional<Error> failed;
        const std::string failed_at = "Embedding failed at chunk " + std::to_string(b.first);
        if (!vectors) {
            // A cancel stays bare so that it is still recognised as one. Other errors gain their
            // place, such as "Embedding failed at chunk 64".
            failed = is_cancelled(vectors.error()) ? std::move(vectors).error() : vectors.error().wrap(failed_at);
        } else if (vectors->size() != b.count) {
            // A short or long reply would silently lose or misplace chunks.
            failed = Error(failed_at, {"server returned " + std::to_string(vectors->size()) + " vectors for " +
                                       std::to_string(b.count) + " texts"});
        } else if (auto bad = std::find_if_not(vectors->begin(), vectors->end(), all_finite); bad != vectors->end()) {
            // `bad` is a place within this batch, so the batch's first chunk is added: offset 4 in
            // a batch that starts at 32 names chunk 36.
            failed = Error(failed_at, {fmt::format("the vector of chunk {} holds {}", b.first + (bad - vectors->begin()),
                                                   kNotFinite)});
        } else {
            // One book, one width: the store's, or else the first batch's.
            if (!width) width = vectors->front().size();
            for (const Embedding& v : *vectors)
                if (v.size() != *width) {
                    failed = Error(failed_at, {fmt::format("vector width changed from {} to {}", *width, v.size())});
                    break;
                }
        }
        // Nothing of a failed batch is handed on, but batches already in ready_ can still be
        // taken.
        if (failed) return end(std::move(failed));
        lk.lock();
        ready_.push_back(Batch{b.first, std::move(*vectors)});
        cv_.notify_all();
    }
    lk.unlock();
    end(std::nullopt);
}

// Blocks until the probe has settled or the thread has ended. Without the probe option width_
// stays unset, so the call then waits for the thread's end and answers with an error.
Result<uint64_t> EmbedStream::width() {
    std::unique_lock lk(mu_);
    cv_.wait(lk, [&] { return width_.has_value() || thread_done_; });
    if (width_) return *width_;
    if (error_) return fail(*error_);
    return fail_cancelled();
}

// Tells whether next() has something to answer with: no chunks at all, an ended thread, or a batch
// in hand. False before finish(), because next() waits for that as well.
bool EmbedStream::ready() const {
    std::lock_guard lk(mu_);
    if (!finished_) return false;
    if (added_ == 0 || thread_done_) return true;
    return checked_.has_value() && !ready_.empty();
}

Result<std::optional<EmbedStream::Batch>> EmbedStream::next() {
    std::unique_lock lk(mu_);
    // Batches are held back until finish(), even if some are embedded already. A thread that calls
    // next() before its own finish() would wait here until someone calls stop().
    cv_.wait(lk, [&] { return finished_ || stop_; });
    if (added_ == 0 && finished_) return std::optional<Batch>();
    // Done until it succeeds once. The total logged here is final, because finish() has been
    // called.
    if (!announced_) {
        cv_.wait(lk, [&] { return checked_.has_value() || thread_done_; });
        if (!checked_) return error_ ? fail(*error_) : fail_cancelled();
        if (!*checked_) return fail(checked_->error());
        log::info(kLogTarget, "Embedding {} chunks with {} (batch {})", added_, model_, options_.batch_size);
        announced_ = true;
    }
    cv_.wait(lk, [&] { return !ready_.empty() || thread_done_; });
    // Batches completed before a failure are delivered first, and the error follows once ready_ is
    // empty. With no error, a taken_ short of added_ means the stream was stopped early.
    if (ready_.empty()) {
        if (error_) return fail(*error_);
        if (taken_ == added_) return std::optional<Batch>();
        return fail_cancelled();
    }
    Batch b = std::move(ready_.front());
    ready_.pop_front();
    // Wakes the thread if it was waiting for room in ready_.
    cv_.notify_all();
    taken_ += b.vectors.size();
    // With 64 of 160 chunks taken after 4 s, the rate is 16/s and the 96 left give an ETA of 6 s.
    const float secs = std::chrono::duration<float>(std::chrono::steady_clock::now() - checked_at_).count();
    const float rate = float(taken_) / secs;
    const float eta = float(added_ - taken_) / rate;
    log::info(kLogTarget, "Embedded {}/{} ({:.1f}/s ETA {:.0f}s)", taken_, added_, rate, eta);
    return std::optional<Batch>(std::move(b));
}

Result<uint64_t> embed_chunks(std::string_view address, std::string_view model, const std::vector<Chunk>& chunks,
                              size_t batch_size, const EmbedBatchHandler& on_batch, RequestCancel cancel,
                              Silence silence) {
    if (chunks.empty()) return 0;
    // Leaving early, through a failed next() or on_batch, destroys the stream, which abandons the
    // request in flight and joins the thread.
    EmbedStream stream(std::string(address), std::string(model),
                       {.batch_size = batch_size, .cancel = cancel, .silence = silence});
    stream.add(chunks);
    stream.finish();
    uint64_t count = 0;
    for (;;) {
        auto batch = TOMEVA_TRY(stream.next());
        if (!batch) break;
        std::vector<EmbeddedChunk> pairs;
        pairs.reserve(batch->vectors.size());
        // All chunks went in through one add(), so the batch's first index also counts into
        // `chunks`. run() has matched the number of vectors to the texts sent, which keeps the
        // index in range.
        for (size_t k = 0; k < batch->vectors.size(); ++k)
            pairs.push_back(EmbeddedChunk{{chunks[batch->first + k]}, std::move(batch->vectors[k])});
        count += pairs.size();
        // A handler's error ends the run and is returned in place of the count, though earlier
        // batches have already been handed over.
        TOMEVA_TRY_VOID(on_batch(std::move(pairs)));
    }
    return count;
}

}  // namespace tomeva
