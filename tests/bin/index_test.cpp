#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <random>
#include <regex>
#include <sstream>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "index/store.hpp"
#include "kit/fake_ollama.hpp"
#include "kit/kit.hpp"
#include "kit/pdf_fixture.hpp"
#include "kit/sql_rows.hpp"
#include "support/sqlite.hpp"

namespace tomeva {
using testkit::sql_rows;

namespace {

namespace fs = std::filesystem;
using testing::HasSubstr;
using testkit::FakeOllama;
using testkit::ProcResult;
using testkit::TempDir;

const std::string kUsage = "Usage: tomeva-index --pdf <path> --db <path> [--ollama <url>] [--model <name>]\n";

ProcResult run_index(const std::vector<std::string>& args,
                     const std::vector<std::pair<std::string, std::string>>& env = {}) {
    std::vector<std::string> argv = {"/usr/bin/env", "-u", "TOMEVA_LOG", "NO_COLOR=1"};
    for (const auto& [k, v] : env) argv.push_back(k + "=" + v);
    argv.push_back((testkit::bin_dir() / "tomeva_index").string());
    argv.insert(argv.end(), args.begin(), args.end());
    return testkit::run_program(argv);
}

TEST(IndexCommandLine, UsageAndErrors) {
    struct Case {
        std::vector<std::string> args;
        int status;
        std::string out, err;
    };
    const std::vector<Case> cases = {
        {{}, 1, "", "Error: --pdf required\n"},
        {{"--pdf", "a.pdf"}, 1, "", "Error: --db required\n"},
        {{"--db", "a.db"}, 1, "", "Error: --pdf required\n"},
        {{"--pdf", "a.pdf", "--db", "a.db", "--verbose", "1"}, 1, "", "Error: Unknown argument: --verbose\n"},
        {{"--PDF", "a.pdf"}, 1, "", "Error: Unknown argument: --PDF\n"},
        {{"a.pdf"}, 1, "", "Error: Unknown argument: a.pdf\n"},
        {{"--pdf"}, 1, "", "Error: Missing value for --pdf\n"},
        {{"--pdf", "a.pdf", "--db"}, 1, "", "Error: Missing value for --db\n"},
        // Help wins wherever a flag stands, whatever follows or is missing.
        {{"-h"}, 0, kUsage, ""},
        {{"--pdf", "a.pdf", "--help"}, 0, kUsage, ""},
        {{"--db", "x", "-h", "--bogus"}, 0, kUsage, ""},
        // In a value position it is a value.
        {{"--pdf", "--help"}, 1, "", "Error: --db required\n"},
        {{"--bogus", "-h"}, 1, "", "Error: Unknown argument: --bogus\n"},
    };
    for (const auto& c : cases) {
        auto r = run_index(c.args);
        std::string shown = testing::PrintToString(c.args);
        EXPECT_EQ(r.status, c.status) << shown;
        EXPECT_EQ(r.out, c.out) << shown;
        EXPECT_EQ(r.err, c.err) << shown;
    }
}

TEST(IndexCommandLine, BrokenLogDirectiveIsReportedBeforeHelp) {
    auto r = run_index({"--help"}, {{"TOMEVA_LOG", "tomeva_lib=chatty"}});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, kUsage);
    EXPECT_THAT(r.err, testing::StartsWith("ignoring `tomeva_lib=chatty`: error parsing level filter"));
}

// ---- runs against the fake model server ---------------------------------

constexpr size_t kWidth = 8;

// A PDF whose pages hold the given lines.
std::string tiny_pdf(const std::vector<std::vector<std::string>>& pages) {
    return testkit::pdf_bytes(testkit::text_doc(pages, 11));
}

// `pages` pages of `words` distinct words each, eight words to a line. The
// words are long enough that a page's 150-byte tail holds under 15 of them,
// so a page of 15 words or more gives exactly one chunk.
std::vector<std::vector<std::string>> word_pages(size_t pages, size_t words) {
    return testkit::word_lines(pages, words, 8,
                               [](size_t p, size_t w) { return fmt::format("page{:02}word{:02}", p + 1, w + 1); });
}

std::string header(std::string_view title) {
    std::string line = "\u2500\u2500 " + std::string(title) + " ";
    for (size_t k = 4 + title.size(); k < 56; ++k) line += "\u2500";
    return line + "\n";
}

const std::string kRule(60, '=');

// The staged stores ("*.tmp" and their companions) in a folder.
std::vector<std::string> staged_siblings(const fs::path& dir) {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir))
        if (e.path().filename().string().find(".tmp") != std::string::npos)
            names.push_back(e.path().filename().string());
    return names;
}

