#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <thread>
#include <vector>

#include "model/client.hpp"

using namespace tomeva;

TEST(SharedHttpClient, OnePerSlotEvenUnderConcurrentFirstUse) {
    std::vector<const http::Client*> seen(16);
    std::vector<std::thread> threads;
    std::atomic<bool> go{false};
    for (size_t i = 0; i < seen.size(); ++i)
        threads.emplace_back([&, i] {
            while (!go) std::this_thread::yield();
            seen[i] = &shared_http_client(ClientSlot::Summariser);
        });
    go = true;
    for (auto& t : threads) t.join();
    for (const auto* c : seen) EXPECT_EQ(c, seen[0]);
    EXPECT_EQ(&shared_http_client(), &shared_http_client(ClientSlot::ModelServer));
    std::set<const http::Client*> slots = {&shared_http_client(ClientSlot::ModelServer),
                                           &shared_http_client(ClientSlot::Summariser),
                                           &shared_http_client(ClientSlot::Startup)};
    EXPECT_EQ(slots.size(), 3u);
}
