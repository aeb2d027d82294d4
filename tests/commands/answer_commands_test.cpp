// The ask command end to end: the command runner on a fresh data folder,
// stores indexed by the real pipeline and the fake model server.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <fstream>

#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <random>
#include <regex>
#include <set>
#include <sstream>
#include <thread>

#include <sched.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include "answer/retrieve.hpp"
#include "index/chunk.hpp"
#include "index/store.hpp"
#include "kit/fake_ollama.hpp"
#include "kit/held_moment.hpp"
#include "kit/in_process.hpp"
#include "kit/kit.hpp"
#include "kit/pdf_fixture.hpp"
#include "support/sqlite.hpp"

using namespace tomeva;
using testkit::cmd_line;
using testkit::FakeOllama;
using testkit::Recorded;
using testkit::Reply;
using testkit::TempDir;
using OJ = nlohmann::ordered_json;
namespace fs = std::filesystem;

namespace {

// The vector width that the stores of these tests are indexed with. The server must be set to the
// same width both when a store is built and when it is asked, except where a test wants the
// mismatch.
constexpr size_t kWidth = 8;
// An input line for the command runner, put after a command so that its answer is out before the
// next command starts. Answers can then be matched to commands by index.
const std::string kWait = R"({"wait":true})";

// A store built by the index pipeline from pages of the given lines.
fs::path indexed_store(const TempDir& tmp, FakeOllama& server, const std::string& name,
                       const std::vector<std::vector<std::string>>& pages) {
    fs::path pdf = tmp / (name + ".pdf"), store = tmp / (name + ".db");
    testkit::write_pdf(pdf, testkit::text_doc(pages, 10));
    // Indexing runs in a process of its own with a scratch data folder, so the data folder that a
    // test hands to the command runner stays untouched.
    auto proc = testkit::run_program({(testkit::bin_dir() / "index_run").string(), "--data-dir", (tmp / "scratch").string(),
                                      "--pdf", pdf.string(), "--store", store.string(), "--url", server.url()});
    // EXPECT is used since the function returns a path; after a failed run the caller gets the
    // path all the same and fails at its own checks.
    EXPECT_EQ(proc.status, 0) << proc.err;
    EXPECT_NE(proc.out.find("{\"ok\":"), std::string::npos) << proc.out;
    return store;
}

// The topic stands twice in each line and the running number keeps the lines distinct: "The spell
// rules explain how heroes handle spell number 0.", then number 1, and so on.
std::vector<std::string> lines_about(const std::string& topic, int n) {
    std::vector<std::string> out;
    for (int i = 0; i < n; ++i)
        out.push_back("The " + topic + " rules explain how heroes handle " + topic + " number " + std::to_string(i) + ".");
    return out;
}

// Two books of two pages each: "grimoire" has spells on page 1 and rituals on page 2, "bestiary"
// goblins on page 1 and dragons on page 2. Tests rely on this when they tag chunks by page. The
// folder and the server are declared first, so they exist before the constructor body builds the
// stores and outlive the paths.
struct Books {
    TempDir tmp;
    FakeOllama server;
    fs::path a, b;
    Books() {
        // Must come before the indexing below, as the width at that moment becomes the width of
        // the stores.
        server.set_embed_width(kWidth);
        a = indexed_store(tmp, server, "grimoire", {lines_about("spell", 30), lines_about("ritual", 30)});
        b = indexed_store(tmp, server, "bestiary", {lines_about("goblin", 30), lines_about("dragon", 30)});
        // Indexing asks for embeddings too; clearing the log lets a test count the requests of its
        // own question from zero.
        server.reset_log();
    }
};

// A complete request over both books. Paths and names belong together by position, so a test that
// replaces db_paths with other books replaces db_names as well to get the right names into
// messages.
OJ request(const Books& books, const std::string& query, const OJ& extra = OJ::object()) {
    OJ r = {{"db_paths", {books.a.string(), books.b.string()}},
            {"db_names", {"Grimoire", "Bestiary"}},
            {"query", query},
            {"top_k", 4},
            {"use_hyde", false},
            {"llm_model", "qwen3:8b"},
            {"embed_model", "nomic-embed-text"},
            {"ollama_url", books.server.url()},
            {"personality", "helpful"}};
    // Keys in `extra` replace those above or are added: {"top_k", 0} takes the place of 4,
    // {"rules_mode", true} is new.
    for (const auto& [k, v] : extra.items()) r[k] = v;
    return r;
}

// Hands the command runner this single command and collects what it printed. Tests that must send
// a second command while the question runs use InProcessApp instead.
testkit::CmdRun ask(const fs::path& data, const OJ& req) {
    return testkit::run_cmd(data, {cmd_line("query_books", {{"req", req}})});
}

// The user message of the one streamed chat request.
std::string user_message(const FakeOllama& s) {
    // With the expansion switched on there is an unstreamed chat request as well, so the streamed
    // one is searched for and not taken by index. The result is empty when no answer was asked
    // for.
    for (const auto& r : s.requests("/api/chat")) {
        auto body = OJ::parse(r.body);
        if (body["stream"] == true) return body["messages"][1]["content"];
    }
    return "";
}

// The store as a program that cuts it short leaves it: the last pages of
// its vectors gone (they lie at its end), its header made to agree, so that
// it still opens.
void cut_store(const fs::path& store) {
    int64_t keep = 0, page_size = 0;
    {
        // The inner block closes the database before the file is cut and rewritten below; nothing
        // may hold it open by then.
        auto db = db::open(store);
        ASSERT_TRUE(db);
        // dbstat is SQLite's table of page usage, with the page number of each page in use. The
        // highest page that is not part of the vector data marks how much must stay for the rest
        // of the store to be whole.
        auto st = db->prepare("SELECT max(pageno) FROM dbstat WHERE name != 'chunk_embeddings_vector_chunks00'");
        ASSERT_TRUE(st && *st->step());
        keep = st->col_int(0);
        auto size = db->prepare("PRAGMA page_size");
        ASSERT_TRUE(size && *size->step());
        page_size = size->col_int(0);
    }
    // SQLite numbers its pages from 1, so keeping pages 1 to `keep` means keeping keep * page_size
    // bytes.
    fs::resize_file(store, uint64_t(keep * page_size));
    std::string bytes = testkit::read_all(store);
    // Bytes 28 to 31 of an SQLite file hold its size in pages, highest byte first. For keep = 300
    // the four bytes become 0, 0, 1, 44, since 256 + 44 = 300.
    for (int i = 0; i < 4; ++i) bytes[28 + i] = char((keep >> (8 * (3 - i))) & 0xff);
    testkit::write_all(store, bytes);
}

// The first input of each embedding request, in the order the server received them. The order
// shows whether the expansion or the question was embedded first.
std::vector<std::string> embed_inputs(const FakeOllama& s) {
    std::vector<std::string> out;
    for (const auto& r : s.requests("/api/embed")) out.push_back(OJ::parse(r.body)["input"][0]);
    return out;
}

}  // namespace