struct RunOutput {
    ProcResult proc;
    std::string error;   // standard error without the library's "[tag] ..." lines
    std::string report;  // standard output without the log lines, numbers masked
    std::vector<std::string> logs;  // "LEVEL target: message" of each log line, in order
};

// Log lines carry a time stamp; the rest of standard output is the report.
RunOutput split_output(ProcResult proc) {
    static const std::regex log_line(
        R"((\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}Z) +(ERROR|WARN|INFO|DEBUG|TRACE) ([^ ]+): ([^\n]*)\n)");
    RunOutput out;
    std::string rest;
    auto begin = std::sregex_iterator(proc.out.begin(), proc.out.end(), log_line);
    size_t pos = 0;
    for (auto it = begin; it != std::sregex_iterator(); ++it) {
        rest += proc.out.substr(pos, size_t(it->position()) - pos);
        out.logs.push_back(fmt::format("{} {}: {}", (*it)[2].str(), (*it)[3].str(), (*it)[4].str()));
        pos = size_t(it->position() + it->length());
    }
    rest += proc.out.substr(pos);
    rest = std::regex_replace(rest, std::regex(R"(\(\d+\.\d/s  ETA \d+s\))"), "(R/s  ETA Ts)");
    rest = std::regex_replace(rest, std::regex(R"(Done in \d+\.\ds)"), "Done in Ts");
    rest = std::regex_replace(rest, std::regex(R"(Index size: \d+\.\d MB)"), "Index size: S MB");
    out.report = rest;
    static const std::regex plain_line(R"(\[[a-z_]+\] .*)");
    std::istringstream err(proc.err);
    for (std::string line; std::getline(err, line);)
        if (!std::regex_match(line, plain_line)) out.error += line + "\n";
    out.proc = std::move(proc);
    return out;
}

RunOutput index_book(const std::string& pdf, const std::string& db, const std::string& url,
                     std::vector<std::string> extra = {}) {
    auto args = testkit::index_program_args(pdf, db, url);
    args.erase(args.begin());  // run_index names the program
    args.insert(args.end(), extra.begin(), extra.end());
    return split_output(run_index(args));
}

std::string banner(const std::string& pdf, const std::string& db, const std::string& url,
                   const std::string& model = "nomic-embed-text") {
    return fmt::format("\n{0}\n  Tomeva Indexer\n  PDF:    {1}\n  DB:     {2}\n  Model:  {3}\n  Ollama: {4}\n{0}\n\n",
                       kRule, pdf, db, model, url);
}

std::string step1(uint64_t n, uint64_t avg) {
    std::string s = header("Step 1: Chunk") + fmt::format("  {} chunks (avg {} words)\n\n", n, avg);
    s += "  Element types detected:\n";
    if (n > 0) s += fmt::format("    {:>6}  paragraph\n", n);
    return s + "\n";
}

std::string steps2to4(uint64_t n) {
    std::string s = header("Step 2: Connect to Ollama") + fmt::format("  Embedding dimension: {}\n\n", kWidth);
    s += header("Step 3: Init database") + "  Database initialised\n\n";
    s += header("Step 4: Embed & Store");
    for (uint64_t k = std::min<uint64_t>(16, n); k > 0; k = k == n ? 0 : std::min<uint64_t>(k + 16, n))
        s += fmt::format("  {}/{} chunks  (R/s  ETA Ts)   \r", k, n);
    return s;
}

std::string full_report(const std::string& pdf, const std::string& db, const std::string& url, uint64_t n,
                        uint64_t avg) {
    return banner(pdf, db, url) + step1(n, avg) + steps2to4(n) + "\n  Done in Ts\n\n" +
           header("Step 5: Build FTS index") +
           fmt::format("\n{0}\n  Done. {1} chunks indexed.\n  Index size: S MB\n  Ready to query:\n"
                       "  tomeva-query --dbs {2} --query \"your question\"\n{0}\n\n",
                       kRule, n, db);
}

std::string one(const std::string& db_path, const std::string& sql) {
    auto r = sql_rows(db_path, sql);
    return r.size() == 1 ? r[0] : "<" + std::to_string(r.size()) + " rows>";
}

const std::vector<std::string> kReducedColumns = {
    "id", "page", "pages", "text", "full_text", "word_count", "element_types", "heading",
    "is_chargen", "is_lexicon", "is_system_trait", "is_core_mechanic", "is_antagonist"};

