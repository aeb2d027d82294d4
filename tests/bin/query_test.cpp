/*
 * Runs the built query program as a child process against a fake model server and compares its
 * exit status, standard output and standard error with exact expected text. Reports and log lines
 * share standard output, so a helper parts them, and others rebuild the header and section lines
 * that a report should hold. Small stores are made with chunks at chosen distances from one
 * question's vector; this works when the server's embed width equals the store's and that same
 * question is asked. The requests recorded by the server are checked as well, so its log must be
 * reset between runs whose requests are counted or read by index.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <regex>
#include <sstream>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "index/index_pipeline.hpp"
#include "index/store.hpp"
#include "kit/fake_ollama.hpp"
#include "kit/in_process.hpp"
#include "kit/kit.hpp"

using namespace tomeva;
using testing::HasSubstr;
using testkit::FakeOllama;
using testkit::ProcResult;
using testkit::TempDir;

namespace fs = std::filesystem;

namespace {

// Compared whole, final line break included, with what the help options print, so a change to the
// program's usage text must be made here too.
const std::string kUsage =
    "Usage: tomeva-query --dbs <db...> --query <text> [--top-k N] [--hyde] [--generate] [--llm model]\n";

// The program is started through env, which drops an inherited TOMEVA_LOG, so a log filter in the
// caller's environment cannot hide the INFO and WARN lines that the tests compare. Tests that need
// another log setting build their own command.
std::vector<std::string> query_argv(const std::vector<std::string>& args) {
    std::vector<std::string> argv = {"/usr/bin/env", "-u", "TOMEVA_LOG", "NO_COLOR=1",
                                     (testkit::bin_dir() / "tomeva_query").string()};
    argv.insert(argv.end(), args.begin(), args.end());
    return argv;
}

ProcResult run_query(const std::vector<std::string>& args) { return testkit::run_program(query_argv(args)); }

// The same, killed at the guard when it has not ended by itself (a hang).
ProcResult run_query_within(const std::vector<std::string>& args) {
    testkit::LiveProgram p(query_argv(args));
    // EXPECT and not ASSERT: the fatal form returns without a value, which does not compile in a
    // function that returns one. After a timeout the result is still built, so the caller's own
    // checks report as well.
    EXPECT_TRUE(p.wait_end(testkit::kEventGuard)) << "no end";
    return {p.status(), p.out(), p.err()};
}

// Standard output split into report text and log lines ("LEVEL target: message").
struct Split {
    // The lines that are not log lines, in their order, with one line break put back after each.
    // Output that ends without a line break therefore gains one here.
    std::string report;
    // The timestamp and the padding before the level are dropped, so expected entries can be
    // written as constants.
    std::vector<std::string> logs;
};

Split split_output(const std::string& out) {
    // The whole line must match: a timestamp with six fractional digits, one of three levels, a
    // target without spaces, then the message. A line of another level would stay in the report
    // and make its exact comparison fail.
    static const std::regex log_line(R"(^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}Z +(INFO|WARN|ERROR) (\S+): (.*)$)");
    Split s;
    std::istringstream in(out);
    for (std::string line; std::getline(in, line);) {
        std::smatch m;
        if (std::regex_match(line, m, log_line))
            s.logs.push_back(m[1].str() + " " + m[2].str() + ": " + m[3].str());
        else
            s.report += line + "\n";
    }
    return s;
}

// Pads a section title with line characters to 56 columns. Width is counted in bytes of the title,
// which equals columns for ASCII titles; a title of 52 bytes or more gets no padding.
std::string rule(const std::string& title) {
    std::string line = "\u2500\u2500 " + title + " ";
    // The 4 stands for the two line characters and two spaces already around the title.
    // "Retrieving" has 10 bytes, so k runs from 14 to 55 and adds 42 characters: 2 + 1 + 10 + 1 +
    // 42 = 56.
    for (size_t k = 4 + title.size(); k < 56; ++k) line += "\u2500";
    return line + "\n";
}

// The part of the report that is printed before the retrieval has a result, so a run that fails in
// retrieval shows exactly this and no more. With no stores `books` is empty and the line ends in
// the space after "Books:".
std::string banner(const std::string& query, const std::string& books) {
    const std::string eq(60, '=');
    return "\n" + eq + "\n  Query: " + query + "\n  Books: " + books + "\n" + eq + "\n\n" + rule("Retrieving");
}

// The last part of a report without --generate; its leading line break makes the blank line after
// the listing.
const std::string kNoGenerate = "\n  (pass --generate to get an LLM response)\n";

// A store of width 4 whose chunk i lies at distance 0.1 * (i + 1) from the
// fake server's vector of `question`; chunks without a distance get none.
void small_store(const fs::path& path, const std::string& question,
                 const std::vector<std::pair<std::string, std::optional<float>>>& texts) {
    auto store = create_store(path, "Small Book.pdf", 4);
    // ASSERT leaves this helper and not the test that called it: after a failure here the test
    // goes on, with the store missing or half filled.
    ASSERT_TRUE(store) << store.error().full();
    // The same function and width that the fake server answers with, so a chunk stored with this
    // vector unchanged would be at distance 0 from the question.
    const auto q = FakeOllama::embed(question, 4);
    std::vector<Chunk> chunks;
    std::vector<std::vector<float>> vecs;
    for (size_t i = 0; i < texts.size(); ++i) {
        Chunk c;
        c.id = i;
        // Pages start at 10, so the expected headings tell a page from a list position: the first
        // chunk is shown as p.10.
        c.page = 10 + i;
        c.pages = {c.page};
        c.text = c.full_text = texts[i].first;
        c.word_count = 1;
        chunks.push_back(c);
        auto v = q;
        // Only the first component moves, so the distance to the question is just that shift: 0.3
        // added here is listed as "dist: 0.3000". A chunk without a distance gets the unshifted
        // vector for now and loses it below.
        v[0] += texts[i].second.value_or(0.0f);
        vecs.push_back(v);
    }
    std::vector<ChunkVector> batch;
    // The batch holds pointers into `chunks`, so it is filled after that vector has stopped
    // growing. Built in the loop above, earlier pointers would dangle as soon as push_back moved
    // the elements.
    for (size_t i = 0; i < chunks.size(); ++i) batch.push_back({&chunks[i], vecs[i]});
    ASSERT_TRUE(store_chunk_batch(*store, batch));
    // A passage without a vector can be found through the full-text index alone, so that index has
    // to be filled before the store is used.
    ASSERT_TRUE(rebuild_fts(*store));
    for (size_t i = 0; i < texts.size(); ++i) {
        if (!texts[i].second) {
            // The batch takes a vector for each chunk, so one that should have none is stored
            // first and its vector removed afterwards. The index i serves as chunk_id because the
            // ids were given out as 0, 1, 2 and so on.
            ASSERT_TRUE(store->exec(fmt::format("DELETE FROM chunk_embeddings WHERE chunk_id = {}", i)));
        }
    }
}

}  // namespace

// Arguments are judged from left to right and the first one that settles the outcome wins: "--help
// --bogus" prints the usage, "--bogus --help" is an error. That --query is absent is reported
// after the rest has parsed.
TEST(QueryCommandLine, UsageAndParseErrors) {
    struct Case {
        std::vector<std::string> args;
        std::string err;  // empty: the usage text on standard output, status 0
    };
    // The number cases pin how --top-k is read: 18446744073709551616 is 2^64, one more than 64
    // unsigned bits hold. Twenty nines followed by "x" are reported as too large and not as a bad
    // digit, because the overflow is met before the "x". An empty value has its own message, and a
    // value such as "-1" is taken as the number's text, not as an option.
    const std::vector<Case> cases = {
        {{"--help"}, ""},
        {{"-h", "--bogus"}, ""},
        {{"--help", "--bogus"}, ""},
        {{"--query", "q", "-h"}, ""},
        {{"--dbs", "a.db", "--top-k", "5", "--help"}, ""},
        {{"--bogus", "--help"}, "Unknown argument: --bogus"},
        {{"--query", "q", "-x"}, "Unknown argument: -x"},
        {{"--top-k", "-1", "--help"}, "invalid digit found in string"},
        {{}, "--query required"},
        {{"--dbs", "a.db", "b.db"}, "--query required"},
        {{"--query", "q", "--top-k"}, "Missing value for --top-k"},
        {{"--query"}, "Missing value for --query"},
        {{"--query", "q", "--top-k", ""}, "cannot parse integer from empty string"},
        {{"--query", "q", "--top-k", "-1"}, "invalid digit found in string"},
        {{"--query", "q", "--top-k", "+"}, "invalid digit found in string"},
        {{"--query", "q", "--top-k", " 5"}, "invalid digit found in string"},
        {{"--query", "q", "--top-k", "18446744073709551616"}, "number too large to fit in target type"},
        {{"--query", "q", "--top-k", "99999999999999999999x"}, "number too large to fit in target type"},
    };
    for (const auto& c : cases) {
        auto r = run_query(c.args);
        // Names the failing case, as all cases share the checks below.
        std::string shown = testing::PrintToString(c.args);
        if (c.err.empty()) {
            EXPECT_EQ(r.status, 0) << shown;
            EXPECT_EQ(r.out, kUsage) << shown;
            EXPECT_EQ(r.err, "") << shown;
        } else {
            EXPECT_EQ(r.status, 1) << shown;
            EXPECT_EQ(r.out, "") << shown;
            EXPECT_EQ(r.err, "Error: " + c.err + "\n") << shown;
        }
    }
}

// A store that cannot be read costs a warning and not the run: the status stays 0 and the report
// says that 0 chunks were selected.
TEST(QueryProgram, NoStoresAndStoresThatDoNotOpen) {
    FakeOllama server;
    server.set_embed_width(4);
    TempDir tmp;

    // No store: the embedding is still asked for.
    auto r = run_query({"--query", "q", "--ollama", server.url()});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, banner("q", "") + "  0 chunks selected\n\n" + rule("Retrieved chunks") + kNoGenerate);
    EXPECT_EQ(server.count("/api/embed"), 1u);
    auto body = nlohmann::json::parse(server.requests("/api/embed")[0].body);
    // Compared as parsed JSON, so the order of keys is free but an extra key fails. No
    // --embed-model was given, so the model named here is the default.
    EXPECT_EQ(body, nlohmann::json::parse(R"({"model":"nomic-embed-text","input":["q"]})"));

    // "-h" after --dbs is a path; --dbs given last adds nothing; a store that
    // is missing, or a named pipe (never opened: it would wait for a
    // writer), is named on the Books line and skipped with a warning.
    const auto missing = (tmp / "books" / "core.rules.db").string();
    const auto pipe = (tmp / "pipe.db").string();
    ASSERT_EQ(mkfifo(pipe.c_str(), 0600), 0);
    // Makes index 0 of the recorded requests the one of the next run.
    server.reset_log();
    // --query takes the argument after it as its text even when that looks like an option, so the
    // question here is "--dbs". The sign in "+3" is accepted, while a "+" alone is refused in the
    // command line test.
    r = run_query({"--dbs", missing, "-h", pipe, "--query", "--dbs", "--embed-model", "mini", "--top-k", "+3",
                   "--ollama", server.url(), "--dbs"});
    ASSERT_EQ(r.status, 0) << r.err;
    auto s = split_output(r.out);
    // A display name loses just its last extension: "core.rules.db" becomes "core.rules".
    EXPECT_EQ(s.report, banner("--dbs", "core.rules, -h, pipe") + "  0 chunks selected\n\n" +
                            rule("Retrieved chunks") + kNoGenerate);
    EXPECT_EQ(s.logs, (std::vector<std::string>{
                          fmt::format("WARN tomeva_lib::pipeline::retrieve: Skipping {}: Index not found: {}. "
                                      "Re-index this book.", missing, missing),
                          "WARN tomeva_lib::pipeline::retrieve: Skipping -h: Index not found: -h. Re-index this book.",
                          fmt::format("WARN tomeva_lib::pipeline::retrieve: Skipping {}: Not a book store: {} is not a "
                                      "regular file (a named pipe). Re-index this book.", pipe, pipe)}));
    // Stores are opened before the header is printed, so the warnings stand above its first row of
    // equals signs.
    EXPECT_LT(r.out.find("Skipping"), r.out.find("======"));
    // SQLite creates a missing file when it opens one by default; a look at a store that is not
    // there must leave no empty file behind.
    EXPECT_FALSE(fs::exists(missing));
    body = nlohmann::json::parse(server.requests("/api/embed")[0].body);
    EXPECT_EQ(body["model"], "mini");
    EXPECT_EQ(body["input"][0], "--dbs");

    // A store beside which a journal, log or shared-memory file is a named
    // pipe is skipped, naming that file, which stays; beside an empty regular
    // leftover of that name it is read.
    const fs::path store = tmp / "beside.db";
    small_store(store, "q", {{"a passage", 0.1f}});
    for (const char* suffix : {"-journal", "-wal", "-shm"}) {
        fs::path side = store;
        // += appends to the file name itself, giving "beside.db-wal"; the / operator would make a
        // path inside a folder.
        side += suffix;
        testkit::write_all(side, "");
        // Run under the guard, because a program that opened the pipe of the second half would
        // wait for a writer and hang the test.
        r = run_query_within({"--dbs", store.string(), "--query", "q", "--ollama", server.url()});
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_THAT(r.out, HasSubstr("  1 chunks selected\n")) << suffix;
        fs::remove(side);

        ASSERT_EQ(mkfifo(side.c_str(), 0600), 0);
        r = run_query_within({"--dbs", store.string(), "--query", "q", "--ollama", server.url()});
        ASSERT_EQ(r.status, 0) << r.err;
        s = split_output(r.out);
        EXPECT_EQ(s.report, banner("q", "beside") + "  0 chunks selected\n\n" + rule("Retrieved chunks") + kNoGenerate);
        // Unlike the warnings for a missing store or a store that is itself a pipe, this one ends
        // without the advice to re-index.
        EXPECT_EQ(s.logs, std::vector<std::string>{fmt::format("WARN tomeva_lib::pipeline::retrieve: Skipping {}: {} is "
                                                               "not a regular file (a named pipe)",
                                                               store.string(), side.string())});
        EXPECT_TRUE(fs::is_fifo(side)) << suffix;
        fs::remove(side);
    }

    // Display names.
    for (const auto& [arg, name] : std::vector<std::pair<std::string, std::string>>{
             {"monsters", "monsters"}, {".db", ".db"}, {"books/", "books"}, {"a/b/..", "a/b/.."}, {"/", "/"},
             {"x/./", "x"}, {"v1.2/", "v1"}}) {
        // The store in front shows that names are joined with a comma. A name is the last path
        // part without its last extension: "v1.2/" loses the slash and then ".2". A leading dot
        // starts no extension, so ".db" stays, and paths ending in ".." or being just "/" are
        // shown as given.
        auto n = run_query({"--dbs", (tmp / "nothing").string(), arg, "--query", "q", "--ollama", server.url()});
        EXPECT_THAT(n.out, HasSubstr("  Books: nothing, " + name + "\n")) << arg;
    }
}

TEST(QueryProgram, PassageListingByteForByte) {
    FakeOllama server;
    server.set_embed_width(4);
    TempDir tmp;
    const std::string q = "grapple rules";
    std::string two_byte;
    // 150 characters in 300 bytes. The preview shows them all, since it cuts after 200 characters,
    // but the dots still follow, since they appear when the text has more than 200 bytes.
    for (int i = 0; i < 150; ++i) two_byte += "\u00e9";
    std::string long_text;
    for (int i = 0; i < 25; ++i) long_text += "abcdefghi\n";  // 250 bytes
    // The border of the preview: 200 bytes are shown without dots, and the same text with one more
    // byte is cut to 200 and gets them.
    const std::string exactly(200, 'z');
    small_store(tmp / "small.db", q,
                {{"one line\nnext line\rand a return", 0.1f},
                 {two_byte, 0.2f},
                 {long_text, 0.3f},
                 {exactly, 0.4f},
                 {exactly + "!", 0.5f},
                 {"grapple rules for the fts tail", std::nullopt}});

    auto r = run_query({"--dbs", (tmp / "small.db").string(), "--query", q, "--ollama", server.url()});
    ASSERT_EQ(r.status, 0) << r.err;
    auto s = split_output(r.out);
    std::string preview;
    // The first 200 characters of the long text are 20 of its 10-byte lines; the line breaks
    // become spaces, so the preview ends in a space.
    for (int i = 0; i < 20; ++i) preview += "abcdefghi ";
    // Passages found by vector are marked [sem] and come in order of distance. The one without a
    // vector is marked [FTS], comes last and prints 0.0000. A line feed turns into a space, while
    // a carriage return is passed through.
    const std::string want = banner(q, "small") + "  6 chunks selected\n\n" + rule("Retrieved chunks") +
                             "\n  [1] [sem] Small Book.pdf p.10  (dist: 0.1000)\n"
                             "  one line next line\rand a return\n"
                             "\n  [2] [sem] Small Book.pdf p.11  (dist: 0.2000)\n"
                             "  " + two_byte + "\n  ...\n"
                             "\n  [3] [sem] Small Book.pdf p.12  (dist: 0.3000)\n"
                             "  " + preview + "\n  ...\n"
                             "\n  [4] [sem] Small Book.pdf p.13  (dist: 0.4000)\n"
                             "  " + exactly + "\n"
                             "\n  [5] [sem] Small Book.pdf p.14  (dist: 0.5000)\n"
                             "  " + exactly + "\n  ...\n"
                             "\n  [6] [FTS] Small Book.pdf p.15  (dist: 0.0000)\n"
                             "  grapple rules for the fts tail\n" + kNoGenerate;
    EXPECT_EQ(s.report, want);
    // The log counts the 5 passages found by vector; the sixth selected chunk came from the
    // full-text index.
    EXPECT_EQ(s.logs, (std::vector<std::string>{"INFO tomeva_lib::pipeline::retrieve: Small Book.pdf: 5 chunks retrieved"}));

    // A store indexed for another vector width fails the retrieval, naming
    // the book, both widths and the way out.
    server.set_embed_width(8);
    r = run_query({"--dbs", (tmp / "small.db").string(), "--query", q, "--ollama", server.url()});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(split_output(r.out).report, banner(q, "small"));
    // The error uses the display name taken from the path, "small", and not the source name "Small
    // Book.pdf" that the listing and the log use.
    EXPECT_EQ(r.err, "Error: \"small\" was indexed with embeddings of width 4, but the current embedding model gives "
                     "width 8: re-index the book with the current embedding model\n");

    // A store whose vectors another program damaged: the book, the cause and
    // the way out.
    server.set_embed_width(4);
    // One row of this table holds the vectors of 1024 chunks, so the expected size in the message
    // is 1024 * 4 floats * 4 bytes = 16384, against the 1000 bytes written here.
    ASSERT_TRUE(db::open(tmp / "small.db")->exec("UPDATE chunk_embeddings_vector_chunks00 SET vectors = zeroblob(1000)"));
    r = run_query({"--dbs", (tmp / "small.db").string(), "--query", q, "--ollama", server.url()});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "Error: \"small\" could not be searched: Semantic search failed: vectors blob size doesn't match - "
                     "expected 16384, found 1000; its store may be damaged: re-index the book\n");
}

// One store is made by the pipeline inside this process and one by the separate index program, and
// a single run of the query program must read both.
TEST(QueryProgram, StoresOfTheIndexProgramAndThePipeline) {
    FakeOllama server;
    server.set_embed_width(32);
    TempDir tmp;
    const fs::path pdf = testkit::fixture_dir() / "srd-sample.pdf";
    testkit::InProcessApp app;
    const auto desk = tmp / "desk.db";
    ASSERT_TRUE(run_index_pipeline(app.shell(), "job", pdf.string(), desk.string(), server.url(), "nomic-embed-text",
                                   tmp / "models", false, make_cancel_flag()));
    const auto cli = tmp / "cli.db";
    auto idx = testkit::run_program(testkit::index_program_args(pdf.string(), cli.string(), server.url()));
    ASSERT_EQ(idx.status, 0) << idx.err;

    // --top-k limits the selection over both stores together: 6 chunks in total, not 6 from each.
    auto r = run_query({"--dbs", desk.string(), cli.string(), "--query", "How does a fireball work?", "--top-k", "6",
                        "--ollama", server.url()});
    ASSERT_EQ(r.status, 0) << r.err;
    auto s = split_output(r.out);
    EXPECT_THAT(s.report, HasSubstr("  Books: desk, cli\n"));
    EXPECT_THAT(s.report, HasSubstr("  6 chunks selected\n"));
    // Matches one listing heading from the line break before it to the one after it. Passage text
    // stands between two headings, so matches do not compete for a line break; one digit is enough
    // for six entries.
    static const std::regex head(R"(\n  \[\d\] \[sem\] srd-sample\.pdf p\.\d+  \(dist: \d+\.\d{4}\)\n)");
    EXPECT_EQ(std::distance(std::sregex_iterator(s.report.begin(), s.report.end(), head), std::sregex_iterator()), 6);
    ASSERT_GE(s.logs.size(), 2u);
    EXPECT_EQ(s.logs.back(), "INFO tomeva_lib::pipeline::retrieve: srd-sample.pdf: 6 chunks retrieved");
}

TEST(QueryProgram, ReaderThatGoesAwayEndsWithoutASignal) {
    FakeOllama server;
    server.set_embed_width(4);
    TempDir tmp;
    std::vector<std::pair<std::string, std::optional<float>>> texts;
    // 600 previews of 200 bytes make at least 120,000 bytes, more than the 64 KiB that a Linux
    // pipe holds by default, so the program must still be writing when `head` has gone.
    for (int i = 0; i < 600; ++i) texts.push_back({std::string(300, char('a' + i % 26)), 0.001f * float(i + 1)});
    small_store(tmp / "big.db", "q", texts);
    // PIPESTATUS is a bash array and gives the status of the query program, where $? would give
    // that of `head`. The doubled braces come out of fmt as single ones.
    const std::string cmd = fmt::format(
        "'{}' --dbs '{}' --query q --top-k 600 --ollama '{}' | head -c 10 >/dev/null; echo \"${{PIPESTATUS[0]}}\"",
        (testkit::bin_dir() / "tomeva_query").string(), (tmp / "big.db").string(), server.url());
    // An ignored SIGPIPE is inherited by child processes. Setting it back to the default makes
    // sure that a program which does not handle the signal would really die of it.
    auto r = testkit::run_program({"/usr/bin/env", "--default-signal=PIPE", "NO_COLOR=1", "/bin/bash", "-c", cmd});
    ASSERT_EQ(r.status, 0) << r.err;
    const int status = std::stoi(r.out);
    // A death by SIGPIPE would show here as 128 + 13 = 141.
    EXPECT_TRUE(status == 0 || status == 1) << status;
    EXPECT_THAT(r.err, HasSubstr("Error: Cannot write to standard output"));
}

TEST(QueryProgram, HypotheticalPassageAndStreamedAnswer) {
    FakeOllama server;
    server.set_embed_width(4);
    TempDir tmp;
    const std::string q = "goblin caves";
    small_store(tmp / "g.db", q, {{"goblin caves are damp", 0.1f}});
    const auto db = (tmp / "g.db").string();

    // --hyde: one unstreamed chat request; only the cleaned passage is embedded.
    server.set_reply_text("Sure! Goblins dwell in damp caves.");
    // The model's reply opens with "Sure!", which must be gone from both the embedded text and the
    // log line.
    auto r = run_query({"--dbs", db, "--query", q, "--hyde", "--llm", "tiny:1b", "--ollama", server.url()});
    ASSERT_EQ(r.status, 0) << r.err;
    auto s = split_output(r.out);
    EXPECT_THAT(s.report, testing::StartsWith(banner(q, "g") + "  HyDE: generating hypothesis...\n  1 chunks selected\n"));
    ASSERT_EQ(server.count("/api/chat"), 1u);
    auto chat = nlohmann::json::parse(server.requests("/api/chat")[0].body);
    EXPECT_EQ(chat["stream"], false);
    EXPECT_EQ(chat["model"], "tiny:1b");
    EXPECT_EQ(chat["messages"][1]["content"], q);
    ASSERT_EQ(server.count("/api/embed"), 1u);
    EXPECT_EQ(nlohmann::json::parse(server.requests("/api/embed")[0].body)["input"],
              nlohmann::json::array({"Goblins dwell in damp caves."}));
    EXPECT_THAT(s.logs, testing::Contains("INFO tomeva_lib::pipeline::hyde: HyDE: Goblins dwell in damp caves.\u2026"));

    // --generate: the pieces stream to standard output, then a blank line.
    server.reset_log();
    server.set_reply_text("Goblins lurk in caves.");
    r = run_query({"--dbs", db, "--query", q, "--generate", "--ollama", server.url()});
    ASSERT_EQ(r.status, 0) << r.err;
    s = split_output(r.out);
    const std::string tail = "\n" + rule("Generating") + "\nGoblins lurk in caves.\n\n";
    // Keeps the subtraction below from wrapping round: with a shorter report, substr would get a
    // huge start and throw.
    ASSERT_GE(s.report.size(), tail.size());
    EXPECT_EQ(s.report.substr(s.report.size() - tail.size()), tail);
    EXPECT_THAT(s.report, testing::Not(HasSubstr("pass --generate")));
    ASSERT_EQ(server.count("/api/chat"), 1u);
    chat = nlohmann::json::parse(server.requests("/api/chat")[0].body);
    EXPECT_EQ(chat["stream"], true);
    // Without --llm this default model is asked.
    EXPECT_EQ(chat["model"], "qwen3:latest");
    EXPECT_THAT(chat.dump(), HasSubstr("goblin caves are damp"));

    // No store: the answer is still asked for.
    server.reset_log();
    r = run_query({"--query", q, "--generate", "--ollama", server.url()});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(server.count("/api/chat"), 1u);
    EXPECT_THAT(r.out, HasSubstr("  0 chunks selected\n"));
}

TEST(QueryProgram, ReaderThatGoesAwayWhileTheAnswerStreams) {
    FakeOllama server;
    server.set_embed_width(4);
    // Pieces without end, for as long as the program reads them.
    server.on("/api/chat", [](const testkit::Recorded&) {
        testkit::Reply rep;
        rep.content_type = "application/x-ndjson";
        rep.endless = [](size_t i) {
            return nlohmann::json{{"message", {{"role", "assistant"}, {"content", fmt::format("piece {} ", i)}}},
                                  {"done", false}}
                       .dump() +
                   "\n";
        };
        return rep;
    });
    // The reader takes the report and the first bytes of the answer. The
    // answer stops with the first piece that cannot be written: a program
    // that read on would meet the guard of `timeout` (status 124).
    const size_t before_answer =
        (banner("q", "") + "  0 chunks selected\n\n" + rule("Retrieved chunks") + "\n" + rule("Generating") + "\n").size();
    // `head` leaves 10 bytes into the answer. Both size() and `head -c` count bytes, so the
    // three-byte line characters in the section titles do not upset the sum.
    const std::string cmd = fmt::format(
        "timeout 120 '{}' --query q --generate --ollama '{}' | head -c {} >/dev/null; echo \"${{PIPESTATUS[0]}}\"",
        (testkit::bin_dir() / "tomeva_query").string(), server.url(), before_answer + 10);
    // Log lines go to standard output too and would use up bytes that were counted for the report,
    // so logging is switched off here.
    auto r = testkit::run_program(
        {"/usr/bin/env", "--default-signal=PIPE", "NO_COLOR=1", "TOMEVA_LOG=tomeva_lib=off", "/bin/bash", "-c", cmd});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(std::stoi(r.out), 1);
    EXPECT_THAT(r.err, HasSubstr("Error: Cannot write to standard output"));
    EXPECT_EQ(server.count("/api/chat"), 1u);
}
