// Embedding client figures against the fake model server:
//  - client overhead per batch of 16 vectors of 768 floats: the request body
//    written and a real-sized reply parsed, without the network;
//  - one embed_batch round trip on the loopback with a canned reply;
//  - embed_chunks throughput (chunks/s) against an instant server;
//  - how soon a pull notices a cancellation while the server is silent.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <thread>
#include <time.h>
#include <vector>

#include <nlohmann/json.hpp>

#include "kit/args.hpp"
#include "kit/fake_ollama.hpp"
#include "model/client.hpp"
#include "model/embed.hpp"
#include "model/models.hpp"
#include "support/http.hpp"
#include "support/json.hpp"

using namespace tomeva;
using clock_type = std::chrono::steady_clock;

namespace {

// A floating-point duration keeps fractions of a millisecond, which an integer cast would cut off.
double ms_since(clock_type::time_point t) {
    return std::chrono::duration<double, std::milli>(clock_type::now() - t).count();
}

// CPU time of the calling thread (the client's share of a round trip; the
// fake server runs on threads of its own).
double thread_cpu_ms() {
    // Time spent blocked on the socket does not count on this clock, so it separates the client's
    // work from waiting for the reply.
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return double(ts.tv_sec) * 1e3 + double(ts.tv_nsec) / 1e6;
}

struct Stats {
    double median = 0, p90 = 0, mean = 0;
};

// Takes a copy because it sorts, so the caller's samples keep their order. The list must not be
// empty. With 300 samples the median is element 150 (the upper of the two middle ones) and p90 is
// element 270.
Stats stats(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    Stats s;
    s.median = v[v.size() / 2];
    s.p90 = v[v.size() * 9 / 10];
    for (double x : v) s.mean += x;
    s.mean /= double(v.size());
    return s;
}

// Each text repeats a whole sentence until it has at least 1000 bytes, and the index in the
// sentence makes the texts differ.
std::vector<std::string> sample_texts(size_t n) {
    std::vector<std::string> out;
    for (size_t i = 0; i < n; ++i) {
        std::string t;
        while (t.size() < 1000) t += "The ranger draws a longbow and rolls initiative against the goblin band " +
                                     std::to_string(i) + ". ";
        out.push_back(t);
    }
    return out;
}

// A reply as the server writes it: 16 vectors of 768 floats at full precision.
std::string canned_reply(const std::vector<std::string>& texts, size_t width) {
    nlohmann::ordered_json vecs = nlohmann::ordered_json::array();
    for (const auto& t : texts) {
        nlohmann::ordered_json v = nlohmann::ordered_json::array();
        // The small offset turns a round value into one with many digits: 0 becomes about
        // -0.0123456789. Short numbers would make the body smaller and the parse cheaper than with
        // real vectors.
        for (float f : testkit::FakeOllama::embed(t, width)) v.push_back(f - 0.0123456789f);
        vecs.push_back(v);
    }
    return nlohmann::ordered_json{{"model", "nomic-embed-text"}, {"embeddings", vecs}}.dump();
}

}  // namespace

