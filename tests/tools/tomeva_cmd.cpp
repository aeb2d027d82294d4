// Test-only command runner: reads JSON lines {"cmd": NAME, "args": {...}} on
// standard input, runs each through the dispatcher, and prints each event as
// {"event": NAME, "payload": ...} and each answer as {"ok": VALUE, "n": N} or
// {"err": TEXT, "n": N}, N counting the command lines from 0. The commands
// with long file work run on threads of their own, as the window runs them;
// the others run one after another in reading order, so answers can come out
// of input order. A line {"wait": true} waits until background work has
// ended; {"await": N} waits until the N-th command line has answered;
// {"sleep_ms": N} pauses. At the end of input it waits for background work,
// then exits.
//
// An argument string "$N.key" stands for member `key` of the answer to the
// N-th command line (counted from 0), waiting for that answer when needed.
// A line {"wait_event": NAME, "count": C, "payload": P, "match": {...},
// "timeout_ms": T} waits until C (default 1) events of that name have come
// whose payload equals P or contains the members of "match" (either may be
// absent; both may use "$N.key"), and prints {"err": "timeout: NAME"} when T
// (default 10000) milliseconds pass first. A line {"start": "update_check"}
// starts the start-up update check.
//
// Faults and counts: {"arm": PLACE} makes the next pass through that guarded
// place throw "injected fault at PLACE"; {"hold_stop": true} makes every
// later index job, once cancelled, stop only when the moment "job stop" is
// released (as a long statement would); {"threads": true} prints
// {"threads": T, "fds": F, "read": R}, the threads (those not exiting), the
// open descriptors and the bytes read so far of the process.
// {"release": NAME} lets go what the test hooks hold at the moment of that
// name; {"await_hold": NAME} waits until it is reached (see test_holds.hpp).
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <iostream>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>

#include "commands/dispatch.hpp"
#include "commands/long_commands.hpp"
#include "jobs/app_state.hpp"
#include "jobs/job_manager.hpp"
#include "json_lines.hpp"
#include "test_holds.hpp"
#include "support/guard.hpp"
#include "support/json.hpp"
#include "support/sqlite.hpp"
#include "support/tasks.hpp"
#include "userdata/leftovers.hpp"
#include "userdata/restore.hpp"
#include "userdata/update_check.hpp"

using namespace tomeva;