TEST(QueryBooks, ArgumentErrors) {
    TempDir data;
    // A complete request, so that a case changes just what it tests. No fake server is started:
    // the refused requests fail while their arguments are read.
    OJ base = {{"db_paths", OJ::array()}, {"db_names", OJ::array()}, {"query", "q"}, {"top_k", 3},
               {"use_hyde", false},      {"llm_model", "m"},         {"embed_model", "e"}, {"ollama_url", "http://127.0.0.1:1"},
               {"personality", ""}};
    auto with = [&](const std::string& key, const OJ& value) {
        OJ r = base;
        r[key] = value;
        return r;
    };
    // With both fields missing the error names `query`, which shows that the first missing field
    // in the order of the request is reported and not the last.
    OJ no_top_k = base, no_query_no_top_k = base;
    no_top_k.erase("top_k");
    no_query_no_top_k.erase("top_k");
    no_query_no_top_k.erase("query");
    const std::string pre = "invalid args `req` for command `query_books`: ";
    // Messages are compared whole. They separate a missing key from a null, a fraction from a
    // negative number, and a fault in the request itself from one inside a list entry, as with the
    // campaign file that has no name.
    struct Case {
        OJ args;
        std::string err;
    } cases[] = {
        {OJ::object(), pre + "command query_books missing required key req"},
        {{{"req", no_top_k}}, pre + "missing field `top_k`"},
        {{{"req", no_query_no_top_k}}, pre + "missing field `query`"},
        {{{"req", with("top_k", nullptr)}}, pre + "invalid type: null, expected u64"},
        {{{"req", with("top_k", 1.5)}}, pre + "invalid type: floating point `1.5`, expected u64"},
        {{{"req", with("top_k", -1)}}, pre + "invalid value: integer `-1`, expected u64"},
        {{{"req", with("template", nullptr)}}, pre + "invalid type: null, expected a string"},
        {{{"req", with("campaign_files", OJ::array({{{"id", "x"}}}))}}, pre + "missing field `name`"},
        {{{"req", OJ::array({OJ::array(), OJ::array(), "q"})}},
         pre + "invalid length 4, expected struct QueryRequest with 14 elements"},
    };
    std::vector<std::string> input;
    for (const auto& c : cases) {
        input.push_back(cmd_line("query_books", c.args));
        // Without the wait, a later command could answer before an earlier one and the comparison
        // by index would mix up the cases.
        input.push_back(kWait);
    }
    // A cancel with no question running is not an error: it answers ok with null. It also shows
    // that the runner still takes commands after the refused ones.
    input.push_back(cmd_line("cancel_generation"));
    auto run = testkit::run_cmd(data.path(), input);
    auto answers = run.answers();
    ASSERT_EQ(answers.size(), std::size(cases) + 1) << run.stderr_text;
    for (size_t i = 0; i < std::size(cases); ++i) EXPECT_EQ(answers[i], (OJ{{"err", cases[i].err}})) << i;
    EXPECT_EQ(answers.back(), (OJ{{"ok", nullptr}}));
    // A refused request must not have sent an event before its error.
    EXPECT_TRUE(run.events().empty());
}

TEST(QueryBooks, EventOrderAnswerAndRequests) {
    Books books;
    TempDir data;
    auto run = ask(data.path(), request(books, "How do heroes handle a dragon?", {{"debug_retrieval", true}}));
    ASSERT_EQ(run.answers().size(), 1u) << run.stderr_text;
    OJ answer = run.answers()[0];
    ASSERT_TRUE(answer.contains("ok")) << answer.dump();

    std::vector<std::string> order;
    // Turns the output into a list of names, in which the line without an event is the answer.
    // This checks the order across events and answer, which the separate lists of events() and
    // answers() would lose.
    for (const auto& l : run.lines) order.push_back(l.contains("event") ? l["event"].get<std::string>() : "answer");
    // The two retrieval events, at least one token and the answer; the index accesses below need
    // them to exist.
    ASSERT_GE(order.size(), 4u);
    EXPECT_EQ(order[0], "debug_retrieval");
    EXPECT_EQ(order[1], "retrieval_sources");
    // The bound i + 1 leaves out the last entry, which is the answer.
    for (size_t i = 2; i + 1 < order.size(); ++i) EXPECT_EQ(order[i], "generation_token") << i;
    EXPECT_EQ(order.back(), "answer");

    const OJ& ok = answer["ok"];
    // OJ keeps keys in the order they were sent, so this pins "output" as the first key of the
    // answer, which a plain comparison of values would not.
    EXPECT_EQ(ok.begin().key(), "output");
    EXPECT_EQ(ok["output"], "A short answer from the fake model.");
    // The sources go out twice, first as an event before the answer streams and then inside the
    // answer, and both must agree.
    EXPECT_EQ(ok["sources"], run.events("retrieval_sources")[0]["payload"]);
    ASSERT_FALSE(ok["sources"].empty());
    EXPECT_EQ(ok["sources"][0]["source"], "bestiary.pdf");  // the source name the store recorded
    EXPECT_EQ(run.events("debug_retrieval")[0]["payload"].size(), ok["sources"].size());
    std::string shown;
    // The tokens joined in order must give the same text as the output of the final answer, with
    // nothing lost or sent twice.
    for (const auto& e : run.events("generation_token")) shown += e["payload"].get<std::string>();
    EXPECT_EQ(shown, "A short answer from the fake model.");

    // Without the expansion there is one embedding, made from the question as it was typed.
    EXPECT_EQ(embed_inputs(books.server), std::vector<std::string>{"How do heroes handle a dragon?"});
    std::string user = user_message(books.server);
    EXPECT_NE(user.find("Question: How do heroes handle a dragon?\n\n"), std::string::npos);
    EXPECT_NE(user.find("dragon rules explain"), std::string::npos);
}

TEST(QueryBooks, ExpansionAddsTheSecondEmbedding) {
    Books books;
    TempDir data;
    // The opening "Sure!" is stripped from the passage before it is embedded, as the expected
    // inputs below show.
    books.server.set_reply_text("Sure! Dragons hoard gold in deep lairs.");
    auto run = ask(data.path(), request(books, "Where do dragons live?", {{"use_hyde", true}}));
    ASSERT_TRUE(run.answers().at(0).contains("ok")) << run.answers()[0].dump();
    EXPECT_EQ(embed_inputs(books.server),
              (std::vector<std::string>{"Dragons hoard gold in deep lairs.", "Where do dragons live?"}));
    EXPECT_NE(run.stderr_text.find("[hyde] expansion: Dragons hoard gold in deep lairs."), std::string::npos);
    auto chats = books.server.requests("/api/chat");
    // The first chat request is the unstreamed expansion, the second the streamed answer.
    ASSERT_EQ(chats.size(), 2u);
    // Searched in the raw body and not in parsed JSON, so the order of the options and the way the
    // numbers are written are pinned too.
    EXPECT_NE(chats[0].body.find(R"("stream":false,"options":{"num_ctx":4096,"temperature":0.3},"think":false})"),
              std::string::npos);

    // An expansion that fails falls back to the question: one embedding.
    books.server.reset_log();
    // Only the unstreamed request fails, so the expansion is lost while the answer can still be
    // generated.
    books.server.on("/api/chat", [](const Recorded& r) {
        if (r.body.find(R"("stream":false)") != std::string::npos) return Reply{.status = 500, .body = "{}"};
        return testkit::chat_stream({testkit::chat_line("ok", true)});
    });
    run = ask(data.path(), request(books, "Where do dragons live?", {{"use_hyde", true}}));
    ASSERT_TRUE(run.answers().at(0).contains("ok"));
    // The fallback makes the expansion equal to the question. Embedding the same text a second
    // time would add nothing, and one request is expected.
    EXPECT_EQ(embed_inputs(books.server), std::vector<std::string>{"Where do dragons live?"});
    EXPECT_NE(run.stderr_text.find("[hyde] expansion: Where do dragons live?"), std::string::npos);
}

