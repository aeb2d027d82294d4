/*
 * Writes the JSON bodies of chat and generate requests to a model and reads the replies, whole or
 * streamed. For a stream, StreamLineReader accepts pieces cut at any byte: they pass through
 * pending_ into text_ as UTF-8, and complete lines leave text_ as parsed chunks for the callback.
 * Once a callback declines or a line grows too long, the reader is stopped and ignores further
 * pieces.
 */
#include "model/chat.hpp"

#include <algorithm>
#include <cstring>

#include "model/client.hpp"
#include "support/json.hpp"
#include "support/utf8.hpp"
#include "support/words.hpp"

namespace tomeva {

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
    // Tests whether a value is set, not what it is: a set value is sent even when false, an unset
    // one leaves the member out.
    if (request.think) j["think"] = *request.think;
    return json::to_compact(j);
}

std::string write_generate_request(const GenerateRequest& request) {
    // members set in ascending name order
    json::Json j = json::Json::object();
    if (request.keep_alive) j["keep_alive"] = *request.keep_alive;
    if (request.model) j["model"] = *request.model;
    // Options that are set but hold neither member still send an empty object.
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
    auto v = TOMEVA_TRY(json::parse(body));
    // Only text that is not JSON is an error. A reply without a string "response", such as
    // {"response":5}, reads as an empty string.
    if (v.kind == json::Kind::Object)
        if (const json::Value* r = v.find("response"); r && r->kind == json::Kind::String) return r->text;
    return std::string();
}

void StreamLineReader::stop() {
    stopped_ = true;
    text_.clear();
    pending_.clear();
    // Goes back to zero together with text_, since it is an offset into it. overlong_ is left
    // alone, so the reason for the stop can still be told.
    scanned_ = 0;
}

bool StreamLineReader::feed(std::string_view piece, const OnChunk& on_chunk, const OnOther& on_other) {
    if (stopped_) return false;
    // The line limit counts the bytes received, invalid UTF-8 included: the
    // lines before an overlong one are still read.
    size_t take = piece.size();
    bool over = false;
    // Measures each line before anything is stored; raw_line_ carries the length of a line begun
    // in earlier pieces. With a limit of 10 and 8 bytes carried, "ab\n" makes 10 and passes, while
    // "abc\n" makes 11 and is over. The newline itself is not counted.
    for (size_t pos = 0;;) {
        const void* hit = std::memchr(piece.data() + pos, '\n', piece.size() - pos);
        const size_t end = hit ? size_t(static_cast<const char*>(hit) - piece.data()) : piece.size();
        if (raw_line_ + (end - pos) > kMaxLine) {
            // Cuts the piece where the overlong line's part begins, so the lines completed before
            // it are still delivered below.
            take = pos;
            over = true;
            break;
        }
        if (!hit) {
            raw_line_ += end - pos;
            break;
        }
        raw_line_ = 0;
        pos = end + 1;
    }
    pending_.append(piece.substr(0, take));
    // What is returned waits in pending_ and goes before the next piece, so a character split
    // between two pieces can be completed.
    pending_ = utf8_append_valid(pending_, text_);
    size_t start = 0;
    // scanned_ marks text already searched without finding a newline. With "abc" kept and "d\nef"
    // arriving, the search starts at 3 and finds the newline at 4; "ef" remains and scanned_
    // becomes 2.
    for (size_t nl; (nl = text_.find('\n', std::max(start, scanned_))) != std::string::npos;) {
        std::string_view line = trim_white_space(std::string_view(text_).substr(start, nl - start));
        start = nl + 1;
        if (line.empty()) continue;
        auto chunk = read_stream_chunk(line);
        // A line that does not parse goes to on_other, or is passed over when there is none. A
        // false from either callback ends the stream. `line` points into text_, so on_other must
        // copy what it wants to keep.
        if (!(chunk ? on_chunk(*chunk) : !on_other || on_other(line))) {
            stop();
            return false;
        }
    }
    // Done once after the loop, because the offsets and the line views refer to the unshortened
    // text.
    text_.erase(0, start);
    scanned_ = text_.size();
    // Comes after the delivery of the earlier lines; if a callback stopped the reader first,
    // overlong_ stays unset.
    if (over) {
        overlong_ = true;
        stop();
        return false;
    }
    return true;
}

}  // namespace tomeva
