/*
 * Runs the whole indexing job as a separate program, index_run, and checks what it reports and
 * what it leaves on disk. run_pipeline starts the program with a PDF, a store path and the address
 * of a fake Ollama server, and sorts its output into progress events and an outcome. The tests
 * then look at three places: the events and messages, the requests the fake recorded, and the
 * SQLite store, read after the program has ended. The failure and cancellation tests share one
 * rule: a job that does not finish leaves no half-made store behind and keeps an earlier one.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <optional>
#include <sstream>
#include <sys/stat.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "kit/fake_ollama.hpp"
#include "kit/image_fixture.hpp"
#include "kit/kit.hpp"
#include "kit/pdf_fixture.hpp"
#include "kit/sql_rows.hpp"
#include "support/shell.hpp"
#include "support/sqlite.hpp"

namespace tomeva {
namespace {

namespace fs = std::filesystem;
using nlohmann::ordered_json;
using testing::HasSubstr;
using testing::Not;
using testing::StartsWith;
using testkit::FakeOllama;
using testkit::Recorded;
using testkit::Reply;
using testkit::TempDir;

// Both the fake's own replies and embed_reply use this width; the store must then record it as
// embedding_dim 8.
constexpr size_t kWidth = 8;
const std::string kNoTextLayer = "This PDF has no selectable text layer. Use OCR to index scanned documents.";

// The defaulted comparison lets a test compare a whole list of events at once, and the operator<<
// below makes gtest print a mismatch readably.
struct Event {
    std::string stage;
    uint64_t done, total;
    std::string message;
    bool operator==(const Event&) const = default;
};

std::ostream& operator<<(std::ostream& os, const Event& e) {
    return os << e.stage << " " << e.done << "/" << e.total << " " << e.message;
}

// What one run of the program gave. Events stay in the order they were printed; messages narrows
// them to one stage without changing that order.
struct Run {
    std::vector<Event> events;
    ordered_json outcome;  // {"ok": N} or {"err", "scanned"}
    std::string err;       // standard error

    bool ok() const { return outcome.contains("ok"); }
    // Gives an empty string for a successful run, whose outcome has no err.
    std::string error() const { return outcome.value("err", std::string()); }
    std::vector<std::string> messages(const std::string& stage) const {
        std::vector<std::string> out;
        for (const auto& e : events)
            if (e.stage == stage) out.push_back(e.message);
        return out;
    }
};

struct Options {
    bool ocr = false;
    // Either a stage ("fts") or a stage with its message ("embed:16/40"); when empty, no cancel
    // flag is passed.
    std::string cancel_on;
    fs::path cancel_file;  // the cancel is set once this file exists
    fs::path models_dir;
};

Run run_pipeline(const TempDir& dir, const fs::path& pdf, const fs::path& store, const std::string& url,
                 const Options& o = {}) {
    std::vector<std::string> argv = {(testkit::bin_dir() / "index_run").string(),
                                     "--data-dir", (dir / "data").string(),
                                     "--pdf", pdf.string(),
                                     "--store", store.string(),
                                     "--url", url,
                                     "--models-dir", o.models_dir.string()};
    if (o.ocr) argv.push_back("--ocr");
    if (!o.cancel_on.empty()) argv.insert(argv.end(), {"--cancel-on", o.cancel_on});
    if (!o.cancel_file.empty()) argv.insert(argv.end(), {"--cancel-on-file", o.cancel_file.string()});
    auto proc = testkit::run_program(argv);
    // A failed job still exits with 0: the failure is told in the outcome line, so another status
    // means that the program itself went wrong.
    EXPECT_EQ(proc.status, 0) << proc.err;
    Run run;
    run.err = proc.err;
    std::istringstream lines(proc.out);
    // Output is one JSON object a line. A line with "event" is progress, a line without it the
    // outcome; should there be several, the last one stays.
    for (std::string line; std::getline(lines, line);) {
        auto j = ordered_json::parse(line);
        if (j.contains("event")) {
            EXPECT_EQ(j["event"], "job_progress");
            const auto& p = j["payload"];
            EXPECT_EQ(p["job_id"], "job-1");
            run.events.push_back({p["stage"], p["done"], p["total"], p["message"]});
        } else {
            run.outcome = j;
        }
    }
    return run;
}

// Pages of distinct words, eight to a line. A page of 15 to about 120 words
// gives exactly one chunk.
testkit::PdfDoc word_doc(size_t pages, size_t words, const std::string& stem = "word") {
    // Page and word numbers are 1-based and padded, so page 7, word 3 is word007x003 and a search
    // for it finds one page. With its space such a word takes 12 bytes, so the 150-byte overlap
    // tail of a page holds about 13 words, under the 15 a chunk needs, and adds no second chunk.
    return testkit::text_doc(testkit::word_lines(pages, words, 8,
                                                 [&](size_t p, size_t w) {
                                                     return fmt::format("{}{:03}x{:03}", stem, p + 1, w + 1);
                                                 }),
                             10);
}

fs::path write_doc(const TempDir& dir, const std::string& name, const testkit::PdfDoc& doc) {
    fs::path p = dir / name;
    testkit::write_pdf(p, doc);
    return p;
}

// Everything in the folder, by file name.
std::vector<std::string> folder_files(const fs::path& folder) {
    std::vector<std::string> names;
    // A folder that was not made and an empty one give the same answer, as the tests ask just
    // which files were left. Directory order is unspecified, hence the sort.
    if (!fs::exists(folder)) return names;
    for (const auto& e : fs::directory_iterator(folder)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

// The first column of the statement's first row on a fresh connection,
// "<none>" without a row.
std::string scalar(const fs::path& store, const std::string& sql) {
    auto rows = testkit::sql_rows(store, sql);
    if (rows.empty()) return "<none>";
    // Columns of a row are joined with '|', so a query for several values glues them into one
    // column in SQL, as in COUNT(*) || ',' || MIN(id).
    return rows.front().substr(0, rows.front().find('|'));
}

// A reply to /api/embed with one vector per text, or at most `limit`.
Reply embed_reply(const Recorded& r, size_t limit = SIZE_MAX) {
    auto body = nlohmann::json::parse(r.body);
    ordered_json vecs = ordered_json::array();
    // Stopping at the limit gives a reply with fewer vectors than texts, the shape of a broken
    // server; 0 gives an empty list.
    for (const auto& t : body["input"])
        if (vecs.size() < limit) vecs.push_back(FakeOllama::embed(t.get<std::string>(), kWidth));
    Reply rep;
    rep.body = ordered_json{{"embeddings", vecs}}.dump();
    return rep;
}

// The probe is told from a batch by its text, looked for with its quotes in the raw body.
bool is_probe(const Recorded& r) { return r.body.find("\"dimension probe\"") != std::string::npos; }

size_t inputs_of(const Recorded& r) { return nlohmann::json::parse(r.body)["input"].size(); }

class IndexPipeline : public testing::Test {
protected:
    // Each test gets a new folder and a new fake. The indexes folder is not made here, so the job
    // has to create it.
    void SetUp() override { fake.set_embed_width(kWidth); }
    fs::path store() const { return dir / "indexes" / "book.db"; }

    TempDir dir;
    FakeOllama fake;
};

// ---- text-layer test ------------------------------------------------------

TEST_F(IndexPipeline, TextLayerOfFiftyWordsIsUsedAndFortyNineIsRefused) {
    struct Case {
        size_t words;
        bool ocr;
        bool indexed;
    };
    // 50 words are the threshold: 49 are refused as scanned, 50 pass, and an OCR job with 50 still
    // uses the text layer.
    for (const Case& c : {Case{50, false, true}, Case{49, false, false}, Case{50, true, true}}) {
        SCOPED_TRACE(fmt::format("{} words, ocr {}", c.words, c.ocr));
        // The fake is shared by the three cases, and the refused one must show no requests of its
        // own.
        fake.reset_log();
        auto pdf = write_doc(dir, "book.pdf", word_doc(1, c.words));
        auto run = run_pipeline(dir, pdf, store(), fake.url(), {.ocr = c.ocr});
        EXPECT_THAT(run.err, Not(HasSubstr("falling back to OCR")));
        if (c.indexed) {
            EXPECT_EQ(run.outcome, ordered_json({{"ok", 1}}));
            EXPECT_THAT(run.err, HasSubstr("[native] 1 page segments"));
            EXPECT_TRUE(fs::exists(store()));
        } else {
            EXPECT_EQ(run.outcome, ordered_json({{"err", kNoTextLayer}, {"scanned", true}}));
            EXPECT_EQ(run.events, (std::vector<Event>{{"extract", 0, 1, "Reading PDF\u2026"}}));
            EXPECT_EQ(fake.requests().size(), 0u);
            EXPECT_FALSE(fs::exists(store()));
        }
        // Without this the store of the first case would still be there when the second checks
        // that none was made.
        fs::remove_all(dir / "indexes");
    }
}

TEST_F(IndexPipeline, UnreadablePdfFailsChunkingInPlainAndOcrJobs) {
    fs::path pdf = dir / "broken.pdf";
    testkit::write_all(pdf, "this is not a PDF file at all");
    for (bool ocr : {false, true}) {
        auto run = run_pipeline(dir, pdf, store(), fake.url(), {.ocr = ocr});
        EXPECT_THAT(run.error(), StartsWith("Chunking failed: ")) << ocr;
        // An unreadable file is not a scanned one, so the outcome differs from that of a missing
        // text layer.
        EXPECT_EQ(run.outcome["scanned"], false);
        EXPECT_THAT(run.err, Not(HasSubstr("falling back to OCR")));
        EXPECT_TRUE(folder_files(dir / "indexes").empty());
    }
}

// ---- a complete run -------------------------------------------------------

TEST_F(IndexPipeline, StagesBatchesAndStoreOfASuccessfulRun) {
    auto pdf = write_doc(dir, "Core Rules.pdf", word_doc(40, 20));
    auto run = run_pipeline(dir, pdf, store(), fake.url());
    ASSERT_EQ(run.outcome, ordered_json({{"ok", 40}})) << run.err;

    // 40 chunks go out in batches of 16, 16 and 8, and the embed events count the chunks done: 16,
    // 32, 40.
    const std::vector<Event> expected = {
        {"extract", 0, 1, "Reading PDF\u2026"},   {"embed", 0, 40, "Connecting to Ollama\u2026"},
        {"embed", 16, 40, "16/40"},              {"embed", 32, 40, "32/40"},
        {"embed", 40, 40, "40/40"},              {"fts", 0, 1, "Building search index\u2026"},
        {"done", 1, 1, "Ready."},
    };
    EXPECT_EQ(run.events, expected);
    EXPECT_THAT(run.err, HasSubstr("[index_extract] no index detected by heuristic\n"));
    EXPECT_THAT(run.err, HasSubstr("[chargen] no character creation pages detected\n"));

    // One probe, one model check, batches of 16.
    auto embeds = fake.requests("/api/embed");
    ASSERT_EQ(embeds.size(), 4u);
    EXPECT_TRUE(is_probe(embeds[0]));
    EXPECT_EQ(inputs_of(embeds[1]), 16u);
    EXPECT_EQ(inputs_of(embeds[2]), 16u);
    EXPECT_EQ(inputs_of(embeds[3]), 8u);
    EXPECT_EQ(fake.count("/api/tags"), 1u);

    // No journal or temporary file may stay beside the finished store.
    EXPECT_EQ(folder_files(dir / "indexes"), std::vector<std::string>{"book.db"});
    EXPECT_EQ(scalar(store(), "SELECT value FROM meta WHERE key='source'"), "Core Rules.pdf");
    EXPECT_EQ(scalar(store(), "SELECT value FROM meta WHERE key='embedding_dim'"), "8");
    EXPECT_EQ(scalar(store(), "SELECT COUNT(*) || ',' || MIN(id) || ',' || MAX(id) FROM chunks"), "40,0,39");
    // Ids count from 0 and pages from 1, with one chunk a page, so id 5 is page 6; by the same
    // step word007x003 is found at rowid 6.
    EXPECT_EQ(scalar(store(), "SELECT pages || ' ' || element_types || ' ' || IFNULL(heading, 'NULL') FROM chunks "
                        "WHERE id=5"),
              "[6] [\"paragraph\"] NULL");
    EXPECT_EQ(scalar(store(), "SELECT COUNT(*) FROM chunk_embeddings"), "40");
    EXPECT_EQ(scalar(store(), "SELECT rowid FROM chunks_fts WHERE chunks_fts MATCH 'word007x003'"), "6");
    // In LIKE an underscore matches any character, so it is escaped to count the columns that
    // begin with is_ and no others.
    EXPECT_EQ(scalar(store(), "SELECT COUNT(*) FROM pragma_table_info('chunks') WHERE name LIKE 'is\\_%' ESCAPE '\\'"),
              "12");
    EXPECT_EQ(scalar(store(), "SELECT COUNT(*) FROM sqlite_master WHERE name IN ('terms','index_meta')"), "2");
}

TEST_F(IndexPipeline, BookWithoutChunksGivesAnEmptyCompleteStore) {
    // 60 words, but no page reaches the 15 words of a chunk; the file name is
    // not valid UTF-8.
    auto pdf = write_doc(dir, "short\xff.pdf", word_doc(5, 12));
    auto run = run_pipeline(dir, pdf, store(), fake.url());
    // 5 * 12 = 60 words pass the threshold of 50, so this is a text book with nothing to store
    // rather than a scanned one; that counts as success.
    ASSERT_EQ(run.outcome, ordered_json({{"ok", 0}})) << run.err;
    EXPECT_EQ(run.messages("embed"), std::vector<std::string>{"Connecting to Ollama\u2026"});
    EXPECT_EQ(run.events[1], (Event{"embed", 0, 0, "Connecting to Ollama\u2026"}));
    EXPECT_EQ(run.events.back(), (Event{"done", 1, 1, "Ready."}));
    EXPECT_EQ(fake.count("/api/embed"), 1u);  // the probe only
    // With no batch to send, the check of the installed models is not made either.
    EXPECT_EQ(fake.count("/api/tags"), 0u);

    // The file name is not valid text, so a fixed word takes its place.
    EXPECT_EQ(scalar(store(), "SELECT value FROM meta WHERE key='source'"), "unknown");
    EXPECT_EQ(scalar(store(), "SELECT (SELECT COUNT(*) FROM chunks) + (SELECT COUNT(*) FROM chunk_embeddings)"), "0");
    EXPECT_EQ(scalar(store(), "SELECT COUNT(*) FROM pragma_table_info('chunks') WHERE name LIKE 'is\\_%' ESCAPE '\\'"),
              "12");
    EXPECT_EQ(scalar(store(), "SELECT COUNT(*) FROM sqlite_master WHERE name IN ('terms','index_meta')"), "2");
}

TEST_F(IndexPipeline, RealBookGetsTermsFlagsAndIndexFacts) {
    const fs::path pdf = "/usr/share/doc/texlive-doc/latex/lshort-english/lshort.pdf";
    if (!fs::exists(pdf)) GTEST_SKIP() << "lshort.pdf is not installed";
    auto run = run_pipeline(dir, pdf, store(), fake.url());
    ASSERT_TRUE(run.ok()) << run.error() << "\n" << run.err;
    const uint64_t n = run.outcome["ok"];
    EXPECT_GT(n, 300u);

    EXPECT_THAT(run.err, HasSubstr("[chunk] skipping back-index pages "));
    EXPECT_THAT(run.err, HasSubstr("[index_extract] index detected \u2014 spawning background extraction\n"));
    auto terms_msgs = run.messages("index_extract");
    ASSERT_EQ(terms_msgs.size(), 2u);
    EXPECT_EQ(terms_msgs[0], "Scanning index: page 1/1");
    EXPECT_THAT(terms_msgs[1], testing::MatchesRegex("Index: [0-9]+ terms"));
    EXPECT_EQ(run.events.back(), (Event{"done", 1, 1, "Ready."}));
    // The stored-terms event comes after the rebuild.
    auto fts_at = std::find(run.events.begin(), run.events.end(), Event{"fts", 0, 1, "Building search index\u2026"});
    auto terms_at = std::find_if(run.events.begin(), run.events.end(),
                                 [](const Event& e) { return e.message.starts_with("Index: "); });
    // find gives end() when nothing matches, so this comparison also fails if the rebuild event is
    // missing.
    EXPECT_LT(fts_at, terms_at);

    EXPECT_EQ(scalar(store(), "SELECT COUNT(*) FROM chunks"), std::to_string(n));
    EXPECT_EQ(scalar(store(), "SELECT COUNT(*) FROM chunk_embeddings"), std::to_string(n));
    const std::string total = scalar(store(), "SELECT value FROM index_meta WHERE key='total_terms'");
    // Three counts must agree: the one in the event, the one recorded in index_meta and the rows
    // in terms.
    EXPECT_EQ(terms_msgs[1], "Index: " + total + " terms");
    EXPECT_EQ(scalar(store(), "SELECT COUNT(*) FROM terms"), total);
    EXPECT_NE(scalar(store(), "SELECT value FROM index_meta WHERE key='index_page_start'"), "<none>");
    EXPECT_NE(scalar(store(), "SELECT COUNT(*) FROM chunks_fts WHERE chunks_fts MATCH 'environment'"), "0");
}

TEST_F(IndexPipeline, RulebookChunksAreFlaggedBySection) {
    const fs::path pdf = testkit::fixture_dir() / "srd-sample.pdf";
    if (!fs::exists(pdf)) GTEST_SKIP() << "the rulebook fixture is missing";
    auto run = run_pipeline(dir, pdf, store(), fake.url());
    ASSERT_TRUE(run.ok()) << run.error() << "\n" << run.err;
    // Several section kinds found, each recorded with its page range.
    int kinds = 0;
    for (std::string tag : {"chargen", "lexicon", "system_trait", "core_mechanic", "antagonist", "item_creation",
                            "item_catalogue", "spell_list", "equipment", "class_feature", "condition",
                            "bestiary"}) {
        const std::string flagged = scalar(store(), "SELECT COUNT(*) FROM chunks WHERE is_" + tag + " = 1");
        const std::string start = scalar(store(), "SELECT value FROM index_meta WHERE key='" + tag + "_page_start'");
        // Kinds that flagged no chunk are passed over; a flagged kind must have its first page
        // recorded under its own key.
        if (flagged == "0") continue;
        EXPECT_NE(start, "<none>") << tag;
        ++kinds;
    }
    EXPECT_GE(kinds, 3);
}

// ---- failures -------------------------------------------------------------

TEST_F(IndexPipeline, FailuresNameTheirStepAndLeaveNoStore) {
    auto pdf = write_doc(dir, "book.pdf", word_doc(20, 20));
    fs::path blocked = dir / "blocked";
    testkit::write_all(blocked, "a file where the store folder should be");
    fs::path occupied = dir / "occupied" / "book.db";
    fs::create_directories(occupied);
    // The file inside makes sure that the directory cannot be removed as an empty one.
    testkit::write_all(occupied / "keep", "a folder where the store should be");
    fs::path piped = dir / "piped" / "book.db", pipe = dir / "piped" / "book.db-wal";
    fs::create_directories(piped.parent_path());
    ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);

    struct Case {
        std::string name;
        std::function<void(FakeOllama&)> script;
        std::string expected;
        // An empty path stands for the default store; down sends the job to a port where nothing
        // listens.
        fs::path store;
        bool down = false;
        std::vector<std::string> left = {};  // in the store's folder afterwards
    };
    // The 20 chunks make batches of 16 and 4. A reply one vector short fails the first batch, so
    // chunk 0 is named; when the batch of 16 succeeds and the one of 4 gets status 500, chunk 16
    // is. Both scripts let the probe through, since it would otherwise fail first with another
    // message.
    const std::vector<Case> cases = {
        {"server down", {}, "Ollama connection failed: Failed to connect to Ollama", {}, true},
        {"probe refused",
         [](FakeOllama& f) {
             f.on("/api/embed", [](const Recorded&) { return Reply{.status = 404, .body = "no such model"}; });
         },
         "Embedding failed: Ollama embed API returned 404 Not Found: no such model"},
        {"empty probe reply",
         [](FakeOllama& f) { f.on("/api/embed", [](const Recorded& r) { return embed_reply(r, 0); }); },
         "Embedding failed: Empty embedding response"},
        {"model missing", [](FakeOllama& f) { f.set_models({"llama3:latest"}); },
         "Embedding failed: Model 'nomic-embed-text' not found.\nAvailable: llama3:latest\n"
         "Run: ollama pull nomic-embed-text"},
        {"short batch reply",
         [](FakeOllama& f) {
             f.on("/api/embed", [](const Recorded& r) { return embed_reply(r, is_probe(r) ? 1 : inputs_of(r) - 1); });
         },
         "Embedding failed: Embedding failed at chunk 0"},
        {"batch request fails",
         [](FakeOllama& f) {
             f.on("/api/embed", [](const Recorded& r) {
                 return is_probe(r) || inputs_of(r) == 16 ? embed_reply(r) : Reply{.status = 500, .body = "boom"};
             });
         },
         "Embedding failed: Embedding failed at chunk 16"},
        {"store folder", {}, "Database init failed: Cannot create index dir: " + (blocked / "indexes").string(),
         blocked / "indexes" / "book.db"},
        // The finished store cannot take the old one's place.
        {"target occupied", {}, "Cannot remove old index: Is a directory (os error 21)", occupied, false,
         {"book.db"}},
        // A log of the target that is a named pipe is not the store's to
        // replace: refused before anything is made, and left.
        {"target's log a named pipe", {}, "Database init failed: Cannot open database: " + piped.string(), piped, false,
         {"book.db-wal"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Scripts of the case before must not reach this one, so the embed handler and the model
        // list are set back first.
        fake.clear("/api/embed");
        fake.set_models({"nomic-embed-text:latest"});
        if (c.script) c.script(fake);
        const fs::path target = c.store.empty() ? store() : c.store;
        const std::string url = c.down ? fmt::format("http://127.0.0.1:{}", testkit::unused_port()) : fake.url();
        auto run = run_pipeline(dir, pdf, target, url);
        EXPECT_EQ(run.outcome, ordered_json({{"err", c.expected}, {"scanned", false}}));
        // Compares the whole content of the folder, so leftovers of the unfinished store would
        // show as well as a lost file.
        EXPECT_EQ(folder_files(target.parent_path()), c.left);
        EXPECT_NE(run.events.back().stage, "done");
    }
    EXPECT_TRUE(fs::is_fifo(pipe));
}

TEST_F(IndexPipeline, FailedReindexKeepsThePreviousStore) {
    auto first = write_doc(dir, "first.pdf", word_doc(20, 20, "first"));
    ASSERT_EQ(run_pipeline(dir, first, store(), fake.url()).outcome, ordered_json({{"ok", 20}}));

    // A re-index that fails late (the third batch) leaves the old store whole.
    auto second = write_doc(dir, "second.pdf", word_doc(40, 20, "second"));
    // 8 inputs occur just in the last batch of 40 chunks (16, 16, 8); the probe and the earlier
    // batches succeed, so the failure comes after 32 chunks were embedded.
    fake.on("/api/embed", [](const Recorded& r) {
        return inputs_of(r) == 8 ? Reply{.status = 500, .body = "late"} : embed_reply(r);
    });
    auto failed = run_pipeline(dir, second, store(), fake.url());
    EXPECT_THAT(failed.error(), StartsWith("Embedding failed: "));
    EXPECT_EQ(folder_files(dir / "indexes"), std::vector<std::string>{"book.db"});
    {
        EXPECT_EQ(scalar(store(), "SELECT value FROM meta WHERE key='source'"), "first.pdf");
        EXPECT_EQ(scalar(store(), "SELECT COUNT(*) FROM chunk_embeddings"), "20");
    }

    // A successful one replaces it. A log of the old file that was never
    // checkpointed must not be replayed into the new one.
    fake.clear("/api/embed");
    const fs::path wal = dir / "indexes" / "book.db-wal";
    {
        auto old = db::open(store());
        ASSERT_TRUE(old);
        // Switching automatic checkpoints off keeps the inserted row in the log file.
        ASSERT_TRUE(old->exec("PRAGMA journal_mode=WAL; PRAGMA wal_autocheckpoint=0;"
                              "INSERT INTO meta VALUES ('stale', 'old log');"));
        // The log is copied while the connection is open: closing the last one checkpoints the log
        // and deletes it. Below, the copy is put back as if it had been left behind.
        fs::copy_file(wal, dir / "saved-wal");
    }
    fs::copy_file(dir / "saved-wal", wal, fs::copy_options::overwrite_existing);
    auto replaced = run_pipeline(dir, second, store(), fake.url());
    ASSERT_EQ(replaced.outcome, ordered_json({{"ok", 40}})) << replaced.err;
    EXPECT_EQ(folder_files(dir / "indexes"), std::vector<std::string>{"book.db"});
    EXPECT_EQ(scalar(store(), "SELECT value FROM meta WHERE key='source'"), "second.pdf");
    // Had the old log been applied to the new file, the stale row would turn up here.
    EXPECT_EQ(scalar(store(), "SELECT COUNT(*) FROM meta WHERE key='stale'"), "0");
    EXPECT_EQ(scalar(store(), "SELECT COUNT(*) FROM chunks"), "40");
}

// ---- cancellation ---------------------------------------------------------

TEST_F(IndexPipeline, CancelFlagIsHonouredUpToTheRebuild) {
    auto pdf = write_doc(dir, "book.pdf", word_doc(40, 20));
    struct Case {
        std::string cancel_on;
        bool completes;
        std::vector<std::string> embed_messages;  // of the "embed" stage
        // An upper bound, 4 being the probe and three batches: embedding can run alongside
        // reading, so how many requests went out before the cancel may vary.
        size_t embed_requests;
    };
    const std::vector<Case> cases = {
        // after chunking: no request at all
        {"extract", false, {}, 0},
        // once the book is read: nothing is written (the probe and batches
        // may have been embedded while it was read)
        {"embed:Connecting to Ollama\u2026", false, {"Connecting to Ollama\u2026"}, 4},
        // at a batch: the next batch is not written (the server may have
        // embedded it already)
        {"embed:16/40", false, {"Connecting to Ollama\u2026", "16/40"}, 4},
        // after the last batch
        {"embed:40/40", false, {"Connecting to Ollama\u2026", "16/40", "32/40", "40/40"}, 4},
        // once the rebuild began it runs to the end
        {"fts", true, {"Connecting to Ollama\u2026", "16/40", "32/40", "40/40"}, 4},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.cancel_on);
        fake.reset_log();
        auto run = run_pipeline(dir, pdf, store(), fake.url(), {.cancel_on = c.cancel_on});
        // The events are exact where the request counts are not: after a cancel no further batch
        // is reported.
        EXPECT_EQ(run.messages("embed"), c.embed_messages);
        EXPECT_LE(fake.count("/api/embed"), c.embed_requests);
        if (c.completes) {
            EXPECT_EQ(run.outcome, ordered_json({{"ok", 40}}));
            EXPECT_EQ(run.events.back(), (Event{"done", 1, 1, "Ready."}));
            fs::remove_all(dir / "indexes");
        } else {
            EXPECT_EQ(run.outcome, ordered_json({{"err", "Cancelled"}, {"scanned", false}}));
            EXPECT_TRUE(folder_files(dir / "indexes").empty());
        }
    }
}

TEST_F(IndexPipeline, CancellationStopsARequestInFlight) {
    auto pdf = write_doc(dir, "book.pdf", word_doc(40, 20));
    for (bool at_probe : {true, false}) {
        SCOPED_TRACE(at_probe ? "probe" : "batch");
        // The request is held until the fake is released, which comes only
        // after the run: the run ends only if the cancel abandons it.
        const fs::path held = dir / (at_probe ? "held-probe" : "held-batch");
        // Captures by value, as the handler stays registered after this pass of the loop has
        // ended. In the batch pass the probe is answered, so a batch is the request that hangs.
        fake.on("/api/embed", [at_probe, held](const Recorded& r) {
            if (!at_probe && is_probe(r)) return embed_reply(r);
            // This file is the signal to cancel, and it is written once the request has arrived,
            // so the cancel cannot come too early.
            testkit::write_all(held, "");
            return Reply{.hang = true};
        });
        auto running = std::async(std::launch::async,
                                  [&] { return run_pipeline(dir, pdf, store(), fake.url(), {.cancel_file = held}); });
        const bool ended = running.wait_for(std::chrono::minutes(3)) == std::future_status::ready;
        // Past the limit the hanging reply is let go, so that the run can end and get() returns;
        // the test then fails with a message instead of blocking.
        if (!ended) fake.release();
        auto run = running.get();
        ASSERT_TRUE(ended) << "the cancel did not abandon the request in flight";
        EXPECT_EQ(run.error(), "Cancelled");
        EXPECT_TRUE(fs::exists(held));
        EXPECT_TRUE(folder_files(dir / "indexes").empty());
    }
}

// ---- OCR jobs -------------------------------------------------------------

testkit::PdfDoc image_doc(size_t pages) {
    testkit::PdfDoc doc;
    // Grey pictures with no text, so the text layer counts 0 words.
    for (size_t i = 0; i < pages; ++i) doc.pages.push_back({.image = testkit::grey_image(200, 260)});
    return doc;
}

TEST_F(IndexPipeline, ScannedBookGoesToOcrOnlyInAnOcrJob) {
    auto pdf = write_doc(dir, "scan.pdf", image_doc(2));
    auto models = testkit::install_ocr_models(dir / "models");

    auto plain = run_pipeline(dir, pdf, store(), fake.url());
    EXPECT_EQ(plain.outcome, ordered_json({{"err", kNoTextLayer}, {"scanned", true}}));
    EXPECT_THAT(plain.err, Not(HasSubstr("OCR")));

    auto ocr = run_pipeline(dir, pdf, store(), fake.url(), {.ocr = true, .models_dir = models});
    EXPECT_THAT(ocr.err, HasSubstr("[native] 0 words from 2 pages\n"));
    EXPECT_THAT(ocr.err, HasSubstr("[chunk] only 0 words \u2014 falling back to OCR (2 pages)\u2026\n"));
    EXPECT_EQ(ocr.outcome["scanned"], false);
    EXPECT_THAT(ocr.error(), StartsWith("Chunking failed: "));
    // Frames without writing read as no text once the engine runs.
    EXPECT_EQ(ocr.error(),
              "Chunking failed: OCR produced no text \u2014 the PDF may be blank or the images unreadable.");
    // No text means no chunks, so the server is not asked, not even for the probe.
    EXPECT_EQ(fake.requests().size(), 0u);
    EXPECT_TRUE(folder_files(dir / "indexes").empty());

    // A cancellation that reaches the OCR run is a cancellation.
    auto cancelled = run_pipeline(dir, pdf, store(), fake.url(), {.ocr = true, .cancel_on = "extract"});
    // No models folder is named for this run; the answer has to be the cancel itself, without the
    // "Chunking failed: " prefix.
    EXPECT_EQ(cancelled.outcome, ordered_json({{"err", "Cancelled"}, {"scanned", false}}));
}

// A scanned page: a text page rendered to a JPEG image.
std::optional<testkit::PdfDoc> scanned_doc(const TempDir& dir, size_t pages) {
    if (!fs::exists("/usr/bin/pdftoppm")) return std::nullopt;
    testkit::PdfDoc text;
    for (size_t p = 0; p < pages; ++p) {
        std::vector<std::string> lines;
        // 12 lines of 11 words make 132 words a page, well over the 15 of a chunk even if some are
        // misread.
        for (int l = 0; l < 12; ++l)
            lines.push_back(fmt::format("The ranger walks the northern road at dawn on page {}.", p + 1));
        text.pages.push_back(testkit::text_page(lines, 14));
    }
    auto src = write_doc(dir, "text.pdf", text);
    // At 300 dots per inch a page of 8.5 by 11 inches becomes 2550 by 3300 pixels, the size given
    // to PdfImage below.
    auto r = testkit::run_program({"/usr/bin/pdftoppm", "-r", "300", "-jpeg", src.string(), (dir / "pg").string()});
    if (r.status != 0) return std::nullopt;
    testkit::PdfDoc scan;
    for (size_t p = 0; p < pages; ++p) {
        // pdftoppm pads page numbers to equal width, so this name fits up to nine pages; with
        // more, the file is not found and the result is empty.
        fs::path jpg = dir / fmt::format("pg-{}.jpg", p + 1);
        if (!fs::exists(jpg)) return std::nullopt;
        scan.pages.push_back({.image = testkit::PdfImage{2550, 3300, testkit::read_all(jpg), true, 3}});
    }
    return scan;
}

TEST_F(IndexPipeline, OcrJobIndexesAScannedBook) {
    auto models = testkit::install_ocr_models(dir / "models");
    auto doc = scanned_doc(dir, 2);
    // The fixture needs pdftoppm, so a machine without it skips the test.
    if (!doc) GTEST_SKIP() << "cannot render the scanned fixture";
    auto pdf = write_doc(dir, "scan.pdf", *doc);

    auto run = run_pipeline(dir, pdf, store(), fake.url(), {.ocr = true, .models_dir = models});
    ASSERT_TRUE(run.ok()) << run.error() << "\n" << run.err;
    EXPECT_GE(run.outcome["ok"].get<uint64_t>(), 2u);
    // Two pages give three messages: the start at 0 and one for each page finished. Their order is
    // not checked.
    EXPECT_THAT(run.messages("ocr"), testing::UnorderedElementsAre("OCR page 0/2", "OCR page 1/2", "OCR page 2/2"));
    EXPECT_THAT(run.err, testing::ContainsRegex("\\[ocr\\] [0-9]+ chars from 2 pages\n"));
    EXPECT_THAT(run.err, HasSubstr("[ocr] 2 page segments"));
    // Shows that words read from the pictures reached the search index.
    EXPECT_NE(scalar(store(), "SELECT COUNT(*) FROM chunks_fts WHERE chunks_fts MATCH 'ranger'"), "0");

    // Cancelled while the pages are read.
    auto cancelled = run_pipeline(dir, pdf, store(), fake.url(),
                                  {.ocr = true, .cancel_on = "ocr", .models_dir = models});
    EXPECT_EQ(cancelled.outcome, ordered_json({{"err", "Cancelled"}, {"scanned", false}}));
    // The earlier store is still the one in use.
    EXPECT_EQ(folder_files(dir / "indexes"), std::vector<std::string>{"book.db"});
}

}  // namespace
}  // namespace tomeva
