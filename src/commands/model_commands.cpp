// Model-server commands: the installed-model list and model pulls.
#include "commands/dispatch.hpp"
#include "model/models.hpp"

namespace tomeva {

namespace {

json::Json model_json(const OllamaModel& m) {
    json::Json j = json::Json::object();
    j["name"] = m.name;
    j["model"] = m.model;
    j["modified_at"] = m.modified_at;
    j["size"] = m.size;
    return j;
}

// An absent count becomes JSON null instead of 0, so a receiver can tell an unknown total from a
// real zero.
json::Json optional_u64(const std::optional<uint64_t>& v) { return v ? json::Json(*v) : json::Json(nullptr); }

Result<json::Json> list_models_command(const ShellHandle&, const Args& args) {
    std::string url = args.string("ollamaUrl");
    auto models = TOMEVA_TRY(list_ollama_models(url));
    // Made as an array from the start, so a server with no models gives [] and not null.
    json::Json out = json::Json::array();
    for (const auto& m : models) out.push_back(model_json(m));
    return out;
}

Result<json::Json> pull_model_command(const ShellHandle& shell, const Args& args) {
    std::string url = args.string("ollamaUrl");
    std::string model = args.string("model");
    // The same flag that cancel_pull_command sets, which is how a cancel reaches a pull in
    // progress.
    CancelFlag flag = shell->state().pull_cancel.flag;
    // The callback holds model and shell by reference, so it must not be called after this
    // function has returned.
    TOMEVA_TRY_VOID(pull_ollama_model(url, model, *flag, [&](const PullStatus& s) {
        json::Json payload = json::Json::object();
        // Every pull reports under the same event name, so the payload has to say which model it
        // is about.
        payload["model"] = model;
        payload["completed"] = optional_u64(s.completed);
        payload["total"] = optional_u64(s.total);
        payload["status"] = s.status;
        emit_event(shell, "model_pull_progress", payload);
    }));
    return nullptr;
}

Result<json::Json> cancel_pull_command(const ShellHandle& shell, const Args&) {
    // Sets the flag and returns without waiting for the pull to stop. The old value is ignored, so
    // a repeated cancel also succeeds.
    shell->state().pull_cancel.flag->exchange(true);
    return nullptr;
}

}  // namespace

void register_model_commands(Dispatcher& d) {
    d.add("list_ollama_models", RunMode::Task, list_models_command);
    d.add("pull_ollama_model", RunMode::Task, pull_model_command);
    d.add("cancel_pull_model", RunMode::Task, cancel_pull_command);
}

}  // namespace tomeva
