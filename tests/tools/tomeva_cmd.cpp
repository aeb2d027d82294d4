// Test-only command runner: reads JSON lines {"cmd": NAME, "args": {...}} on
// standard input, runs each through the dispatcher, and prints each event as
// {"event": NAME, "payload": ...} and each answer as {"ok": VALUE} or
// {"err": TEXT}. A line {"wait": true} waits until background work has
// ended; {"sleep_ms": N} pauses. At the end of input it waits for background
// work, then exits.
#include <chrono>
#include <cstdio>
#include <iostream>
#include <mutex>
#include <string>
#include <thread>

#include "lib/dispatch.hpp"
#include "support/json.hpp"
#include "support/sqlite.hpp"
#include "support/tasks.hpp"

using namespace tomeva;

namespace {

std::mutex out_mu;

void print_line(const json::Json& j) {
    std::lock_guard lk(out_mu);
    std::string s = json::to_compact(j);
    std::fwrite(s.data(), 1, s.size(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
    std::string data_dir;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        if (a == "--data-dir" && i + 1 < argc) data_dir = argv[++i];
    }
    if (data_dir.empty()) {
        std::fprintf(stderr, "usage: tomeva_cmd --data-dir DIR < commands.jsonl\n");
        return 2;
    }
    db::register_vec_extension_or_exit();
    auto shell = std::make_shared<HeadlessShell>(data_dir, [](std::string_view event, const json::Json& payload) {
        print_line(json::Json{{"event", std::string(event)}, {"payload", payload}});
    });
    ShellHandle handle = shell;
    const Dispatcher& table = command_table();
    auto answer = [](Answer a) {
        if (a) {
            auto v = json::parse(*a);
            print_line(json::Json{{"ok", v ? json::to_json(*v) : json::Json(*a)}});
        } else {
            print_line(json::Json{{"err", a.error()}});
        }
    };
    std::string line;
    while (std::getline(std::cin, line)) {
        if (line.find_first_not_of(" \t\r") == std::string::npos) continue;
        auto v = json::parse(line);
        if (!v || v->kind != json::Kind::Object) {
            print_line(json::Json{{"err", "tomeva_cmd: bad input line: " + (v ? std::string("not an object") : v.error().message)}});
            continue;
        }
        if (const auto* w = v->find("wait"); w && w->kind == json::Kind::Bool && w->boolean) {
            tasks::wait_idle();
            continue;
        }
        if (const auto* s = v->find("sleep_ms"); s && s->kind == json::Kind::UInt) {
            std::this_thread::sleep_for(std::chrono::milliseconds(s->uint));
            continue;
        }
        const auto* cmd = v->find("cmd");
        if (!cmd || cmd->kind != json::Kind::String) {
            print_line(json::Json{{"err", "tomeva_cmd: line without \"cmd\""}});
            continue;
        }
        const auto* args = v->find("args");
        json::Value payload;
        if (args) {
            payload = *args;
        } else {
            payload.kind = json::Kind::Object;
        }
        if (!table.dispatch(handle, cmd->text, std::move(payload), answer)) answer(std::unexpected(command_not_found(cmd->text)));
    }
    tasks::wait_idle();
    return 0;
}
