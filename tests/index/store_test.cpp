/*
 * Checks the SQLite file that holds an indexed book: its schema, its rows, its replacement and its
 * removal. Stores are made through create_store and the functions that add term tables, flag
 * columns and chunks, then read back with plain SQL so that the layout itself is pinned down, not
 * just the functions that write it. The last test follows a staged store through its life: it is
 * reserved beside the target, seeded from it, filled, and moved over it by a commit. Several tests
 * use inner scopes to close a store or drop a staged one before the next step, so these braces
 * matter.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <regex>
#include <sys/stat.h>

#include "index/store.hpp"
#include "kit/kit.hpp"
#include "kit/log_capture.hpp"
#include "kit/sql_rows.hpp"
#include "support/clock.hpp"

using namespace tomeva;
using testing::ElementsAre;
using testing::HasSubstr;

using testkit::sql_rows;

namespace {

// The log target under which the store writes; the capture is filtered by it, so messages from
// elsewhere do not disturb the comparison.
constexpr const char* kStoreLog = "tomeva_lib::pipeline::store";

Chunk make_chunk(uint64_t id, uint64_t page, const std::string& text) {
    Chunk c;
    c.pages = {page};
    c.text = text;
    c.full_text = text;
    c.element_types = {"paragraph"};
    c.id = id;
    c.page = page;
    // Set to a constant and not counted from the text, so the row checks below can expect 2 for
    // every chunk.
    c.word_count = 2;
    return c;
}

// Turns a vector into the bytes that the embedding column is searched with.
std::string blob_of(const std::vector<float>& v) { return db::f32_blob(v); }

// A store with term tables and all flag columns, as the pipeline sets it up.
db::Db full_store(const std::filesystem::path& path, uint64_t width) {
    auto store = create_store(path, "Core Rules.pdf", width);
    EXPECT_TRUE(store) << store.error().full();
    EXPECT_TRUE(create_term_tables(*store));
    // Columns that the schema already has are left as they are, so the loop appends only the
    // missing ones, at the end of the table and in this order.
    for (const auto& kind : kTaggedSectionKinds) EXPECT_TRUE(ensure_flag_column(*store, kind.kind)) << kind.column;
    return std::move(*store);
}

}  // namespace

TEST(SectionKinds, TableOfTagsAndColumns) {
    ASSERT_EQ(kSectionKinds.size(), 12u);
    for (size_t i = 0; i < kSectionKinds.size(); ++i) {
        // A kind's numeric value is also its index in the table. A new kind therefore has to go to
        // the same place in both.
        EXPECT_EQ(size_t(kSectionKinds[i].kind), i);
        EXPECT_EQ(kSectionKinds[i].column, "is_" + std::string(kSectionKinds[i].tag));
    }
    EXPECT_EQ(flag_column(SectionKind::ItemCatalogue), "is_item_catalogue");
    EXPECT_EQ(section_tag(SectionKind::Bestiary), "bestiary");
    // One kind fewer than the full table, as character creation is not among them.
    ASSERT_EQ(kTaggedSectionKinds.size(), 11u);
    EXPECT_EQ(kTaggedSectionKinds.front().kind, SectionKind::Lexicon);
    EXPECT_EQ(kTaggedSectionKinds.back().kind, SectionKind::Bestiary);
}

TEST(BookStore, CompleteStoreThroughPlainSql) {
    testkit::TempDir d;
    const auto path = d / "indexes" / "book.db";
    testkit::LogCapture logs;
    {
        db::Db store = full_store(path, 4);
        std::vector<Chunk> chunks;
        std::vector<std::vector<float>> vectors;
        // Four chunks go on a page, so chunk 13 lands on page 10 + 13/4 = 13. The first vector
        // component equals the id, which gives the nearest-neighbour search below a predictable
        // answer.
        for (uint64_t i = 0; i < 20; ++i) {
            chunks.push_back(make_chunk(i, 10 + i / 4, "chunk marker" + std::to_string(i)));
            vectors.push_back({float(i), float(i % 3), 1.0f, -0.5f});
        }
        chunks[3].heading = "A heading";
        // Twenty chunks in steps of 16 make one full batch and one of four, so the shorter last
        // batch is covered too.
        for (size_t start = 0; start < chunks.size(); start += 16) {
            std::vector<ChunkVector> batch;
            for (size_t i = start; i < std::min(chunks.size(), start + 16); ++i) batch.push_back({&chunks[i], vectors[i]});
            ASSERT_TRUE(store_chunk_batch(store, batch));
        }

        // A vector of the wrong width fails the batch and rolls it back.
        Chunk good = make_chunk(20, 15, "good"), bad = make_chunk(21, 15, "bad");
        std::vector<float> good_vec{1, 2, 3, 4}, bad_vec{1, 2, 3};
        std::vector<ChunkVector> batch{{&good, good_vec}, {&bad, bad_vec}};
        auto refused = store_chunk_batch(store, batch);
        ASSERT_FALSE(refused);
        EXPECT_THAT(refused.error().message, HasSubstr("Dimension mismatch"));

        // Runs after the last chunk is stored, since the text index is built from the rows present
        // at that time.
        ASSERT_TRUE(rebuild_fts(store));
    }
    // The store was closed at the end of the block, and the list is exact: the refused batch adds
    // no message under this target.
    EXPECT_THAT(logs.messages(kStoreLog), ElementsAre("DB initialised: " + path.string() + " (dim=4)", "FTS index built"));

    auto opened = db::open(path);
    ASSERT_TRUE(opened);
    const db::Db& db = *opened;
    // Write-ahead logging is recorded in the database file, so a fresh connection sees it without
    // setting it.
    EXPECT_THAT(sql_rows(db, "PRAGMA journal_mode"), ElementsAre("wal"));

    // Tables in creation order, the virtual tables' own shadow tables aside;
    // the vector table's shadow tables already bring sqlite_sequence.
    EXPECT_THAT(sql_rows(db,
                     "SELECT name FROM sqlite_master WHERE type='table' AND name NOT LIKE 'chunk\\_embeddings\\_%' "
                     "ESCAPE '\\' AND name NOT LIKE 'chunks\\_fts\\_%' ESCAPE '\\' ORDER BY rowid"),
                ElementsAre("meta", "chunks", "chunk_embeddings", "sqlite_sequence", "chunks_fts", "terms",
                            "index_meta"));

    auto meta = sql_rows(db, "SELECT key, value, typeof(value) FROM meta ORDER BY rowid");
    // Has to stop the test on failure, because meta[2] is accessed below.
    ASSERT_EQ(meta.size(), 3u);
    EXPECT_EQ(meta[0], "source|Core Rules.pdf|text");
    EXPECT_EQ(meta[1], "embedding_dim|4|text");
    // The time is the only value that changes between runs, so only its form is checked: UTC with
    // no fraction or one of 3, 6 or 9 digits.
    EXPECT_TRUE(std::regex_match(
        meta[2], std::regex(R"(indexed_at\|\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{3}|\.\d{6}|\.\d{9})?\+00:00\|text)")))
        << meta[2];

    // The order of the columns matters here: the eight chunk fields, five flags from the schema,
    // then the seven appended ones. SQLite accepts an added NOT NULL column only with a default
    // other than NULL, hence the 0.
    EXPECT_THAT(sql_rows(db, "SELECT name, type, \"notnull\", dflt_value, pk FROM pragma_table_info('chunks')"),
                ElementsAre("id|INTEGER|0|NULL|1", "page|INTEGER|1|NULL|0", "pages|TEXT|1|NULL|0",
                            "text|TEXT|1|NULL|0", "full_text|TEXT|1|NULL|0", "word_count|INTEGER|1|NULL|0",
                            "element_types|TEXT|1|NULL|0", "heading|TEXT|0|NULL|0", "is_chargen|INTEGER|1|0|0",
                            "is_lexicon|INTEGER|1|0|0", "is_system_trait|INTEGER|1|0|0",
                            "is_core_mechanic|INTEGER|1|0|0", "is_antagonist|INTEGER|1|0|0",
                            "is_item_creation|INTEGER|1|0|0", "is_item_catalogue|INTEGER|1|0|0",
                            "is_spell_list|INTEGER|1|0|0", "is_equipment|INTEGER|1|0|0",
                            "is_class_feature|INTEGER|1|0|0", "is_condition|INTEGER|1|0|0",
                            "is_bestiary|INTEGER|1|0|0"));
    EXPECT_THAT(sql_rows(db, "SELECT name, type, \"notnull\", dflt_value, pk FROM pragma_table_info('terms')"),
                ElementsAre("id|INTEGER|0|NULL|1", "term|TEXT|1|NULL|0", "weight|REAL|1|0.0|0",
                            "subterms|TEXT|1|'[]'|0", "pages|TEXT|1|'[]'|0", "see_also|TEXT|1|'[]'|0"));
    EXPECT_THAT(sql_rows(db, "SELECT name, type, \"notnull\", pk FROM pragma_table_info('index_meta')"),
                ElementsAre("key|TEXT|0|1", "value|TEXT|1|0"));
    EXPECT_THAT(sql_rows(db, "SELECT tbl_name, sql FROM sqlite_master WHERE type='index' AND name='terms_term'"),
                ElementsAre(HasSubstr("terms|CREATE INDEX terms_term ON terms(term COLLATE NOCASE)")));

    // Rows as written: 20 chunks, the refused batch left nothing behind.
    EXPECT_THAT(sql_rows(db, "SELECT COUNT(*), MIN(id), MAX(id) FROM chunks"), ElementsAre("20|0|19"));
    EXPECT_THAT(sql_rows(db, "SELECT COUNT(*) FROM chunk_embeddings"), ElementsAre("20"));
    // The comparison of the two text columns yields 1 when they are equal, and the sum of two
    // flags yields 0 when both have their default. Chunk 3 is the one with a heading.
    EXPECT_THAT(sql_rows(db, "SELECT id, page, pages, text = full_text, word_count, element_types, heading, "
                         "is_chargen + is_bestiary FROM chunks WHERE id IN (3, 13) ORDER BY id"),
                ElementsAre("3|10|[10]|1|2|[\"paragraph\"]|A heading|0", "13|13|[13]|1|2|[\"paragraph\"]|NULL|0"));

    // Nearest neighbours of chunk 7's vector.
    auto nn = db.prepare("SELECT chunk_id FROM chunk_embeddings WHERE embedding MATCH ?1 AND k = 3 ORDER BY distance");
    ASSERT_TRUE(nn);
    // Repeats the vector of chunk 7, whose second component is 7 % 3 = 1.
    std::string probe = blob_of({7, 1, 1, -0.5f});
    nn->bind_blob(1, {reinterpret_cast<const unsigned char*>(probe.data()), probe.size()});
    std::vector<int64_t> ids;
    while (*nn->step()) ids.push_back(nn->col_int(0));
    ASSERT_EQ(ids.size(), 3u);
    EXPECT_EQ(ids[0], 7);
    // Chunks 6 and 8 differ from the probe by 1 in each of the first two components, so they are
    // equally far and may come in either order.
    EXPECT_THAT((std::vector<int64_t>{ids[1], ids[2]}), testing::UnorderedElementsAre(6, 8));

    // The row id in the text index is the chunk id, which is what lets a text hit be joined back
    // to its chunk.
    EXPECT_THAT(sql_rows(db, "SELECT rowid FROM chunks_fts WHERE chunks_fts MATCH 'marker12'"), ElementsAre("12"));
    EXPECT_THAT(sql_rows(db, "SELECT COUNT(*) FROM chunks_fts WHERE chunks_fts MATCH 'marker21'"), ElementsAre("0"));

    // Terms that differ in case are two rows; the NOCASE index finds both.
    ASSERT_TRUE(db.exec("INSERT INTO terms (term, weight) VALUES ('Dragon', 1.0), ('dragon', 0.5)"));
    EXPECT_THAT(sql_rows(db, "SELECT term FROM terms WHERE term = 'DRAGON' COLLATE NOCASE ORDER BY id"),
                ElementsAre("Dragon", "dragon"));
    // The index alone answers the query, so the plan confirms that its NOCASE collation matches
    // the one in the comparison; with another collation SQLite could not use it for this lookup.
    EXPECT_THAT(sql_rows(db, "EXPLAIN QUERY PLAN SELECT term FROM terms WHERE term = 'DRAGON' COLLATE NOCASE"),
                ElementsAre(HasSubstr("USING COVERING INDEX terms_term")));
    EXPECT_THAT(sql_rows(db, "SELECT subterms, pages, see_also FROM terms LIMIT 1"), ElementsAre("[]|[]|[]"));
}

TEST(BookStore, EmptyBookAndFlagColumnsAddedOnce) {
    testkit::TempDir d;
    db::Db store = full_store(d / "empty.db", 768);
    // Building the text index over no chunks at all has to succeed.
    ASSERT_TRUE(rebuild_fts(store));
    EXPECT_THAT(sql_rows(store, "SELECT value FROM meta WHERE key='embedding_dim'"), ElementsAre("768"));
    EXPECT_THAT(sql_rows(store, "SELECT (SELECT COUNT(*) FROM chunks) + (SELECT COUNT(*) FROM chunk_embeddings)"),
                ElementsAre("0"));
    EXPECT_THAT(sql_rows(store, "SELECT COUNT(*) FROM pragma_table_info('chunks') WHERE name LIKE 'is\\_%' ESCAPE '\\'"),
                ElementsAre("12"));

    // Present columns are left alone: a second ALTER would fail as a duplicate.
    for (const auto& kind : kSectionKinds) EXPECT_TRUE(ensure_flag_column(store, kind.kind)) << kind.column;
    // Eight fields and twelve flags, so the second round added nothing.
    EXPECT_THAT(sql_rows(store, "SELECT COUNT(*) FROM pragma_table_info('chunks')"), ElementsAre("20"));
    // Term tables are created only when missing.
    ASSERT_TRUE(store.exec("INSERT INTO index_meta VALUES ('total_terms', '3')"));
    // The row inserted above would be lost if the tables were dropped and made anew.
    ASSERT_TRUE(create_term_tables(store));
    EXPECT_THAT(sql_rows(store, "SELECT value FROM index_meta"), ElementsAre("3"));

    auto bare = db::open(d / "bare.db");
    ASSERT_TRUE(bare);
    // This database has no chunks table, and the error has to say so instead of passing for a
    // column that is already present.
    auto added = ensure_flag_column(*bare, SectionKind::Equipment);
    ASSERT_FALSE(added);
    EXPECT_THAT(added.error().message, HasSubstr("no such table: chunks"));
}

TEST(BookStore, CreateOverAnExistingStoreReplacesItsTables) {
    testkit::TempDir d;
    const auto path = d / "book.db";
    {
        db::Db store = full_store(path, 4);
        Chunk c = make_chunk(0, 1, "old text");
        std::vector<float> v{1, 2, 3, 4};
        std::vector<ChunkVector> batch{{&c, v}};
        ASSERT_TRUE(store_chunk_batch(store, batch));
        ASSERT_TRUE(store.exec("INSERT INTO terms (term) VALUES ('kept')"));
    }
    // The width changes from 4 to 8, so the old vector table could not be reused even if it were
    // empty.
    auto again = create_store(path, "second.pdf", 8);
    ASSERT_TRUE(again) << again.error().full();
    EXPECT_THAT(sql_rows(*again, "SELECT key, value FROM meta WHERE key != 'indexed_at' ORDER BY rowid"),
                ElementsAre("source|second.pdf", "embedding_dim|8"));
    EXPECT_THAT(sql_rows(*again, "SELECT COUNT(*) FROM chunks"), ElementsAre("0"));
    // Back to eight fields and the schema's five flags. The columns added later went with the old
    // table, so they have to be ensured again after each creation.
    EXPECT_THAT(sql_rows(*again, "SELECT COUNT(*) FROM pragma_table_info('chunks')"), ElementsAre("13"));
    // The terms table is not part of what create_store replaces, and its rows survive.
    EXPECT_THAT(sql_rows(*again, "SELECT term FROM terms"), ElementsAre("kept"));
}

TEST(BookStore, CreateFailures) {
    testkit::TempDir d;
    testkit::write_all(d / "plain-file", "x");
    std::filesystem::create_directory(d / "a-folder");
    struct Case {
        const char* name;
        std::filesystem::path path;
        uint64_t width;
        std::string message;
        const char* cause;
    };
    // Each case fails at a different stage: making the folder, opening the file, and creating the
    // schema. The first message names the parent folder, not the store.
    const Case cases[] = {
        {"folder under a file", d / "plain-file" / "sub" / "x.db", 4,
         "Cannot create index dir: " + (d / "plain-file" / "sub").string(), "Not a directory (os error 20)"},
        {"store path is a folder", d / "a-folder", 4, "Cannot open database: " + (d / "a-folder").string(), ""},
        {"zero width", d / "zero.db", 0, "Failed to initialise schema", ""},
    };
    for (const auto& c : cases) {
        auto r = create_store(c.path, "x.pdf", c.width);
        ASSERT_FALSE(r) << c.name;
        EXPECT_EQ(r.error().message, c.message) << c.name;
        ASSERT_EQ(r.error().causes.size(), 1u) << c.name;
        EXPECT_THAT(r.error().causes[0], HasSubstr(c.cause)) << c.name;
    }
}

// The source is the last component of the path with its case and extension kept, and a trailing
// slash is ignored. A path without a usable name, or one that is not valid UTF-8, gives "unknown".
TEST(BookStore, SourceName) {
    struct Case {
        std::filesystem::path pdf;
        const char* source;
    };
    const Case cases[] = {
        {"/books/Core Rules.pdf", "Core Rules.pdf"},
        {"/books/Core Rules", "Core Rules"},
        {"relative/Guide.v2.PDF", "Guide.v2.PDF"},
        {"/books/Grimoire.pdf/", "Grimoire.pdf"},
        {"/books/\xff\xfe.pdf", "unknown"},
        {"/books/Élan.pdf", "Élan.pdf"},
        {"/", "unknown"},
        {"", "unknown"},
        {"/books/..", "unknown"},
    };
    for (const auto& c : cases) EXPECT_EQ(store_source_name(c.pdf), c.source) << c.pdf;
}

TEST(BookStore, IndexedAtFraction) {
    using namespace std::chrono;
    const auto base = sys_seconds{seconds{1700000000}};
    struct Case {
        nanoseconds sub;
        const char* text;
    };
    // The fraction takes the shortest of 0, 3, 6 or 9 digits that loses nothing: 7,000 ns fits in
    // six digits as .000007, while 1,500 ns needs nine.
    const Case cases[] = {
        {nanoseconds{0}, "2023-11-14T22:13:20+00:00"},
        {nanoseconds{250'000'000}, "2023-11-14T22:13:20.250+00:00"},
        {nanoseconds{1'500}, "2023-11-14T22:13:20.000001500+00:00"},
        {nanoseconds{7'000}, "2023-11-14T22:13:20.000007+00:00"},
    };
    // The cast goes to the system clock's own resolution, so the 1,500 ns case relies on a clock
    // that counts in nanoseconds.
    for (const auto& c : cases)
        EXPECT_EQ(rfc3339_utc(time_point_cast<system_clock::duration>(base + c.sub)), c.text);
}

TEST(BookStore, RemoveStoreFileTakesItsCompanions) {
    testkit::TempDir d;
    const auto path = d / "book.db";
    // Includes a name that merely starts like the store's and a different store, to show that only
    // the exact companion suffixes are taken.
    for (const char* name : {"book.db", "book.db-wal", "book.db-shm", "book.db-journal", "book.db.bak", "other.db"})
        testkit::write_all(d / name, "x");
    remove_store_file(path);
    std::vector<std::string> left;
    for (const auto& e : std::filesystem::directory_iterator(d.path())) left.push_back(e.path().filename().string());
    // A directory is listed in no particular order, so the names are sorted before the comparison.
    std::sort(left.begin(), left.end());
    EXPECT_THAT(left, ElementsAre("book.db.bak", "other.db"));

    // A leftover write-ahead log alone is removed too; nothing there is no error.
    testkit::write_all(d / "book.db-wal", "x");
    remove_store_file(path);
    EXPECT_FALSE(std::filesystem::exists(d / "book.db-wal"));
    remove_store_file(d / "missing.db");
}

// The staged sibling: removed unless committed, swept only once no live
// run holds it, and seeded from the target so that other tables survive.
TEST(StagedStore, CommitSweepAndSeed) {
    testkit::TempDir d;
    const auto target = d / "book.db";
    {
        auto old = full_store(target, 2);
        ASSERT_TRUE(old.exec("INSERT INTO terms (term) VALUES ('kept term')"));
    }
    // Reads the folder anew at each call and matches ".tmp" anywhere in the name, so a leftover
    // "-wal" or ".new" file would be noticed as well.
    auto staged_files = [&] {
        std::vector<std::string> names;
        for (const auto& e : std::filesystem::directory_iterator(d.path()))
            if (e.path().filename().string().find(".tmp") != std::string::npos)
                names.push_back(e.path().filename().string());
        return names;
    };
    {
        // Never committed, so leaving the scope has to remove its file. The store created in it is
        // a temporary that closes at the end of its statement, before that removal.
        StagedStore failed(target);
        ASSERT_TRUE(failed.reserve());
        ASSERT_TRUE(create_store(failed.path(), "x.pdf", 2));
    }
    EXPECT_TRUE(staged_files().empty());

    // A killed run's sibling (nobody holds its lock) against a live one.
    testkit::write_all(d / "book.db.0badf00d.tmp", "left by a killed run");
    testkit::write_all(d / "book.db.0badf00d.tmp-wal", "");
    testkit::write_all(d / "book.db.1badf00d.tmp.new", "");  // killed while it took its lock
    testkit::write_all(d / "other.db.0badf00d.tmp", "another book's");
    // Has the same kind of suffix but no ".db" in front of it, so both sweeps must leave it alone.
    testkit::write_all(d / "notes.0badf00d.tmp", "not a store");
    StagedStore live(target);
    ASSERT_TRUE(live.reserve());
    {
        // The inner scope ends the second reservation, and its file is gone before the next check.
        StagedStore second(target);
        ASSERT_TRUE(second.reserve());  // sweeps the target's siblings, not the live one
        EXPECT_THAT(staged_files(), testing::UnorderedElementsAre(live.path().filename().string(),
                                                                  second.path().filename().string(),
                                                                  "other.db.0badf00d.tmp", "notes.0badf00d.tmp"));
    }
    remove_stale_staged_stores(d.path());  // every book's, never a held one or a foreign file
    EXPECT_THAT(staged_files(), testing::UnorderedElementsAre(live.path().filename().string(), "notes.0badf00d.tmp"));

    // Comes before create_store, which replaces the chunk tables but keeps the terms. In this
    // order the old term reaches the new store while the rest is built afresh.
    ASSERT_TRUE(live.seed_from_target());
    {
        auto store = create_store(live.path(), "new.pdf", 3, target);
        ASSERT_TRUE(store);
    }
    // A companion of the target that is no regular file is not the store's
    // to remove: the commit refuses before anything moves.
    const auto pipe = d / "book.db-journal";
    ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
    auto refused = live.commit();
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message, pipe.string() + " is not a regular file (a named pipe)");
    EXPECT_TRUE(std::filesystem::is_fifo(pipe));
    std::filesystem::remove(pipe);
    // After the refusal the target still answers with its old source, so nothing was replaced.
    EXPECT_NE(sql_rows(target, "SELECT value FROM meta WHERE key = 'source'"), std::vector<std::string>{"new.pdf"});
    // A refused commit leaves the staged store intact, and the same object can commit once the
    // obstacle is gone.
    ASSERT_TRUE(live.commit());
    EXPECT_THAT(staged_files(), testing::ElementsAre("notes.0badf00d.tmp"));
    auto db = db::open(target);
    ASSERT_TRUE(db);
    EXPECT_EQ(sql_rows(*db, "SELECT value FROM meta WHERE key = 'source'"), std::vector<std::string>{"new.pdf"});
    // The term came through seeding, while the source above is that of the new store: both had to
    // arrive with the one commit.
    EXPECT_EQ(sql_rows(*db, "SELECT term FROM terms"), std::vector<std::string>{"kept term"});
}
