// One question through the whole ask command against an instantly answering
// fake model server: the time from the command to the first
// `generation_token`, over 5 stores of 8,500 chunks with 768-float vectors
// (the stores of retrieve_bench, built by it when missing), without and with
// query expansion. The expansion's added time is the difference of the two
// medians (the fake server answers at once).
//   answer_bench [work dir]
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <mutex>

#include <fmt/format.h>

#include "commands/dispatch.hpp"
#include "jobs/app_state.hpp"
#include "kit/args.hpp"
#include "kit/fake_ollama.hpp"
#include "kit/kit.hpp"
#include "support/sqlite.hpp"

using namespace tomeva;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

namespace {

// Odd on purpose: of 21 sorted samples, index 21 / 2 = 10 has ten on either side, so the median is
// a time that was really measured.
constexpr size_t kRuns = 21;

// Sorts its own copy, so the caller's order stays. The vector must not be empty, as v[0] would
// then be read; the caller below passes kRuns values.
double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
    testkit::Args args(argc, argv, "usage: answer_bench [work dir]");
    const fs::path dir = args.done() ? fs::temp_directory_path() / "tomeva_retrieve_bench" : fs::path(args.operand());
    args.end();
    std::vector<fs::path> stores;
    for (int i = 0; i < 5; ++i) stores.push_back(dir / fmt::format("book{}.db", i));
    // One missing store is enough to run the builder. Only existence is checked, so a file left
    // from an earlier build is taken as it is.
    if (!std::all_of(stores.begin(), stores.end(), [](const fs::path& p) { return fs::exists(p); })) {
        auto built = testkit::run_program({(testkit::bin_dir() / "retrieve_bench").string(), "/usr/share/R/doc/manual/fullrefman.pdf",
                                           dir.string()});
        if (built.status != 0) {
            std::fprintf(stderr, "cannot build the stores: %s\n", built.err.c_str());
            return 1;
        }
    }
    db::register_vec_extension(testkit::bin_dir() / "vec0.so");

    testkit::FakeOllama server(true);
    server.set_embed_width(768);
    server.set_reply_text("Fit it with lm and pass the weights argument.");
    testkit::TempDir data;

    std::mutex mu;
    std::condition_variable cv;
    Clock::time_point first_token;
    bool got_token = false;
    // Keeps the time of the first token after got_token was cleared; later tokens of the same
    // answer leave it alone. The flag and the time change together under mu, which the waiting
    // loop also holds when it reads them.
    auto shell = std::make_shared<HeadlessShell>(data.path(), [&](std::string_view event, const json::Json&) {
        if (event != "generation_token") return;
        std::lock_guard lk(mu);
        if (!got_token) first_token = Clock::now(), got_token = true;
        cv.notify_all();
    });
    ShellHandle handle = shell;

    json::Json names = json::Json::array(), paths = json::Json::array();
    for (const auto& s : stores) names.push_back(s.stem().string()), paths.push_back(s.string());
    // Gives the median in milliseconds, or -1 as soon as one question ends without a token. With
    // with_stores false only db_paths is emptied; db_names still lists the five stores.
    auto run = [&](bool hyde, bool with_stores = true) {
        json::Json req = {{"db_paths", with_stores ? paths : json::Json::array()}, {"db_names", names},       {"query", "How do I fit a linear model with weights?"},
                          {"top_k", 8},              {"use_hyde", hyde},        {"llm_model", "qwen3:8b"},
                          {"embed_model", "nomic-embed-text"}, {"ollama_url", server.url()}, {"personality", "helpful"}};
        std::vector<double> ms;
        for (size_t r = 0; r < kRuns; ++r) {
            {
                // Cleared before the clock starts and the command goes out, so that a token of the
                // previous question cannot count for this one.
                std::lock_guard lk(mu);
                got_token = false;
            }
            bool answered = false;
            auto t = Clock::now();
            // An error also sets answered, or the wait below would never end. The callback refers
            // to locals of this pass, which that wait keeps alive until the reply has come.
            command_table().dispatch(handle, "query_books", json::from_json(json::Json{{"req", req}}), [&](Answer a) {
                if (!a) std::fprintf(stderr, "query failed: %s\n", a.error().c_str());
                std::lock_guard lk(mu);
                answered = true;
                cv.notify_all();
            });
            std::unique_lock lk(mu);
            // The predicate covers a reply that came before the wait began, and sends the wake-ups
            // caused by tokens back to waiting.
            cv.wait(lk, [&] { return answered; });
            if (!got_token) return -1.0;
            ms.push_back(std::chrono::duration<double, std::milli>(first_token - t).count());
        }
        return median(ms);
    };
    double plain = run(false);
    double expanded = run(true);
    double bare = run(false, false);
    // A measured time cannot be negative, so below zero means a failed series.
    if (plain < 0 || expanded < 0 || bare < 0) return 1;
    std::printf("5 stores, %zu runs, median time from the command to the first generation_token:\n", kRuns);
    // The target is only printed; a slower median does not change the exit status.
    std::printf("  without expansion: %.1f ms (target under 200 ms)\n", plain);
    std::printf("  with expansion:    %.1f ms (added %.1f ms: key terms, the expansion request, the second embedding)\n",
                expanded, expanded - plain);
    std::printf("  no stores (embedding, events and the chat request only): %.1f ms; the rest is retrieval\n", bare);
    return 0;
}
