// The streamed answer: model classes, the prompt, the chat stream with its
// cancel flag and repeat guard, and the clean-up of the finished text.
#pragma once

#include <atomic>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "answer/retrieve.hpp"
#include "support/error.hpp"

namespace tomeva {

namespace http {
class Client;
}

// ---- prompt -------------------------------------------------------------------

enum class ModelClass { SmallQwen3, Qwen3, Qwen2, Default };

// Byte tests in order: "qwen3.5:2b" or "qwen3:2b" anywhere, then the
// prefixes "qwen3" and "qwen2".
ModelClass select_model_class(std::string_view model);

// The persona of the system message.
struct Personality {
    enum class Kind { Default, Lorekeeper, Custom } kind = Kind::Default;
    std::string custom;  // Kind::Custom; empty: no persona text

    // "helpful" and "lorekeeper" name the built-in personas; any other text
    // is a custom persona.
    static Personality from_request(std::string_view personality);
};

struct AnswerPrompt {
    std::string system;
    std::string user;
    float temperature = 0;
    std::optional<bool> think;  // absent for Qwen2 and Default
};

// The class's guidance texts.
std::string_view system_guidance(ModelClass c);
std::string_view task_guidance(ModelClass c);

AnswerPrompt build_answer_prompt(std::string_view model, const Personality& persona, std::string_view question,
                                 const std::vector<RetrievedChunk>& passages,
                                 const std::optional<std::string>& campaign_context);

// ---- streamed answer --------------------------------------------------------

// The streaming client: default settings plus a 360 s read time-out (for the
// response head and between body pieces), no limit on the whole request; it
// also carries the query expansion, which has the same read time-out.
const http::Client& generation_http_client();

// Receives every shown piece as it arrives (an event, standard output).
using PieceSink = std::function<void(std::string_view piece)>;

// The longest answer kept: the stream stops, successfully, once the output
// has grown past it.
// Reasoning pieces count toward it.
inline constexpr size_t kMaxAnswerBytes = size_t(1) << 20;
// The most of an error reply's body that is read.
inline constexpr size_t kMaxErrorBody = 64 * 1024;
inline constexpr std::string_view kOverlongLine =
    "The model server sent a reply line of more than 1 MiB; the answer was stopped";

// Streams the answer from POST {ollama_url}/api/chat and answers the
// cleaned-up text. Stops early, successfully, when `cancel` is set (also
// while the server is silent), when the repeat guard trips or when the
// output passes kMaxAnswerBytes.
// Errors: the HTTP client's texts (no connection, time-out, broken body),
// "Ollama chat API returned {status}: {body}", the text of an `error` line
// of the stream, or kOverlongLine for a reply line of more than 1 MiB.
// `client` replaces generation_http_client().
Result<std::string> generate_answer(const PieceSink& sink, const std::atomic<bool>& cancel,
                                    std::string_view ollama_url, std::string_view llm_model,
                                    std::string_view question, const std::vector<RetrievedChunk>& passages,
                                    const Personality& persona, const std::optional<std::string>& campaign_context,
                                    const http::Client* client = nullptr);

// The repeat guard over the output shown so far. check() runs after each
// shown piece; it answers true once some trimmed line of 31 bytes or more
// has appeared three times, or once the unfinished last line ends in one
// unit of at most kMaxRunUnit bytes repeated back to back over kRunBytes
// bytes beyond its first occurrence (a token or a sentence looping without
// a line break; prose, tables, lists and code break their lines long
// before). Table rows and separators (a trimmed line that starts and ends
// with '|'), rules and the lines of fenced code blocks are not counted by
// the line rule, nor a rule drawn long by the run rule: answers looping on
// them end at kMaxAnswerBytes.
class RepeatGuard {
public:
    static constexpr size_t kMaxRunUnit = 512;
    static constexpr size_t kRunBytes = 1536;

    // The fenced code block the lines so far end in, if any.
    struct Fence {
        char ch = 0;  // '`' or '~'; 0 outside a block
        size_t len = 0;
    };
    // Whether the line rule counts this trimmed line; moves `fence` past it.
    static bool counted_line(std::string_view trimmed, Fence& fence);

    bool check(std::string_view output);
    // The repeated line, or the repeated unit of a run.
    const std::string& repeated() const { return repeated_; }

private:
    bool run_at_end(std::string_view output);

    size_t scan_ = 0;        // where the next line feed is looked for
    size_t counted_ = 0;     // end of the complete lines counted so far
    size_t line_start_ = 0;  // start of the unfinished last line
    size_t next_run_check_ = 0;
    Fence fence_;
    std::unordered_map<std::string, int> counts_;
    std::string repeated_;
};

// ---- clean-up -------------------------------------------------------------------

// Heading repair, lead-in strip, list de-duplication and renumbering.
std::string clean_answer(std::string_view text);
std::string renumber_list_items(std::string_view text);

}  // namespace tomeva
