// Streamed-answer figures against an instantly answering fake model server:
// a 20,000-piece answer (about 100 KB, a line break every ~80 bytes) through
// the line reader, the repeat guard, an event-writing sink and the clean-up.
// Reports pieces/s (wall and calling-thread CPU) and the repeat guard's share,
// measured by running the guard alone over the same pieces.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <string>
#include <time.h>
#include <vector>

#include "answer/generate.hpp"
#include "kit/args.hpp"
#include "kit/fake_ollama.hpp"
#include "support/json.hpp"

using namespace tomeva;
using clock_type = std::chrono::steady_clock;

namespace {

// Waiting for the server is not counted, so the figure is the calling thread's own work.
double thread_cpu_ms() {
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return double(ts.tv_sec) * 1e3 + double(ts.tv_nsec) / 1e6;
}

double ms_since(clock_type::time_point t) {
    return std::chrono::duration<double, std::milli>(clock_type::now() - t).count();
}

}  // namespace

int main(int argc, char** argv) {
    testkit::Args(argc, argv, "usage: generate_bench").end();
    constexpr size_t kPieces = 20000;
    std::vector<std::string> pieces;
    pieces.reserve(kPieces);
    size_t line_bytes = 0, line_no = 0;
    for (size_t i = 0; i < kPieces; ++i) {
        std::string p = (line_bytes == 0 ? "L" + std::to_string(line_no) + " " : std::string()) + "word ";
        line_bytes += p.size();
        if (line_bytes >= 80) {
            p += "\n";
            line_bytes = 0;
            ++line_no;
        }
        pieces.push_back(std::move(p));
    }
    std::vector<std::string> body;  // 64 reply lines per body piece
    std::string cur;
    size_t total_bytes = 0;
    for (size_t i = 0; i < kPieces; ++i) {
        cur += testkit::chat_line(pieces[i], false);
        total_bytes += pieces[i].size();
        // The move leaves the string in an unspecified state, so it is cleared before reuse. 20000
        // pieces fill 312 body pieces, and 32 lines are left over.
        if ((i + 1) % 64 == 0) body.push_back(std::move(cur)), cur.clear();
    }
    // The closing line joins those leftover lines in the last body piece.
    cur += testkit::chat_line("", true);
    body.push_back(std::move(cur));

    testkit::FakeOllama server(true);
    server.on("/api/chat", [&](const testkit::Recorded&) { return testkit::chat_stream(body); });
    std::atomic<bool> cancel{false};
    size_t event_bytes = 0, seen = 0;
    // Each piece is encoded as JSON here, so the timed run includes the cost of writing events.
    auto sink = [&](std::string_view p) {
        event_bytes += json::to_compact(json::Json(std::string(p))).size();  // what an event carries
        ++seen;
    };

    std::vector<double> wall, cpu;
    for (int run = 0; run < 7; ++run) {
        // The counter starts again for each run because the check below compares it with the
        // pieces of a single answer.
        seen = 0;
        auto t = clock_type::now();
        double c0 = thread_cpu_ms();
        auto r = generate_answer(sink, cancel, server.url(), "qwen3:8b", "q", {}, {}, std::nullopt);
        cpu.push_back(thread_cpu_ms() - c0);
        wall.push_back(ms_since(t));
        // The sink is expected to be called once for each piece and once more. An answer cut short
        // by the guard would give fewer calls and fail here.
        if (!r || seen != kPieces + 1) {
            std::fprintf(stderr, "run failed (%zu pieces)\n", seen);
            return 1;
        }
    }
    // Wall and CPU times are sorted separately, so the two medians may come from different runs.
    std::sort(wall.begin(), wall.end());
    std::sort(cpu.begin(), cpu.end());

    // The guard alone over the same growing output.
    std::vector<double> guard_ms;
    // Every run starts with a new guard and an empty text. The guard is handed the whole output so
    // far after each piece, and the cost of appending is part of the time.
    for (int run = 0; run < 7; ++run) {
        std::string out;
        RepeatGuard g;
        double c0 = thread_cpu_ms();
        for (const auto& p : pieces) {
            out += p;
            g.check(out);
        }
        guard_ms.push_back(thread_cpu_ms() - c0);
    }
    std::sort(guard_ms.begin(), guard_ms.end());

    std::string all;
    for (const auto& p : pieces) all += p;
    double c0 = thread_cpu_ms();
    auto cleaned = clean_answer(all);
    double clean_ms = thread_cpu_ms() - c0;

    // With seven runs, index 3 is the true middle value.
    double w = wall[wall.size() / 2], c = cpu[cpu.size() / 2], g = guard_ms[guard_ms.size() / 2];
    std::printf("answer: %zu pieces, %zu bytes, %zu lines\n", kPieces, total_bytes, line_no);
    std::printf("streamed answer: median %.1f ms wall (%.0f pieces/s), %.1f ms CPU on the calling thread "
                "(%.0f pieces/s)\n",
                w, kPieces / (w / 1e3), c, kPieces / (c / 1e3));
    // The share divides one median by another, so it is an estimate and not the measure of a
    // single run.
    std::printf("repeat guard alone: %.2f ms (%.1f%% of the calling thread's CPU)\n", g, 100.0 * g / c);
    std::printf("clean_answer of the whole text: %.2f ms (%zu bytes out)\n", clean_ms, cleaned.size());
    return 0;
}