// The store as the index program leaves it: three meta rows, n chunks with
// their vectors and full-text rows, five flag columns all 0.
void expect_reduced_store(const std::string& db, const std::string& source, uint64_t n) {
    EXPECT_EQ(one(db, "SELECT value FROM meta WHERE key='source'"), source);
    EXPECT_EQ(one(db, "SELECT value FROM meta WHERE key='embedding_dim'"), std::to_string(kWidth));
    EXPECT_TRUE(std::regex_match(one(db, "SELECT value FROM meta WHERE key='indexed_at'"),
                                 std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d+)?\+00:00)")));
    EXPECT_EQ(one(db, "SELECT count(*) FROM meta"), "3");
    EXPECT_EQ(sql_rows(db, "SELECT name FROM pragma_table_info('chunks') ORDER BY cid"), kReducedColumns);
    EXPECT_EQ(one(db, "SELECT count(*), coalesce(min(id), -1), coalesce(max(id), -1) FROM chunks"),
              fmt::format("{}|{}|{}", n, n ? 0 : -1, int64_t(n) - 1));
    EXPECT_EQ(one(db, "SELECT count(*) FROM chunks WHERE is_chargen + is_lexicon + is_system_trait + "
                      "is_core_mechanic + is_antagonist <> 0"),
              "0");
    EXPECT_EQ(one(db, "SELECT count(*) FROM chunks WHERE text <> full_text OR pages <> '[' || page || ']' "
                      "OR element_types <> '[\"paragraph\"]' OR heading IS NOT NULL"),
              "0");
    EXPECT_EQ(one(db, "SELECT count(*) FROM chunk_embeddings"), std::to_string(n));
}

// Nearest-vector and full-text look-ups find a stored chunk by its own text.
void expect_searchable(const std::string& db_path, uint64_t id) {
    auto store = db::open(db_path);
    ASSERT_TRUE(store);
    auto text = store->prepare("SELECT text FROM chunks WHERE id = ?1");
    ASSERT_TRUE(text);
    text->bind(1, int64_t(id));
    ASSERT_TRUE(text->step().value_or(false));
    const std::string chunk_text = text->col_text(0);

    auto blob = db::f32_blob(FakeOllama::embed(chunk_text, kWidth));
    auto knn = store->prepare("SELECT chunk_id, distance FROM chunk_embeddings WHERE embedding MATCH ?1 AND k = 1");
    ASSERT_TRUE(knn) << knn.error().message;
    knn->bind_blob(1, {reinterpret_cast<const unsigned char*>(blob.data()), blob.size()});
    ASSERT_TRUE(knn->step().value_or(false));
    EXPECT_NEAR(knn->col_double(1), 0.0, 1e-5);

    // A whole ASCII token of the chunk, quoted as an FTS string.
    static const std::regex token(R"((^|[\x01-\x2f\x3a-\x40\x5b-\x60\x7b-\x7f])([A-Za-z0-9]{4,})(?=$|[\x01-\x2f\x3a-\x40\x5b-\x60\x7b-\x7f]))");
    std::smatch m;
    std::string word = std::regex_search(chunk_text, m, token) ? m[2].str() : "";
    ASSERT_GE(word.size(), 4u) << chunk_text;
    auto fts = store->prepare("SELECT count(*) FROM chunks_fts WHERE chunks_fts MATCH ?1");
    ASSERT_TRUE(fts);
    fts->bind(1, "\"" + word + "\"");
    ASSERT_TRUE(fts->step().value_or(false));
    EXPECT_GE(fts->col_int(0), 1) << word;
}

std::vector<std::string> log_messages(const RunOutput& run, const std::string& target) {
    std::vector<std::string> out;
    std::string prefix = " " + target + ": ";
    for (const auto& l : run.logs)
        if (auto at = l.find(prefix); at != std::string::npos) out.push_back(l.substr(0, at) + ": " + l.substr(at + prefix.size()));
    return out;
}

class IndexRealBook : public testing::TestWithParam<std::string> {};