// In rules mode the answer is a list of pages built from the retrieved passages. The question is
// still embedded for the search, but no chat model is asked, and of the retrieval events just the
// debug one is sent.
TEST(QueryBooks, RulesModeAnswersThePageIndexWithoutChat) {
    Books books;
    TempDir data;
    auto run = ask(data.path(), request(books, "spell", {{"rules_mode", true}, {"debug_retrieval", true}}));
    OJ answer = run.answers().at(0);
    ASSERT_TRUE(answer.contains("ok")) << answer.dump();
    EXPECT_TRUE(answer["ok"]["output"].get<std::string>().starts_with("## Relevant Pages\n\n**bestiary.pdf** \u2014 p."))
        << answer["ok"]["output"];
    EXPECT_EQ(books.server.count("/api/chat"), 0u);
    EXPECT_EQ(run.events("retrieval_sources").size(), 0u);
    EXPECT_EQ(run.events("debug_retrieval").size(), 1u);

    // No book selected, or books read that match nothing.
    for (const OJ& extra : {OJ{{"rules_mode", true}, {"db_paths", OJ::array()}}, OJ{{"rules_mode", true}, {"top_k", 0}}}) {
        auto none = ask(data.path(), request(books, "spell", extra));
        // Neither case is an error: the answer is ok with a fixed sentence and no sources. This
        // differs from books that were selected but cannot be read, which give an error in
        // ErrorPrefixes.
        EXPECT_EQ(none.answers().at(0), (OJ{{"ok", {{"output", "No matching passages found in your indexed books."},
                                                    {"sources", OJ::array()}}}}))
            << extra.dump();
    }
}

// One server and one pair of books serve the whole test, and a handler set with on() stays in
// force until it is replaced or cleared. The steps therefore depend on their order.
TEST(QueryBooks, ErrorPrefixes) {
    Books books;
    TempDir data;
    // Gives the error text, or "(no error)" when there is no error answer. An unexpected success
    // then shows up as a readable difference, and the check for a question that should succeed can
    // use the same helper.
    auto err_of = [&](const OJ& req) {
        auto run = ask(data.path(), req);
        auto a = run.answers();
        return a.empty() || !a[0].contains("err") ? std::string("(no error)") : a[0]["err"].get<std::string>();
    };
    books.server.on("/api/embed", [](const Recorded&) { return Reply{.status = 500, .body = "boom"}; });
    EXPECT_EQ(err_of(request(books, "q")), "Query embedding failed: Ollama embed API returned 500 Internal Server Error: boom");

    books.server.set_reply_text("A passage.");
    // The passage is embedded before the question, so the handler answers the request that holds
    // the passage and fails the other. That makes the second embedding the one that breaks, and
    // its error has a prefix of its own.
    books.server.on("/api/embed", [&](const Recorded& r) {
        if (r.body.find("A passage.") != std::string::npos)
            return Reply{.body = OJ{{"embeddings", {FakeOllama::embed("A passage.", kWidth)}}}.dump()};
        return Reply{.status = 500, .body = "second"};
    });
    EXPECT_EQ(err_of(request(books, "q", {{"use_hyde", true}})),
              "Raw query embedding failed: Ollama embed API returned 500 Internal Server Error: second");

    // The bad value is given as a string because JSON has no way to write NaN as a number.
    books.server.on("/api/embed", [](const Recorded& r) {
        return FakeOllama::embed_reply(r, kWidth, {}, std::pair<size_t, std::string>{0, "NaN"});
    });
    EXPECT_EQ(err_of(request(books, "q")),
              "Query embedding failed: Ollama returned a vector with a value that is not a finite number (NaN or "
              "infinite)");

    // A book indexed with another embedding model: the question names it,
    // both widths and the way out, whichever of the books it is.
    books.server.clear("/api/embed");
    // Both stores have width 8 and the question now gets 16. The error names the first of the two
    // books.
    books.server.set_embed_width(kWidth * 2);
    EXPECT_EQ(err_of(request(books, "q")),
              "Retrieval failed: \"Grimoire\" was indexed with embeddings of width 8, but the current embedding model "
              "gives width 16: re-index the book with the current embedding model");
    // The server's width is lowered just for the indexing of this book and then set back, so one
    // selection holds a store of width 8 and one of width 4. The error must name the second book,
    // as the first one fits.
    books.server.set_embed_width(4);
    const fs::path narrow = indexed_store(books.tmp, books.server, "narrow", {lines_about("trap", 30)});
    books.server.set_embed_width(kWidth);
    EXPECT_EQ(err_of(request(books, "q", {{"db_paths", {books.a.string(), narrow.string()}},
                                          {"db_names", {"Grimoire", "Traps"}}})),
              "Retrieval failed: \"Traps\" was indexed with embeddings of width 4, but the current embedding model "
              "gives width 8: re-index the book with the current embedding model");

    // A server that answers empty vectors: the question says so, and where
    // to look.
    books.server.on("/api/embed", [](const Recorded&) { return Reply{.body = R"({"embeddings":[[]]})"}; });
    EXPECT_EQ(err_of(request(books, "q")),
              "Query embedding failed: Ollama returned an empty vector for model 'nomic-embed-text': check the "
              "embedding model on the model server");
    books.server.clear("/api/embed");

    // A store that another program damaged or cut short: the question names
    // the book, the cause and the way out.
    const fs::path damaged = books.tmp / "damaged.db", cut = books.tmp / "cut.db";
    // Damage is done to copies, because the two original books are used again further down.
    fs::copy_file(books.a, damaged);
    // A full row of vectors has 1024 * 8 floats * 4 bytes = 32768 bytes, the number in the message
    // below; 1000 bytes cannot be that.
    ASSERT_TRUE(db::open(damaged)->exec("UPDATE chunk_embeddings_vector_chunks00 SET vectors = zeroblob(1000)"));
    fs::copy_file(books.b, cut);
    cut_store(cut);
    const std::string way_out = "; its store may be damaged: re-index the book";
    // The intact book stands first and yet the question fails: a store that opens but breaks
    // during the search ends the question. A store that cannot be opened is left out as long as
    // another one can be read.
    EXPECT_EQ(err_of(request(books, "q", {{"db_paths", {books.b.string(), damaged.string()}},
                                          {"db_names", {"Bestiary", "Damaged"}}})),
              "Retrieval failed: \"Damaged\" could not be searched: Semantic search failed: vectors blob size "
              "doesn't match - expected 32768, found 1000" + way_out);
    EXPECT_EQ(err_of(request(books, "q", {{"db_paths", {books.a.string(), cut.string()}},
                                          {"db_names", {"Grimoire", "Cut"}}})),
              "Retrieval failed: \"Cut\" could not be searched: Semantic search failed: vectors blob read "
              "error for 1" + way_out);

    // Books were selected and none can be read: the answer says so, naming
    // the first and why, in both modes.
    const fs::path missing = books.tmp / "missing.db", folder = books.tmp / "folder.db", notes = books.tmp / "notes.db";
    fs::create_directory(folder);
    testkit::write_all(notes, "plain text, not a store");
    const OJ unreadable = {{"db_paths", {missing.string(), folder.string(), notes.string()}},
                           {"db_names", {"Lost", "Folder", "Notes"}}};
    // Three unreadable entries are selected, a missing file, a folder and a text file, but the
    // message gives the name and cause of the first alone.
    const std::string none_read =
        "No selected store could be read. Lost: Index not found: " + missing.string() + ". Re-index this book.";
    EXPECT_EQ(err_of(request(books, "q", unreadable)), none_read);
    OJ rules = unreadable;
    // The same selection in rules mode: unreadable books must not turn into the "No matching
    // passages" answer there.
    rules["rules_mode"] = true;
    EXPECT_EQ(err_of(request(books, "q", rules)), none_read);
    // A file that is no database, and a store whose pages another program
    // damaged: the cause and the way out.
    const fs::path malformed = books.tmp / "malformed.db";
    fs::copy_file(books.a, malformed);
    {
        // Opened for reading and writing, as writing alone would empty the file.
        std::fstream f(malformed, std::ios::in | std::ios::out | std::ios::binary);
        // The SQLite header is the first 100 bytes and stays whole, so the file is still taken for
        // a database. Bytes 100 to 499, where the content of the first page begins, are
        // overwritten, and the message is therefore another one than for the text file.
        f.seekp(100);
        f << std::string(400, '\xff');
    }
    for (const auto& [file, cause] : {std::pair{notes, "file is not a database"},
                                      std::pair{malformed, "database disk image is malformed"}})
        EXPECT_EQ(err_of(request(books, "q", {{"db_paths", {file.string()}}, {"db_names", {"Hurt"}}})),
                  std::string("No selected store could be read. Hurt: ") + cause + ". Re-index this book.");
    // One readable book is enough: the folder in front is skipped and the question is answered.
    rules["db_paths"] = {folder.string(), books.a.string()};
    rules["db_names"] = {"Folder", "Grimoire"};
    EXPECT_EQ(err_of(request(books, "q", rules)), "(no error)");

    // The embedding works again and the books are readable, so the failure comes from the answer
    // itself and gets the "Generation failed" prefix with the server's reply.
    books.server.on("/api/chat", [](const Recorded&) { return Reply{.status = 404, .body = R"({"error":"no model"})"}; });
    EXPECT_EQ(err_of(request(books, "q")), R"(Generation failed: Ollama chat API returned 404 Not Found: {"error":"no model"})");
}

