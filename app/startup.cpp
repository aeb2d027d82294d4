#include "startup.hpp"

#include "pipeline/embed.hpp"
#include "support/http.hpp"
#include "support/files.hpp"
#include "support/json.hpp"
#include "support/log.hpp"
#include "support/tasks.hpp"

namespace tomeva::app {

namespace {

struct WarmupSettings {
    std::string ollama_url = "http://127.0.0.1:11434";
    std::string llm_model = "qwen3:latest";
};

// The two settings the warm-up needs; the defaults whenever settings.json is
// missing, unreadable or not a settings record.
// TODO(settings): read through settings_load / default_settings once the
// settings module is in the tree.
WarmupSettings warmup_settings(const ShellHandle& shell) {
    WarmupSettings s;
    auto dir = ensure_app_data_dir(shell);
    if (!dir) return s;
    auto file = *dir / "settings.json";
    if (!path_exists(file.string())) return s;
    auto text = read_file(file);
    if (!text) return s;
    auto v = json::parse(*text);
    if (!v || v->kind != json::Kind::Object) return s;
    const json::Value* url = v->find("ollama_url");
    const json::Value* model = v->find("llm_model");
    if (!url || url->kind != json::Kind::String || !model || model->kind != json::Kind::String) return {};
    return {url->text, model->text};
}

}  // namespace

std::string warmup_body(std::string_view model) {
    json::Json body = json::Json::object();
    body["keep_alive"] = "5m";
    body["model"] = std::string(model);
    return json::to_compact(body);
}

void preload_model(const ShellHandle& shell) {
    WarmupSettings s = warmup_settings(shell);
    std::string address = s.ollama_url + "/api/generate";
    eprintln("[preload] warming {} at {}", s.llm_model, s.ollama_url);
    (void)shared_http_client(ClientSlot::Startup).post_json(address, warmup_body(s.llm_model));
}

void setup_app(const ShellHandle& shell) {
    tasks::spawn([app = shell] { preload_model(app); }, "preload_model");
    // TODO(update-check): start check_for_update(app) here, detached, once it
    // is in the tree.
}

}  // namespace tomeva::app
