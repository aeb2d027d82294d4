// Runs the fake model server until killed and prints its address.
//   fake_ollama [--reply TEXT] [--piece-delay-ms N]
// --reply sets the text of chat and generate replies; --piece-delay-ms
// spaces the pieces of a streamed chat reply.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <thread>

#include <nlohmann/json.hpp>

#include "kit/fake_ollama.hpp"

using tomeva::testkit::Recorded;
using tomeva::testkit::Reply;

int main(int argc, char** argv) {
    std::string reply;
    long delay_ms = 0;
    for (int i = 1; i + 1 < argc; i += 2) {
        std::string_view flag = argv[i];
        if (flag == "--reply") reply = argv[i + 1];
        else if (flag == "--piece-delay-ms") delay_ms = std::strtol(argv[i + 1], nullptr, 10);
    }
    tomeva::testkit::FakeOllama server;
    if (!reply.empty()) server.set_reply_text(reply);
    if (delay_ms > 0) {
        server.on("/api/chat", [reply, delay_ms](const Recorded& r) {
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
            rep.chunks.push_back(message("", true).dump() + "\n");
            return rep;
        });
    }
    std::printf("%s\n", server.url().c_str());
    std::fflush(stdout);
    for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
}