// A store beside which a journal, log or shared-memory file is no regular
// file is left out of the question while another book answers, and named
// with that file when none can; the file stays (opening a named pipe would
// wait for a writer). An empty regular leftover there changes nothing.
TEST(QueryBooks, StoresWithSideFilesThatAreNoRegularFiles) {
    Books books;
    TempDir data;
    const fs::path store = books.tmp / "beside.db";
    // A copy, so that the files put beside it do not touch the original book.
    fs::copy_file(books.a, store);
    // Runs the question under a time guard: if the program opened a named pipe it would wait there
    // without end. A run that gave no answer yields null, which then fails the comparison in the
    // caller.
    auto ask_within = [&](const OJ& extra) {
        auto run = testkit::run_cmd_within(testkit::kEventGuard, data.path(),
                                           {cmd_line("query_books", {{"req", request(books, "q", extra)}})});
        EXPECT_TRUE(run.ended);
        auto a = run.answers();
        return a.empty() ? OJ() : a[0];
    };
    const OJ alone = {{"db_paths", {store.string()}}, {"db_names", {"Beside"}}},
             with_other = {{"db_paths", {store.string(), books.b.string()}}, {"db_names", {"Beside", "Bestiary"}}};
    // Collects just which books contributed. How many passages they gave and in what order does
    // not matter to this test.
    auto sources = [](const OJ& answer) {
        std::set<std::string> out;
        for (const auto& s : answer["ok"]["sources"]) out.insert(s["source"].get<std::string>());
        return out;
    };
    for (const char* suffix : {"-journal", "-wal", "-shm"}) {
        fs::path side = store;
        // Appends to the file name, giving "beside.db-journal" and so on, the names that SQLite
        // itself uses for these files.
        side += suffix;
        testkit::write_all(side, "");
        // The copy reports "grimoire.pdf" since the source name is kept inside the store and does
        // not follow the file name.
        EXPECT_EQ(sources(ask_within(alone)), std::set<std::string>{"grimoire.pdf"}) << suffix;
        fs::remove(side);

        ASSERT_EQ(::mkfifo(side.c_str(), 0600), 0);
        EXPECT_EQ(ask_within(alone), (OJ{{"err", "No selected store could be read. Beside: " + side.string() +
                                                     " is not a regular file (a named pipe)"}}))
            << suffix;
        // With another readable book in the selection the same side file is no longer an error;
        // the answer comes from the other book alone.
        EXPECT_EQ(sources(ask_within(with_other)), std::set<std::string>{"bestiary.pdf"}) << suffix;
        EXPECT_TRUE(fs::is_fifo(side)) << suffix;
        fs::remove(side);
    }
}

TEST(QueryBooks, CampaignFilesJoinTheUserMessage) {
    Books books;
    TempDir data;
    // The text of a campaign file is looked up in this folder of the data folder as "<id>.txt";
    // the request itself carries just id and name.
    fs::create_directories(data.path() / "campaign_files");
    testkit::write_all(data.path() / "campaign_files" / "c1.txt", "  Ana the ranger guards the north gate.\n");
    // Contains nothing but white space, so it is empty once trimmed.
    testkit::write_all(data.path() / "campaign_files" / "c2.txt", " \n ");
    // Lies one level above the cache folder. The id "../x" joined to the folder and extended with
    // ".txt" would lead exactly here.
    testkit::write_all(data.path() / "x.txt", "Secret outside the cache");
    OJ files = OJ::array({{{"id", "c1"}, {"name", "Party"}}, {{"id", "../x"}, {"name", "Escape"}}});
    auto run = ask(data.path(), request(books, "Who guards the gate?", {{"campaign_files", files}}));
    ASSERT_TRUE(run.answers().at(0).contains("ok"));
    std::string user = user_message(books.server);
    // The name becomes a heading, the text loses its outer spaces and line break, and the question
    // follows after a blank line. The entry with the path in its id is left out without failing
    // the request.
    EXPECT_NE(user.find("## Party\nAna the ranger guards the north gate.\n\nQuestion: Who guards the gate?"),
              std::string::npos)
        << user.substr(0, 200);
    EXPECT_EQ(user.find("Secret"), std::string::npos);

    books.server.reset_log();
    run = ask(data.path(), request(books, "Who guards the gate?", {{"campaign_files", OJ::array({{{"id", "c2"}, {"name", "Empty"}}})}}));
    user = user_message(books.server);
    // When no file has text the whole context section is absent, heading included, and not just
    // left blank.
    EXPECT_EQ(user.find("CAMPAIGN CONTEXT"), std::string::npos);
    EXPECT_NE(user.find("\n\nQuestion: Who guards the gate?"), std::string::npos);
}

TEST(QueryBooks, TaggedChunksInjectedInFront) {
    Books books;
    TempDir data;
    {
        // The connection is closed at the end of this block, before the question opens the same
        // store.
        auto db = db::open(books.b);
        ASSERT_TRUE(db);
        // Only chunks on page 2 of the second book are tagged. The expected log line below says
        // that this makes 3 chunks, under the limit of 5, while the first book has none.
        ASSERT_TRUE(db->exec("UPDATE chunks SET is_chargen = 1 WHERE page = 2"));
    }
    auto run = ask(data.path(), request(books, "How do I create a character?", {{"top_k", 4}}));
    OJ answer = run.answers().at(0);
    ASSERT_TRUE(answer.contains("ok")) << answer.dump();
    EXPECT_NE(run.stderr_text.find("[chargen] query matched \u2014 injecting chargen chunks"), std::string::npos);
    EXPECT_NE(run.stderr_text.find("[chargen] grimoire.pdf \u2014 no tagged chunks (re-index to enable)"), std::string::npos)
        << run.stderr_text;
    EXPECT_NE(run.stderr_text.find("[chargen] bestiary.pdf \u2014 3 tagged, injecting up to 5"), std::string::npos);
    const OJ& sources = answer["ok"]["sources"];
    ASSERT_GE(sources.size(), 1u);
    // The tagged chunks go before those found by the search, so the first source is the tagged
    // page of the second book.
    EXPECT_EQ(sources[0], (OJ{{"source", "bestiary.pdf"}, {"page", 2}}));
    EXPECT_NE(user_message(books.server).find("[Excerpt"), std::string::npos);
}

