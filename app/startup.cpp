/*
 * Runs the work around the window's opening. finish_restore_at_start does its part on the calling
 * thread, so the data folder is settled before anything after it; setup_app then hands the model
 * warm-up to a task and starts the update check. Failures here never stop the start.
 */
#include "startup.hpp"

#include "model/client.hpp"
#include "support/http.hpp"
#include "support/json.hpp"
#include "support/log.hpp"
#include "support/tasks.hpp"
#include "userdata/leftovers.hpp"
#include "userdata/restore.hpp"
#include "userdata/settings.hpp"
#include "userdata/update_check.hpp"

namespace tomeva::app {

std::string warmup_body(std::string_view model) {
    json::Json body = json::Json::object();
    body["keep_alive"] = "5m";
    body["model"] = std::string(model);
    return json::to_compact(body);
}

void preload_model(const ShellHandle& shell) {
    // Any failure to load the settings means the defaults, silently.
    Settings s = settings_load(shell).value_or(default_settings());
    std::string address = s.ollama_url + "/api/generate";
    eprintln("[preload] warming {} at {}", s.llm_model, s.ollama_url);
    (void)shared_http_client(ClientSlot::Startup).post_json(address, warmup_body(s.llm_model));
}

void finish_restore_at_start(const ShellHandle& shell) {
    auto dir = ensure_app_data_dir(shell);
    if (!dir) return;
    // A failed restore is only logged, and the leftovers are still removed after it.
    if (auto done = finish_interrupted_restore(*dir); !done) eprintln("[restore] {}", done.error().full());
    remove_leftovers(*dir);
}

void setup_app(const ShellHandle& shell) {
    // The task holds its own copy of the handle, because it can still be running after this
    // function has returned.
    tasks::spawn([app = shell] { preload_model(app); }, "preload_model");
    start_update_check(shell);
}

}  // namespace tomeva::app
