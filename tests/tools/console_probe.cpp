// Test-only console program that drives the console frame. Each argument is
// one action, run in order:
//   init                        init_logging("tomeva_probe=info")
//   log|LEVEL|TARGET|MESSAGE    one log event (LEVEL: error warn info debug trace)
//   print:TEXT                  TEXT and a line feed on standard output
//   help                        the usage path
//   fail:MESSAGE[|CAUSE...]     ends with an error and its causes
//   throw                       ends with an exception
//   fault                       ends with an internal fault
#include <cstdio>
#include <stdexcept>
#include <string>
#include <vector>

#include "bin/console.hpp"

using namespace tomeva;

namespace {

std::vector<std::string> split(const std::string& s, char sep, size_t max_pieces) {
    std::vector<std::string> out;
    size_t start = 0;
    while (out.size() + 1 < max_pieces) {
        size_t at = s.find(sep, start);
        if (at == std::string::npos) break;
        out.push_back(s.substr(start, at - start));
        start = at + 1;
    }
    out.push_back(s.substr(start));
    return out;
}

log::Level level_of(const std::string& s) {
    if (s == "error") return log::Level::Error;
    if (s == "warn") return log::Level::Warn;
    if (s == "info") return log::Level::Info;
    if (s == "debug") return log::Level::Debug;
    return log::Level::Trace;
}

Status run_probe(const std::vector<std::string>& args) {
    for (const auto& a : args) {
        if (a == "init") {
            TOMEVA_TRY_VOID(console::init_logging("tomeva_probe=info"));
        } else if (a.starts_with("log|")) {
            auto p = split(a, '|', 4);
            if (p.size() == 4) log::event(level_of(p[1]), p[2], "{}", p[3]);
        } else if (a.starts_with("print:")) {
            std::printf("%s\n", a.substr(6).c_str());
        } else if (a == "help") {
            console::exit_with_usage("Usage: console-probe <action>...");
        } else if (a.starts_with("fail:")) {
            auto p = split(a.substr(5), '|', 100);
            Error e(p[0]);
            e.causes.assign(p.begin() + 1, p.end());
            return fail(e);
        } else if (a == "throw") {
            throw std::runtime_error("probe exception");
        } else if (a == "fault") {
            throw console::InternalFault("probe invariant broken");
        }
    }
    return {};
}

Status probe_main(const std::vector<std::string>& args) { return console::run_main_task(run_probe, args); }

}  // namespace

int main(int argc, char** argv) { return console::process_entry(argc, argv, probe_main); }