TEST(QueryBooks, CancelStopsAStreamingAnswer) {
    Books books;
    books.server.on("/api/chat", [](const Recorded&) {
        Reply rep = testkit::chat_stream({testkit::chat_line("Streaming so far.")});
        // After its one piece the stream stays open and silent, so the answer cannot end on its
        // own.
        rep.hang_after_chunks = true;
        return rep;
    });
    testkit::InProcessApp app;
    // Ten stores, read side by side before the answer streams.
    OJ req = request(books, "Tell me of dragons");
    for (int i = 0; i < 4; ++i) {
        // The request starts with two stores and the four rounds add two each, which makes ten.
        // Naming the same file several times is allowed.
        req["db_paths"].push_back(books.a.string());
        req["db_paths"].push_back(books.b.string());
        req["db_names"].push_back("Grimoire");
        req["db_names"].push_back("Bestiary");
    }
    // The call returns when the answer is done, so it runs on another thread while this one sends
    // the cancel. Both go through the same app, as a cancel must reach the process that is
    // answering.
    auto asked = std::async(std::launch::async, [&] { return app.call("query_books", {{"req", req}}); });
    auto until = std::chrono::steady_clock::now() + testkit::kEventGuard;
    auto has_token = [&] {
        for (const auto& n : app.event_names())
            if (n == "generation_token") return true;
        return false;
    };
    // The cancel should hit an answer that is already streaming, so the test waits for the first
    // token, with a time limit in case none comes.
    while (!has_token() && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ASSERT_TRUE(has_token());
    std::this_thread::sleep_for(std::chrono::milliseconds(100));  // the answer waits on the silent stream
    EXPECT_EQ(app.call("cancel_generation"), (OJ{{"ok", nullptr}}));
    // The server holds the stream until released: only the cancel ends it.
    const bool ended = asked.wait_for(testkit::kEventGuard) == std::future_status::ready;
    // Released before the check below. A future from std::async waits for its task when it is
    // destroyed, so leaving the test with the stream still held would hang it.
    books.server.release();
    ASSERT_TRUE(ended) << "the answer went on after the cancel";
    // A stopped answer is an ok answer with the text received so far, not an error.
    EXPECT_EQ(asked.get()["ok"]["output"], "Streaming so far.");
}

// Stop ends a question that waits on its query embedding at once, as it
// ends a streamed answer, also after the hypothetical passage.
TEST(QueryBooks, CancelEndsTheWaitForTheQueryEmbedding) {
    Books books;
    books.server.on("/api/embed", [](const Recorded&) { return Reply{.hang = true}; });
    testkit::InProcessApp app;
    // With the expansion the chat request comes first and is answered as usual; it is the
    // embedding after it that hangs. The second round thus checks a cancel after one request has
    // already finished.
    for (bool hyde : {false, true}) {
        SCOPED_TRACE(hyde);
        // The wait below looks for the first embedding request of this round, so the one from the
        // round before must be forgotten.
        books.server.reset_log();
        auto asked = std::async(std::launch::async,
                                [&] { return app.call("query_books", {{"req", request(books, "q", {{"use_hyde", hyde}})}}); });
        auto until = std::chrono::steady_clock::now() + testkit::kEventGuard;
        while (books.server.count("/api/embed") == 0 && std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        ASSERT_EQ(books.server.count("/api/embed"), 1u);
        EXPECT_EQ(app.call("cancel_generation"), (OJ{{"ok", nullptr}}));
        // The embedding never answers until released: only the cancel ends the wait.
        if (asked.wait_for(testkit::kEventGuard) != std::future_status::ready) {
            // Frees the waiting question before FAIL leaves the test, because the destructor of
            // `asked` would otherwise wait for it without end.
            books.server.release();
            FAIL() << "the question went on waiting after the cancel";
        }
        // Stopped before anything was retrieved, the question still answers ok, with empty output
        // and no sources.
        EXPECT_EQ(asked.get(), (OJ{{"ok", {{"output", ""}, {"sources", OJ::array()}}}}));
        EXPECT_EQ(books.server.count("/api/chat"), hyde ? 1u : 0u);  // the passage, no answer
    }
    books.server.release();
}

// A question at the process's descriptor limit names that limit, not an
// unreachable server.
TEST(QueryBooks, DescriptorLimitNamesItself) {
    Books books;
    testkit::InProcessApp app;
    rlimit before{};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &before), 0);
    size_t open_now = 0;
    // The listing itself opens a descriptor, which is counted too; that does not matter, since the
    // limit below leaves room.
    for ([[maybe_unused]] const auto& e : fs::directory_iterator("/proc/self/fd")) ++open_now;
    rlimit low = before;
    // A limit close to the present use keeps the loop below short. It is also held to the hard
    // limit, which the soft limit may not pass.
    low.rlim_cur = std::min<rlim_t>(before.rlim_max, open_now + 64);
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
    std::vector<int> taken;
    // Uses up the free descriptors: dup keeps succeeding until the limit is reached and then
    // returns -1.
    for (int fd; (fd = dup(2)) >= 0;) taken.push_back(fd);
    // Saved at once, as later calls may change errno.
    const int full = errno;
    // The question runs while no descriptor is free. Its answer is kept and checked after the
    // descriptors are closed and the limit is restored, so a failed check does not leave the
    // process in that state.
    OJ answer = app.call("query_books", {{"req", request(books, "q")}});
    for (int fd : taken) close(fd);
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &before), 0);
    // Confirms that the loop ended at the limit and not through some other failure; without that
    // the answer would prove nothing.
    ASSERT_EQ(full, EMFILE);
    EXPECT_EQ(answer, (OJ{{"err", "Query embedding failed: Too many open files (os error 24)"}}));
}

