// The command dispatcher: command names to handlers, argument reading by
// camelCase key, execution inside the invocation or as a task.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "support/error.hpp"
#include "support/json.hpp"
#include "support/shell.hpp"

namespace tomeva {

// A failed argument; the dispatcher answers
// "invalid args `{key}` for command `{command}`: {inner}".
struct ArgError {
    std::string key;
    std::string inner;
};

// The payload of one invocation, read key by key.
class Args {
public:
    Args(std::string_view command, const json::Value& payload) : command_(command), payload_(payload) {}

    std::string string(std::string_view key) const;
    std::optional<std::string> optional_string(std::string_view key) const;
    std::vector<std::string> strings(std::string_view key) const;
    // A JSON array of integers 0-255; the view lives as long as the Args.
    std::span<const uint8_t> bytes(std::string_view key) const;
    // A record or list of records through a typed reader (Node → T).
    template <class F>
    auto record(std::string_view key, F&& read) const -> decltype(read(std::declval<json::Node>())) {
        const json::Value& v = require(key);
        auto r = json::read_value(v, read);
        if (!r) throw ArgError{std::string(key), r.error().message};
        return std::move(*r);
    }
    std::string_view command() const { return command_; }

private:
    const json::Value& require(std::string_view key) const;
    const json::Value* find(std::string_view key) const;
    std::string command_;
    const json::Value& payload_;
    // bytes() of arrays not packed by the reader (built as values)
    mutable std::deque<std::vector<uint8_t>> decoded_;
};

// A command's answer: compact JSON on success, one error text on failure.
using Answer = std::expected<std::string, std::string>;
using Responder = std::function<void(Answer)>;

using Handler = std::function<Result<json::Json>(const ShellHandle&, const Args&)>;

enum class RunMode { Sync, Task };

class Dispatcher {
public:
    void add(std::string name, RunMode mode, Handler handler);

    // Runs the named command. Answers false, without answering the responder,
    // when no command has that name. Sync commands have answered when this
    // returns; task commands answer later from their own thread.
    bool dispatch(const ShellHandle& shell, const std::string& name, json::Value payload, Responder reply) const;

private:
    struct Entry {
        RunMode mode;
        Handler handler;
    };
    std::map<std::string, Entry, std::less<>> table_;
};

// "Command {} not found", what the shell answers for an unknown name.
std::string command_not_found(std::string_view name);

// The program's command table, filled once with every area's commands.
const Dispatcher& command_table();

// Registration by area (each defined in its handler file).
void register_model_commands(Dispatcher& d);
void register_library_commands(Dispatcher& d);
void register_campaign_commands(Dispatcher& d);
void register_job_commands(Dispatcher& d);
void register_index_commands(Dispatcher& d);
void register_ocr_commands(Dispatcher& d);
void register_settings_commands(Dispatcher& d);
void register_file_commands(Dispatcher& d);
void register_answer_commands(Dispatcher& d);

}  // namespace tomeva
