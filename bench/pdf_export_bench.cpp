// Memory of one PDF export as the page sends it: the invocation text with the
// file as a JSON array of numbers is read, its arguments are handed to the
// command thread (a copy, as the window does) and write_pdf_export writes the
// file. Prints the peak resident memory above the program at rest, with the
// invocation text already held, against the export's size. The file goes
// into a folder beside the data folder, as an export outside it does.
//   pdf_export_bench [megabytes]   (default 20)
#include <unistd.h>

#include <charconv>
#include <cstdio>
#include <fstream>
#include <random>
#include <string>

#include <fmt/format.h>

#include "commands/dispatch.hpp"
#include "jobs/app_state.hpp"
#include "kit/args.hpp"
#include "kit/kit.hpp"
#include "support/json.hpp"

using namespace tomeva;
namespace fs = std::filesystem;

namespace {

// A field of /proc/self/status in kB.
long status_kb(const char* field) {
    std::ifstream in("/proc/self/status");
    std::string line;
    const std::string key = std::string(field) + ":";
    while (std::getline(in, line))
        if (line.starts_with(key)) return std::stol(line.substr(key.size()));
    return -1;
}

// Resets the peak (VmHWM) to the current resident size.
bool reset_peak() {
    std::ofstream out("/proc/self/clear_refs");
    out << "5";
    return bool(out.flush());
}

std::string invocation(const fs::path& target, size_t bytes) {
    std::string text = "{\"cmd\":\"write_pdf_export\",\"args\":{\"path\":" + json::quote(target.string()) + ",\"data\":[";
    text.reserve(text.size() + bytes * 4 + 8);
    std::mt19937 rng(7);
    char num[4];
    for (size_t i = 0; i < bytes; ++i) {
        if (i) text += ',';
        auto [end, ec] = std::to_chars(num, num + sizeof num, unsigned(rng() & 0xFF));
        text.append(num, end);
    }
    text += "]}}";
    return text;
}

}  // namespace

int main(int argc, char** argv) {
    testkit::Args args(argc, argv, "usage: pdf_export_bench [megabytes]   (default 20)");
    const size_t mb = args.done() ? 20 : args.count(args.operand(), "megabytes");
    args.end();
    const size_t bytes = mb * 1000 * 1000;
    testkit::TempDir data, out;
    auto shell = std::make_shared<HeadlessShell>(data.path());
    const fs::path target = out / "export.pdf";

    const std::string message = invocation(target, bytes);
    if (!reset_peak()) {
        std::fprintf(stderr, "cannot reset the peak resident size\n");
        return 1;
    }
    const long idle_kb = status_kb("VmRSS");

    std::string answer;
    {
        auto parsed = json::parse(message);
        if (!parsed) {
            std::fprintf(stderr, "%s\n", parsed.error().message.c_str());
            return 1;
        }
        json::Value args;
        if (const json::Value* a = parsed->find("args")) args = *a;
        command_table().dispatch(shell, "write_pdf_export", std::move(args),
                                 [&](Answer a) { answer = a ? *a : "error: " + a.error(); });
    }
    const long peak_kb = status_kb("VmHWM");
    std::error_code size_error;
    if (answer != "null" || fs::file_size(target, size_error) != bytes) {
        std::fprintf(stderr, "export failed: %s\n", answer.c_str());
        return 1;
    }
    const double above = double(peak_kb - idle_kb) * 1024.0;
    fmt::print("export {} MB ({} bytes), invocation text {:.1f} MB\n", mb, bytes, double(message.size()) / 1e6);
    fmt::print("peak above idle: {:.1f} MB = {:.2f} x the export (goal below 3 x: {})\n", above / 1e6,
               bytes ? above / double(bytes) : 0.0, above < 3.0 * double(bytes) ? "met" : "MISSED");
    return 0;
}
