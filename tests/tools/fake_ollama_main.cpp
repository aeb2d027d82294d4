// Runs the fake model server until killed and prints its address.
#include <chrono>
#include <cstdio>
#include <thread>

#include "kit/fake_ollama.hpp"

int main() {
    tomeva::testkit::FakeOllama server;
    std::printf("%s\n", server.url().c_str());
    std::fflush(stdout);
    for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
}
