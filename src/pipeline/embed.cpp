/*
 * Carries traffic with the model server: embedding texts, checking, listing and pulling models,
 * and writing and reading the JSON of chat and generation calls. embed_chunks checks the model
 * once, then sends one batch after another through embed_batch and hands each batch of vectors to
 * a callback before asking for the next. Replies pass through small readers that give a record or
 * a parse error, with a faster path for the large embedding replies. HTTP clients are built on
 * first use and kept per slot. StreamLineReader holds text between calls, so one object serves one
 * stream, fed in order.
 */
#include "pipeline/embed.hpp"

#include <array>
#include <charconv>
#include <chrono>
#include <memory>
#include <mutex>

#include "support/utf8.hpp"
#include "support/http.hpp"
#include "support/json.hpp"
#include "support/log.hpp"
#include "support/words.hpp"

namespace tomeva {

namespace {

constexpr std::string_view kLogTarget = "tomeva_lib::pipeline::embed";

// ---- UTF-8 ------------------------------------------------------------------

// Decodes `bytes`: valid text is appended to `out`, invalid sequences are
// dropped (or replaced by U+FFFD when `replace`), and an incomplete sequence
// at the end is answered as the remainder.
std::string decode_utf8(std::string_view bytes, std::string& out, bool replace) {
    // run marks the start of valid text not yet copied, so whole stretches are appended at once.
    // utf8_sequence answers a positive length for a valid sequence, 0 for one cut off at the end
    // and a negative length for invalid bytes to step over.
    size_t i = 0, run = 0;
    while (i < bytes.size()) {
        int n = utf8_sequence(bytes, i);
        if (n > 0) {
            i += size_t(n);
            continue;
        }
        out.append(bytes.substr(run, i - run));
        // The bytes E2 82, the start of a three-byte character, are handed back here so that the
        // caller can put the next piece behind them.
        if (n == 0) return std::string(bytes.substr(i));
        if (replace) out.append("\xEF\xBF\xBD");
        i += size_t(-n);
        run = i;
    }
    out.append(bytes.substr(run));
    return {};
}

// A body as text, invalid UTF-8 replaced.
std::string lossy_text(std::string_view bytes) {
    std::string out;
    // No more bytes will follow a whole body, so a sequence cut off at its end becomes one
    // replacement character.
    if (!decode_utf8(bytes, out, true).empty()) out.append("\xEF\xBF\xBD");
    return out;
}

// The body of a failed reply as text; empty when it could not be read.
std::string error_body_text(const http::Response& r) { return r.body_error ? std::string() : lossy_text(r.body); }

std::string endpoint(std::string_view address, std::string_view path) {
    // Plain joining: the address must come without a trailing slash, as the paths used here begin
    // with one.
    std::string url(address);
    url.append(path);
    return url;
}

bool is_success(long status) { return status >= 200 && status <= 299; }

// ---- readers ----------------------------------------------------------------

// A direct reader for the usual shape of an embedding reply: an object whose
// `embeddings` holds arrays of plain numbers and whose other members are
// scalars. It builds no value tree, which matters for replies of hundreds of
// kilobytes. Anything it is not sure of (escapes, non-ASCII text, nested
// values, numbers out of range, any syntax error) makes it decline, and the
// general reader decides, so results and messages are the general reader's.
class FastEmbedReader {
public:
    // Keeps only a view, so the body must outlive the reader; one reader reads once, as the cursor
    // is not set back.
    explicit FastEmbedReader(std::string_view s) : s_(s) {}

    // Answers nothing on any doubt; the caller then parses the body again from its start, and
    // vectors gathered so far are thrown away.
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
                    // A second embeddings member declines, as does a body without one further
                    // down, so the general reader rules on both.
                    if (seen || !vectors(out)) return std::nullopt;
                    seen = true;
                } else if (!scalar()) {
                    return std::nullopt;
                }
                ws();
                // After a comma the loop asks for another key, so a trailing comma as in {"a":1,}
                // declines.
                if (eat(',')) continue;
                if (peek() == '}') break;
                return std::nullopt;
            }
        }
        // Both ways here stop on the closing brace without taking it.
        ++i_;
        ws();
        if (i_ != s_.size() || !seen) return std::nullopt;
        return out;
    }

