// The chat and generation wire records of the model server: request bodies,
// reply readers and the streamed-reply line reader.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/error.hpp"

namespace tomeva {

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
// after the last line break is never read. A line of more than kMaxLine
// bytes received (dropped bytes included) stops the reading for good
// (overlong()).
class StreamLineReader {
public:
    static constexpr size_t kMaxLine = size_t(1) << 20;

    // Answer false to stop reading: the lines still buffered are left unread.
    using OnChunk = std::function<bool(const StreamChunk&)>;
    // Sees each trimmed, non-blank line that is not a record; false stops.
    using OnOther = std::function<bool(std::string_view line)>;

    // Feeds one piece of the body. Answers false once a callback asked to stop.
    bool feed(std::string_view piece, const OnChunk& on_chunk, const OnOther& on_other = {});
    bool overlong() const { return overlong_; }

private:
    void stop();
    std::string pending_;  // bytes of an incomplete UTF-8 sequence
    std::string text_;     // decoded text not yet cut into lines
    size_t scanned_ = 0;   // text_ before this offset holds no line feed
    size_t raw_line_ = 0;  // bytes received since the last line feed
    bool stopped_ = false;
    bool overlong_ = false;
};

}  // namespace tomeva