int main(int argc, char** argv) {
    testkit::Args(argc, argv, "usage: embed_bench").end();
    const size_t kWidth = 768, kBatch = 16;
    auto texts = sample_texts(kBatch);
    // The reply is built once, outside every timed section.
    std::string reply = canned_reply(texts, kWidth);
    std::printf("reply body of %zu vectors x %zu floats: %zu bytes\n", kBatch, kWidth, reply.size());

    // 1. client overhead without the network
    {
        // The totals are kept per round because the median of the sums need not equal the sum of
        // the two medians.
        std::vector<double> write_ms, parse_ms, total_ms;
        for (int i = 0; i < 300; ++i) {
            auto t0 = clock_type::now();
            // Building the JSON object is timed along with writing it out, since both are needed
            // for each request.
            json::Json body = json::Json::object();
            body["model"] = "nomic-embed-text";
            body["input"] = texts;
            std::string s = json::to_compact(body);
            double w = ms_since(t0);
            auto t1 = clock_type::now();
            auto parsed = read_embed_response(reply);
            double p = ms_since(t1);
            // The result is checked after both times are taken, so the check adds nothing to them.
            // A wrong vector count ends the benchmark with status 1.
            if (!parsed || parsed->size() != kBatch) return 1;
            write_ms.push_back(w);
            parse_ms.push_back(p);
            total_ms.push_back(w + p);
        }
        auto w = stats(write_ms), p = stats(parse_ms), t = stats(total_ms);
        std::printf("client overhead per batch: write %.3f ms, parse %.3f ms, total median %.3f ms (p90 %.3f)\n",
                    w.median, p.median, t.median, t.p90);
    }

    testkit::FakeOllama server(/*keep_alive=*/true);
    // The handler answers with the same 16 vectors whatever the request holds, so it fits only
    // requests of 16 texts. It refers to the reply by reference, which is declared before the
    // server and so outlives it.
    server.on("/api/embed", [&](const testkit::Recorded&) {
        testkit::Reply r;
        r.body = reply;
        return r;
    });

    // 2. one round trip with a canned reply (server cost near zero)
    {
        const http::Client& client = shared_http_client();
        std::vector<double> ms, cpu;
        for (int i = 0; i < 200; ++i) {
            // The CPU clock is read outside the wall clock at both ends, so reading it does not
            // add to the wall time.
            double c0 = thread_cpu_ms();
            auto t0 = clock_type::now();
            auto r = embed_batch(client, server.url(), "nomic-embed-text", texts);
            ms.push_back(ms_since(t0));
            cpu.push_back(thread_cpu_ms() - c0);
            // A failed round trip ends the benchmark instead of leaving a misleading sample in the
            // figures.
            if (!r || r->size() != kBatch) return 1;
        }
        auto s = stats(ms), c = stats(cpu);
        std::printf("embed_batch round trip (loopback, canned reply): median %.3f ms, mean %.3f ms, p90 %.3f ms\n",
                    s.median, s.mean, s.p90);
        std::printf("  client CPU per round trip (HTTP receive, write and parse): median %.3f ms, mean %.3f ms\n",
                    c.median, c.mean);
    }

    // 3. embed_chunks throughput
    {
        // 1600 chunks make 100 full batches of 16, with no short batch at the end.
        std::vector<Chunk> chunks(1600);
        for (size_t i = 0; i < chunks.size(); ++i) {
            chunks[i].id = i;
            // Four chunks share a page and pages count from 1: chunks 0 to 3 are on page 1, chunk
            // 1599 is on page 400.
            chunks[i].page = i / 4 + 1;
            chunks[i].pages = {chunks[i].page};
            // The texts repeat every 16 chunks, so each group of 16 is the set the canned reply
            // was made from.
            chunks[i].text = chunks[i].full_text = texts[i % kBatch];
        }
        size_t handed = 0;
        double c0 = thread_cpu_ms();
        auto t0 = clock_type::now();
        auto n = embed_chunks(server.url(), "nomic-embed-text", chunks, kEmbedBatchSize,
                              [&](std::vector<EmbeddedChunk> b) -> Status {
                                  // Counting what is handed over lets the check below notice
                                  // chunks lost on the way, even when the call itself reports
                                  // success.
                                  handed += b.size();
                                  return {};
                              });
        double secs = ms_since(t0) / 1000.0;
        // This covers the calling thread only; work done on any other thread would show in the
        // wall time alone.
        double cpu = thread_cpu_ms() - c0;
        if (!n || handed != chunks.size()) return 1;
        // The integer division is exact here, 1600 / 16 = 100, and the per-batch figures below
        // divide by it.
        double batches = double(chunks.size() / kBatch);
        std::printf("embed_chunks: %zu chunks in %.3f s = %.0f chunks/s (%.3f ms per batch of 16, client CPU %.3f ms)\n",
                    chunks.size(), secs, double(chunks.size()) / secs, secs * 1000.0 / batches, cpu / batches);
    }

    // 4. cancellation of a pull while the server is silent
    {
        // The server sends one status line and then nothing more, so no further data can wake the
        // pull.
        server.on("/api/pull", [](const testkit::Recorded&) {
            testkit::Reply r;
            r.chunks = {"{\"status\":\"pulling manifest\"}\n"};
            r.hang_after_chunks = true;
            return r;
        });
        std::vector<double> ms;
        for (int i = 0; i < 20; ++i) {
            // Both flags are new in each round, so a cancellation cannot leak into the next pull.
            std::atomic<bool> flag{false};
            std::atomic<bool> started{false};
            clock_type::time_point cancelled_at;
            // The thread appends to the shared list without a lock. That holds because it is
            // joined before the next round starts and before the list is read.
            std::thread puller([&] {
                // The first progress report shows that the pull is under way; the main thread
                // waits for it before it cancels.
                auto r = pull_ollama_model(server.url(), "m", flag, [&](const PullStatus&) { started = true; });
                ms.push_back(ms_since(cancelled_at));
                if (r || r.error().message != "Cancelled") std::printf("unexpected pull outcome\n");
            });
            while (!started) std::this_thread::sleep_for(std::chrono::milliseconds(1));
            // The pause gives the pull time to go back to waiting for data, so that the sample
            // measures a cancellation during silence.
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            // The time must be stored before the flag is set: a pull that ends on seeing the flag
            // then reads a finished value.
            cancelled_at = clock_type::now();
            flag = true;
            puller.join();
        }
        auto s = stats(ms);
        // stats() sorted only its copy, so the maximum has to be searched for in the unsorted
        // list.
        std::printf("pull cancellation on a silent server: median %.1f ms, max %.1f ms\n", s.median,
                    *std::max_element(ms.begin(), ms.end()));
        server.release();
    }
    return 0;
}