TEST_P(IndexRealBook, PrintsTheReportAndWritesTheStore) {
    const fs::path pdf = GetParam();
    if (!fs::exists(pdf)) GTEST_SKIP() << pdf << " is not installed";
    TempDir tmp;
    FakeOllama server;
    server.set_embed_width(kWidth);
    const std::string db = (tmp / "nested" / "folder" / "book.db").string();

    auto run = index_book(pdf.string(), db, server.url());
    ASSERT_EQ(run.proc.status, 0) << run.proc.err;

    const uint64_t n = std::stoull(one(db, "SELECT count(*) FROM chunks"));
    const uint64_t avg = n ? std::stoull(one(db, "SELECT sum(word_count) FROM chunks")) / n : 0;
    ASSERT_GT(n, 100u);
    EXPECT_EQ(run.report, full_report(pdf.string(), db, server.url(), n, avg));
    expect_reduced_store(db, pdf.filename().string(), n);
    expect_searchable(db, n / 2);
    EXPECT_EQ(one(db, "SELECT count(*) FROM sqlite_master WHERE name IN ('terms', 'index_meta')"), "0");

    // One probe, one model check, one request per 16 chunks.
    EXPECT_EQ(server.count("/api/tags"), 1u);
    EXPECT_EQ(server.count("/api/embed"), 1 + (n + 15) / 16);

    // The library's events, in the order of the steps.
    auto chunk_log = log_messages(run, "tomeva_lib::pipeline::chunk");
    ASSERT_EQ(chunk_log.size(), 2u);
    EXPECT_EQ(chunk_log[0], "INFO: Chunking: " + pdf.string());
    EXPECT_TRUE(std::regex_match(
        chunk_log[1], std::regex(fmt::format(R"(INFO: native: \d+/\d+ pages extracted, (\d+ pages skipped \(TOC/index\), )?{} chunks)", n))))
        << chunk_log[1];
    EXPECT_EQ(log_messages(run, "tomeva_lib::pipeline::store"),
              (std::vector<std::string>{fmt::format("INFO: DB initialised: {} (dim={})", db, kWidth),
                                        "INFO: FTS index built"}));
    auto embed_log = log_messages(run, "tomeva_lib::pipeline::embed");
    ASSERT_EQ(embed_log.size(), 1 + (n + 15) / 16);
    EXPECT_EQ(embed_log[0], fmt::format("INFO: Embedding {} chunks with nomic-embed-text (batch 16)", n));
    EXPECT_THAT(embed_log.back(), testing::StartsWith(fmt::format("INFO: Embedded {}/{} (", n, n)));
    EXPECT_EQ(run.logs.size(), 2 + 2 + embed_log.size());

    // Log lines sit between the report lines of their steps.
    const auto& out = run.proc.out;
    EXPECT_LT(out.find(header("Step 3: Init database")), out.find("DB initialised:"));
    EXPECT_LT(out.find("DB initialised:"), out.find("  Database initialised\n"));
    EXPECT_LT(out.find(header("Step 5: Build FTS index")), out.find("FTS index built"));
    EXPECT_LT(out.find("FTS index built"), out.find("  Done. "));
}

INSTANTIATE_TEST_SUITE_P(
    DebianPdfs, IndexRealBook,
    testing::Values("/usr/share/doc/texlive-doc/latex/lshort-english/lshort.pdf",
                    "/usr/share/doc/texlive-doc/plain/impatient/book.pdf",
                    "/usr/share/doc/texlive-doc/plain/texbytopic/TeXbyTopic.pdf",
                    "/usr/share/doc/c++-annotations/cplusplus.pdf", "/usr/share/R/doc/manual/fullrefman.pdf",
                    (testkit::fixture_dir() / "srd-sample.pdf").string()),
    [](const testing::TestParamInfo<std::string>& info) {
        std::string name = fs::path(info.param).stem().string();
        std::erase_if(name, [](char c) { return !std::isalnum(static_cast<unsigned char>(c)); });
        return name;
    });

TEST(IndexProgram, BackIndexPagesAreSkipped) {
    TempDir tmp;
    FakeOllama server;
    server.set_embed_width(kWidth);
    const std::string pdf = "/usr/share/doc/texlive-doc/latex/lshort-english/lshort.pdf";
    if (!fs::exists(pdf)) GTEST_SKIP();
    auto run = index_book(pdf, (tmp / "lshort.db").string(), server.url());
    ASSERT_EQ(run.proc.status, 0);
    EXPECT_THAT(run.proc.err, HasSubstr("[chunk] skipping back-index pages "));
    auto chunk_log = log_messages(run, "tomeva_lib::pipeline::chunk");
    ASSERT_EQ(chunk_log.size(), 2u);
    EXPECT_THAT(chunk_log[1], HasSubstr("pages skipped (TOC/index)"));
}

