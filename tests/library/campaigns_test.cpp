/*
 * Checks how the campaign list and its files are stored, named and condensed. The store tests go
 * through a real folder: they put raw text in campaigns.json or save a list, then compare what is
 * read back, or the exact bytes and error sentences. The path and naming tests run tables of
 * awkward ids and paths. The condensing test drives a fake model server from a second thread, so
 * the order in which it holds, releases and waits matters. Each test makes its own temporary
 * folder, so no stored state passes between them.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include "kit/fake_ollama.hpp"
#include "kit/held_moment.hpp"
#include "kit/kit.hpp"
#include "library/campaigns.hpp"

using namespace tomeva;
using testkit::read_all;
using testkit::TempDir;
using testkit::write_all;

namespace {

// Flattens a read into one string so that a table can compare it: "ok", or the message, " | " and
// the first cause. An error without causes ends right after the bar.
std::string parse_error(const std::string& text) {
    TempDir d;
    write_all(d / "campaigns.json", text);
    auto r = read_campaigns(d.path());
    if (r) return "ok";
    return r.error().message + " | " + (r.error().causes.empty() ? "" : r.error().causes[0]);
}

// The members of one file entry without the braces around them, so that a case can append another
// member before wrap() closes the object. It leaves out `summarized` and `content_hash`, which the
// reader must accept as absent.
const char* kFile =
    R"("id":"f","name":"N","kind":"text","source_path":"/n.md","enabled":true,"word_count":3)";

// Puts 45 characters before the members, which is what the columns in the expected errors count
// from. kFile is 85 long, so it ends at column 130 and the whole text at 135; an "x" added after
// it is reported at column 136.
std::string wrap(const std::string& file_members) {
    return R"({"campaigns":[{"id":"c","name":"C","files":[{)" + file_members + "}]}]}";
}

}  // namespace

// The column tells where the reader stopped. A missing field shows only at the closing brace:
// without `enabled` the members take 70 characters, so 45 + 70 + 1 gives 116. A duplicate is
// reported at the end of the second key: 130 plus the five characters of `,"id"` gives 135.
// Changing kFile or wrap() shifts these numbers. Text that is no valid UTF-8 fails as "Cannot
// read" rather than "Cannot parse", even though the JSON before the bad byte is complete.
TEST(CampaignStore, ReadingRules) {
    struct Case {
        std::string text, outcome;
    } cases[] = {
        {wrap(kFile), "ok"},
        {wrap(std::string(kFile) + R"(,"x":{"y":[null]})") + " \n", "ok"},
        {wrap(R"("id":"f","name":"N","kind":"text","source_path":"/n.md","word_count":3)"),
         "Cannot parse campaigns.json | missing field `enabled` at line 1 column 116"},
        {wrap(R"("id":"f","name":"N","kind":"text","source_path":"/n.md","enabled":true,"word_count":-3)"),
         "Cannot parse campaigns.json | invalid value: integer `-3`, expected u64 at line 1 column 131"},
        {wrap(std::string(kFile) + R"(,"content_hash":null)"),
         "Cannot parse campaigns.json | invalid type: null, expected a string at line 1 column 150"},
        {wrap(std::string(kFile) + R"(,"summarized":null)"),
         "Cannot parse campaigns.json | invalid type: null, expected a boolean at line 1 column 148"},
        {wrap(std::string(kFile) + R"(,"id":"g")"),
         "Cannot parse campaigns.json | duplicate field `id` at line 1 column 135"},
        {R"({"campaigns":[{"id":"c","name":"C"}]})", "Cannot parse campaigns.json | missing field `files` at line 1 column 35"},
        {wrap(kFile) + "x", "Cannot parse campaigns.json | trailing characters at line 1 column 136"},
        {"\xEF\xBB\xBF" + wrap(kFile), "Cannot parse campaigns.json | expected value at line 1 column 1"},
        {"", "Cannot parse campaigns.json | EOF while parsing a value at line 1 column 0"},
        {"{\"campaigns\":[]}\xC3", "Cannot read campaigns.json | stream did not contain valid UTF-8"},
    };
    for (const auto& c : cases) EXPECT_EQ(parse_error(c.text), c.outcome) << c.text;
}

TEST(CampaignStore, MissingDefaultsAreWrittenBackAndExtrasDropped) {
    TempDir d;
    // A folder without campaigns.json reads as an empty list, not as an error.
    EXPECT_EQ(read_campaigns(d.path())->size(), 0u);
    ASSERT_TRUE(write_campaigns(d.path(), {}));
    EXPECT_EQ(read_all(d / "campaigns.json"), "{\n  \"campaigns\": []\n}");

    // The entry lacks `summarized` and `content_hash` and has an unknown `extra`. Reading fills in
    // false and the empty string; the save below then writes both defaults out and loses `extra`.
    write_all(d / "campaigns.json", wrap(std::string(kFile) + R"(,"extra":1)"));
    auto list = read_campaigns(d.path());
    ASSERT_TRUE(list);
    ASSERT_EQ(list->at(0).files.size(), 1u);
    EXPECT_FALSE(list->at(0).files[0].summarized);
    EXPECT_EQ(list->at(0).files[0].content_hash, "");
    ASSERT_TRUE(write_campaigns(d.path(), *list));
    EXPECT_EQ(read_all(d / "campaigns.json"),
              "{\n  \"campaigns\": [\n    {\n      \"id\": \"c\",\n      \"name\": \"C\",\n      \"files\": [\n"
              "        {\n          \"id\": \"f\",\n          \"name\": \"N\",\n          \"kind\": \"text\",\n"
              "          \"source_path\": \"/n.md\",\n          \"enabled\": true,\n          \"word_count\": 3,\n"
              "          \"summarized\": false,\n          \"content_hash\": \"\"\n        }\n      ]\n    }\n  ]\n}");
}

TEST(CampaignStore, WriteFailuresKeepTheTarget) {
    TempDir d;
    // the temporary cannot be written: files may not grow past 8 bytes
    write_all(d / "campaigns.json", R"({"campaigns":[]})");
    // Declared outside the block so that the result outlives the size limit.
    Status w;
    {
        // The limit has to end with this block. Even the empty list saved further down takes 21
        // bytes, so under a limit of 8 that save would fail while writing and never reach the
        // rename.
        testkit::FileSizeLimit limit(8);
        w = write_campaigns(d.path(), {Campaign{"c", "C", {}}});
    }
    ASSERT_FALSE(w);
    EXPECT_EQ(w.error().message, "Cannot write campaigns.json: File too large (os error 27)");
    EXPECT_EQ(read_all(d / "campaigns.json"), R"({"campaigns":[]})");
    EXPECT_EQ(testkit::files_starting_with(d.path(), "campaigns.tmp"), 0u);
    // the rename fails: campaigns.json is a non-empty folder; the temporary goes
    std::filesystem::remove(d / "campaigns.json");
    // Renaming a file onto a folder fails with EISDIR, which is 21 on Linux. The regular file has
    // to be removed first, since a folder cannot be created under its name.
    std::filesystem::create_directories(d / "campaigns.json" / "inside");
    w = write_campaigns(d.path(), {});
    ASSERT_FALSE(w);
    EXPECT_EQ(w.error().message, "Cannot finalise campaigns.json: Is a directory (os error 21)");
    EXPECT_EQ(testkit::files_starting_with(d.path(), "campaigns.tmp"), 0u);
}

// Overlapping saves share campaigns.tmp; each must still leave a whole file.
TEST(CampaignStore, ConcurrentSavesLeaveOneCompleteVersion) {
    TempDir d;
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 6; ++t)
        threads.emplace_back([&, t] {
            // Thread t saves t + 1 campaigns whose names are 300 copies of its own letter, from
            // one "a" name to six "f" names. As the versions differ in length, a mix of two saves
            // would tend to leave cut or surplus text that the read below rejects.
            std::vector<Campaign> list;
            for (int k = 0; k <= t; ++k)
                list.push_back(Campaign{"c" + std::to_string(k), std::string(300, char('a' + t)), {}});
            for (int i = 0; i < 20; ++i)
                if (!write_campaigns(d.path(), list)) ++failures;
        });
    for (auto& th : threads) th.join();
    EXPECT_EQ(failures.load(), 0);
    auto list = read_campaigns(d.path());
    ASSERT_TRUE(list) << list.error().full();
    // Listed after the read, so a file with such a name is caught whether it came from the saves
    // or from the read.
    for (const auto& e : std::filesystem::directory_iterator(d.path()))
        EXPECT_EQ(e.path().filename().string().find("unreadable"), std::string::npos) << e.path();
}

TEST(CampaignTextPath, RefusesIdsThatAreNotOnePlainName) {
    TempDir d;
    // The last id needs its explicit length of 3: built from the bare literal, the string would
    // stop at the NUL and become the valid name "a".
    for (const std::string& id : std::vector<std::string>{"", ".", "..", "../x", "a/b", "a\\b", "c:evil", std::string("a\0b", 3)}) {
        auto r = campaign_text_path(d.path(), id);
        ASSERT_FALSE(r) << id;
        EXPECT_EQ(r.error().message, "Invalid campaign file id") << id;
    }
    // Refused ids must leave no trace: the folder is made only once an id is accepted.
    EXPECT_FALSE(std::filesystem::exists(d / "campaign_files"));
    // Leading dots alone are no reason to refuse; only the exact names "." and ".." are. The
    // ".txt" is appended, so ".v2" stays instead of being replaced as an extension.
    auto ok = campaign_text_path(d.path(), "..hidden.v2");
    ASSERT_TRUE(ok);
    EXPECT_EQ(*ok, d / "campaign_files" / "..hidden.v2.txt");
    EXPECT_TRUE(std::filesystem::is_directory(d / "campaign_files"));

    // A regular file stands where the data folder should be, so no folder can be created inside
    // it.
    write_all(d / "blocker", "");
    auto blocked = campaign_text_path(d / "blocker", "x");
    ASSERT_FALSE(blocked);
    EXPECT_EQ(blocked.error().message, "Cannot create campaign_files dir");
}

// Only the last extension is cut, and each "_" or "-" becomes one space without merging: "a
// b__c.doc" gives "a  b  c". A single leading dot starts a name, not an extension, so ".pdf" is
// text, while "..pdf" splits into "." and "pdf". A path ending in "/." takes the folder's name;
// one with no usable name becomes "Untitled".
TEST(CampaignNaming, KindAndName) {
    struct Case {
        const char* path;
        const char* kind;
        const char* name;
    } cases[] = {
        {"/c/Chapter_notes-part.two.md", "text", "Chapter notes part.two"},
        {"/c/_intro.txt", "text", " intro"},
        {"/c/MAP.PDF", "pdf", "MAP"},
        {"/c/rules.Pdf", "pdf", "rules"},
        {"/c/README", "text", "README"},
        {"/c/.pdf", "text", ".pdf"},
        {"/c/..pdf", "pdf", "."},
        {"/c/trailing.", "text", "trailing"},
        {"/c/a  b__c.doc", "text", "a  b  c"},
        {"/c/dir/.", "text", "dir"},
        {"/c/..", "text", "Untitled"},
        {"", "text", "Untitled"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(campaign_file_kind(c.path), c.kind) << c.path;
        EXPECT_EQ(campaign_file_name(c.path), c.name) << c.path;
    }
}

TEST(CondenseRequest, BodyMembersInAscendingOrder) {
    std::string prompt = condense_prompt("one two");
    EXPECT_EQ(prompt.rfind("You are condensing a tabletop RPG campaign document", 0), 0u);
    EXPECT_NE(prompt.find("Stay strictly factual \u2014 do not invent"), std::string::npos);
    // Should the marker be absent, find() gives npos and substr() throws, which also fails the
    // test.
    EXPECT_EQ(prompt.substr(prompt.find("original length.")),
              "original length.\n\nDOCUMENT:\none two\n\nCONDENSED VERSION:");
    // In the raw string, \n is a backslash and an n: the prompt's newline must arrive escaped in
    // the body.
    EXPECT_EQ(condense_request_body("qwen3:4b", "P\n"),
              R"({"model":"qwen3:4b","options":{"num_ctx":16384,"temperature":0.2},"prompt":"P\n","stream":false,"think":false})");
}

// A model server that accepts the condensing request and stays silent, or
// sends half a reply and goes silent, is left at the silence limit while the
// fake still holds its reply: the text is cached truncated. A reply that the
// server holds until the test lets it go, inside the limit, condenses.
TEST(CondenseRequest, SilentServerFallsBackToTruncationAfterTheLimit) {
    using namespace std::chrono_literals;
    EXPECT_EQ(kCondenseSilenceLimit, kIndexSilenceLimit);
    // The text must hold at least kFallbackWords words, or the truncated copy could not have the
    // word count checked below.
    std::string words;
    for (int i = 0; i < 2600; ++i) words += "w" + std::to_string(i) + " ";
    struct Case {
        const char* label;
        testkit::Reply reply;  // a silent one is held by the fake until its release()
        Silence limit;
        bool summarized;
    } cases[] = {
        {"silent", testkit::Reply{.hang = true}, 600ms, false},
        {"silent after half a reply", testkit::Reply{.chunks = {R"({"respon)"}, .hang_after_chunks = true}, 600ms, false},
        {"answer held inside the limit", testkit::Reply{.body = R"({"response":"short"})"}, kCondenseSilenceLimit, true},
    };
    for (auto& c : cases) {
        TempDir d;
        write_all(d / "long.txt", words);
        testkit::HeldMoment asked;  // outlives the server's handlers
        testkit::FakeOllama server;
        const bool silent = c.reply.hang || c.reply.hang_after_chunks;
        // For a silent case the fake itself withholds the reply, so the handler only notes that
        // the request came. For the answering case the handler waits here until the test releases
        // it. The reply is copied into the handler; `asked` is shared by reference.
        server.on("/api/generate", [&asked, silent, r = c.reply](const testkit::Recorded&) {
            if (silent)
                asked.pass();
            else
                asked.hold();
            return r;
        });
        // Runs on its own thread because this one has to watch the server and let the reply go
        // while the client is still waiting.
        auto summarised = std::async(std::launch::async, [&] {
            return summarise_campaign_file(d / "data", "f1", (d / "long.txt").string(), server.url(), "m", c.limit);
        });
        const bool reached = asked.wait_reached();
        if (reached && !silent) {
            EXPECT_NE(summarised.wait_for(0s), std::future_status::ready) << c.label << ": answered before the reply";
            asked.release();
        }
        // A silent reply is released only after the outcome: the client left it at its limit.
        const bool ended = summarised.wait_for(testkit::kEventGuard) == std::future_status::ready;
        // Both releases must come before the ASSERTs. A failing ASSERT leaves the loop body, and
        // the destructor of a future from std::async blocks until its task ends, so a reply still
        // held could keep the test from finishing.
        server.release();
        asked.release();
        ASSERT_TRUE(reached) << c.label << ": the request never reached the server";
        ASSERT_TRUE(ended) << c.label << ": the client waited past its limit for the held reply";
        auto rec = summarised.get();
        ASSERT_TRUE(rec) << c.label << ": " << rec.error().message;
        EXPECT_EQ(rec->summarized, c.summarized) << c.label;
        // The reply "short" is one word; a fallback keeps the first kFallbackWords words. The
        // single request counted below shows that a timeout is not retried.
        EXPECT_EQ(rec->word_count, c.summarized ? 1u : kFallbackWords) << c.label;
        EXPECT_EQ(server.count("/api/generate"), 1u) << c.label;
    }
}
