/*
 * Tests the update check at three levels: comparing version strings, reading the version record,
 * and running the whole command against a local host. The end-to-end tests pass the host's address
 * through an environment entry and judge the run by its update_available events. One group serves
 * real HTTP replies, while the last test uses a bare socket that accepts no connection, to measure
 * how long the check waits.
 */
#include <gtest/gtest.h>

#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "kit/held_moment.hpp"
#include "kit/kit.hpp"
#include "userdata/update_check.hpp"

using namespace tomeva;
using testkit::TempDir;
using OJ = nlohmann::ordered_json;

TEST(UpdateCheck, VersionComparison) {
    struct Case {
        std::string latest;
        bool newer;
    };
    // Parts between dots that are not plain numbers are skipped, and the next number moves up:
    // "1..3" gives 1, 3, 0, which beats 1.0.2, while "v2.0.0" gives 0, 0, 0. A single leading plus
    // is accepted. 4294967296 overflows 32 bits and is skipped too, so "1.0.4294967296" counts as
    // 1.0.0. A fourth number is ignored.
    const std::vector<Case> cases = {
        {"1.0.3", true},         {"1.1", true},        {"2", true},           {"1.0.2", false},
        {"1.0.2.9", false},      {"1.0", false},       {"0.9.9", false},      {"", false},
        {"1.0.10", true},        {"v2.0.0", false},    {"2.0.0-beta", true},  {"1..3", true},
        {"+1.+0.+3", true},      {"01.00.03", true},   {"1.0.4294967295", true}, {"1.0.4294967296", false},
        {"1.-1.3", true},        {"1.0.+", false},     {"1. 1", false},       {"++2", false},
    };
    for (const auto& c : cases) EXPECT_EQ(is_newer_version(c.latest, "1.0.2"), c.newer) << c.latest;
    // The event cases below assume this version, so raising it means revisiting them as well.
    EXPECT_EQ(kAppVersion, "1.0.2");
    EXPECT_EQ(version_triple("a.4294967295.x.7.9"), (VersionTriple{4294967295u, 7, 9}));
}

TEST(UpdateCheck, VersionRecord) {
    EXPECT_EQ(read_version_info(R"( {"latest":"2.0","notes":[1]} )"), "2.0");
    EXPECT_EQ(read_version_info(R"({"latest":2})"), std::nullopt);
    EXPECT_EQ(read_version_info(R"({"Latest":"2.0"})"), std::nullopt);
    // A repeated key rejects the whole record instead of letting either value win.
    EXPECT_EQ(read_version_info(R"({"latest":"2.0","latest":"3.0"})"), std::nullopt);
    EXPECT_EQ(read_version_info(R"({"latest":"2.0"} x)"), std::nullopt);
    EXPECT_EQ(read_version_info(R"(["2.0"])"), std::nullopt);
}

namespace {

// Runs one update check against the host; answers its events.
testkit::CmdRun run_check(const std::string& host) {
    TempDir d;
    return testkit::run_cmd(d.path(), {R"({"start":"update_check"})"}, {{"TOMEVA_TEST_UPDATE_HOST", host}});
}

}  // namespace

TEST(UpdateCheck, EventFromTheHost) {
    struct Case {
        int status;
        std::string body;
        std::optional<std::string> event;
    };
    // The 404 row still expects an event: the body decides, not the status.
    const std::vector<Case> cases = {
        {200, R"({"latest":"2.0.0-beta","url":"x"})", "2.0.0-beta"},
        {404, R"({"latest":"1.0.3"})", "1.0.3"},
        {200, R"({"latest":"1.0.1"})", std::nullopt},
        {200, R"({"latest":"1.0.2"})", std::nullopt},
        {200, R"({"version":"9.0.0"})", std::nullopt},
        {200, "<html>", std::nullopt},
    };
    for (const auto& c : cases) {
        httplib::Server srv;
        int requests = 0;
        // The handler runs on server threads and counts through a reference, so the count is read
        // only after stop and join.
        srv.Get("/version.json", [&](const httplib::Request&, httplib::Response& res) {
            ++requests;
            res.status = c.status;
            res.set_content(c.body, "application/json");
        });
        int port = srv.bind_to_any_port("127.0.0.1");
        std::thread t([&] { srv.listen_after_bind(); });
        auto run = run_check("http://127.0.0.1:" + std::to_string(port));
        srv.stop();
        t.join();
        auto events = run.events("update_available");
        // Exactly one request shows that a missing event came from the reply, not from a check
        // that never asked.
        EXPECT_EQ(requests, 1) << c.body;
        if (c.event) {
            ASSERT_EQ(events.size(), 1u) << c.body;
            EXPECT_EQ(events[0]["payload"], *c.event);
        } else {
            EXPECT_TRUE(events.empty()) << c.body;
        }
    }
}

TEST(UpdateCheck, SilentHostEndsTheCheckAfterEightSeconds) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(fd, 0);
    // Zeroed fields leave the port at 0, so the system picks a free one, which getsockname then
    // reads back.
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    // Listening without accepting lets the client connect and then wait for a reply; a refused
    // connection would end too early.
    ASSERT_EQ(::listen(fd, 4), 0);
    socklen_t len = sizeof addr;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    // The host never answers: the check ends by its own limit, which load
    // can only lengthen, before the guard that a hang would reach.
    auto start = std::chrono::steady_clock::now();
    TempDir d;
    auto run = testkit::run_cmd_within(testkit::kEventGuard, d.path(), {R"({"start":"update_check"})"},
                                       {{"TOMEVA_TEST_UPDATE_HOST", "http://127.0.0.1:" + std::to_string(ntohs(addr.sin_port))}});
    double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    ::close(fd);
    EXPECT_TRUE(run.ended) << "the check went on past the guard";
    EXPECT_TRUE(run.events("update_available").empty());
    EXPECT_EQ(run.status, 0);
    // The lower bound sits half a second under the eight seconds, and catches a check that gives
    // up early.
    EXPECT_GE(secs, 7.5);
}