TEST(IndexProgram, TooLittleTextIsRefusedBeforeTheStore) {
    TempDir tmp;
    FakeOllama server;
    const std::string pdf = (tmp / "thin.pdf").string();
    testkit::write_all(pdf, tiny_pdf(word_pages(2, 20)));
    const std::string db = (tmp / "out" / "thin.db").string();

    // A password in the server address is not shown.
    const std::string url = "http://user:secret@127.0.0.1:" + std::to_string(server.port());
    auto run = index_book(pdf, db, url);
    EXPECT_EQ(run.proc.status, 1);
    EXPECT_EQ(run.error, "Error: This PDF has no selectable text layer. Use OCR to index scanned documents.\n");
    EXPECT_EQ(run.report, banner(pdf, db, "http://***@127.0.0.1:" + std::to_string(server.port())) +
                              header("Step 1: Chunk"));
    EXPECT_FALSE(fs::exists(tmp / "out"));
    EXPECT_TRUE(server.requests().empty());
}

TEST(IndexProgram, NoChunksStillCreatesTheStore) {
    TempDir tmp;
    FakeOllama server;
    server.set_embed_width(kWidth);
    const std::string pdf = (tmp / "short-pages.pdf").string();
    testkit::write_all(pdf, tiny_pdf(word_pages(6, 10)));  // 60 words, every page under 15
    const std::string db = (tmp / "short.db").string();

    auto run = index_book(pdf, db, server.url());
    ASSERT_EQ(run.proc.status, 0) << run.proc.err;
    EXPECT_EQ(run.report, full_report(pdf, db, server.url(), 0, 0));
    expect_reduced_store(db, "short-pages.pdf", 0);
    EXPECT_EQ(server.count("/api/embed"), 1u);  // the probe only
    EXPECT_EQ(server.count("/api/tags"), 0u);
    EXPECT_TRUE(log_messages(run, "tomeva_lib::pipeline::embed").empty());
}

// A reply with the fake's vectors for the texts of an embed request.
testkit::Reply embed_reply(const testkit::Recorded& r) {
    auto body = nlohmann::json::parse(r.body);
    nlohmann::json vecs = nlohmann::json::array();
    for (const auto& t : body["input"]) vecs.push_back(FakeOllama::embed(t.get<std::string>(), kWidth));
    testkit::Reply rep;
    rep.body = nlohmann::json{{"embeddings", vecs}}.dump();
    return rep;
}

TEST(IndexProgram, SeventeenChunksInTwoBatchesAndAFailingSecondBatch) {
    TempDir tmp;
    FakeOllama server;
    server.set_embed_width(kWidth);
    const std::string pdf = (tmp / "seventeen.pdf").string();
    testkit::write_all(pdf, tiny_pdf(word_pages(17, 20)));
    const std::string db = (tmp / "seventeen.db").string();

    auto run = index_book(pdf, db, server.url(), {"--model", "other-model", "--model", "nomic-embed-text"});
    ASSERT_EQ(run.proc.status, 0) << run.proc.err;
    EXPECT_EQ(run.report, full_report(pdf, db, server.url(), 17, 20));
    expect_reduced_store(db, "seventeen.pdf", 17);
    EXPECT_EQ(one(db, "SELECT group_concat(page) FROM (SELECT page FROM chunks ORDER BY id)"),
              "1,2,3,4,5,6,7,8,9,10,11,12,13,14,15,16,17");
    auto embeds = server.requests("/api/embed");
    ASSERT_EQ(embeds.size(), 3u);
    EXPECT_EQ(nlohmann::json::parse(embeds[1].body)["input"].size(), 16u);
    EXPECT_EQ(nlohmann::json::parse(embeds[2].body)["input"].size(), 1u);
    EXPECT_EQ(nlohmann::json::parse(embeds[2].body)["model"], "nomic-embed-text");

    // The second batch fails: the first stays committed, the run says where it stopped.
    std::atomic<int> calls = 0;  // counted on the server's threads
    server.on("/api/embed", [&](const testkit::Recorded& r) {
        if (++calls < 3) return embed_reply(r);
        testkit::Reply rep;
        rep.status = 500;
        rep.body = "model crashed";
        return rep;
    });
    auto failed = index_book(pdf, db, server.url());
    EXPECT_EQ(failed.proc.status, 1);
    EXPECT_EQ(failed.error,
              "Error: Embedding failed at chunk 16\n\nCaused by:\n"
              "    Ollama embed API returned 500 Internal Server Error: model crashed\n");
    EXPECT_EQ(failed.report, banner(pdf, db, server.url()) + step1(17, 20) + steps2to4(17).substr(
                                 0, steps2to4(17).find("  17/17")));
    // The store of the earlier run is untouched and nothing partial is left.
    expect_reduced_store(db, "seventeen.pdf", 17);
    EXPECT_EQ(staged_siblings(tmp.path()), std::vector<std::string>{});

    // Vectors no store can hold in the second batch: a value that is no
    // finite number, a width that changes within the book.
    struct Unusable {
        std::string raw;  // the first number of the batch's first vector
        size_t width;
        std::string cause;
    };
    for (const Unusable& u : {Unusable{"Infinity", kWidth, "the vector of chunk 16 holds a value that is not a finite "
                                                           "number (NaN or infinite)"},
                              Unusable{"", kWidth / 2, "vector width changed from 8 to 4"}}) {
        SCOPED_TRACE(u.cause);
        calls = 0;
        server.on("/api/embed", [&calls, u](const testkit::Recorded& r) {
            if (++calls < 3) return embed_reply(r);
            if (u.raw.empty()) return FakeOllama::embed_reply(r, u.width);
            return FakeOllama::embed_reply(r, u.width, {}, std::pair<size_t, std::string>{0, u.raw});
        });
        auto unusable = index_book(pdf, db, server.url());
        EXPECT_EQ(unusable.proc.status, 1);
        EXPECT_EQ(unusable.error, "Error: Embedding failed at chunk 16\n\nCaused by:\n    " + u.cause + "\n");
        expect_reduced_store(db, "seventeen.pdf", 17);
    }
}