namespace {

std::mutex& out_mu = testtools::output_mutex();
std::condition_variable out_cv;
std::map<size_t, json::Json> answered;  // command number -> answer line
std::vector<std::pair<std::string, json::Json>> seen_events;
size_t commands = 0;  // command lines dispatched so far

void print_locked(const json::Json& j) {
    std::lock_guard lk(out_mu);
    testtools::write_json_line(j);
}

// Replaces every "$N.key" string by the answer's member, recursively.
json::Json substitute(const json::Json& j) {
    if (j.is_object() || j.is_array()) {
        json::Json out = j;
        for (auto& v : out) v = substitute(v);
        return out;
    }
    if (!j.is_string()) return j;
    const std::string& s = j.get_ref<const std::string&>();
    size_t dot = s.find('.');
    if (s.size() < 4 || s[0] != '$' || dot == std::string::npos || dot == 1) return j;
    for (size_t i = 1; i < dot; ++i)
        if (s[i] < '0' || s[i] > '9') return j;
    size_t n = std::stoul(s.substr(1, dot - 1));
    std::string key = s.substr(dot + 1);
    if (n >= commands) return nullptr;  // no such command yet: it could never answer
    std::unique_lock lk(out_mu);
    out_cv.wait(lk, [&] { return answered.count(n) > 0; });
    const json::Json& a = answered[n];
    if (a.contains("ok") && a["ok"].is_object() && a["ok"].contains(key)) return a["ok"][key];
    return nullptr;
}

std::mutex armed_mu;
std::set<std::string, std::less<>> armed;

void throw_if_armed(std::string_view where) {
    std::lock_guard lk(armed_mu);
    auto it = armed.find(where);
    if (it == armed.end()) return;
    armed.erase(it);
    throw std::runtime_error("injected fault at " + std::string(where));
}

void arm_fault(const std::string& where) {
    std::lock_guard lk(armed_mu);
    armed.insert(where);
    set_guard_probe(throw_if_armed);
}

void hold_stop(Shell& shell) {
    auto& mgr = *shell.state().jobs;
    std::lock_guard lk(mgr.mu);
    mgr.pipeline = [inner = mgr.pipeline](const ShellHandle& app, const std::string& job_id,
                                          const std::string& pdf_path, const std::string& store_path,
                                          const std::string& ollama_url, const std::string& embed_model,
                                          const std::filesystem::path& models_dir, bool use_ocr,
                                          const CancelFlag& cancel, const CommitStore& commit_store) {
        auto r = inner(app, job_id, pdf_path, store_path, ollama_url, embed_model, models_dir, use_ocr, cancel,
                       commit_store);
        if (cancel && cancel->load()) held_moment("job stop").hold();
        return r;
    };
}

// The threads of this process that are not ending: a thread that has been
// joined may stay listed a moment while it exits (PF_EXITING set).
size_t live_threads() {
    constexpr unsigned long kExiting = 0x4;
    size_t n = 0;
    std::error_code ec;
    for (auto it = std::filesystem::directory_iterator("/proc/self/task", ec);
         !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
        std::ifstream f(it->path() / "stat");
        std::string stat((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
        const size_t name_end = stat.rfind(')');
        if (name_end == std::string::npos) continue;  // gone meanwhile
        std::istringstream fields(stat.substr(name_end + 1));
        std::string state, ppid, pgrp, session, tty, tpgid;
        unsigned long flags = 0;
        if (!(fields >> state >> ppid >> pgrp >> session >> tty >> tpgid >> flags)) continue;
        if (!(flags & kExiting)) ++n;
    }
    return n;
}

// The bytes this process has read through system calls so far.
uint64_t bytes_read() {
    std::ifstream f("/proc/self/io");
    std::string key;
    uint64_t value = 0;
    while (f >> key >> value)
        if (key == "rchar:") return value;
    return 0;
}

size_t entries_in(const char* dir) {
    size_t n = 0;
    std::error_code ec;
    for (auto it = std::filesystem::directory_iterator(dir, ec); !ec && it != std::filesystem::directory_iterator();
         it.increment(ec))
        ++n;
    return n;
}

bool payload_matches(const json::Json& payload, const json::Json& line) {
    if (line.contains("payload") && payload != line["payload"]) return false;
    if (line.contains("match")) {
        if (!payload.is_object()) return false;
        for (const auto& [k, v] : line["match"].items())
            if (!payload.contains(k) || payload[k] != v) return false;
    }
    return true;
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
        std::lock_guard lk(out_mu);
        testtools::write_json_line(json::Json{{"event", std::string(event)}, {"payload", payload}});
        seen_events.emplace_back(std::string(event), payload);
        out_cv.notify_all();
    });
    ShellHandle handle = shell;
    // As the desktop program does at its start: an interrupted restore is
    // finished, and what interrupted writes left is removed.
    if (auto done = finish_interrupted_restore(data_dir); !done)
        std::fprintf(stderr, "[restore] %s\n", done.error().full().c_str());
    remove_leftovers(data_dir);
    const Dispatcher& table = command_table();
    auto answer_for = [](size_t n) {
        return [n](Answer a) {
            json::Json line;
            if (a) {
                auto v = json::parse(*a);
                line = json::Json{{"ok", v ? json::to_json(*v) : json::Json(*a)}};
            } else {
                line = json::Json{{"err", a.error()}};
            }
            std::lock_guard lk(out_mu);
            answered[n] = line;
            line["n"] = n;
            testtools::write_json_line(line);
            out_cv.notify_all();
        };
    };
    std::string line;
    while (std::getline(std::cin, line)) {
        if (line.find_first_not_of(" \t\r") == std::string::npos) continue;
        auto v = json::parse(line);
        if (!v || v->kind != json::Kind::Object) {
            print_locked(json::Json{{"err", "tomeva_cmd: bad input line: " + (v ? std::string("not an object") : v.error().message)}});
            continue;
        }
        if (const auto* w = v->find("wait"); w && w->kind == json::Kind::Bool && w->boolean) {
            tasks::wait_idle();
            continue;
        }
        if (const auto* w = v->find("await"); w && w->kind == json::Kind::UInt) {
            std::unique_lock lk(out_mu);
            if (w->uint < commands) out_cv.wait(lk, [&] { return answered.count(w->uint) > 0; });
            continue;
        }
        if (const auto* s = v->find("sleep_ms"); s && s->kind == json::Kind::UInt) {
            std::this_thread::sleep_for(std::chrono::milliseconds(s->uint));
            continue;
        }
        if (const auto* st = v->find("start"); st && st->kind == json::Kind::String) {
            if (st->text == "update_check")
                start_update_check(handle);
            else
                print_locked(json::Json{{"err", "tomeva_cmd: unknown start task " + st->text}});
            continue;
        }
        if (const auto* r = v->find("release"); r && r->kind == json::Kind::String) {
            held_moment(r->text).release();
            continue;
        }
        if (const auto* h = v->find("await_hold"); h && h->kind == json::Kind::String) {
            if (!held_moment(h->text).wait_reached()) print_locked(json::Json{{"err", "timeout: hold " + h->text}});
            continue;
        }
        if (const auto* a = v->find("arm"); a && a->kind == json::Kind::String) {
            arm_fault(a->text);
            continue;
        }
        if (const auto* h = v->find("hold_stop"); h && h->kind == json::Kind::Bool && h->boolean) {
            hold_stop(*shell);
            continue;
        }
        if (const auto* t = v->find("threads"); t && t->kind == json::Kind::Bool) {
            print_locked(json::Json{{"threads", live_threads()}, {"fds", entries_in("/proc/self/fd")}, {"read", bytes_read()}});
            continue;
        }
        if (const auto* w = v->find("wait_event"); w && w->kind == json::Kind::String) {
            json::Json request = substitute(json::to_json(*v));
            size_t want = request.value("count", size_t(1));
            auto timeout = std::chrono::milliseconds(request.value("timeout_ms", 10000));
            std::unique_lock lk(out_mu);
            bool ok = out_cv.wait_for(lk, timeout, [&] {
                size_t n = 0;
                for (const auto& [name, payload] : seen_events)
                    if (name == w->text && payload_matches(payload, request)) ++n;
                return n >= want;
            });
            if (!ok) testtools::write_json_line(json::Json{{"err", "timeout: " + w->text}});
            continue;
        }
        const auto* cmd = v->find("cmd");
        if (!cmd || cmd->kind != json::Kind::String) {
            print_locked(json::Json{{"err", "tomeva_cmd: line without \"cmd\""}});
            continue;
        }
        const auto* args = v->find("args");
        json::Value payload;
        if (args) {
            payload = json::from_json(substitute(json::to_json(*args)));
        } else {
            payload.kind = json::Kind::Object;
        }
        auto answer = answer_for(commands++);
        auto run = [&table, handle, name = cmd->text, payload = std::move(payload), answer]() mutable {
            try {
                if (!table.dispatch(handle, name, std::move(payload), answer)) answer(std::unexpected(command_not_found(name)));
            } catch (const std::exception& e) {
                answer(std::unexpected("Internal error in " + name + ": " + e.what()));
            }
        };
        if (!has_long_file_work(cmd->text)) {
            run();
        } else if (auto posted = run_long_command(cmd->text, std::move(run)); !posted) {
            answer(std::unexpected(posted.error()));
        }
    }
    tasks::wait_idle();
    return 0;
}