// Streams that would run until Stop end by themselves: a reply line without
// end fails the answer, a loop without line breaks and an answer without
// end stop it as the repeat guard does.
TEST(QueryBooks, EndlessStreamsEndWithoutStop) {
    Books books;
    TempDir data;
    const std::string sentence = "The goblin king laughs at the party and orders his archers to fire. ";
    // `first` is sent once, then `next` is called with 0, 1, 2 and so on for as long as the client
    // reads. A case ends in one of two ways: the answer fails with `err`, or it succeeds and `log`
    // tells what stopped it.
    struct Case {
        const char* name;
        std::vector<std::string> first;
        std::function<std::string(size_t)> next;
        std::string err;  // empty: the answer succeeds; else how its error text starts
        std::string log;
        int status = 200;
    } cases[] = {
        {"a reply line without end", {R"({"message":{"content":")"}, [](size_t) { return std::string(65536, 'a'); },
         "Generation failed: The model server sent a reply line of more than 1 MiB; the answer was stopped", ""},
        {"a token without line breaks", {}, [](size_t) { return testkit::chat_line(" ha"); }, "",
         "[generate] loop detected: '"},
        {"a sentence repeated in one line", {}, [sentence](size_t) { return testkit::chat_line(sentence); }, "",
         "[generate] loop detected: '"},
        {"an answer without end", {}, [](size_t i) {
             std::string words;
             // The numbers run on from piece to piece, so no word comes twice: piece 0 ends with
             // w399 and piece 1 starts with w400. The repeat guard finds nothing here, and just
             // the limit of 1048576 bytes can end the answer.
             for (size_t k = 0; k < 400; ++k) words += "w" + std::to_string(i * 400 + k) + " ";
             return testkit::chat_line(words);
         },
         "", "[generate] answer passed 1048576 bytes, stopping"},
        // Lines that the repeat guard does not count loop until the cap.
        {"a table row without end", {},
         [](size_t) { return testkit::chat_line("| Goblin scout | 7 (2d6) | 15 | Scimitar |\n"); },
         "", "[generate] answer passed 1048576 bytes, stopping"},
        {"a rule without end", {}, [](size_t) { return testkit::chat_line(std::string(512, '=')); }, "",
         "[generate] answer passed 1048576 bytes, stopping"},
        // The line limit counts the bytes received, also those dropped as
        // invalid UTF-8.
        {"invalid bytes without a line break", {}, [](size_t) { return std::string(65536, '\xFF'); },
         "Generation failed: The model server sent a reply line of more than 1 MiB; the answer was stopped", ""},
        // Reasoning counts toward the answer's cap.
        {"reasoning without end", {}, [](size_t i) {
             std::string words;
             for (size_t k = 0; k < 400; ++k) words += "r" + std::to_string(i * 400 + k) + " ";
             return testkit::chat_line(words, false, true);
         },
         "", "[generate] answer passed 1048576 bytes, stopping"},
        // An error reply is read up to a bound; the answer fails with its status.
        {"an error reply without end", {}, [](size_t) { return std::string(65536, 'e'); },
         "Generation failed: Ollama chat API returned 500 ", "", 500},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // How the stream ended (told by the server's thread, which may
        // outlive the answer by a piece): the client went away, or the fake
        // sent all it had, 64 times the answer's cap.
        auto ended = std::make_shared<std::promise<bool>>();
        // Both objects are shared with the handler, as the server's thread may still use them
        // after this round of the loop has ended.
        auto told = std::make_shared<std::atomic<bool>>(false);
        books.server.on("/api/chat", [&c, ended, told](const Recorded&) {
            Reply rep = testkit::chat_stream(c.first);
            rep.status = c.status;
            rep.endless = c.next;
            rep.endless_ended = [ended, told](bool client_left) {
                // A promise may be set once and throws the second time. The exchange lets the
                // first report through and drops a later one.
                if (!told->exchange(true)) ended->set_value(client_left);
            };
            return rep;
        });
        auto run = ask(data.path(), request(books, "Tell me of goblins"));
        auto answers = run.answers();
        ASSERT_EQ(answers.size(), 1u) << run.stderr_text.substr(0, 2000);
        if (c.err.empty()) {
            EXPECT_TRUE(answers[0].contains("ok")) << answers[0].dump().substr(0, 300);
            EXPECT_NE(run.stderr_text.find(c.log), std::string::npos) << run.stderr_text.substr(0, 2000);
        } else {
            const std::string err = answers[0].value("err", "");
            EXPECT_EQ(err.substr(0, c.err.size()), c.err) << answers[0].dump().substr(0, 300);
            // The error may quote part of the server's reply. As that reply has no end, the quoted
            // part must be bounded, here to 70 KiB beyond the fixed start.
            EXPECT_LE(err.size(), c.err.size() + 70 * 1024);
        }
        // The future may be taken after the promise was set, so it does not matter whether the
        // server has already noticed the end of the stream.
        auto left = ended->get_future();
        ASSERT_EQ(left.wait_for(testkit::kEventGuard), std::future_status::ready);
        // True means that the client closed the connection. False would mean that the program kept
        // reading until the fake server ran out of pieces.
        EXPECT_TRUE(left.get()) << "the stream was read to its end";
    }
}

namespace {

// Three monsters of one table shape, each with its ability table.
std::string stat_blocks() {
    const char* names[] = {"Goblin Boss", "Goblin Archer", "Goblin Shaman"};
    const char* alignments[] = {"lawful evil", "neutral evil", "chaotic evil"};
    // The second and third rows are equal on purpose of the table test: together with the head and
    // separator lines, which are 37 bytes long and come three times, they hold the repetition that
    // would stop an answer made of prose.
    const char* rows[] = {"| 10 (+0) | 14 (+2) | 10 (+0) | 10 (+0) | 8 (-1) | 10 (+0) |",
                          "| 8 (-1) | 14 (+2) | 10 (+0) | 10 (+0) | 8 (-1) | 8 (-1) |",
                          "| 8 (-1) | 14 (+2) | 10 (+0) | 10 (+0) | 8 (-1) | 8 (-1) |"};
    std::string s = "## The Ambush at Mill Ford\n\n";
    for (int i = 0; i < 3; ++i) {
        s += fmt::format("### {}\n*Small humanoid (goblinoid), {}*\n\n", names[i], alignments[i]);
        // Armor class and hit points differ by block, 15/21, 16/17 and 17/13, so these prose lines
        // do not repeat and just the table lines do.
        s += fmt::format("**Armor Class** {} **Hit Points** {} **Speed** 30 ft.\n\n", 15 + i, 21 - 4 * i);
        s += "| STR | DEX | CON | INT | WIS | CHA |\n|-----|-----|-----|-----|-----|-----|\n";
        s += std::string(rows[i]) + "\n\n";
        s += fmt::format("***Trait {}.*** The {} acts on initiative count {}.\n\n", i + 1, names[i], 20 - i);
    }
    return s + "The three fight together until the boss falls.\n";
}

std::string table_rows() {
    std::string s = "| Roll | Encounter | Number | Treasure |\n|:-----|:----------|:-------|:---------|\n";
    // Eight equal rows in a row, well past the three repeats at which a prose line is stopped.
    for (int i = 0; i < 8; ++i) s += "| 1-2  | Goblin scouts | 2d4 | 3d6 copper pieces |\n";
    return s + "\nRoll once per hour of travel.\n";
}

std::string code_map() {
    std::string s = "The warren, one square to five feet:\n\n```\n";
    s += "##################################\n";
    // With the loop below there are twelve equal rows of 34 bytes. They are long enough to count
    // as repeats, so it is the code fence around them that lets them pass.
    for (int i = 0; i < 6; ++i) s += "#  .  .  .  .  .  .  .  .  .  .  #\n";
    s += "#  .  .  .  G  .  .  .  .  .  .  #\n";
    for (int i = 0; i < 6; ++i) s += "#  .  .  .  .  .  .  .  .  .  .  #\n";
    s += "##################################\n```\n\nG marks the goblin boss.\n";
    return s;
}

// Rules made of one character: two of 1600 bytes and three equal ones of 40 bytes, the latter long
// and frequent enough to be stopped if they counted as prose. At 16 bytes a piece, a rule of 1600
// bytes spreads over at least 100 pieces.
std::string long_rules() {
    return "Chapter One\n" + std::string(1600, '=') + "\nThe road goes north.\n" + std::string(1600, '-') +
           "\nThe end of the chapter.\n\n* * *\n\n" + std::string(40, '*') + "\n" + std::string(40, '*') + "\n" +
           std::string(40, '*') + "\nAn epilogue follows.\n";
}

// The text as the streamed answer's pieces: `step` bytes each, then done.
std::vector<std::string> pieces_of(const std::string& text, size_t step) {
    std::vector<std::string> out;
    // Cuts by bytes without regard to lines, so lines arrive in parts and must be put together
    // before they are compared. A text of 40 bytes with step 16 gives pieces of 16, 16 and 8. The
    // text has to be ASCII, as half of a longer character is not valid in JSON.
    for (size_t i = 0; i < text.size(); i += step) out.push_back(testkit::chat_line(text.substr(i, step)));
    out.push_back(testkit::chat_line("", true));
    return out;
}

}  // namespace