// The size is the file's own once the store is closed (not 0.0 for rows
// still in the write-ahead log).
TEST(IndexProgram, IndexSizeIsTheClosedStoreFile) {
    TempDir tmp;
    FakeOllama server;
    server.set_embed_width(kWidth);
    const std::string pdf = (tmp / "small.pdf").string();
    testkit::write_all(pdf, tiny_pdf(word_pages(3, 20)));
    const std::string db = (tmp / "small.db").string();
    auto run = index_book(pdf, db, server.url());
    ASSERT_EQ(run.proc.status, 0) << run.proc.err;
    std::smatch m;
    ASSERT_TRUE(std::regex_search(run.proc.out, m, std::regex(R"(Index size: (\d+\.\d) MB)")));
    EXPECT_EQ(m[1].str(), fmt::format("{:.1f}", double(fs::file_size(db)) / 1048576.0));
    EXPECT_NE(m[1].str(), "0.0");
    EXPECT_FALSE(fs::exists(db + "-wal"));
}

// Indexes a 5-page old.pdf into `db` and writes a `pages`-page book.pdf
// beside it; answers book.pdf's path.
std::string old_store_and_book(const fs::path& dir, FakeOllama& server, const std::string& db, int pages) {
    const std::string old_pdf = (dir / "old.pdf").string();
    testkit::write_all(old_pdf, tiny_pdf(word_pages(5, 20)));
    EXPECT_EQ(index_book(old_pdf, db, server.url()).proc.status, 0);
    const std::string pdf = (dir / "book.pdf").string();
    testkit::write_all(pdf, tiny_pdf(word_pages(pages, 20)));
    return pdf;
}

