// Runs the fake model server until killed and prints its address.
//   fake_ollama [--reply TEXT] [--piece-delay-ms N] [--models A,B,...]
//               [--pull-delay-ms N] [--embed-delay-ms N] [--hold-on TEXT]
// --reply sets the text of chat and generate replies; --piece-delay-ms
// spaces the pieces of a streamed chat reply; --models sets the installed
// models; --pull-delay-ms spaces the progress lines of a pull, after which
// the pulled model is installed; --embed-delay-ms serves every request one
// at a time, N ms each, as one model of a real server does; --hold-on
// makes a streamed chat reply whose request holds TEXT stop after half its
// pieces and stay silent, so that only the client can end it.
// Standard input takes the lines "hold", after which embedding requests wait,
// and "release", which lets them go; each is answered on standard output
// ("holding embeddings", "released embeddings") once in force.
#include <chrono>
#include <condition_variable>
#include <iostream>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "kit/fake_ollama.hpp"

using tomeva::testkit::Recorded;
using tomeva::testkit::Reply;

int main(int argc, char** argv) {
    std::string reply;
    std::string hold_on;
    long delay_ms = 0;
    long pull_delay_ms = -1;
    long embed_delay_ms = -1;
    std::vector<std::string> models;
    bool set_models = false;
    for (int i = 1; i + 1 < argc; i += 2) {
        std::string_view flag = argv[i];
        if (flag == "--reply") reply = argv[i + 1];
        else if (flag == "--piece-delay-ms") delay_ms = std::strtol(argv[i + 1], nullptr, 10);
        else if (flag == "--pull-delay-ms") pull_delay_ms = std::strtol(argv[i + 1], nullptr, 10);
        else if (flag == "--embed-delay-ms") embed_delay_ms = std::strtol(argv[i + 1], nullptr, 10);
        else if (flag == "--hold-on") hold_on = argv[i + 1];
        else if (flag == "--models") {
            set_models = true;
            std::string_view list = argv[i + 1];
            while (!list.empty()) {
                size_t comma = list.find(',');
                std::string_view name = list.substr(0, comma);
                if (!name.empty()) models.emplace_back(name);
                list = comma == std::string_view::npos ? std::string_view() : list.substr(comma + 1);
            }
        }
    }
    tomeva::testkit::FakeOllama server;
    if (!reply.empty()) server.set_reply_text(reply);
    if (embed_delay_ms >= 0) server.set_serial_embed(std::chrono::milliseconds(embed_delay_ms));
    if (delay_ms > 0) {
        server.on("/api/chat", [reply, delay_ms, hold_on](const Recorded& r) {
            using nlohmann::ordered_json;
            Reply rep;
            auto body = nlohmann::json::parse(r.body, nullptr, false);
            auto message = [](const std::string& text, bool done) {
                return ordered_json{{"message", {{"role", "assistant"}, {"content", text}}}, {"done", done}};
            };
            if (!body.is_discarded() && !body.value("stream", true)) {
                rep.body = message(reply, true).dump();
                return rep;
            }
            rep.content_type = "application/x-ndjson";
            rep.chunk_delay = std::chrono::milliseconds(delay_ms);
            std::string word;
            for (char c : reply) {
                word += c;
                if (c == ' ') {
                    rep.chunks.push_back(message(word, false).dump() + "\n");
                    word.clear();
                }
            }
            if (!word.empty()) rep.chunks.push_back(message(word, false).dump() + "\n");
            if (!hold_on.empty() && r.body.find(hold_on) != std::string::npos) {
                rep.chunks.resize(rep.chunks.size() / 2);
                rep.hang_after_chunks = true;
                return rep;
            }
            rep.chunks.push_back(message("", true).dump() + "\n");
            return rep;
        });
    }
    if (set_models) server.set_models(models);
    if (pull_delay_ms >= 0) {
        auto installed = std::make_shared<std::vector<std::string>>(models);
        auto mu = std::make_shared<std::mutex>();
        server.on("/api/pull", [&server, installed, mu, pull_delay_ms](const Recorded& r) {
            auto body = nlohmann::json::parse(r.body, nullptr, false);
            std::string name = body.is_discarded() ? "" : body.value("model", body.value("name", ""));
            Reply rep;
            rep.content_type = "application/x-ndjson";
            rep.chunk_delay = std::chrono::milliseconds(pull_delay_ms);
            rep.chunks.push_back("{\"status\":\"pulling manifest\"}\n");
            for (int done = 10; done <= 100; done += 10)
                rep.chunks.push_back("{\"status\":\"downloading\",\"digest\":\"sha256:1\",\"total\":1000,\"completed\":" +
                                     std::to_string(done * 10) + "}\n");
            rep.chunks.push_back("{\"status\":\"success\"}\n");
            // Listed as installed from now on: the page lists again once the pull has ended.
            std::lock_guard lk(*mu);
            if (!name.empty()) installed->push_back(name.find(':') == std::string::npos ? name + ":latest" : name);
            server.set_models(*installed);
            return rep;
        });
    }
    std::printf("%s\n", server.url().c_str());
    std::fflush(stdout);
    struct Hold {
        std::mutex mu;
        std::condition_variable cv;
        bool held = false;
    };
    auto hold = std::make_shared<Hold>();
    for (std::string line; std::getline(std::cin, line);) {
        if (line == "hold") {
            {
                std::lock_guard lk(hold->mu);
                hold->held = true;
            }
            server.on("/api/embed", [hold](const Recorded& r) {
                std::unique_lock lk(hold->mu);
                hold->cv.wait(lk, [&] { return !hold->held; });
                return tomeva::testkit::FakeOllama::embed_reply(r, 768);
            });
            std::printf("holding embeddings\n");
        } else if (line == "release") {
            server.clear("/api/embed");
            {
                std::lock_guard lk(hold->mu);
                hold->held = false;
            }
            hold->cv.notify_all();
            std::printf("released embeddings\n");
        }
        std::fflush(stdout);
    }
    for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
}
