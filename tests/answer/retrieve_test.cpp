/*
 * Exercises retrieval over book stores, from opening one file to hybrid search over many and on to
 * stores written by the indexing programs. The hand-made cases describe a store as a StoreLayout,
 * write it with make_store, open it with open_all, search through the retrieve helper and compare
 * short keys. Their vectors lie along one axis and the default query is the zero vector, so
 * expected distances and orders can be worked out by hand. Damaged or partial states are reached
 * by altering a finished store with plain SQL. The last tests add a fake embedding server and
 * separate programs, and also look at the files left on disk.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <optional>
#include <set>
#include <thread>
#include <sstream>
#include <sys/stat.h>

#include <fmt/format.h>

#include "answer/retrieve.hpp"
#include "index/index_pipeline.hpp"
#include "index/store.hpp"
#include "kit/fake_ollama.hpp"
#include "kit/in_process.hpp"
#include "kit/kit.hpp"
#include "kit/log_capture.hpp"
#include "kit/sql_rows.hpp"

using namespace tomeva;
using testing::ElementsAre;
using testing::HasSubstr;
using testing::Not;
using testing::StartsWith;
using testkit::sql_rows;
using testkit::TempDir;

namespace fs = std::filesystem;

namespace {

// Width of the vectors in hand-made stores. at_distance spells out four components, so it has to
// change together with this value.
constexpr size_t kWidth = 4;

// One chunk for make_store to write. The id becomes the chunk id shown by keys(), and the page is
// independent of it, which the page-order test relies on.
struct Row {
    int64_t id;
    int64_t page;
    std::string text;
    float d;  // distance from the zero query vector; below 0: no vector
};

// Marks a row that only full-text search can find. make_store tests for a distance below zero and
// deletes the embedding of such a row.
constexpr float kNoVector = -1.0f;

// Describes a whole store for make_store. Leaving `terms` unset means no term tables at all, while
// an empty list creates them without rows. With `fts` false the full-text table is dropped after
// it was built.
struct StoreLayout {
    std::vector<Row> rows;
    std::optional<std::vector<std::pair<std::string, double>>> terms;
    bool fts = true;
    std::string source = "Book.pdf";
};

// The vector of a row: its distance (L2) from the zero vector is `d`.
std::vector<float> at_distance(float d) { return {d, 0, 0, 0}; }
// Query vector at the origin. Its L2 distance to {d, 0, 0, 0} is sqrt(d * d) = d, so a row's `d`
// comes back as its distance, up to float rounding.
const std::vector<float> kZero(kWidth, 0.0f);

// Writes the chunks with their vectors, builds the full-text index, then takes away what the
// layout excludes. Returning the path lets calls be nested in open_all. Failures are recorded with
// EXPECT_TRUE and the function goes on, because ASSERT_TRUE cannot be used in a function that
// returns a value.
fs::path make_store(const fs::path& path, const StoreLayout& layout) {
    auto store = create_store(path, layout.source, kWidth);
    EXPECT_TRUE(store) << store.error().full();
    std::vector<Chunk> chunks;
    std::vector<std::vector<float>> vecs;
    for (const auto& r : layout.rows) {
        Chunk c;
        c.id = uint64_t(r.id);
        c.page = uint64_t(r.page);
        c.pages = {c.page};
        c.text = c.full_text = r.text;
        c.word_count = 3;
        chunks.push_back(c);
        vecs.push_back(at_distance(r.d));
    }
    // The batch holds pointers into `chunks`, so it is built only once that vector has stopped
    // growing; a later push_back could move the chunks and leave the pointers dangling.
    std::vector<ChunkVector> batch;
    for (size_t i = 0; i < chunks.size(); ++i) batch.push_back({&chunks[i], vecs[i]});
    EXPECT_TRUE(store_chunk_batch(*store, batch));
    EXPECT_TRUE(rebuild_fts(*store));
    // Every row was stored with a vector, those marked kNoVector with {-1, 0, 0, 0}. Deleting
    // these embeddings leaves the chunk and its full-text entry in place: vector search misses it,
    // full-text search still finds it.
    for (const auto& r : layout.rows) {
        if (r.d < 0) {
            EXPECT_TRUE(store->exec(fmt::format("DELETE FROM chunk_embeddings WHERE chunk_id = {}", r.id)));
        }
    }
    if (!layout.fts) {
        EXPECT_TRUE(store->exec("DROP TABLE chunks_fts"));
    }
    if (layout.terms) {
        EXPECT_TRUE(create_term_tables(*store));
        for (const auto& [t, w] : *layout.terms) {
            auto st = store->prepare("INSERT INTO terms (term, weight) VALUES (?1, ?2)");
            st->bind(1, t).bind(2, w);
            EXPECT_TRUE(st->run());
        }
    }
    return path;
}

// Names each book after its file stem, while its source is read from the store. Error messages
// quote the name, keys() shows the source. A missing file yields no handle, so the result can be
// shorter than `paths`.
std::vector<BookHandle> open_all(const std::vector<fs::path>& paths) {
    std::vector<std::pair<std::string, fs::path>> books;
    for (const auto& p : paths) books.emplace_back(p.stem().string(), p);
    return read_source_name(books);
}

// "source:id" per passage, with "~" for full-text hits.
std::vector<std::string> keys(const std::vector<RetrievedChunk>& ps) {
    std::vector<std::string> out;
    for (const auto& p : ps)
        out.push_back(fmt::format("{}{}:{}", p.match_type == MatchType::Fts ? "~" : "", p.source, p.chunk_id));
    return out;
}

// Reports a failed call as a test failure and then returns an empty list, so a caller that expects
// an empty answer cannot mistake an error for one. Tests that expect an error call
// retrieve_passages directly.
std::vector<RetrievedChunk> retrieve(const std::vector<BookHandle>& hs, const std::string& q, uint64_t top_k,
                                     const std::vector<float>& query = kZero,
                                     std::optional<std::vector<float>> second = std::nullopt) {
    std::optional<std::span<const float>> s;
    // The span only points into `second`, a by-value parameter that outlives the call below.
    if (second) s = std::span<const float>(*second);
    auto r = retrieve_passages(hs, q, query, s, top_k);
    EXPECT_TRUE(r) << r.error().full();
    return r ? *r : std::vector<RetrievedChunk>{};
}

// Builds n rows with ids from 0, pages from 1 and distances step, 2 * step and so on. numbered(3,
// 0.1f, "S", "bear") runs from "bear text 0" at 0.1 to "bear text 2" at 0.3, so for a positive
// step id order is distance order, and a full-text search for `word` matches every row.
StoreLayout numbered(int n, float step, const std::string& source, std::string word = "filler") {
    StoreLayout s;
    s.source = source;
    for (int i = 0; i < n; ++i) s.rows.push_back({i, i + 1, fmt::format("{} text {}", word, i), step * float(i + 1)});
    return s;
}

}  // namespace

// ---- opening --------------------------------------------------------------

TEST(OpenBookStore, MissingPathRandomBytesAndWalMode) {
    TempDir tmp;
    auto missing = tmp / "gone.db";
    auto r = open_book_store(missing);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, fmt::format("Index not found: {}. Re-index this book.", missing.string()));
    // An open that may create files would leave an empty database here, so the absence of the file
    // is checked as well as the error.
    EXPECT_FALSE(fs::exists(missing));

    auto junk = tmp / "junk.db";
    std::string bytes(4096, '\0');
    // A fixed pattern, the same on every run. Its first byte is 13, so it already differs from the
    // SQLite header at the start.
    for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = char((i * 7919 + 13) % 251);
    testkit::write_all(junk, bytes);
    auto j = open_book_store(junk);
    ASSERT_FALSE(j);
    EXPECT_THAT(j.error().message, HasSubstr("not a database"));

    auto good = make_store(tmp / "good.db", numbered(1, 0.1f, "G"));
    { ASSERT_TRUE(open_book_store(good)); }
    // The reader above is closed at the end of its scope. WAL mode is recorded in the database
    // file, so a separate connection still sees it.
    EXPECT_THAT(sql_rows(good, "PRAGMA journal_mode"), ElementsAre("wal"));

    // What is no regular file is refused unopened: a named pipe would hold
    // the question until something writes to it.
    auto fifo = tmp / "pipe.db", folder = tmp / "folder.db";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    fs::create_directory(folder);
    for (const auto& [path, kind] :
         {std::pair{fifo, "a named pipe"}, {folder, "a folder"}, {fs::path("/dev/zero"), "a device"}}) {
        auto r = open_book_store(path);
        ASSERT_FALSE(r) << path;
        EXPECT_EQ(r.error().message,
                  fmt::format("Not a book store: {} is not a regular file ({}). Re-index this book.", path.string(), kind));
    }

    // At the descriptor limit the store cannot be opened, and says why.
    std::optional<Result<StoreReader>> full;
    {
        // Only the open runs while the descriptors are taken. Its result is carried out in the
        // optional and checked after this scope has ended.
        testkit::DescriptorsTaken none_left;
        ASSERT_TRUE(none_left.full());
        full.emplace(open_book_store(good));
    }
    ASSERT_FALSE(*full);
    EXPECT_EQ(full->error().message, "Too many open files (os error 24)");
}

// Of the six entries the missing file is dropped and the other five keep their order. A source
// that is absent or not valid UTF-8 falls back to the name given for the book; an empty source is
// a value like any other and stays empty.
TEST(ReadSourceName, HandlesInOrderWithSourceFallbacks) {
    TempDir tmp;
    auto a = make_store(tmp / "a.db", numbered(1, 0.1f, "Alpha Rules.pdf"));
    auto no_row = make_store(tmp / "no_row.db", numbered(1, 0.1f, "x"));
    ASSERT_TRUE(db::open(no_row)->exec("DELETE FROM meta WHERE key='source'"));
    auto no_meta = make_store(tmp / "no_meta.db", numbered(1, 0.1f, "x"));
    ASSERT_TRUE(db::open(no_meta)->exec("DROP TABLE meta"));
    auto empty = make_store(tmp / "empty.db", numbered(1, 0.1f, ""));
    auto bad_utf8 = make_store(tmp / "bad.db", numbered(1, 0.1f, "x"));
    // The byte ff cannot occur in UTF-8. The cast stores it as TEXT unchecked, so it is the reader
    // that has to turn it down.
    ASSERT_TRUE(db::open(bad_utf8)->exec("UPDATE meta SET value = CAST(x'ff41' AS TEXT) WHERE key='source'"));

    auto hs = read_source_name({{"A", a}, {"Missing", tmp / "missing.db"}, {"NoRow", no_row},
                                {"NoMeta", no_meta}, {"Empty", empty}, {"Bad", bad_utf8}});
    std::vector<std::string> got;
    for (const auto& h : hs) got.push_back(h.name + "=" + h.source);
    EXPECT_THAT(got, ElementsAre("A=Alpha Rules.pdf", "NoRow=NoRow", "NoMeta=NoMeta", "Empty=", "Bad=Bad"));
    EXPECT_EQ(hs[0].path, a);
    EXPECT_FALSE(fs::exists(tmp / "missing.db"));
}

// ---- full-text expressions --------------------------------------------------

TEST(FtsExpressions, PhraseAndTermExpressions) {
    // A question with the two expressions made from it. The phrase wraps the untrimmed question in
    // quotes and doubles the quotes inside. The terms are split at Unicode white space; common
    // question words in any case and words under three bytes are dropped, and punctuation is kept,
    // so "AC" goes and "goblin?" stays. When no term is left the result is nullopt, not an empty
    // expression.
    struct Case {
        std::string question, phrase;
        std::optional<std::string> terms;
    };
    const std::vector<Case> cases = {
        {"What is the AC of a goblin?", "\"What is the AC of a goblin?\"", "\"goblin?\""},
        {"Tell me how to grapple a bear", "\"Tell me how to grapple a bear\"", "\"grapple\" AND \"bear\""},
        {"WHERE Where where's", "\"WHERE Where where's\"", "\"where's\""},
        {"\u00e9 \u00e9a AC", "\"\u00e9 \u00e9a AC\"", "\"\u00e9a\""},  // two bytes never, three bytes yes
        {"what is a me", "\"what is a me\"", std::nullopt},
        {"", "\"\"", std::nullopt},
        {"  fire\u2003\u00a0bolt\n", "\"  fire\u2003\u00a0bolt\n\"", "\"fire\" AND \"bolt\""},
        {"say \"hi there", "\"say \"\"hi there\"", "\"say\" AND \"\"\"hi\" AND \"there\""},
    };
    // In the last case the word "hi has three bytes only because its quote counts, which takes it
    // past the length limit; doubled and wrapped it becomes """hi".
    for (const auto& c : cases) {
        EXPECT_EQ(phrase_expression(c.question), c.phrase) << c.question;
        EXPECT_EQ(term_expression(c.question), c.terms) << c.question;
    }
}

// The count is of list entries found in the text, not of occurrences: "bolt" stands twice in the
// first text and adds one, while the same term listed twice adds two. An empty term counts as
// found, and case is folded beyond ASCII too.
TEST(CountTermHits, EachTermCountsOnceCaseFolded) {
    auto terms = [](std::vector<std::string> ts) {
        std::vector<IndexTerm> out;
        for (auto& t : ts) out.push_back(IndexTerm{.term = t});
        return out;
    };
    EXPECT_EQ(count_term_hits("Fire bolt: a bolt of fire", terms({"Fire Bolt", "bolt", "ice"})), 2u);
    EXPECT_EQ(count_term_hits("bolt bolt", terms({"bolt", "bolt"})), 2u);
    EXPECT_EQ(count_term_hits("anything", terms({""})), 1u);
    EXPECT_EQ(count_term_hits("L'\u00c9P\u00c9E longue", terms({"\u00e9p\u00e9e"})), 1u);
    EXPECT_EQ(count_term_hits("text", {}), 0u);
    // Only the marks at the end go; those inside the question stay, and a question of nothing but
    // marks becomes empty.
    EXPECT_EQ(trim_question_marks("why?? really???"), "why?? really");
    EXPECT_EQ(trim_question_marks("???"), "");
}

// ---- one store's searches ---------------------------------------------------

TEST(StoreSearches, FullTextAndVectorSearch) {
    TempDir tmp;
    auto p = make_store(tmp / "s.db", numbered(6, 0.1f, "S", "goblin"));
    auto conn = open_book_store(p);
    ASSERT_TRUE(conn);

    auto fts = fts_search(*conn, "\"goblin\"");
    ASSERT_TRUE(fts);
    // All six chunks contain the word, so three hits show the cap of the full-text search.
    // Distance 0 on such a hit is a filler and says nothing about closeness.
    EXPECT_EQ(fts->size(), 3u);
    for (const auto& c : *fts) {
        EXPECT_EQ(c.match_type, MatchType::Fts);
        EXPECT_EQ(c.distance, 0.0f);
    }
    auto bad = fts_search(*conn, "\"unclosed");
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().message, "FTS query failed");

    auto all = vector_search(*conn, kZero, 50);
    ASSERT_TRUE(all);
    ASSERT_EQ(all->size(), 6u);
    for (size_t i = 0; i < all->size(); ++i) {
        EXPECT_EQ((*all)[i].id, int64_t(i));
        EXPECT_EQ((*all)[i].page, int64_t(i + 1));
        EXPECT_NEAR((*all)[i].distance, 0.1 * double(i + 1), 1e-6);
        EXPECT_EQ((*all)[i].match_type, MatchType::Semantic);
    }
    EXPECT_TRUE(vector_search(*conn, kZero, 0)->empty());
    // 4096 is the largest k the vector search takes, so 4097 is the first to fail. 2^63 does not
    // fit SQLite's signed 64-bit integer and must end in the same error instead of wrapping to a
    // negative count.
    for (uint64_t k : {uint64_t(4097), uint64_t(1) << 63}) {
        auto r = vector_search(*conn, kZero, k);
        ASSERT_FALSE(r) << k;
        EXPECT_EQ(r.error().message, "Semantic search failed");
    }
    // Eight components against a store of width four must fail, not compare a prefix. The
    // lower-level reason is kept in the causes.
    auto wide = vector_search(*conn, std::vector<float>(8, 0.0f), 3);
    ASSERT_FALSE(wide);
    EXPECT_EQ(wide.error().message, "Semantic search failed");
    ASSERT_FALSE(wide.error().causes.empty());
}

// One unreadable row fails the whole vector search. Term rows and tagged chunks are treated
// differently: there such rows are skipped.
TEST(StoreSearches, RowsThatDoNotReadFailTheSearch) {
    TempDir tmp;
    auto p = make_store(tmp / "s.db", numbered(2, 0.1f, "S", "goblin"));
    // The last byte, e9, opens a multi-byte UTF-8 sequence that never continues, so the text is
    // invalid although SQLite stores it.
    ASSERT_TRUE(db::open(p)->exec("UPDATE chunks SET text = CAST(x'676f626c696ee9' AS TEXT) WHERE id = 1"));
    auto conn = open_book_store(p);
    auto v = vector_search(*conn, kZero, 5);
    ASSERT_FALSE(v);
    EXPECT_EQ(v.error().message, "Semantic search failed");
    // The text is made readable again so that only the page can be at fault. SQLite keeps 'x' as
    // text even in an integer column. The connection opened earlier sees the change, since a
    // statement outside a transaction starts a new read.
    ASSERT_TRUE(db::open(p)->exec("UPDATE chunks SET text = 'ok', page = 'x' WHERE id = 1"));
    EXPECT_FALSE(vector_search(*conn, kZero, 5));
}

// Terms come back by falling weight, and a NULL term, a NULL weight or invalid UTF-8 drops the row
// without an error. Two of the dropped rows weigh 9 and 3, so they would head the list if they got
// through.
TEST(StoreSearches, TermRowsWithoutTextOrNumberAreSkipped) {
    TempDir tmp;
    auto p = make_store(tmp / "s.db", numbered(1, 0.1f, "S"));
    ASSERT_TRUE(db::open(p)->exec("CREATE TABLE terms (id INTEGER PRIMARY KEY, term TEXT, weight REAL);"
                                  "INSERT INTO terms (term, weight) VALUES ('low', 1), ('high', 2.5), ('none', NULL),"
                                  " (NULL, 9), ('int', 2), (CAST(x'ff' AS TEXT), 3);"));
    auto conn = open_book_store(p);
    // table_exists takes no table name: its answer follows the terms table, as the plain store
    // below shows. read_terms gives an empty list there, not an error.
    ASSERT_TRUE(table_exists(*conn));
    std::vector<std::string> got;
    for (const auto& t : read_terms(*conn)) got.push_back(fmt::format("{}={}", t.term, t.weight));
    EXPECT_THAT(got, ElementsAre("high=2.5", "int=2", "low=1"));

    auto plain = make_store(tmp / "plain.db", numbered(1, 0.1f, "P"));
    auto pc = open_book_store(plain);
    EXPECT_FALSE(table_exists(*pc));
    EXPECT_TRUE(read_terms(*pc).empty());
    EXPECT_TRUE(fts_table_exists(*pc));
    ASSERT_TRUE(db::open(plain)->exec("DROP TABLE chunks_fts"));
    EXPECT_FALSE(fts_table_exists(*open_book_store(plain)));
}

// ---- hybrid retrieval -------------------------------------------------------

TEST(RetrievePassages, OneStoreKeepsVectorOrderAndFillsWithFullText) {
    TempDir tmp;
    auto full = make_store(tmp / "full.db", numbered(10, 0.05f, "Full", "goblin"));
    auto hs = open_all({full});
    // All ten chunks match the full-text query as well, yet vector passages fill the eight places,
    // so no key carries the "~".
    auto got = retrieve(hs, "goblin", 8);
    EXPECT_THAT(keys(got), ElementsAre("Full:0", "Full:1", "Full:2", "Full:3", "Full:4", "Full:5", "Full:6", "Full:7"));

    // Three chunks with vectors and two without: the full-text hits of the
    // latter follow the vector passages while places are left.
    StoreLayout few = numbered(3, 0.1f, "Few", "bear");
    few.rows.push_back({10, 20, "the goblin lair", kNoVector});
    few.rows.push_back({11, 21, "goblin tactics", kNoVector});
    auto small = make_store(tmp / "few.db", few);
    auto hs2 = open_all({small});
    // Three places go to the three vector passages. With four places one full-text hit gets in;
    // with six both do, and the answer stops at five because the store has no more chunks.
    EXPECT_THAT(keys(retrieve(hs2, "goblin", 3)), ElementsAre("Few:0", "Few:1", "Few:2"));
    auto r = retrieve(hs2, "goblin", 4);
    ASSERT_EQ(r.size(), 4u);
    EXPECT_EQ(r[3].match_type, MatchType::Fts);
    // Last in the list in spite of distance 0: full-text hits are appended after the sorted vector
    // passages, not sorted in among them.
    EXPECT_EQ(r[3].distance, 0.0f);
    r = retrieve(hs2, "goblin", 6);
    ASSERT_EQ(r.size(), 5u);
    // Compared as a set, since the order of the two hits is left to the full-text ranking.
    std::set<int64_t> tail = {r[3].chunk_id, r[4].chunk_id};
    EXPECT_EQ(tail, (std::set<int64_t>{10, 11}));
    // A hit already among the vector passages is not added again.
    EXPECT_THAT(keys(retrieve(hs2, "bear", 8)), ElementsAre("Few:0", "Few:1", "Few:2"));
    EXPECT_TRUE(retrieve(hs2, "goblin", 0).empty());
    EXPECT_TRUE(retrieve({}, "goblin", 8).empty());
}

// The share of a store is q = top_k / stores, at least 1, and free places go to the nearest
// leftovers. For 8 places and 3 stores the shares take six, and A:2 at 0.03 and A:3 at 0.04 take
// the other two. The final sort interleaves the stores: B:0 at 0.1, C:0 at 0.11, B:1 at 0.2, C:1
// at 0.22.
TEST(RetrievePassages, QuotaAcrossStores) {
    TempDir tmp;
    // A's passages are all nearer than B's and C's.
    auto a = make_store(tmp / "a.db", numbered(5, 0.01f, "A"));
    auto b = make_store(tmp / "b.db", numbered(5, 0.1f, "B"));
    auto c = make_store(tmp / "c.db", numbered(5, 0.11f, "C"));
    auto hs = open_all({a, b, c});
    // q = 2: two each, then the two nearest leftovers (both A's), all sorted.
    EXPECT_THAT(keys(retrieve(hs, "zzz", 8)),
                ElementsAre("A:0", "A:1", "A:2", "A:3", "B:0", "C:0", "B:1", "C:1"));

    // Ten stores and top_k 8: q = 1, one passage per store, no full-text hit.
    std::vector<fs::path> ten;
    for (int i = 0; i < 10; ++i)
        ten.push_back(make_store(tmp / fmt::format("t{}.db", i), numbered(3, 0.01f * float(10 - i), fmt::format("T{}", i), "goblin")));
    // 8 / 10 is 0 and is raised to 1, so ten passages come back, more than top_k: the minimum
    // share wins over the limit. The step 0.01 * (10 - i) falls as i grows, so T9 is nearest at
    // 0.01 and T0 farthest at 0.1.
    auto r = retrieve(open_all(ten), "goblin", 8);
    ASSERT_EQ(r.size(), 10u);
    EXPECT_EQ(r.front().source, "T9");
    EXPECT_EQ(r.back().source, "T0");
    for (const auto& p : r) EXPECT_EQ(p.match_type, MatchType::Semantic);

    // The same file twice: its second copy's share is used up by duplicates.
    auto twice = open_all({a, a});
    EXPECT_THAT(keys(retrieve(twice, "zzz", 4)), ElementsAre("A:0", "A:1", "A:2", "A:3"));
    StoreLayout hit = numbered(1, 0.1f, "H", "bear");
    hit.rows.push_back({5, 9, "goblin", kNoVector});
    auto h = make_store(tmp / "h.db", hit);
    // Both handles lead to the same file, so chunk 5 is a full-text hit twice and must appear
    // once. In the next check the hit is chunk 0, already present as a vector passage, and nothing
    // is added.
    EXPECT_THAT(keys(retrieve(open_all({h, h}), "goblin", 4)), ElementsAre("H:0", "~H:5"));
    EXPECT_THAT(keys(retrieve(open_all({h, h}), "bear", 4)), ElementsAre("H:0"));
}

// The expected numbers follow from 0.05 off the distance per index term found, at most 0.3 in all,
// and never below 0. Chunk 1 has three hits: 0.4 - 0.15 = 0.25. Chunk 2 has seven, which would be
// 0.35 but is capped: 0.4 - 0.3 = 0.1. Chunk 3 would reach -0.1 and is held at 0. Chunk 0 has none
// and keeps 0.15, so it falls from first place to third.
TEST(RetrievePassages, TermBonusLowersDistanceAndReorders) {
    TempDir tmp;
    StoreLayout s;
    s.source = "T";
    s.rows = {{0, 1, "plain words only", 0.15f},
              {1, 2, "alpha beta gamma", 0.4f},
              {2, 3, "alpha beta gamma delta epsilon zeta theta", 0.4f},
              {3, 4, "alpha beta gamma delta epsilon zeta theta", 0.2f}};
    s.terms = std::vector<std::pair<std::string, double>>{
        {"alpha", 7}, {"beta", 6}, {"gamma", 5}, {"delta", 4}, {"epsilon", 3}, {"zeta", 2}, {"theta", 1}};
    auto hs = open_all({make_store(tmp / "t.db", s)});
    auto r = retrieve(hs, "zzz", 4);
    ASSERT_EQ(r.size(), 4u);
    EXPECT_THAT(keys(r), ElementsAre("T:3", "T:2", "T:0", "T:1"));
    // Compared exactly, because the value is clamped to 0 and is not the rounded outcome of a
    // subtraction.
    EXPECT_EQ(r[0].distance, 0.0f);
    EXPECT_EQ(r[0].term_hits, 7u);
    EXPECT_NEAR(r[1].distance, 0.1, 1e-6);
    EXPECT_NEAR(r[2].distance, 0.15, 1e-6);
    EXPECT_EQ(r[2].term_hits, 0u);
    EXPECT_NEAR(r[3].distance, 0.25, 1e-6);
    EXPECT_EQ(r[3].term_hits, 3u);
}

// Each chunk counts with the smaller of its distances to the two vectors. The second lies at 2 on
// the axis, so chunk 0 has 0.1 and 1.9, chunk 1 has 0.5 and 1.5, chunk 2 has 2 and 0. The minima
// 0.1, 0.5 and 0 put chunk 2 first and leave chunk 1 outside the two places.
TEST(RetrievePassages, SecondVectorKeepsTheSmallerDistance) {
    TempDir tmp;
    StoreLayout s;
    s.source = "S";
    // Chunk 0 lies near the first vector, chunk 2 near the second.
    s.rows = {{0, 1, "a", 0.1f}, {1, 2, "b", 0.5f}, {2, 3, "c", 2.0f}};
    auto hs = open_all({make_store(tmp / "s.db", s)});
    auto r = retrieve(hs, "zzz", 2, kZero, std::vector<float>{2.0f, 0, 0, 0});
    EXPECT_THAT(keys(r), ElementsAre("S:2", "S:0"));
    EXPECT_NEAR(r[0].distance, 0.0, 1e-6);
    EXPECT_NEAR(r[1].distance, 0.1, 1e-6);
}

TEST(RetrievePassages, FullTextTailQuotesAndStoresWithoutTables) {
    TempDir tmp;
    StoreLayout s = numbered(2, 0.3f, "S", "bear");
    s.rows.push_back({7, 40, "the \"hidden\" vault", kNoVector});
    auto with_fts = make_store(tmp / "s.db", s);
    StoreLayout bare = numbered(2, 0.1f, "Bare", "hidden");
    // The texts of this store contain "hidden", but without a full-text table it gives vector
    // passages only, and the call must not fail over it.
    bare.fts = false;
    auto no_fts = make_store(tmp / "bare.db", bare);
    auto hs = open_all({with_fts, no_fts});

    // One quote in the question: the phrase fails to parse unescaped; here it
    // still finds the hit, placed after every vector passage.
    EXPECT_THAT(keys(retrieve(hs, "the \"hidden", 6)), ElementsAre("Bare:0", "Bare:1", "S:0", "S:1", "~S:7"));
    EXPECT_THAT(keys(retrieve(hs, "\"hidden\" vault", 6)), ElementsAre("Bare:0", "Bare:1", "S:0", "S:1", "~S:7"));
    EXPECT_THAT(keys(retrieve(hs, "the \"hidden", 4)), ElementsAre("Bare:0", "Bare:1", "S:0", "S:1"));
    // q = 1 with two stores and top_k 2: one share each, no room left.
    EXPECT_THAT(keys(retrieve(hs, "the \"hidden", 2)), ElementsAre("Bare:0", "S:0"));
}

// One store of another width ends the call although the other could have answered. The wide store
// holds no chunks, so the mismatch has to show without any stored vector. The message quotes
// "wide", the file stem, not the source "W".
TEST(RetrievePassages, WidthMismatchFailsTheWholeCall) {
    TempDir tmp;
    auto a = make_store(tmp / "a.db", numbered(3, 0.1f, "A"));
    auto wide_path = tmp / "wide.db";
    {
        auto w = create_store(wide_path, "W", 8);
        ASSERT_TRUE(w);
    }
    auto r = retrieve_passages(open_all({a, wide_path}), "q", kZero, std::nullopt, 4);
    ASSERT_FALSE(r);
    // The book, both widths and the way out.
    EXPECT_EQ(r.error().message, "\"wide\" was indexed with embeddings of width 8, but the current embedding model "
                                 "gives width 4: re-index the book with the current embedding model");
}

namespace {

// Linux lists one entry per thread of the process under /proc/self/task, so threads started by
// libraries are counted too.
size_t thread_count() {
    size_t n = 0;
    for ([[maybe_unused]] const auto& e : fs::directory_iterator("/proc/self/task")) ++n;
    return n;
}

// A joined thread's entry can stay in /proc a moment after the join returns;
// the count is read again until it comes down to `want` or two minutes pass.
size_t thread_count_settled(size_t want) {
    size_t n = thread_count();
    // 12000 waits of 10 ms make the two minutes. If the count never comes down, the last one is
    // returned as it is, for the caller's check to fail on.
    for (int i = 0; i < 12000 && n > want; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        n = thread_count();
    }
    return n;
}

}  // namespace

// Many stores are read side by side: the answer, its ties and the log lines
// are those of reading them one after another, in book order, every time,
// and the threads beside the caller, kept for the next call, never number
// more than one less than the cores.
TEST(RetrievePassages, ManyStoresAnswerAndLogInBookOrder) {
    TempDir tmp;
    constexpr int kStores = 12;
    std::vector<fs::path> paths;
    for (int i = 0; i < kStores; ++i) {
        // Equal distances in every store: only the book order breaks the ties.
        StoreLayout s = numbered(4, 0.1f, fmt::format("S{}", i), "bear");
        s.rows.push_back({99, 50, "goblin den", kNoVector});
        // No chunk contains "absent", so this term changes no distance and breaks no tie. It shows
        // in the log, where the even stores write one line more than the odd ones.
        if (i % 2 == 0) s.terms = std::vector<std::pair<std::string, double>>{{"absent", 1}};
        paths.push_back(make_store(tmp / fmt::format("s{}.db", i), s));
    }
    std::vector<std::string> want_keys, want_log;
    // Distance is the outer loop and book the inner one: every chunk at 0.1 in book order, then
    // those at 0.2, and so on. With the full-text hits this makes 48 + 12 = 60 keys, exactly the
    // top_k asked for below, or five places per store.
    for (int j = 0; j < 4; ++j)
        for (int i = 0; i < kStores; ++i) want_keys.push_back(fmt::format("S{}:{}", i, j));
    for (int i = 0; i < kStores; ++i) want_keys.push_back(fmt::format("~S{}:99", i));
    for (int i = 0; i < kStores; ++i) {
        if (i % 2 == 0) want_log.push_back(fmt::format("S{}: 1 index terms loaded for scoring", i));
        // The logged number covers vector chunks only: chunk 99, found by full text alone, is in
        // the answer but not in the 4.
        want_log.push_back(fmt::format("S{}: 4 chunks retrieved", i));
    }
    auto hs = open_all(paths);
    // Taken before the first search, so threads already running belong to the base.
    // hardware_concurrency may return 0 when the number is unknown, hence the max. With one thread
    // running and 8 cores the limit is 1 + 8 - 1 = 8.
    const size_t most = thread_count() + std::max(1u, std::thread::hardware_concurrency()) - 1;
    // Repeated because the order in which threads finish can differ from round to round. A new
    // LogCapture in each round keeps earlier lines out of the comparison.
    for (int round = 0; round < 20; ++round) {
        SCOPED_TRACE(round);
        testkit::LogCapture logs;
        EXPECT_EQ(keys(retrieve(hs, "goblin", 60)), want_keys);
        EXPECT_EQ(logs.messages("tomeva_lib::pipeline::retrieve"), want_log);
        EXPECT_LE(thread_count_settled(most), most);
    }
    // q = 1: one passage per store, the ties still in book order.
    auto one_each = keys(retrieve(hs, "goblin", 8));
    // 8 / 12 is 0 and is raised to 1, so twelve passages come back: the chunks at 0.1, which are
    // the first twelve of want_keys.
    EXPECT_EQ(one_each, std::vector<std::string>(want_keys.begin(), want_keys.begin() + kStores));
}

// The first store in book order whose vector search fails ends the call with
// its own error, whatever store failed first in time; the log stops there.
TEST(RetrievePassages, FirstFailingStoreInBookOrderGivesTheError) {
    TempDir tmp;
    std::vector<fs::path> paths;
    for (int i = 0; i < 12; ++i) {
        if (i == 3 || i == 8) {
            // Wider vectors than the query's; the first of them has terms.
            auto path = tmp / fmt::format("w{}.db", i);
            // The widths differ so that the two failures can be told apart: an error from the
            // later store would speak of width 12.
            auto w = create_store(path, fmt::format("W{}", i), i == 3 ? 8 : 12);
            ASSERT_TRUE(w);
            if (i == 3) {
                ASSERT_TRUE(create_term_tables(*w));
                ASSERT_TRUE(w->exec("INSERT INTO terms (term, weight) VALUES ('bear', 1)"));
            }
            paths.push_back(path);
        } else {
            paths.push_back(make_store(tmp / fmt::format("s{}.db", i), numbered(3, 0.1f, fmt::format("S{}", i))));
        }
    }
    auto hs = open_all(paths);
    for (int round = 0; round < 10; ++round) {
        SCOPED_TRACE(round);
        testkit::LogCapture logs;
        auto r = retrieve_passages(hs, "bear", kZero, std::nullopt, 8);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().message, "\"w3\" was indexed with embeddings of width 8, but the current embedding "
                                     "model gives width 4: re-index the book with the current embedding model");
        // The lines say 3 although each store's share is one passage, so the log counts what a
        // search fetched before the shares are cut. W3 logs its terms ahead of its vector search,
        // which is why it has that line and no chunk count.
        EXPECT_THAT(logs.messages("tomeva_lib::pipeline::retrieve"),
                    ElementsAre("S0: 3 chunks retrieved", "S1: 3 chunks retrieved", "S2: 3 chunks retrieved",
                                "W3: 1 index terms loaded for scoring"));
    }
}

TEST(RetrievePassages, NanDistancesSortLast) {
    // A plain < is false whenever NaN takes part, which breaks the strict weak ordering that
    // std::stable_sort requires. distance_less places NaN after the numbers, giving 0.1, 0.2, 0.3,
    // NaN, NaN.
    std::vector<float> v = {NAN, 0.3f, NAN, 0.1f, 0.2f};
    std::stable_sort(v.begin(), v.end(), distance_less);
    EXPECT_EQ(v[0], 0.1f);
    EXPECT_EQ(v[2], 0.3f);
    EXPECT_TRUE(std::isnan(v[3]) && std::isnan(v[4]));

    // The engine stores a NaN result as NULL, so a NaN query vector reaches
    // retrieval as a distance that is not a number: the search fails.
    TempDir tmp;
    auto hs = open_all({make_store(tmp / "s.db", numbered(2, 0.1f, "S", "goblin"))});
    auto r = retrieve_passages(hs, "goblin", std::vector<float>{NAN, 0, 0, 0}, std::nullopt, 4);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().full(), "\"s\" could not be searched: Semantic search failed: column distance is not a "
                                "number; its store may be damaged: re-index the book");
}

// Any other failure of a store's search names the book and the cause, and
// the re-index that mends a damaged store, but not where the request asks
// for more passages than the search gives.
TEST(RetrievePassages, SearchFailuresNameTheBookAndTheCause) {
    TempDir tmp;
    auto damaged = make_store(tmp / "torn.db", numbered(2, 0.1f, "S"));
    // Replaces the blob in which the vector table keeps its vectors. The 16384 bytes named in the
    // error are room for 1024 vectors of four 4-byte floats.
    ASSERT_TRUE(db::open(damaged)->exec("UPDATE chunk_embeddings_vector_chunks00 SET vectors = zeroblob(1000)"));
    // 4096 is still within the limit on k, so this failure comes from the damaged blob. The second
    // call goes one over the limit on a sound store, where re-indexing would not help.
    auto r = retrieve_passages(open_all({damaged}), "q", kZero, std::nullopt, 4096);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().full(), "\"torn\" could not be searched: Semantic search failed: vectors blob size doesn't "
                                "match - expected 16384, found 1000; its store may be damaged: re-index the book");
    auto sound = make_store(tmp / "sound.db", numbered(2, 0.1f, "S"));
    r = retrieve_passages(open_all({sound}), "q", kZero, std::nullopt, 4097);
    ASSERT_FALSE(r);
    EXPECT_THAT(r.error().full(), StartsWith("\"sound\" could not be searched: Semantic search failed: "));
    EXPECT_THAT(r.error().full(), Not(HasSubstr("re-index")));
}

// ---- flagged chunks ---------------------------------------------------------

TEST(TaggedChunks, ColumnCheckPageOrderAndUnreadableRows) {
    TempDir tmp;
    StoreLayout s;
    // Ids and pages run in different orders, so 3, 7, 12 can only come from sorting by page. Page
    // 5 stays unflagged and would land between them if the flag were ignored.
    s.rows = {{0, 12, "twelve", 0.1f}, {1, 3, "three", 0.1f}, {2, 7, "seven", 0.1f}, {3, 5, "unflagged", 0.1f}};
    auto p = make_store(tmp / "s.db", s);
    {
        auto w = db::open(p);
        // Makes sure the column exists for a kind that no chunk is then flagged with. A column of
        // zeros, as here, and a missing column, as for ItemCatalogue below, both give an empty
        // list and no error.
        ASSERT_TRUE(ensure_flag_column(*w, SectionKind::Lexicon));
        ASSERT_TRUE(w->exec("UPDATE chunks SET is_chargen = 1, is_antagonist = 1 WHERE id < 3"));
    }
    auto conn = open_book_store(p);
    auto pages = [](const Result<std::vector<TaggedChunk>>& r) {
        std::vector<int64_t> out;
        for (const auto& c : *r) out.push_back(c.page);
        return out;
    };
    auto chargen = load_tagged_chunks(*conn, SectionKind::Chargen);
    ASSERT_TRUE(chargen);
    EXPECT_THAT(pages(chargen), ElementsAre(3, 7, 12));
    EXPECT_EQ(*load_chargen_chunks(*conn), *chargen);
    EXPECT_EQ(*load_tagged_chunks(*conn, SectionKind::Antagonist), *chargen);
    EXPECT_TRUE(load_tagged_chunks(*conn, SectionKind::Lexicon)->empty());        // all 0
    EXPECT_TRUE(load_tagged_chunks(*conn, SectionKind::ItemCatalogue)->empty());  // no column

    // A table where word_count may be NULL, and one lacking it.
    auto hand = tmp / "hand.db";
    {
        auto w = db::open(hand);
        // Row 2 has no word count and row 3 holds invalid UTF-8; both are flagged and still
        // skipped. Row 2 would otherwise come first, being on page 1.
        ASSERT_TRUE(w->exec("CREATE TABLE chunks (id INTEGER PRIMARY KEY, page INTEGER, text TEXT, word_count INTEGER,"
                            " is_bestiary INTEGER);"
                            "INSERT INTO chunks VALUES (1, 2, 'wolf', 5, 1), (2, 1, 'bear', NULL, 1),"
                            " (3, 3, CAST(x'ff' AS TEXT), 1, 1), (4, 4, 'owl', 2, 1);"));
    }
    auto hc = db::open(hand);
    auto beasts = load_tagged_chunks(*hc, SectionKind::Bestiary);
    ASSERT_TRUE(beasts);
    EXPECT_THAT(*beasts, ElementsAre(TaggedChunk{1, 2, "wolf", 5}, TaggedChunk{4, 4, "owl", 2}));
    // Without this column the bestiary query cannot run at all, which is an error and not a
    // skipped row. The chargen call still succeeds with an empty list, because the table has no
    // flag column for that kind.
    ASSERT_TRUE(hc->exec("ALTER TABLE chunks DROP COLUMN word_count"));
    EXPECT_FALSE(load_tagged_chunks(*hc, SectionKind::Bestiary));
    EXPECT_TRUE(load_chargen_chunks(*hc)->empty());
}

// ---- stores written by the programs -------------------------------------

namespace {

// What one run of retrieve_run printed, sorted by kind of line. `last` holds the object with "ok"
// or "err" and stays null if the program printed neither.
struct ToolRun {
    int status = 0;
    std::vector<nlohmann::ordered_json> passages, logs;
    nlohmann::ordered_json last;
};

// Reads the output as one JSON object per line and sorts it by key: "log" first, then "ok" or
// "err", and what has none of these is taken as a passage. A line that is not JSON makes parse
// throw, which ends the calling test as failed.
ToolRun retrieve_run(const std::vector<std::string>& args) {
    std::vector<std::string> argv = {(testkit::bin_dir() / "retrieve_run").string()};
    argv.insert(argv.end(), args.begin(), args.end());
    auto proc = testkit::run_program(argv);
    ToolRun run;
    run.status = proc.status;
    std::istringstream lines(proc.out);
    for (std::string line; std::getline(lines, line);) {
        auto j = nlohmann::ordered_json::parse(line);
        if (j.contains("log")) run.logs.push_back(j["log"]);
        else if (j.contains("ok") || j.contains("err")) run.last = j;
        else run.passages.push_back(j);
    }
    return run;
}

const fs::path kRulebook = testkit::fixture_dir() / "srd-sample.pdf";

}  // namespace

TEST(RetrieveWrittenStores, PipelineAndIndexProgramStoresAreSearchable) {
    TempDir tmp;
    testkit::FakeOllama server;
    server.set_embed_width(32);
    testkit::InProcessApp app;
    auto desk = tmp / "desk.db";
    // The same book goes through the pipeline here and through the separate index program below,
    // so one search covers stores from both. The server's width of 32 applies to both stores and
    // to the query.
    auto ran = run_index_pipeline(app.shell(), "job-1", kRulebook.string(), desk.string(), server.url(),
                                  "nomic-embed-text", tmp / "models", false, make_cancel_flag());
    ASSERT_TRUE(ran) << ran.error().message;
    auto cli = tmp / "cli.db";
    auto idx = testkit::run_program(testkit::index_program_args(kRulebook.string(), cli.string(), server.url()));
    ASSERT_EQ(idx.status, 0) << idx.err;

    const std::string q = "How does a fireball spell work?";
    // Arguments of the form Name=path name the books. The third path does not exist; it must be
    // skipped with a warning and leave the exit status at 0.
    auto run = retrieve_run({"--query", q, "--url", server.url(), "Desk=" + desk.string(), "Cli=" + cli.string(),
                             "Gone=" + (tmp / "gone.db").string()});
    ASSERT_EQ(run.status, 0) << run.last.dump();
    ASSERT_EQ(run.last["ok"], run.passages.size());
    ASSERT_GE(run.passages.size(), 8u);
    std::set<std::string> sources;
    for (const auto& p : run.passages) sources.insert(p["source"]);
    EXPECT_EQ(sources, (std::set<std::string>{"srd-sample.pdf"}));
    // Both stores come from the same PDF and share one source, so only db_path can show that each
    // of them gave passages.
    std::set<std::string> paths;
    for (const auto& p : run.passages) paths.insert(p["db_path"]);
    EXPECT_EQ(paths.size(), 2u);

    // Log events: the missing store, the terms of the desktop store (when its
    // book had an index), the chunks of each.
    ASSERT_FALSE(run.logs.empty());
    EXPECT_EQ(run.logs[0]["level"], "warn");
    // The path stands twice: once as the file skipped, once inside the error from opening it.
    EXPECT_EQ(run.logs[0]["message"], fmt::format("Skipping {}: Index not found: {}. Re-index this book.",
                                                  (tmp / "gone.db").string(), (tmp / "gone.db").string()));
    std::vector<std::string> messages;
    for (const auto& l : run.logs) {
        EXPECT_EQ(l["target"], "tomeva_lib::pipeline::retrieve");
        messages.push_back(l["message"]);
    }
    const bool desk_terms = sql_rows(desk, "SELECT count(*) FROM sqlite_master WHERE name='terms'")[0] == "1";
    // The first message was checked above and is carried over. The rest must follow the order of
    // the arguments: Desk, with a terms line if it has that table, then Cli.
    std::vector<std::string> want = {messages[0]};
    if (desk_terms)
        want.push_back(fmt::format("srd-sample.pdf: {} index terms loaded for scoring",
                                   sql_rows(desk, "SELECT count(*) FROM terms")[0]));
    want.push_back("srd-sample.pdf: 8 chunks retrieved");
    want.push_back("srd-sample.pdf: 8 chunks retrieved");
    EXPECT_EQ(messages, want);

    // Full-text hits of the desktop store fill the answer when vectors are few.
    auto fts = retrieve_run({"--query", "fireball", "--top-k", "2", "--url", server.url(), desk.string()});
    ASSERT_EQ(fts.status, 0);
    EXPECT_EQ(fts.passages.size(), 2u);

    // The query vector is passed in directly, three components wide. With no Name= in front, the
    // path itself serves as the book's name, so the error quotes it in full.
    auto wide = retrieve_run({"--query", q, "--vector", "[0,0,0]", desk.string()});
    EXPECT_EQ(wide.status, 1);
    EXPECT_EQ(wide.last["err"], "\"" + desk.string() +
                                    "\" was indexed with embeddings of width 32, but the current embedding model gives "
                                    "width 3: re-index the book with the current embedding model");

    auto chargen = retrieve_run({"--tagged", "chargen", desk.string(), cli.string()});
    ASSERT_EQ(chargen.status, 0);
}

TEST(RetrieveWrittenStores, ReindexWhileAQuestionReadsTheOldStore) {
    TempDir tmp;
    testkit::FakeOllama server;
    server.set_embed_width(16);
    testkit::InProcessApp app;
    auto target = tmp / "book.db";
    // Writes to the same target each time, so the second call replaces the store. It returns
    // nothing, as ASSERT_TRUE requires.
    auto index = [&](const fs::path& pdf) {
        auto r = run_index_pipeline(app.shell(), "job", pdf.string(), target.string(), server.url(),
                                    "nomic-embed-text", tmp / "models", false, make_cancel_flag());
        ASSERT_TRUE(r) << r.error().message;
    };
    index(kRulebook);
    const auto old_count = sql_rows(target, "SELECT count(*) FROM chunks")[0];

    // These handles stay open through the second indexing run and must keep reading the old store
    // even after the target path leads to the new one.
    auto question = open_all({target});
    ASSERT_EQ(question.size(), 1u);
    auto query = testkit::FakeOllama::embed("fireball", 16);
    ASSERT_FALSE(retrieve(question, "fireball", 4, query).empty());
    ASSERT_TRUE(fs::exists(target.string() + "-wal"));

    // Replace the store with one of another book while the question is open.
    auto other = tmp / "other.pdf";
    {
        // Three pages of the same book make a small valid PDF with a different number of chunks;
        // the checks below tell the two stores apart by that number.
        auto r = testkit::run_program({"/usr/bin/qpdf", "--empty", "--pages", kRulebook.string(), "1-3", "--",
                                       other.string()});
        ASSERT_EQ(r.status, 0) << r.err;
    }
    index(other);

    // The question finishes on the old store; its log is still on disk.
    auto old_reads = retrieve(question, "fireball", 50, query);
    EXPECT_EQ(old_reads.size(), std::min<size_t>(50, std::stoul(old_count)));
    // Asked through the open connection, since the path now leads to the new store.
    EXPECT_EQ(sql_rows(question[0].connection, "SELECT count(*) FROM chunks")[0], old_count);
    size_t retired = 0;
    for (const auto& e : fs::directory_iterator(tmp.path()))
        if (e.path().filename().string().find(".retired-") != std::string::npos) ++retired;
    EXPECT_GE(retired, 1u);

    // A second question opens the new store; the first one closing must
    // leave the new store's companions alone.
    auto next = open_all({target});
    const auto new_count = sql_rows(next[0].connection, "SELECT count(*) FROM chunks")[0];
    EXPECT_NE(new_count, old_count);
    // Closes the first question while `next` still holds the new store. SQLite removes -wal and
    // -shm when the last connection to a database closes, so without that second handle their
    // presence below would prove nothing.
    question.clear();
    EXPECT_TRUE(fs::exists(target.string() + "-wal"));
    EXPECT_TRUE(fs::exists(target.string() + "-shm"));
    // Only the first question still needed the retired files, so closing it must leave none
    // behind.
    for (const auto& e : fs::directory_iterator(tmp.path()))
        EXPECT_EQ(e.path().filename().string().find(".retired-"), std::string::npos) << e.path();
    next.clear();
    // Checked once both questions are closed: a log applied to the wrong store would show here as
    // damage or as a different chunk count.
    EXPECT_THAT(sql_rows(target, "PRAGMA integrity_check"), ElementsAre("ok"));
    EXPECT_EQ(sql_rows(target, "SELECT count(*) FROM chunks")[0], new_count);
    EXPECT_FALSE(retrieve(open_all({target}), "fireball", 4, query).empty());
}

TEST(RetrieveWrittenStores, FilesThatAreNotBookStoresAreSkippedUnchanged) {
    TempDir tmp;
    testkit::FakeOllama server;
    server.set_embed_width(kWidth);
    auto good = make_store(tmp / "good.db", numbered(3, 0.1f, "Good.pdf"));
    auto empty = tmp / "empty.db";
    // SQLite takes a file of zero bytes for an empty database, and other.db is a real one with an
    // unrelated table. Unlike random bytes, both get past the format check and have to be
    // recognised by the tables they lack.
    testkit::write_all(empty, "");
    auto other = tmp / "other.db";
    ASSERT_TRUE(db::open(other)->exec("CREATE TABLE notes (id INTEGER PRIMARY KEY, body TEXT)"));
    const std::vector<fs::path> stores = {empty, other, good};
    std::vector<std::string> before;
    for (const auto& p : stores) before.push_back(testkit::read_all(p));

    // NO_COLOR=1 asks for output without colour codes, which could break up the text matched
    // below.
    auto query = testkit::run_program({"/usr/bin/env", "NO_COLOR=1", (testkit::bin_dir() / "tomeva_query").string(),
                                       "--ollama", server.url(), "--dbs", empty.string(), other.string(),
                                       good.string(), "--query", "filler"});
    ASSERT_EQ(query.status, 0) << query.err;
    // The three chunks all come from good.db. The two other files are reported and skipped, and
    // the run still ends with status 0.
    EXPECT_THAT(query.out, HasSubstr("  3 chunks selected\n"));
    for (const auto& p : {empty, other})
        EXPECT_THAT(query.out, HasSubstr(fmt::format("Skipping {}: Not a book store: {}. Re-index this book.",
                                                     p.string(), p.string())));

    // db_names runs parallel to db_paths. top_k is larger than the three chunks in good.db, so the
    // answer lists exactly three sources.
    nlohmann::ordered_json req = {{"db_paths", {empty.string(), other.string(), good.string()}},
                                  {"db_names", {"Empty", "Other", "Good"}},
                                  {"query", "filler"},
                                  {"top_k", 8},
                                  {"use_hyde", false},
                                  {"llm_model", "m"},
                                  {"embed_model", "nomic-embed-text"},
                                  {"ollama_url", server.url()},
                                  {"personality", "helpful"},
                                  {"rules_mode", true}};
    TempDir data;
    auto run = testkit::run_cmd(data.path(), {testkit::cmd_line("query_books", {{"req", req}})});
    ASSERT_EQ(run.answers().size(), 1u) << run.stderr_text;
    const auto sources = testkit::ok(run.answers()[0])["sources"];
    ASSERT_EQ(sources.size(), 3u) << run.answers()[0].dump();
    for (const auto& s : sources) EXPECT_EQ(s["source"], "Good.pdf");

    // A question reads: no file it was given has changed.
    for (size_t i = 0; i < stores.size(); ++i) EXPECT_EQ(testkit::read_all(stores[i]), before[i]) << stores[i];
}
