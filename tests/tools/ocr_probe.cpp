// Test-only OCR runner: extracts a PDF in Ocr mode one or more times in one
// process and prints each outcome as a JSON line: {"ok": [texts]} or
// {"err": TEXT}, plus {"progress": [done, total]} lines when asked.
//   ocr_probe --models DIR --pdf FILE --pages N [--runs K] [--parallel] [--progress]
#include <cstdio>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "extract/extractor.hpp"
#include "json_lines.hpp"
#include "support/json.hpp"
#include "support/tasks.hpp"

using namespace tomeva;

namespace {

void print_outcome(const Result<std::vector<std::string>>& r) {
    if (r)
        testtools::print_json_line(json::Json{{"ok", *r}});
    else
        testtools::print_json_line(json::Json{{"err", r.error().message}});
}

}  // namespace

int main(int argc, char** argv) {
    std::string models, pdf;
    uint64_t pages = 0;
    int runs = 1;
    bool parallel = false, progress = false;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        auto next = [&] { return i + 1 < argc ? std::string(argv[++i]) : std::string(); };
        if (a == "--models") models = next();
        else if (a == "--pdf") pdf = next();
        else if (a == "--pages") pages = std::stoull(next());
        else if (a == "--runs") runs = std::stoi(next());
        else if (a == "--parallel") parallel = true;
        else if (a == "--progress") progress = true;
    }
    if (models.empty() || pdf.empty()) {
        std::fprintf(stderr, "usage: ocr_probe --models DIR --pdf FILE --pages N [options]\n");
        return 2;
    }
    PageProgressFn on_progress;
    if (progress)
        on_progress = std::make_shared<std::function<void(uint64_t, uint64_t)>>(
            [](uint64_t d, uint64_t t) { testtools::print_json_line(json::Json{{"progress", json::Json::array({d, t})}}); });
    auto one_run = [&] { print_outcome(extract_pages(extract_mode::Ocr{models}, pdf, pages, on_progress)); };
    if (parallel) {
        std::vector<std::thread> ts;
        for (int k = 0; k < runs; ++k) ts.emplace_back(one_run);
        for (auto& t : ts) t.join();
    } else {
        for (int k = 0; k < runs; ++k) one_run();
    }
    // The extraction's task threads end before the exit's clean-up.
    tasks::wait_idle();
    return 0;
}
