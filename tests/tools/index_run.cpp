// Test-only program: runs one index pipeline and prints every event as
// {"event": NAME, "payload": ...} and then {"ok": CHUNKS} or
// {"err": TEXT, "scanned": BOOL}, one JSON value per line.
//
//   index_run --data-dir DIR --pdf PDF --store DB --url URL [--model NAME]
//             [--models-dir DIR] [--ocr] [--cancel-on STAGE[:MESSAGE]]
//             [--cancel-on-file PATH]
//
// --cancel-on sets the cancel flag from inside the first event whose stage
// (and message, when given) matches; --cancel-on-file sets it once the file
// PATH exists.
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>

#include "index/index_pipeline.hpp"
#include "jobs/app_state.hpp"
#include "json_lines.hpp"
#include "support/json.hpp"
#include "support/sqlite.hpp"
#include "support/tasks.hpp"

using namespace tomeva;

int main(int argc, char** argv) {
    std::string data_dir, pdf, store, url, model = "nomic-embed-text", models_dir, cancel_on, cancel_file;
    bool ocr = false;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        auto value = [&]() -> std::string { return i + 1 < argc ? argv[++i] : ""; };
        if (a == "--data-dir") data_dir = value();
        else if (a == "--pdf") pdf = value();
        else if (a == "--store") store = value();
        else if (a == "--url") url = value();
        else if (a == "--model") model = value();
        else if (a == "--models-dir") models_dir = value();
        else if (a == "--ocr") ocr = true;
        else if (a == "--cancel-on") cancel_on = value();
        else if (a == "--cancel-on-file") cancel_file = value();
        else {
            std::fprintf(stderr, "index_run: unknown argument %s\n", a.c_str());
            return 2;
        }
    }
    db::register_vec_extension_or_exit();

    CancelFlag cancel = make_cancel_flag();
    std::string want_stage = cancel_on, want_message;
    if (auto colon = cancel_on.find(':'); colon != std::string::npos) {
        want_stage = cancel_on.substr(0, colon);
        want_message = cancel_on.substr(colon + 1);
    }
    auto sink = [&](std::string_view event, const json::Json& payload) {
        testtools::print_json_line(json::Json{{"event", std::string(event)}, {"payload", payload}});
        if (want_stage.empty() || event != "job_progress") return;
        if (payload.value("stage", "") != want_stage) return;
        if (!want_message.empty() && payload.value("message", "") != want_message) return;
        cancel->store(true);
    };
    ShellHandle app = std::make_shared<HeadlessShell>(data_dir, sink);

    std::atomic<bool> ended{false};
    std::thread watcher;
    if (!cancel_file.empty()) {
        watcher = std::thread([&] {
            while (!ended.load()) {
                std::error_code ec;
                if (std::filesystem::exists(cancel_file, ec)) {
                    cancel->store(true);
                    return;
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
        });
    }

    auto result = run_index_pipeline(app, "job-1", pdf, store, url, model, models_dir, ocr, cancel);
    ended = true;
    if (watcher.joinable()) watcher.join();

    json::Json last = json::Json::object();
    if (result) {
        last["ok"] = *result;
    } else {
        last["err"] = result.error().message;
        last["scanned"] = result.error().scanned();
    }
    testtools::print_json_line(last);
    std::fflush(stderr);
    // A term task left running after a failure ends on its own.
    tasks::wait_idle();
    return 0;
}