// Answers whose lines repeat by their nature (tables, maps in code blocks,
// rules) come back whole through the streamed answer; prose that repeats one
// line of 31 bytes or more three times, anywhere, is still stopped there.
TEST(QueryBooks, RepeatGuardKeepsTablesMapsAndRulesWhole) {
    Books books;
    TempDir data;
    // One case places this line apart from its repeats and pads one of them with spaces. Repeats
    // are therefore counted over the whole answer and compared without outer spaces.
    const std::string line31 = "This line is thirty-one bytes!!";
    // The same row as in code_map. There it passes inside the code block; three more after the
    // block stop the answer.
    const std::string map_row = "#  .  .  .  .  .  .  .  .  .  .  #";
    const std::string tail = "Never shown.\n";
    struct Case {
        const char* name;
        std::string text;
        bool stops;  // the answer ends after the third repeat, before `tail`
    } cases[] = {
        {"three stat blocks", stat_blocks(), false},
        {"repeated table rows", table_rows(), false},
        {"a map in a code block", code_map(), false},
        {"long rules", long_rules(), false},
        {"lines of 30 bytes", [] {
             std::string s;
             // Five repeats, but one byte below the length at which a line counts, so the answer
             // must come back whole.
             for (int i = 0; i < 5; ++i) s += "This line is exactly 30 bytes!\n";
             return s + "The end.\n";
         }(), false},
        {"a line of 31 bytes three times", "Intro.\n" + line31 + "\nMiddle.\n  " + line31 + "  \n" + line31 + "\n" + tail,
         true},
        {"a prose line looping after a table", table_rows() + "\n" + line31 + "\n" + line31 + "\n" + line31 + "\n" + tail,
         true},
        {"map rows repeated outside the code block",
         code_map() + map_row + "\n" + map_row + "\n" + map_row + "\n" + tail, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        books.server.on("/api/chat", [&c](const Recorded&) { return testkit::chat_stream(pieces_of(c.text, 16)); });
        auto run = ask(data.path(), request(books, "Build an ambush of goblins"));
        auto answers = run.answers();
        ASSERT_EQ(answers.size(), 1u) << run.stderr_text.substr(0, 2000);
        ASSERT_TRUE(answers[0].contains("ok")) << answers[0].dump().substr(0, 300);
        const std::string output = answers[0]["ok"]["output"];
        if (!c.stops) {
            // The output lacks the final line break of the text, hence the one byte less.
            EXPECT_EQ(output, c.text.substr(0, c.text.size() - 1));
            EXPECT_EQ(run.stderr_text.find("loop detected"), std::string::npos) << run.stderr_text.substr(0, 2000);
        } else {
            EXPECT_NE(run.stderr_text.find("[generate] loop detected: '"), std::string::npos)
                << run.stderr_text.substr(0, 2000);
            EXPECT_TRUE(c.text.starts_with(output)) << output;
            // The answer may not stop too early either: the third repeat must be in the output,
            // with one byte allowed for the line break after it. For the map this shows that the
            // rows inside the code block were not counted.
            EXPECT_GE(output.size(), c.text.size() - tail.size() - 1) << output;
            EXPECT_EQ(output.find(tail), std::string::npos) << output;
        }
    }
}

TEST(QueryBooks, GlossaryDirectiveAndCatalogueFilter) {
    Books books;
    TempDir data;
    {
        auto a = db::open(books.a);
        ASSERT_TRUE(a);
        // Tags the first book alone: the chunks of page 2 as lexicon and all its chunks as item
        // catalogue. The second tag matters for the item question further down.
        ASSERT_TRUE(a->exec("UPDATE chunks SET is_lexicon = 1 WHERE page = 2; UPDATE chunks SET is_item_catalogue = 1"));
    }
    auto run = ask(data.path(), request(books, "What is Arete?", {{"directive", "ignored"}}));
    ASSERT_TRUE(run.answers().at(0).contains("ok"));
    // The subject is taken from the question and compared in lower case. A term that the tagged
    // chunks lack does not fail the question; it changes what the model is told.
    EXPECT_NE(run.stderr_text.find("[lexicon] subject 'arete' not found in lexicon chunks \u2014 directive will request "
                                   "explicit admission"),
              std::string::npos)
        << run.stderr_text;
    // The directive built for a glossary question stands in front of the question, and the one
    // given in the request is not what the message starts with.
    EXPECT_NE(user_message(books.server).find("Question: The excerpts are from the game's Glossary or Lexicon. Answer "
                                              "ONLY the specific question: What is Arete?. If"),
              std::string::npos);

    books.server.reset_log();
    run = ask(data.path(), request(books, "Forge a dragon blade", {{"template", "item"}, {"top_k", 6}}));
    OJ answer = run.answers().at(0);
    ASSERT_TRUE(answer.contains("ok")) << answer.dump();
    std::smatch m;
    // The arrow is joined in from an ordinary string, since a raw string would keep the escape as
    // typed. The groups are the chunks dropped, the results before and the results after.
    std::regex line(std::string(R"(\[item_catalogue\] filtered (\d+) catalogue chunks from item query \((\d+) )") +
                    "\u2192" + R"( (\d+) results\))");
    ASSERT_TRUE(std::regex_search(run.stderr_text, m, line)) << run.stderr_text;
    // The log must add up: results before, less those dropped, gives the results after.
    EXPECT_EQ(std::stoi(m[2]) - std::stoi(m[1]), std::stoi(m[3]));
    // The first book consists of catalogue chunks alone, so an item question can draw on the
    // second book only.
    for (const auto& s : answer["ok"]["sources"]) EXPECT_EQ(s["source"], "bestiary.pdf");
    EXPECT_NE(run.stderr_text.find("[item_creation] item template \u2014 prepending creation-rules chunks"),
              std::string::npos);
    EXPECT_EQ(user_message(books.server).find("Question: Forge a dragon blade\n\n") != std::string::npos, true);
}

namespace {

// A store of `rows` chunks ("row 0", "row 1", ...; page = id + 1) with
// random vectors of kWidth: over 1024 rows, its vectors fill several chunks
// of the vector table, which questions scan side by side.
fs::path vector_book(const fs::path& path, const std::string& source, unsigned seed, size_t rows = 2500) {
    // The default of 2500 rows fills two vector chunks of 1024 and part of a third with 452. The
    // store width is kWidth, so the server must answer with the same width.
    auto store = create_store(path, source, kWidth);
    EXPECT_TRUE(store) << store.error().full();
    // A fixed seed gives the same vectors on each run, and stores with different seeds give
    // different nearest rows.
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> d(-1.0f, 1.0f);
    // Created at full size before the loop, so the pointers put into the batch stay valid while it
    // is filled.
    std::vector<Chunk> chunks(rows);
    std::vector<std::vector<float>> vectors(rows, std::vector<float>(kWidth));
    std::vector<ChunkVector> batch;
    for (size_t i = 0; i < rows; ++i) {
        chunks[i].id = int64_t(i);
        // Each row has a page of its own, so a list of pages tells exactly which rows were found
        // and in which order.
        chunks[i].page = int64_t(i) + 1;
        chunks[i].pages = {chunks[i].page};
        chunks[i].text = chunks[i].full_text = fmt::format("row {}", i);
        chunks[i].word_count = 2;
        for (auto& x : vectors[i]) x = d(rng);
        batch.push_back({&chunks[i], vectors[i]});
    }
    EXPECT_TRUE(store_chunk_batch(*store, batch));
    return path;
}

// The sources a rules-mode question over the store should answer from its
// content as it is now: the vector extension's own search of the file.
OJ sources_now(const fs::path& store_path, const std::string& source, const std::string& question, size_t top_k) {
    auto store = open_book_store(store_path);
    EXPECT_TRUE(store) << store.error().full();
    // Uses the vector that the fake server would give for the question, so this search and the
    // question asked through the app start from the same point.
    auto rows = vector_search(*store, FakeOllama::embed(question, kWidth), top_k);
    EXPECT_TRUE(rows) << rows.error().full();
    OJ out = OJ::array();
    for (const auto& r : *rows) out.push_back({{"source", source}, {"page", r.page}});
    return out;
}

// Rules mode keeps the chat model out, so the answer depends on the retrieval alone. The top_k of
// 8 must match the number that callers pass to sources_now.
OJ rules_request(const FakeOllama& server, const std::vector<fs::path>& stores, const std::string& question) {
    OJ r = {{"db_paths", OJ::array()}, {"db_names", OJ::array()}, {"query", question},
            {"top_k", 8},              {"use_hyde", false},        {"llm_model", "m"},
            {"embed_model", "nomic-embed-text"}, {"ollama_url", server.url()}, {"personality", "helpful"},
            {"rules_mode", true}};
    for (const auto& s : stores) {
        r["db_paths"].push_back(s.string());
        r["db_names"].push_back(s.stem().string());
    }
    return r;
}

}  // namespace

// One process asks question after question while other processes replace
// the store, change its vectors in place and cut it short: each question
// answers from the store as it is at that moment, a question after a failed
// one and after a stopped one answers as any other.
TEST(QueryBooks, QuestionsOfOneProcessReadTheStoreAsItIsNow) {
    TempDir tmp;
    FakeOllama server;
    server.set_embed_width(kWidth);
    testkit::InProcessApp app;
    const fs::path live = tmp / "live.db";
    const fs::path first = vector_book(tmp / "first.db", "First", 1), second = vector_book(tmp / "second.db", "Second", 2),
                   third = vector_book(tmp / "third.db", "Third", 3);
    // The questions go to this copy, so the three original stores stay whole and can be copied in
    // again.
    fs::copy_file(first, live);
    const std::string q = "zzz";  // no full-text hit: the vector passages alone
    auto ask_live = [&] { return app.call("query_books", {{"req", rules_request(server, {live}, q)}}); };
    // Gives back the entire answer when it is an error, so that a failed comparison prints the
    // error text.
    auto sources = [](const OJ& answer) { return answer.contains("ok") ? answer["ok"]["sources"] : answer; };
    // The store is changed by separate programs, so nothing inside this process learns of the
    // change except through the file itself.
    auto other_process = [](const std::vector<std::string>& argv, const std::string& input = "") {
        auto r = testkit::run_program(argv, input);
        ASSERT_EQ(r.status, 0) << r.err;
    };

    // A first question over the unchanged store, so that whatever the process keeps from it is in
    // place when the file changes.
    EXPECT_EQ(sources(ask_live()), sources_now(live, "First", q, 8));

    // Replaced: another file moved over the path.
    other_process({"cp", second.string(), (tmp / "next.db").string()});
    // A move within one folder swaps the file under the path in one step: the path now leads to
    // another file, while the old one is not written to.
    other_process({"mv", (tmp / "next.db").string(), live.string()});
    const OJ replaced = sources_now(live, "Second", q, 8);
    EXPECT_EQ(sources(ask_live()), replaced);

    // Changed in place: every vector chunk rewritten with the third set's.
    other_process({"sqlite3", live.string()},
                  fmt::format("ATTACH '{}' AS t; UPDATE chunk_embeddings_vector_chunks00 SET vectors = (SELECT v.vectors "
                              "FROM t.chunk_embeddings_vector_chunks00 v WHERE v.rowid = "
                              "chunk_embeddings_vector_chunks00.rowid);",
                              third.string()));
    // The source is still "Second", as only the vectors came from the third store.
    const OJ changed = sources_now(live, "Second", q, 8);
    // Makes sure that the change alters the result; with equal lists the next check would pass
    // even on old vectors.
    ASSERT_NE(changed, replaced);
    EXPECT_EQ(sources(ask_live()), changed);

    // Cut to half its pages: the question fails; the next one, over the
    // store written whole again, answers from it.
    other_process({"truncate", "-s", std::to_string(fs::file_size(live) / 2), live.string()});
    EXPECT_TRUE(ask_live().contains("err"));
    // Unlike the move above, cp writes into the existing file, so the path keeps leading to the
    // same file with new content.
    other_process({"cp", first.string(), live.string()});
    EXPECT_EQ(sources(ask_live()), sources_now(live, "First", q, 8));

    // Stopped while it waits for its embedding; then asked again.
    server.on("/api/embed", [](const Recorded&) { return Reply{.hang = true}; });
    // Resets the count so that the loop below waits for this question's request and not for an
    // earlier one.
    server.reset_log();
    OJ stopped;
    // No ASSERT may stand between here and the join: leaving the test with the thread still
    // joinable would end the whole program.
    std::thread asker([&] { stopped = ask_live(); });
    auto until = std::chrono::steady_clock::now() + testkit::kEventGuard;
    while (server.count("/api/embed") == 0 && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_EQ(app.call("cancel_generation"), (OJ{{"ok", nullptr}}));
    // `stopped` is written by the other thread, so it is read after the join and not before.
    asker.join();
    EXPECT_EQ(stopped, (OJ{{"ok", {{"output", ""}, {"sources", OJ::array()}}}}));
    // Removes the hanging handler first, so the next question gets its embedding as usual.
    server.clear("/api/embed");
    server.release();
    EXPECT_EQ(sources(ask_live()), sources_now(live, "First", q, 8));
}

// Forty questions over three stores, one after another in one tomeva_cmd,
// on every core this process may use and on two of them: the threads kept
// beside the questions number at most one less than those cores, and no
// question leaves a file open.
TEST(QueryBooks, ManyQuestionsLeaveNoThreadOrFileBehind) {
    TempDir tmp;
    FakeOllama server;
    server.set_embed_width(kWidth);
    std::vector<fs::path> stores;
    for (unsigned i = 0; i < 3; ++i) stores.push_back(vector_book(tmp / fmt::format("s{}.db", i), "S", i));
    // Each count is taken once the process is idle; a question's own thread
    // that is still exiting is not counted.
    const std::vector<std::string> probe = {kWait, R"({"threads":true})"};
    // Three probes are taken: before the first question, after the first one, and after all forty.
    std::vector<std::string> input = probe;
    for (int i = 0; i < 40; ++i) {
        input.push_back(cmd_line("query_books", {{"req", rules_request(server, stores, "zzz")}}));
        // Waits for the answer to question i + 1, which keeps the questions one after another.
        // Side by side they would need more threads at once and the count would say little.
        input.push_back(fmt::format(R"({{"await":{}}})", i + 1));
        if (i == 0) input.insert(input.end(), probe.begin(), probe.end());
    }
    input.insert(input.end(), probe.begin(), probe.end());

    cpu_set_t all;
    ASSERT_EQ(sched_getaffinity(0, sizeof all, &all), 0);
    cpu_set_t two;
    CPU_ZERO(&two);
    // Picks the first two cores that this process may use, whatever their numbers. On a machine
    // that allows just one, the set holds that one.
    for (int cpu = 0; cpu < CPU_SETSIZE && CPU_COUNT(&two) < 2; ++cpu)
        if (CPU_ISSET(cpu, &all)) CPU_SET(cpu, &two);
    for (const cpu_set_t* cores : {&all, &two}) {
        SCOPED_TRACE(CPU_COUNT(cores));
        // The program inherits the cores of the thread that starts it.
        ASSERT_EQ(sched_setaffinity(0, sizeof *cores, cores), 0);
        TempDir data;
        auto run = testkit::run_cmd(data.path(), input);
        // Put back before any result is checked, so a failed check does not leave the tests that
        // follow on fewer cores.
        ASSERT_EQ(sched_setaffinity(0, sizeof all, &all), 0);
        std::vector<OJ> probes;
        for (const auto& l : run.lines)
            if (l.contains("threads")) probes.push_back(l);
        ASSERT_EQ(probes.size(), 3u) << run.stderr_text;
        for (const auto& a : run.answers()) ASSERT_TRUE(a.contains("ok")) << a.dump();
        // The asking thread takes part in the work, so two cores allow one kept thread; on a
        // single core none may remain.
        const int kept = CPU_COUNT(cores) - 1;
        // Measured against the probe before the first question, so threads that the program runs
        // anyway do not count.
        EXPECT_LE(probes[2]["threads"].get<int>() - probes[0]["threads"].get<int>(), kept) << probes[2];
        // Measured against the probe after the first question, so files opened once and kept are
        // allowed, while a file left open by each later question would show.
        EXPECT_EQ(probes[2]["fds"], probes[1]["fds"]);
    }
}
