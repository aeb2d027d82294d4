/*
 * Looks up a command by name, admits it to the data folder if it writes there, and runs its
 * handler either at once or in a spawned task. Handlers pull their arguments through Args, whose
 * failures travel as ArgError exceptions and are turned into error texts in one place,
 * run_handler. Once a name is found, each path through dispatch ends in a reply, including a
 * refused pass and a task that cannot start.
 */
#include "commands/dispatch.hpp"

#include <exception>
#include <memory>

#include "commands/data_writers.hpp"
#include "library/data_gate.hpp"
#include "support/tasks.hpp"

namespace tomeva {

std::string command_not_found(std::string_view name) { return "Command " + std::string(name) + " not found"; }

const json::Value* Args::find(std::string_view key) const {
    // A payload that is not an object counts as having no keys, so required arguments are reported
    // as missing and optional ones as absent.
    if (payload_.kind != json::Kind::Object) return nullptr;
    return payload_.find(key);
}

const json::Value& Args::require(std::string_view key) const {
    const json::Value* v = find(key);
    if (!v) throw ArgError{std::string(key), "command " + command_ + " missing required key " + std::string(key)};
    return *v;
}

std::string Args::string(std::string_view key) const {
    return record(key, [](json::Node n) { return n.as_string(); });
}

std::optional<std::string> Args::optional_string(std::string_view key) const {
    const json::Value* v = find(key);
    // A missing key and an explicit null both give nullopt; a value of another type still throws
    // through string().
    if (!v || v->is_null()) return std::nullopt;
    return string(key);
}

std::vector<std::string> Args::strings(std::string_view key) const {
    return record(key, [](json::Node n) { return n.as_string_seq(); });
}

std::span<const uint8_t> Args::bytes(std::string_view key) const {
    // Read straight from the packed array: a file's worth of bytes is never
    // copied or built as one value per number.
    if (const json::Value* v = find(key); v && v->is_packed()) return v->bytes;
    // The returned span points into decoded_. A deque keeps its elements in place when it grows at
    // the end, so spans from earlier calls stay valid, which a vector of vectors would not promise
    // for the outer elements themselves.
    return decoded_.emplace_back(record(key, [](json::Node n) {
        return n.as_seq<uint8_t>([](json::Node e) {
            uint64_t b = e.as_u64("u8");
            if (b > 255) e.invalid_value("u8");
            return uint8_t(b);
        });
    }));
}

void Dispatcher::add(std::string name, RunMode mode, Handler handler) {
    // Adding a name a second time replaces the earlier entry.
    table_[std::move(name)] = Entry{mode, std::move(handler)};
}

namespace {

Answer run_handler(const Handler& h, const ShellHandle& shell, const Args& args) {
    try {
        auto r = h(shell, args);
        if (!r) return std::unexpected(r.error().message);
        return json::to_compact(*r);
    } catch (const ArgError& e) {
        // For job_get without its id this gives: invalid args `jobId` for command `job_get`:
        // command job_get missing required key jobId.
        return std::unexpected("invalid args `" + e.key + "` for command `" + std::string(args.command()) +
                               "`: " + e.inner);
    } catch (const std::exception& e) {
        // A fault inside a command still settles the page's call.
        return std::unexpected("Internal error in " + std::string(args.command()) + ": " + e.what());
    } catch (...) {
        return std::unexpected("Internal error in " + std::string(args.command()) + ": unknown exception");
    }
}

}  // namespace

bool Dispatcher::dispatch(const ShellHandle& shell, const std::string& name, json::Value payload,
                          Responder reply) const {
    auto it = table_.find(name);
    if (it == table_.end()) return false;
    const Entry& e = it->second;
    // A writer of the data folder holds its pass until it has answered.
    std::shared_ptr<DataWritePass> pass;
    if (writes_data_folder(name)) {
        auto dir = ensure_app_data_dir(shell);
        // The gate is told a backup apart from the other writers.
        const DataWriter kind = name == "backup_create" ? DataWriter::Backup : DataWriter::Command;
        auto admitted = dir ? admit_data_write(*dir, kind, data_writer_label(name))
                            : Result<DataWritePass>(std::unexpected(dir.error()));
        if (!admitted) {
            reply(std::unexpected(admitted.error().message));
            return true;
        }
        // Shared because the task's closure is copied into place and the pass must live as long as
        // that closure; for a sync command it ends when dispatch returns, after the reply.
        pass = std::make_shared<DataWritePass>(std::move(*admitted));
    }
    if (e.mode == RunMode::Sync) {
        Args args(name, payload);
        reply(run_handler(e.handler, shell, args));
        return true;
    }
    // Args keeps only a reference to the payload, so the task has to own the value beyond this
    // call.
    auto owned = std::make_shared<json::Value>(std::move(payload));
    try {
        // The responder is copied, not moved, into the closure, so the catch below can still
        // answer with it.
        tasks::spawn(
            [h = e.handler, shell, name, owned, pass, reply] {
                Args args(name, *owned);
                reply(run_handler(h, shell, args));
            },
            name);
    } catch (const std::exception& err) {
        reply(std::unexpected("Cannot start " + name + ": " + err.what()));
    }
    return true;
}

const Dispatcher& command_table() {
    // A function-local static is filled once even when several threads arrive together, and it is
    // const afterwards, so lookups need no lock.
    static const Dispatcher d = [] {
        Dispatcher t;
        register_model_commands(t);
        register_library_commands(t);
        register_campaign_commands(t);
        register_job_commands(t);
        register_index_commands(t);
        register_ocr_commands(t);
        register_settings_commands(t);
        register_file_commands(t);
        register_answer_commands(t);
        return t;
    }();
    return d;
}

}  // namespace tomeva