// Waits (two minutes at most) for the file to exist.
void wait_for_file(const fs::path& p) {
    const auto guard = std::chrono::steady_clock::now() + std::chrono::minutes(2);
    while (!fs::exists(p) && std::chrono::steady_clock::now() < guard)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

// Killed at any moment, the program leaves the earlier store whole; the
// next run leaves no temporary behind. A round kills it at its start or
// while the fake holds the k-th embedding request (the probe is the first,
// then four batches), which it holds until the kill: no run ends before.
TEST(IndexProgram, KilledAtRandomPointsKeepsTheOldStore) {
    TempDir tmp;
    FakeOllama server;
    server.set_embed_width(kWidth);
    const std::string db = (tmp / "book.db").string();
    const std::string pdf = old_store_and_book(tmp.path(), server, db, 64);
    const auto seed = testkit::kill_seed();
    std::mt19937 rng(seed);
    std::uniform_int_distribution<size_t> when(0, 5);
    for (int round = 0; round < 8; ++round) {
        const size_t k = when(rng);
        SCOPED_TRACE(fmt::format("killed at embedding request {} (TOMEVA_KILL_SEED={})", k, seed));
        FakeOllama holding;  // its hanging replies end with it
        holding.set_embed_width(kWidth);
        auto seen = std::make_shared<std::atomic<size_t>>(0);
        holding.on("/api/embed", [k, seen](const testkit::Recorded& r) {
            if (++*seen >= k) return testkit::Reply{.hang = true};
            return embed_reply(r);
        });
        std::function<bool()> held;
        if (k > 0) held = [&holding, k] { return holding.count("/api/embed") >= k; };
        EXPECT_TRUE(testkit::kill_program_when(testkit::index_program_args(pdf, db, holding.url()), held,
                                               std::chrono::microseconds(0)));
        expect_reduced_store(db, "old.pdf", 5);
        EXPECT_EQ(one(db, "PRAGMA integrity_check"), "ok");
        // At most the killed run's own (the next run sweeps it).
        auto left = staged_siblings(tmp.path());
        EXPECT_LE(std::count_if(left.begin(), left.end(), [](const std::string& f) { return f.ends_with(".tmp"); }),
                  1);
    }
    ASSERT_EQ(index_book(pdf, db, server.url()).proc.status, 0);
    expect_reduced_store(db, "book.pdf", 64);
    EXPECT_EQ(staged_siblings(tmp.path()), std::vector<std::string>{});
}

// Page trees of every shape are read whole, each node once: a chain as deep
// as its 60 pages, 40 nodes each listing the node below twice, a root that
// claims two billion pages. A run that does not end in a minute is a hang.
TEST(IndexProgram, PageTreesAreReadWhole) {
    TempDir tmp;
    FakeOllama server;
    server.set_embed_width(kWidth);
    for (const auto& c : testkit::kPageTreeCases) {
        SCOPED_TRACE(c.name);
        testkit::PdfDoc doc = testkit::text_doc(word_pages(c.pages, 80), 11);
        c.shape(doc);
        const std::string pdf = (tmp / "tree.pdf").string(), db = (tmp / "tree.db").string();
        testkit::write_pdf(pdf, doc);
        auto args = testkit::index_program_args(pdf, db, server.url());
        args.insert(args.begin(), {"/usr/bin/env", "-u", "TOMEVA_LOG", "NO_COLOR=1", "/usr/bin/timeout", "60"});
        auto run = testkit::run_program(args);
        ASSERT_EQ(run.status, 0) << run.err;
        EXPECT_EQ(one(db, "SELECT COUNT(DISTINCT page) || ' ' || MIN(page) || ' ' || MAX(page) FROM chunks"),
                  fmt::format("{} 1 {}", c.pages, c.pages));
    }
}

// A reader that goes away (`| head -c 10`) ends the run with an error and
// status 1, not with SIGPIPE, and the old store stays.
TEST(IndexProgram, ReaderThatGoesAwayKeepsTheOldStore) {
    TempDir tmp;
    FakeOllama server;
    server.set_embed_width(kWidth);
    const std::string db = (tmp / "book.db").string();
    const std::string pdf = old_store_and_book(tmp.path(), server, db, 8);
    // The reader is gone before the first reply: every later write fails.
    const fs::path gone = tmp / "reader-gone";
    server.on("/api/embed", [gone](const testkit::Recorded& r) {
        wait_for_file(gone);
        return embed_reply(r);
    });
    std::string cmd;
    for (const auto& a : testkit::index_program_args(pdf, db, server.url())) cmd += "'" + a + "' ";
    cmd += "| { head -c 10 >/dev/null; exec 0<&-; touch '" + gone.string() + "'; }; echo \"${PIPESTATUS[0]}\"";
    auto r = testkit::run_program({"/usr/bin/env", "--default-signal=PIPE", "NO_COLOR=1", "/bin/bash", "-c", cmd});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(std::stoi(r.out), 1) << r.err;
    EXPECT_THAT(r.err, HasSubstr("Error: Cannot write to standard output\n\nCaused by:\n    Broken pipe"));
    expect_reduced_store(db, "old.pdf", 5);
    EXPECT_EQ(staged_siblings(tmp.path()), std::vector<std::string>{});
}

TEST(IndexProgram, ModelNotInstalledLeavesAnEmptyStore) {
    TempDir tmp;
    FakeOllama server;
    server.set_embed_width(kWidth);
    server.set_models({"mxbai-embed-large:latest", "qwen3:latest"});
    const std::string pdf = (tmp / "book.pdf").string();
    testkit::write_all(pdf, tiny_pdf(word_pages(3, 20)));
    const std::string db = (tmp / "book.db").string();

    auto run = index_book(pdf, db, server.url());
    EXPECT_EQ(run.proc.status, 1);
    EXPECT_EQ(run.error,
              "Error: Model 'nomic-embed-text' not found.\nAvailable: mxbai-embed-large:latest, qwen3:latest\n"
              "Run: ollama pull nomic-embed-text\n");
    EXPECT_EQ(run.report, banner(pdf, db, server.url()) + step1(3, 20) + steps2to4(0));
    // A failed fresh run leaves no store that could pass for a complete one.
    EXPECT_FALSE(fs::exists(db));
    EXPECT_EQ(staged_siblings(tmp.path()), std::vector<std::string>{});
}

TEST(IndexProgram, FailuresBeforeTheStoreTouchNothing) {
    TempDir tmp;
    FakeOllama server;
    server.set_embed_width(kWidth);
    const std::string pdf = (tmp / "book.pdf").string();
    testkit::write_all(pdf, tiny_pdf(word_pages(3, 20)));
    testkit::write_all(tmp / "plain-file", "not a folder");

    // Server unreachable at the probe.
    const std::string unreachable = fmt::format("http://127.0.0.1:{}", testkit::unused_port());
    auto offline = index_book(pdf, (tmp / "a.db").string(), unreachable);
    EXPECT_EQ(offline.proc.status, 1);
    EXPECT_THAT(offline.error, testing::StartsWith("Error: Failed to connect to Ollama\n\nCaused by:\n    "));
    EXPECT_EQ(offline.report,
              banner(pdf, (tmp / "a.db").string(), unreachable) + step1(3, 20) + header("Step 2: Connect to Ollama"));
    EXPECT_FALSE(fs::exists(tmp / "a.db"));

    // An error status at the probe.
    server.on("/api/embed", [](const testkit::Recorded&) {
        testkit::Reply rep;
        rep.status = 404;
        rep.body = R"({"error":"model not found"})";
        return rep;
    });
    auto refused = index_book(pdf, (tmp / "b.db").string(), server.url());
    EXPECT_EQ(refused.error, "Error: Ollama embed API returned 404 Not Found: {\"error\":\"model not found\"}\n");
    EXPECT_FALSE(fs::exists(tmp / "b.db"));

    // A store folder that cannot be created.
    server.clear("/api/embed");
    const std::string blocked = (tmp / "plain-file" / "c.db").string();
    auto no_dir = index_book(pdf, blocked, server.url());
    EXPECT_EQ(no_dir.proc.status, 1);
    EXPECT_THAT(no_dir.error, testing::StartsWith(fmt::format("Error: Cannot create index dir: {}\n\nCaused by:\n    ",
                                                                 (tmp / "plain-file").string())));
    EXPECT_THAT(no_dir.report, testing::EndsWith(header("Step 3: Init database")));

    // A log of the store that is a named pipe: named with its kind, and left.
    const std::string piped = (tmp / "d.db").string();
    ASSERT_EQ(::mkfifo((piped + "-wal").c_str(), 0600), 0);
    auto pipe = index_book(pdf, piped, server.url());
    EXPECT_EQ(pipe.proc.status, 1);
    EXPECT_EQ(pipe.error, fmt::format("Error: Cannot open database: {}\n\nCaused by:\n    {}-wal is not a regular file "
                                      "(a named pipe)\n",
                                      piped, piped));
    EXPECT_THAT(pipe.report, testing::EndsWith(header("Step 3: Init database")));
    EXPECT_TRUE(fs::is_fifo(piped + "-wal"));
    EXPECT_FALSE(fs::exists(piped));
}

TEST(IndexProgram, RebuildsADesktopStoreInPlaceKeepingItsTermTables) {
    TempDir tmp;
    FakeOllama server;
    server.set_embed_width(kWidth);
    const std::string db = (tmp / "desktop.db").string();
    {
        auto store = create_store(db, "Old Book.pdf", kWidth);
        ASSERT_TRUE(store);
        ASSERT_TRUE(create_term_tables(*store));
        for (const auto& kind : kTaggedSectionKinds) ASSERT_TRUE(ensure_flag_column(*store, kind.kind));
        ASSERT_TRUE(store->exec("INSERT INTO terms (term, weight) VALUES ('grappling', 0.5);"
                                "INSERT INTO index_meta VALUES ('total_terms', '1');"
                                "INSERT INTO chunks (id, page, pages, text, full_text, word_count, element_types) "
                                "VALUES (99, 1, '[1]', 'old', 'old', 1, '[\"paragraph\"]');"));
    }
    const std::string pdf = (tmp / "new.pdf").string();
    testkit::write_all(pdf, tiny_pdf(word_pages(3, 20)));

    auto run = index_book(pdf, db, server.url());
    ASSERT_EQ(run.proc.status, 0) << run.proc.err;
    expect_reduced_store(db, "new.pdf", 3);
    EXPECT_EQ(one(db, "SELECT term FROM terms"), "grappling");
    EXPECT_EQ(one(db, "SELECT value FROM index_meta WHERE key = 'total_terms'"), "1");
}

}  // namespace
}  // namespace tomeva
