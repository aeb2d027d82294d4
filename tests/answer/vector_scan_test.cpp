/*
 * Holds VectorScan to the results of the SQLite vector extension's own search, which serves as the
 * reference throughout. Stores are filled from seeded random vectors, then the same query goes
 * through vector_search and through the scan or the passage retrieval, and ids are compared in
 * order, in some tests with distances too. Later tests commit to a store, or put another file in
 * its place, around a scan to check that the result still belongs to a single state. The seeds are
 * fixed, so adding or moving a random draw changes the data of everything drawn after it.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <functional>
#include <future>
#include <random>
#include <thread>

#include <fmt/format.h>
#include <sqlite3.h>

#include "answer/retrieve.hpp"
#include "answer/vector_scan.hpp"
#include "index/store.hpp"
#include "kit/kit.hpp"
#include "kit/sql_rows.hpp"

using namespace tomeva;
using testing::HasSubstr;
using testkit::TempDir;

namespace fs = std::filesystem;

namespace {

// A store of `rows` chunks (ids 0, 1, ...) with the given vectors, of which
// the ids that `deleted` names lose their vector again.
fs::path vector_store(const fs::path& path, const std::vector<std::vector<float>>& vectors,
                      const std::function<bool(int64_t)>& deleted = {}) {
    // The first vector sets the width of the whole store, so the list must not be empty.
    auto store = create_store(path, "V", vectors.front().size());
    EXPECT_TRUE(store) << store.error().full();
    // The batch keeps the address of each chunk, so this vector gets its full size here and must
    // not grow while the batch is in use.
    std::vector<Chunk> chunks(vectors.size());
    std::vector<ChunkVector> batch;
    for (size_t i = 0; i < vectors.size(); ++i) {
        chunks[i].id = i;
        chunks[i].page = i + 1;
        chunks[i].pages = {chunks[i].page};
        chunks[i].text = chunks[i].full_text = fmt::format("row {}", i);
        chunks[i].word_count = 2;
        batch.push_back({&chunks[i], vectors[i]});
    }
    EXPECT_TRUE(store_chunk_batch(*store, batch));
    // An empty std::function tests false, so a store without a predicate keeps all its vectors.
    // Rows are deleted only after the whole batch is in, which leaves holes inside chunks that are
    // already filled.
    if (deleted) {
        for (size_t i = 0; i < vectors.size(); ++i)
            if (deleted(int64_t(i))) {
                EXPECT_TRUE(store->exec(fmt::format("DELETE FROM chunk_embeddings WHERE chunk_id = {}", i)));
            }
    }
    return path;
}

std::vector<float> random_vector(std::mt19937& rng, size_t width) {
    std::uniform_real_distribution<float> d(-1.0f, 1.0f);
    std::vector<float> v(width);
    for (auto& x : v) x = d(rng);
    return v;
}

// (chunk id, distance bits) in order.
using Order = std::vector<std::pair<int64_t, uint32_t>>;

// Distances are kept as bit patterns, so a comparison demands the very same float: a rounding
// difference in the last bit fails, and 0.0 differs from -0.0.
Order extension_order(const db::Db& store, std::span<const float> query, uint64_t k) {
    auto rows = vector_search(store, query, k);
    EXPECT_TRUE(rows) << rows.error().full();
    Order out;
    for (const auto& r : *rows) out.push_back({r.id, std::bit_cast<uint32_t>(r.distance)});
    return out;
}

// The query argument is an index into the list of queries given to VectorScan::run, not a vector.
Order scan_order(const VectorScan& scan, size_t query) {
    Order out;
    for (const auto& n : scan.nearest(query)) out.push_back({n.id, std::bit_cast<uint32_t>(n.distance)});
    return out;
}

}  // namespace

// The scan answers what the extension's own search answers, distance bits
// and the order of equal distances included: over chunks read side by side,
// across chunk boundaries, with deleted rows and runs of them, for widths
// with and without a remainder of four, and for two queries at once.
TEST(VectorScan, AnswersAsTheExtensionsSearch) {
    struct Case {
        std::string name;
        size_t width, rows;
        size_t distinct;  // 0: every vector its own; else drawn from so many, so that distances tie
        std::function<bool(int64_t)> deleted;
    };
    // The extension puts 1024 rows in a chunk by default, so 2600 rows fill two chunks and 552
    // places of a third, and the deleted ids 1100 to 1199 all lie in the second. Width 5 leaves
    // one float over after a group of four, while 768 and 4 leave none. With 4 distinct vectors
    // among 2300 rows, hundreds of rows share each distance, so the order of ties decides much of
    // the result.
    const std::vector<Case> cases = {
        {"wide, three chunks, a deleted run", 768, 2600, 0,
         [](int64_t id) { return (id >= 1100 && id < 1200) || id % 97 == 5; }},
        {"narrow, ties within and across chunks", 5, 2300, 4, [](int64_t id) { return id % 7 == 3; }},
        {"one chunk, width four", 4, 30, 3, {}},
    };
    std::mt19937 rng(7);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir tmp;
        std::vector<std::vector<float>> pool;
        for (size_t i = 0; i < std::max<size_t>(c.distinct, 1); ++i) pool.push_back(random_vector(rng, c.width));
        std::vector<std::vector<float>> vectors;
        // The modulo is reached only when distinct is above zero, so the first case never divides
        // by zero.
        for (size_t i = 0; i < c.rows; ++i)
            vectors.push_back(c.distinct ? pool[rng() % c.distinct] : random_vector(rng, c.width));
        auto path = vector_store(tmp / "s.db", vectors, c.deleted);
        auto store = open_book_store(path);
        ASSERT_TRUE(store);

        // A random query, and one on a stored vector (distance 0, and ties).
        const std::vector<float> q1 = random_vector(rng, c.width), q2 = vectors[c.rows / 2];
        const std::span<const float> queries[] = {q1, q2};
        // The k values run from a single neighbour to 4096, the largest the extension takes. That
        // is more than any case has rows, so there the order of every remaining row is compared.
        for (uint64_t k : {uint64_t(1), uint64_t(8), uint64_t(700), uint64_t(4096)}) {
            SCOPED_TRACE(k);
            auto scan = VectorScan::run(*store, path, queries, k);
            ASSERT_TRUE(scan);
            EXPECT_EQ(scan_order(*scan, 0), extension_order(*store, q1, k));
            EXPECT_EQ(scan_order(*scan, 1), extension_order(*store, q2, k));
            EXPECT_TRUE(scan->unchanged());
        }
    }
}

// Where the scan cannot give the extension's answer it gives none, and the
// retrieval answers (or fails) as the extension's search does.
TEST(VectorScan, StandsAsideWhereTheExtensionDecides) {
    TempDir tmp;
    std::mt19937 rng(3);
    std::vector<std::vector<float>> vectors;
    for (int i = 0; i < 40; ++i) vectors.push_back(random_vector(rng, 4));
    // Built once and never altered: each case below works on its own copy, so damage done by one
    // cannot reach the next.
    auto plain = vector_store(tmp / "plain.db", vectors);
    const std::vector<float> q = random_vector(rng, 4);

    struct Case {
        std::string name;
        std::function<void(const fs::path&)> change;  // applied to a copy of the plain store
        std::vector<float> query;
        uint64_t k;
    };
    // Returns a change that replaces the vector table by one with another declaration. The same
    // ids and vectors go back in, so the declaration is the only thing that can make the scan
    // refuse. The vectors are captured by reference, the declaration as a view of a string
    // literal, which outlives the call.
    auto rebuild_vectors = [&](std::string_view declaration) {
        return [&, declaration](const fs::path& p) {
            auto w = db::open(p);
            ASSERT_TRUE(w->exec(fmt::format("DROP TABLE chunk_embeddings; CREATE VIRTUAL TABLE chunk_embeddings "
                                            "USING vec0(chunk_id INTEGER PRIMARY KEY, {})",
                                            declaration)));
            for (size_t i = 0; i < vectors.size(); ++i) {
                auto st = w->prepare("INSERT INTO chunk_embeddings (chunk_id, embedding) VALUES (?1, ?2)");
                // The blob is a named local so that its bytes outlive both the bind and the run
                // below.
                const std::string blob = db::f32_blob(vectors[i]);
                st->bind(1, int64_t(i)).bind_blob(2, {reinterpret_cast<const unsigned char*>(blob.data()), blob.size()});
                ASSERT_TRUE(st->run());
            }
        };
    };
    const std::vector<Case> cases = {
        {"query of another width", {}, std::vector<float>(8, 0.5f), 8},
        {"k of 0", {}, q, 0},
        {"k above the extension's limit", {}, q, 4097},
        {"a query that is not a number", {}, {NAN, 0, 0, 0}, 8},
        {"another distance", rebuild_vectors("embedding float[4] distance_metric=l1"), q, 8},
        {"another chunk size", rebuild_vectors("embedding float[4], chunk_size=8"), q, 8},
        {"a vector chunk cut short",
         [](const fs::path& p) {
             // 64 bytes hold four vectors of four floats, far short of the 40 rows that the chunk
             // still claims to have.
             ASSERT_TRUE(db::open(p)->exec("UPDATE chunk_embeddings_vector_chunks00 SET vectors = zeroblob(64)"));
         },
         q, 8},
        {"a vector chunk's page chain broken",
         [](const fs::path& p) {
             // A full chunk of 1024 vectors at 16 bytes each takes 16384 bytes, more than one page
             // of 4096, so SQLite spills it to a chain of overflow pages. dbstat gives their page
             // numbers, which count from 1: page 3, for example, starts at byte 8192. An overflow
             // page's first four bytes are the number of the next page in the chain.
             const auto page = std::stoll(testkit::sql_rows(
                 p, "SELECT min(pageno) FROM dbstat WHERE name = 'chunk_embeddings_vector_chunks00' "
                    "AND pagetype = 'overflow'")[0]);
             std::string bytes = testkit::read_all(p);
             // The overflow page's link to the next one points past the file.
             bytes.replace(size_t(page - 1) * 4096, 4, "\xff\xff\xff\x7f");
             testkit::write_all(p, bytes);
         },
         q, 8},
    };
    for (size_t i = 0; i < cases.size(); ++i) {
        const Case& c = cases[i];
        SCOPED_TRACE(c.name);
        auto path = tmp / fmt::format("case{}.db", i);
        fs::copy_file(plain, path);
        // The change comes before the store is opened, so the connection under test sees the
        // altered file from its first read.
        if (c.change) c.change(path);
        auto store = open_book_store(path);
        ASSERT_TRUE(store);
        const std::span<const float> queries[] = {c.query};
        EXPECT_FALSE(VectorScan::run(*store, path, queries, c.k));

        auto handles = read_source_name({{"S", path}});
        // The chunk texts read "row 0", "row 1" and so on, so the word zzz matches none of them
        // and the vectors alone determine the passages.
        auto got = retrieve_passages(handles, "zzz", c.query, std::nullopt, c.k);
        auto want = vector_search(*store, c.query, c.k);
        ASSERT_EQ(got.has_value(), want.has_value());
        if (!want) {
            // For a query of the store's width, the retrieval's error has to carry the extension's
            // own message. For the query of width 8 it is enough that both fail.
            if (c.query.size() == 4) {
                EXPECT_THAT(got.error().message, HasSubstr(want.error().full()));
            }
            // Neither result holds a value here, so the comparison of ids below must not be
            // reached.
            continue;
        }
        std::vector<int64_t> got_ids, want_ids;
        for (const auto& p : *got) got_ids.push_back(p.chunk_id);
        for (const auto& r : *want) want_ids.push_back(r.id);
        EXPECT_EQ(got_ids, want_ids);
    }
}

// A commit to the store, or another file moved to its path, after the scan
// began means its reads may not belong to one state of the store.
TEST(VectorScan, ChangedStoreIsNoticed) {
    TempDir tmp;
    std::mt19937 rng(5);
    std::vector<std::vector<float>> vectors;
    for (int i = 0; i < 1500; ++i) vectors.push_back(random_vector(rng, 4));  // two chunks
    auto path = vector_store(tmp / "s.db", vectors);
    auto other = vector_store(tmp / "other.db", std::vector<std::vector<float>>(vectors.begin(), vectors.begin() + 1200));
    const std::vector<float> q = random_vector(rng, 4);
    const std::span<const float> queries[] = {q};

    auto store = open_book_store(path);
    ASSERT_TRUE(store);
    auto scan = VectorScan::run(*store, path, queries, 8);
    ASSERT_TRUE(scan);
    EXPECT_TRUE(scan->unchanged());
    // The commit touches only a page number and no vector, yet it counts: the check is about any
    // commit to the store, not about whether the answer would differ.
    ASSERT_TRUE(db::open(path)->exec("UPDATE chunks SET page = 99 WHERE id = 0"));
    EXPECT_FALSE(scan->unchanged());

    // A new scan takes the state after that commit as its starting point, so unchanged() is true
    // again until the next change.
    scan = VectorScan::run(*store, path, queries, 8);
    ASSERT_TRUE(scan);
    EXPECT_TRUE(scan->unchanged());
    // The rename commits nothing to the old database; only the file found under the path is
    // another one.
    fs::rename(other, path);
    EXPECT_FALSE(scan->unchanged());
}

// A scan on a connection inside a read transaction answers from that
// transaction's state, though another connection has committed new vectors
// since it began.
TEST(VectorScan, ScanInsideAnOpenTransactionReadsItsState) {
    TempDir tmp;
    std::mt19937 rng(13);
    std::vector<std::vector<float>> a, b;
    for (int i = 0; i < 2500; ++i) a.push_back(random_vector(rng, 8));
    for (int i = 0; i < 2500; ++i) b.push_back(random_vector(rng, 8));
    auto path = vector_store(tmp / "s.db", a);
    auto other = vector_store(tmp / "other.db", b);
    const std::vector<float> q = random_vector(rng, 8);
    const std::span<const float> queries[] = {q};

    auto store = open_book_store(path);
    ASSERT_TRUE(store);
    const Order before = extension_order(*store, q, 20);
    auto tx = db::Transaction::begin(*store);
    ASSERT_TRUE(tx);
    // In SQLite a plain BEGIN does not fix a snapshot yet, the first read does. Without this query
    // the transaction could start reading after the commit below and see the new vectors.
    ASSERT_FALSE(testkit::sql_rows(*store, "SELECT count(*) FROM chunks").empty());
    // Both stores hold 2500 rows inserted with the same ids, so copying the vector blobs by
    // matching rowid changes the vectors and leaves the mapping from id to position as it was.
    ASSERT_TRUE(db::open(path)->exec(fmt::format(
        "ATTACH '{}' AS b; UPDATE chunk_embeddings_vector_chunks00 SET vectors = (SELECT v.vectors FROM "
        "b.chunk_embeddings_vector_chunks00 v WHERE v.rowid = chunk_embeddings_vector_chunks00.rowid)",
        other.string())));
    // The question's connection starts late, so that threads beside read
    // the chunks where they can.
    auto scan = VectorScan::run(*store, path, queries, 20,
                                [] { std::this_thread::sleep_for(std::chrono::milliseconds(100)); });
    ASSERT_TRUE(scan);
    EXPECT_EQ(scan_order(*scan, 0), before);
    EXPECT_TRUE(scan->unchanged());
    // Once the transaction ends, the same connection sees the new vectors. A different order here
    // proves that the other commit really took effect, so the equality above was no accident.
    tx->commit();
    EXPECT_NE(extension_order(*store, q, 20), before);
}

// Another process switches every vector of a store of three chunks between
// two sets, one transaction each time, while questions read it: each answer
// is that of one set, never a mix of the two.
TEST(VectorScan, StoreWrittenMeanwhileAnswersFromOneState) {
    TempDir tmp;
    std::mt19937 rng(11);
    constexpr size_t kWidth = 32;
    const std::vector<float> q = random_vector(rng, kWidth);
    // The three lists run in parallel: index s gives a set's store, its expected answer and the
    // files with its chunk blobs.
    std::vector<fs::path> sets;
    std::vector<std::vector<std::pair<int64_t, float>>> answers;
    std::vector<std::vector<fs::path>> blobs;
    for (int s = 0; s < 2; ++s) {
        std::vector<std::vector<float>> vectors;
        for (int i = 0; i < 2500; ++i) vectors.push_back(random_vector(rng, kWidth));
        sets.push_back(vector_store(tmp / fmt::format("set{}.db", s), vectors));
        auto store = open_book_store(sets.back());
        auto rows = vector_search(*store, q, 8);
        ASSERT_TRUE(rows);
        answers.emplace_back();
        for (const auto& r : *rows) answers.back().push_back({r.id, r.distance});
        blobs.emplace_back();
        for (const auto& row : testkit::sql_rows(sets.back(), "SELECT rowid FROM chunk_embeddings_vector_chunks00")) {
            auto file = tmp / fmt::format("set{}.chunk{}", s, row);
            auto st = store->prepare("SELECT vectors FROM chunk_embeddings_vector_chunks00 WHERE rowid = ?1");
            st->bind(1, int64_t(std::stoll(row)));
            ASSERT_TRUE(*st->step());
            // The pointer from sqlite3_column_blob is valid only until the statement moves on or
            // is finalized, so the bytes are written out while the row is still current.
            const auto* p = static_cast<const char*>(sqlite3_column_blob(st->handle(), 0));
            testkit::write_all(file, std::string(p, size_t(sqlite3_column_bytes(st->handle(), 0))));
            blobs.back().push_back(file);
        }
    }
    ASSERT_EQ(blobs[0].size(), 3u);
    // If both sets gave the same answer, a mix of the two could go unnoticed.
    ASSERT_NE(answers[0], answers[1]);
    const fs::path live = tmp / "live.db";
    fs::copy_file(sets[0], live);

    // The timeout lets the writer wait up to five seconds for a lock instead of failing, and
    // synchronous=OFF spares a disk flush per commit, so the 2000 rounds follow each other
    // closely.
    std::string script = ".timeout 5000\nPRAGMA synchronous=OFF;\n";
    for (int round = 0; round < 2000; ++round) {
        // The live store starts as set 0, so round 0 writes set (0 + 1) % 2 = 1, round 1 writes
        // set 0 again, and each commit changes all the vectors.
        const auto& files = blobs[(round + 1) % 2];
        script += "BEGIN;\n";
        // Each chunk is a separate UPDATE inside one transaction, so a reader that took chunks
        // from both sides of a commit would mix the sets. The chunk rowids are taken to be 1, 2
        // and 3, in the order the files were listed.
        for (size_t c = 0; c < files.size(); ++c)
            script += fmt::format("UPDATE chunk_embeddings_vector_chunks00 SET vectors = readfile('{}') WHERE rowid = {};\n",
                                  files[c].string(), c + 1);
        script += "COMMIT;\n";
    }
    // The async policy matters: a deferred task would never report ready and the loop below would
    // not end. If an assertion leaves the test early, the future's destructor waits for the
    // program, and script and live, declared before it, are still alive then.
    auto writer = std::async(std::launch::async, [&] { return testkit::run_program({"sqlite3", live.string()}, script); });

    size_t questions = 0;
    do {
        // The store is opened anew for each question, so opening it is exercised against the
        // running writer as well.
        auto handles = read_source_name({{"Live", live}});
        auto got = retrieve_passages(handles, "zzz", q, std::nullopt, 8);
        ASSERT_TRUE(got) << got.error().full();
        std::vector<std::pair<int64_t, float>> ids;
        for (const auto& p : *got) ids.push_back({p.chunk_id, p.distance});
        ASSERT_TRUE(ids == answers[0] || ids == answers[1]) << "question " << questions;
        ++questions;
    } while (writer.wait_for(std::chrono::seconds(0)) != std::future_status::ready);
    auto wrote = writer.get();
    EXPECT_EQ(wrote.status, 0) << wrote.err;
    EXPECT_EQ(wrote.err, "");
    // Guards against a writer that finishes so early that hardly any question ran beside it.
    EXPECT_GE(questions, 10u);
}