private:
    // '\0' stands for the end of the text; eat() is never asked for it, so at the end each test
    // simply fails.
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
        size_t start = i_;
        bool neg = eat('-');
        if (eat('0')) {
            // JSON allows no leading zeros: 0 and 0.5 go on, 01 declines.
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
        // Whole numbers go straight to float and round once; by way of double a large one could
        // round twice. One too large for 64 bits, such as 18446744073709551616, fails from_chars
        // and falls through to the double below.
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
                    // An integer has no negative zero, so the sign of "-0" is put back by hand.
                    out = v == 0 ? -0.0f : float(v);
                    return true;
                }
            }
        }
        double d;
        auto r = std::from_chars(b, e, d);
        // A value outside double's range, such as 1e999, declines.
        if (r.ec != std::errc() || r.ptr != e) return false;
        out = float(d);
        return true;
    }

    bool literal(std::string_view word) {
        if (s_.substr(i_, word.size()) != word) return false;
        i_ += word.size();
        return true;
    }

    bool scalar() {
        char c = peek();
        if (c == '"') {
            std::string_view ignored;
            return plain_string(ignored);
        }
        if (c == 't') return literal("true");
        if (c == 'f') return literal("false");
        if (c == 'n') return literal("null");
        // Whatever is left must be a number, so a nested object or array declines at its first
        // byte.
        float ignored;
        return number(ignored);
    }

    bool vectors(std::vector<Embedding>& out) {
        if (!eat('[')) return false;
        ws();
        if (eat(']')) return true;
        for (;;) {
            ws();
            // The reference holds until the next emplace_back, so it is taken anew for each
            // vector.
            Embedding& v = out.emplace_back();
            if (out.size() > 1) v.reserve(out[out.size() - 2].size());  // widths are alike
            if (!eat('[')) return false;
            ws();
            // An empty inner array is accepted and gives a vector of width 0.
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

// Unlike read_model_list, it marks both the list and each name as Required, because
// check_embed_model has nothing to compare without them.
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

Result<std::vector<OllamaModel>> read_model_list(std::string_view body) {
    return json::read_text(body, [](json::Node n) {
        // Starts empty, and so does each record, so a member whose handler does not run keeps an
        // empty text or size 0.
        std::vector<OllamaModel> models;
        json::read_struct(n, "ListResponse",
                          {{"models", json::Missing::Default, [&](json::Node v) {
                                models = v.as_seq<OllamaModel>([](json::Node e) {
                                    OllamaModel m;
                                    json::read_struct(
                                        e, "OllamaModel",
                                        {{"name", json::Missing::Default, [&](json::Node x) { m.name = x.as_string(); }},
                                         {"model", json::Missing::Default,
                                          [&](json::Node x) { m.model = x.as_string(); }},
                                         {"modified_at", json::Missing::Default,
                                          [&](json::Node x) { m.modified_at = x.as_string(); }},
                                         {"size", json::Missing::Default, [&](json::Node x) { m.size = x.as_u64(); }}});
                                    return m;
                                });
                            }}});
        return models;
    });
}

Result<PullStatus> read_pull_status(std::string_view line) {
    return json::read_text(line, [](json::Node n) {
        PullStatus s;
        auto opt_u64 = [](json::Node x) -> std::optional<uint64_t> {
            if (x.is_null()) return std::nullopt;
            return x.as_u64();
        };
        json::read_struct(n, "PullStatus",
                          {{"status", json::Missing::Default, [&](json::Node x) { s.status = x.as_string(); }},
                           {"completed", json::Missing::Optional, [&](json::Node x) { s.completed = opt_u64(x); }},
                           {"total", json::Missing::Optional, [&](json::Node x) { s.total = opt_u64(x); }},
                           {"error", json::Missing::Optional, [&](json::Node x) {
                                if (!x.is_null()) s.error = x.as_string();
                            }}});
        return s;
    });
}

}  // namespace

// ---- clients ------------------------------------------------------------------

const http::Client& shared_http_client(ClientSlot slot) {
    constexpr size_t kSlots = 4;
    static std::array<std::once_flag, kSlots> once;
    static std::array<std::unique_ptr<http::Client>, kSlots> clients;
    // A slot's value must be below kSlots, as neither array checks the index; a slot beyond that
    // needs a larger kSlots.
    size_t i = static_cast<size_t>(slot);
    // One flag per slot: threads that ask for the same slot at once wait for one construction, and
    // other slots are not held up. If the constructor throws, the flag stays open and the next
    // call tries again.
    std::call_once(once[i], [&] { clients[i] = std::make_unique<http::Client>(); });
    return *clients[i];
}

// ---- embeddings -----------------------------------------------------------------

Result<std::vector<Embedding>> embed_batch(const http::Client& client, std::string_view address,
                                           std::string_view model, const std::vector<std::string>& texts,
                                           RequestCancel cancel) {
    json::Json body = json::Json::object();
    body["model"] = std::string(model);
    json::Json input = json::Json::array();
    for (const auto& t : texts) input.push_back(t);
    body["input"] = std::move(input);

    auto sent = client.post_json(endpoint(address, "/api/embed"), json::to_compact(body), cancel);
    if (!sent) {
        if (sent.error().kind == http::TransportError::Kind::Cancelled) return fail("Cancelled");
        return fail("Failed to connect to Ollama", sent.error().message);
    }
    const http::Response& r = *sent;
    // The status comes before body_error: a failed reply whose body could not be read still names
    // its status, with an empty text.
    if (!is_success(r.status))
        return fail("Ollama embed API returned " + http::status_text(r.status) + ": " + error_body_text(r));
    if (r.body_error) return fail("Failed to parse Ollama embed response", *r.body_error);
    // How many vectors came back is left to the callers: embed_text needs at least one,
    // embed_chunks exactly one per text.
    auto parsed = read_embed_response(r.body);
    if (!parsed) return fail("Failed to parse Ollama embed response", parsed.error());
    return std::move(*parsed);
}

Result<Embedding> embed_text(std::string_view address, std::string_view model, std::string_view text,
                             RequestCancel cancel) {
    const http::Client& client = shared_http_client();
    auto vectors = TRY(embed_batch(client, address, model, {std::string(text)}, cancel));
    if (vectors.empty()) return fail("Empty embedding response");
    return std::move(vectors.front());
}

Status check_embed_model(const http::Client& client, std::string_view address, std::string_view model,
                         RequestCancel cancel) {
    auto sent = client.get(endpoint(address, "/api/tags"), cancel);
    if (!sent) {
        if (sent.error().kind == http::TransportError::Kind::Cancelled) return fail("Cancelled");
        return fail("Cannot connect to Ollama. Is it running?", sent.error().message);
    }
    if (sent->body_error) return fail("Failed to parse Ollama model list", *sent->body_error);
    auto names = read_model_names(sent->body);
    if (!names) return fail("Failed to parse Ollama model list", names.error());
    std::string listed;
    for (const auto& name : *names) {
        // A prefix is enough, so "abc" accepts "abc:latest" and also "abcd"; an empty model
        // accepts the first name listed.
        if (name.starts_with(model)) return {};
        if (!listed.empty()) listed += ", ";
        listed += name;
    }
    std::string m(model);
    return fail("Model '" + m + "' not found.\nAvailable: " + listed + "\nRun: ollama pull " + m);
}

Result<uint64_t> probe_embedding_dim(std::string_view address, std::string_view model, RequestCancel cancel) {
    auto v = TRY(embed_text(address, model, "dimension probe", cancel));
    return uint64_t(v.size());
}

Result<uint64_t> embed_chunks(std::string_view address, std::string_view model, const std::vector<Chunk>& chunks,
                              size_t batch_size, const EmbedBatchHandler& on_batch, RequestCancel cancel) {
    // Comes before the model check, so an empty list succeeds even when the server is down.
    if (chunks.empty()) return 0;
    // A step of 0 would keep the loop on the first chunk for ever.
    if (batch_size == 0) batch_size = 1;
    const http::Client& client = shared_http_client();
    TRY_VOID(check_embed_model(client, address, model, cancel));

    using clock = std::chrono::steady_clock;
    // Set after the model check, so the rate covers embedding and the handler's work but not that
    // check.
    auto start = clock::now();
    const size_t total = chunks.size();
    uint64_t count = 0;
    log::info(kLogTarget, "Embedding {} chunks with {} (batch {})", total, model, batch_size);

    for (size_t first = 0; first < total; first += batch_size) {
        // The last batch may be shorter: 40 chunks by 16 go out as 16, 16 and 8.
        size_t n = std::min(batch_size, total - first);
        std::vector<std::string> texts;
        texts.reserve(n);
        for (size_t k = 0; k < n; ++k) texts.push_back(chunks[first + k].full_text);

        // count equals first here, since the earlier batches were counted whole, so the text names
        // the batch's first chunk, counted from 0: 16 for the second batch of 16.
        std::string failed_at = "Embedding failed at chunk " + std::to_string(count);
        auto vectors = embed_batch(client, address, model, texts, cancel);
        if (!vectors) return fail(failed_at, vectors.error());
        // A short or long reply would silently lose or misplace chunks.
        if (vectors->size() != n)
            return fail(failed_at, "server returned " + std::to_string(vectors->size()) + " vectors for " +
                                       std::to_string(n) + " texts");

        std::vector<EmbeddedChunk> pairs;
        pairs.reserve(n);
        // The chunk is copied from the caller's list, the vector is moved; after the size check
        // above, index k exists in both.
        for (size_t k = 0; k < n; ++k) pairs.push_back(EmbeddedChunk{{chunks[first + k]}, std::move((*vectors)[k])});
        // An error here ends the run, but batches handed over before it stay with the handler.
        TRY_VOID(on_batch(std::move(pairs)));

        count += n;
        float secs = std::chrono::duration<float>(clock::now() - start).count();
        float rate = float(count) / secs;
        // With 32 of 96 chunks done after 8 seconds the rate is 4 a second and the estimate 64 / 4
        // = 16 seconds.
        float eta = float(total - count) / rate;
        log::info(kLogTarget, "Embedded {}/{} ({:.1f}/s ETA {:.0f}s)", count, total, rate, eta);
    }
    return count;
}

// ---- chat and generation records ---------------------------------------------

std::string write_chat_request(const ChatRequest& request) {
    json::Json j = json::Json::object();
    j["model"] = request.model;
    json::Json messages = json::Json::array();
    for (const auto& m : request.messages) {
        json::Json msg = json::Json::object();
        msg["role"] = m.role;
        msg["content"] = m.content;
        messages.push_back(std::move(msg));
    }
    j["messages"] = std::move(messages);
    j["stream"] = request.stream;
    json::Json options = json::Json::object();
    options["num_ctx"] = request.options.num_ctx;
    options["temperature"] = json::f32(request.options.temperature);
    j["options"] = std::move(options);
    // An unset think is left out, which is not the same as sending false.
    if (request.think) j["think"] = *request.think;
    return json::to_compact(j);
}

std::string write_generate_request(const GenerateRequest& request) {
    // members set in ascending name order
    json::Json j = json::Json::object();
    if (request.keep_alive) j["keep_alive"] = *request.keep_alive;
    if (request.model) j["model"] = *request.model;
    // The options object is written when the record holds one, even if both of its fields are
    // unset; then it is {}.
    if (request.options) {
        json::Json options = json::Json::object();
        if (request.options->num_ctx) options["num_ctx"] = *request.options->num_ctx;
        if (request.options->temperature) options["temperature"] = json::f64(*request.options->temperature);
        j["options"] = std::move(options);
    }
    if (request.prompt) j["prompt"] = *request.prompt;
    if (request.stream) j["stream"] = *request.stream;
    if (request.think) j["think"] = *request.think;
    return json::to_compact(j);
}

Result<ChatResponse> read_chat_response(std::string_view body) {
    return json::read_text(body, [](json::Node n) {
        ChatResponse r;
        // Both levels are Required, so a reply without message.content is an error and not an
        // empty answer.
        json::read_struct(n, "ChatResponse", {{"message", json::Missing::Required, [&](json::Node m) {
                                                   json::read_struct(m, "MsgContent",
                                                                     {{"content", json::Missing::Required,
                                                                       [&](json::Node c) {
                                                                           r.message.content = c.as_string();
                                                                       }}});
                                               }}});
        return r;
    });
}

// An error here is how StreamLineReader tells a chunk from some other line, so message, its
// content and done are all Required.
Result<StreamChunk> read_stream_chunk(std::string_view line) {
    return json::read_text(line, [](json::Node n) {
        StreamChunk s;
        json::read_struct(
            n, "StreamChunk",
            {{"message", json::Missing::Required,
              [&](json::Node m) {
                  json::read_struct(m, "MsgContent",
                                    {{"content", json::Missing::Required,
                                      [&](json::Node c) { s.message.content = c.as_string(); }},
                                     {"thinking", json::Missing::Optional,
                                      [&](json::Node t) { s.message.thinking = t.as_bool(); }}});
              }},
             {"done", json::Missing::Required, [&](json::Node d) { s.done = d.as_bool(); }}});
        return s;
    });
}

Result<std::string> read_generate_response(std::string_view body) {
    auto v = TRY(json::parse(body));
    // Only broken JSON is an error: a missing response or one that is no string, as in
    // {"response":7}, gives an empty text.
    if (v.kind == json::Kind::Object)
        if (const json::Value* r = v.find("response"); r && r->kind == json::Kind::String) return r->text;
    return std::string();
}

bool StreamLineReader::feed(std::string_view piece, const OnChunk& on_chunk, const OnOther& on_other) {
    // Once a callback has ended the stream, later pieces are ignored.
    if (stopped_) return false;
    pending_.append(piece);
    // pending_ then holds just the bytes of a character cut off by the end of the piece, and text_
    // gains what is complete. A character that spans two pieces is thus kept whole, while invalid
    // bytes are dropped.
    pending_ = decode_utf8(pending_, text_, false);
    size_t start = 0;
    for (size_t nl; (nl = text_.find('\n', start)) != std::string::npos;) {
        // A view into text_, good only during the callback; a callback that calls feed() on this
        // reader would change the text under it. Trimming also removes the "\r" of a "\r\n" line
        // end.
        std::string_view line = trim_white_space(std::string_view(text_).substr(start, nl - start));
        start = nl + 1;
        if (line.empty()) continue;
        auto chunk = read_stream_chunk(line);
        // A line that parses goes to on_chunk, any other to on_other; with no on_other set it is
        // skipped and reading goes on. A false answer from either stops the stream.
        if (!(chunk ? on_chunk(*chunk) : !on_other || on_other(line))) {
            stopped_ = true;
            text_.clear();
            pending_.clear();
            return false;
        }
    }
    // Text after the last newline waits for the next piece; erasing once after the loop also keeps
    // start valid while it runs.
    text_.erase(0, start);
    return true;
}

// ---- model list and pulls ---------------------------------------------------

Result<std::vector<OllamaModel>> list_ollama_models(std::string_view address) {
    auto sent = shared_http_client().get(endpoint(address, "/api/tags"));
    if (!sent) return fail("Cannot connect to Ollama. Is it running?", sent.error().message);
    if (sent->body_error) return fail("Failed to parse Ollama model list", *sent->body_error);
    auto models = read_model_list(sent->body);
    if (!models) return fail("Failed to parse Ollama model list", models.error());
    return std::move(*models);
}

Status pull_ollama_model(std::string_view address, std::string_view model, std::atomic<bool>& cancel,
                         const std::function<void(const PullStatus&)>& on_progress) {
    // Clears a request left over from an earlier pull, which would stop this one before it began.
    cancel.exchange(false);

    json::Json body = json::Json::object();
    body["name"] = std::string(model);

    long status = 0;
    std::string buffer;           // bytes not yet cut into lines
    std::optional<Error> failed;  // ends the transfer from inside a piece
    http::Request req;
    req.method = "POST";
    req.url = endpoint(address, "/api/pull");
    req.body = json::to_compact(body);
    req.headers.emplace_back("content-type", "application/json");
    // Polled between pieces too: a silent server does not hold a cancellation.
    req.cancel = &cancel;
    // on_data decides by this value whether pieces are progress lines or an error body, so it has
    // to be set before the first piece arrives.
    req.on_head = [&](long s) { status = s; };
    req.on_data = [&](std::string_view piece) {
        buffer.append(piece);
        if (!is_success(status)) return true;  // the error body, read whole
        size_t start = 0;
        for (size_t nl; (nl = buffer.find('\n', start)) != std::string::npos;) {
            std::string_view line = std::string_view(buffer).substr(start, nl - start);
            start = nl + 1;
            if (line.empty()) continue;
            auto progress = read_pull_status(line);
            if (!progress) {
                // Returning false only ends the transfer, so the reason is kept here for after
                // send().
                failed = progress.error().wrap("Failed to parse Ollama pull progress");
                return false;
            }
            if (progress->error) {
                failed = Error("Ollama pull failed: " + *progress->error);
                return false;
            }
            on_progress(*progress);
        }
        buffer.erase(0, start);
        return true;
    };

    auto sent = shared_http_client().send(req);
    if (!sent) {
        if (sent.error().kind == http::TransportError::Kind::Cancelled) return fail("Cancelled");
        return fail("Failed to connect to Ollama", sent.error().message);
    }
    // The reason set in on_data goes ahead of any body_error that the stopped transfer may leave.
    if (failed) return fail(std::move(*failed));
    if (!is_success(sent->status))
        return fail("Ollama pull API returned " + http::status_text(sent->status) + ": " +
                    (sent->body_error ? std::string() : lossy_text(buffer)));
    // Comes last, for a good status whose reply broke off: without it a partial pull would answer
    // success.
    if (sent->body_error) return fail("Connection lost while pulling model", *sent->body_error);
    return {};
}

}  // namespace tomeva
