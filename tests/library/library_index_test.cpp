/*
 * Checks the SQLite registry that maps content hashes to books, and the claims that keep two jobs
 * from indexing the same PDF as two books. The registry tests work on a database in a temporary
 * folder, and each helper opens its own connection, so a check sees what was really stored. The
 * claim tests use no database: they pass in the look-up and the naming as callbacks and start a
 * second thread from inside them, which fixes the overlap instead of leaving it to chance.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <future>

#include <nlohmann/json.hpp>

#include "kit/kit.hpp"
#include "kit/sql_rows.hpp"
#include "library/library_index.hpp"

using namespace tomeva;
using testkit::TempDir;
using OJ = nlohmann::ordered_json;

namespace {

// The hash is the primary key, so inserting a known hash replaces its row, while one book may own
// several hashes. A failed ASSERT in here returns from this helper only; the calling test goes on.
void insert_row(const std::filesystem::path& dir, const std::string& hash, const std::string& book,
                const std::string& pdf) {
    auto conn = open_library_index(dir);
    ASSERT_TRUE(conn) << conn.error().full();
    auto st = conn->prepare("INSERT OR REPLACE INTO book_hashes (hash, book_id, pdf_path, indexed_at) VALUES (?1, ?2, ?3, 7)");
    ASSERT_TRUE(st);
    st->bind(1, hash).bind(2, book).bind(3, pdf);
    ASSERT_TRUE(st->run());
}

// Sorted by hash so that the result can be compared as a list. It returns a value, so it cannot
// use ASSERT; callers must pass a folder whose registry opens. A book without rows gives an empty
// list.
std::vector<std::string> paths_of(const std::filesystem::path& dir, const std::string& book) {
    auto conn = open_library_index(dir);
    auto st = conn->prepare("SELECT pdf_path FROM book_hashes WHERE book_id = ?1 ORDER BY hash");
    st->bind(1, book);
    std::vector<std::string> out;
    while (*st->step()) out.push_back(st->col_text(0));
    return out;
}

}  // namespace

TEST(LibraryIndex, LookupOnFreshDirCreatesEmptyRegistry) {
    TempDir d;
    auto h = lookup_book_hash(d.path(), "book");
    ASSERT_TRUE(h) << h.error().full();
    // Two layers: the outer result says the look-up worked, the inner optional is empty because no
    // row matched.
    EXPECT_FALSE(*h);
    ASSERT_TRUE(std::filesystem::exists(d / "library_index.db"));
    auto conn = open_library_index(d.path());
    auto st = conn->prepare("SELECT sql FROM sqlite_master WHERE name = 'book_hashes'");
    ASSERT_TRUE(*st->step());
    EXPECT_NE(st->col_text(0).find("hash TEXT PRIMARY KEY"), std::string::npos);
    auto n = conn->prepare("SELECT count(*) FROM book_hashes");
    ASSERT_TRUE(*n->step());
    EXPECT_EQ(n->col_int(0), 0);
    // "delete" is SQLite's rollback journal mode, in which the journal file is removed when a
    // transaction ends.
    auto journal = conn->prepare("PRAGMA journal_mode");
    ASSERT_TRUE(*journal->step());
    EXPECT_EQ(journal->col_text(0), "delete");
}

TEST(LibraryIndex, RowsSurviveReopenAndUpdateTouchesEveryRowOfTheBook) {
    TempDir d;
    insert_row(d.path(), "aaa", "book", "/old/one.pdf");
    insert_row(d.path(), "bbb", "book", "/old/two.pdf");
    insert_row(d.path(), "ccc", "other", "/old/three.pdf");

    auto h = lookup_book_hash(d.path(), "book");
    ASSERT_TRUE(h && *h);
    // Both rows belong to the book and no order is promised, so either hash is right.
    EXPECT_TRUE(**h == "aaa" || **h == "bbb") << **h;

    ASSERT_TRUE(update_book_path(d.path(), "book", "/new/place.pdf"));
    EXPECT_EQ(paths_of(d.path(), "book"), (std::vector<std::string>{"/new/place.pdf", "/new/place.pdf"}));
    EXPECT_EQ(paths_of(d.path(), "other"), (std::vector<std::string>{"/old/three.pdf"}));

    // a book without rows: success, nothing changes
    ASSERT_TRUE(update_book_path(d.path(), "ghost", "/x.pdf"));
    EXPECT_TRUE(paths_of(d.path(), "ghost").empty());
}

TEST(LibraryIndex, FailuresCarryTheirContextSentences) {
    TempDir d;
    // SQLite does not read a file's header when opening it, so these 4096 bytes are found to be no
    // database only at the first statement. That is why the message speaks of the schema and not
    // of the open.
    testkit::write_all(d / "library_index.db", std::string(4096, 'x'));
    for (auto msg : {open_library_index(d.path()).error().message, lookup_book_hash(d.path(), "b").error().message,
                     update_book_path(d.path(), "b", "/p").error().message})
        EXPECT_EQ(msg, "Cannot initialise library_index schema");
    auto e = open_library_index(d.path()).error();
    ASSERT_FALSE(e.causes.empty());
    EXPECT_EQ(e.causes[0], "file is not a database");

    // SQLite creates a missing database file but not the folders above it, so this one fails at
    // the open itself.
    auto missing = d / "no" / "such";
    auto m = open_library_index(missing);
    ASSERT_FALSE(m);
    EXPECT_EQ(m.error().message, "Cannot open library index: " + (missing / "library_index.db").string());
}

// A journal, log or shared-memory file beside the registry that is no
// regular file fails its open at once, naming the file, and stays. The
// library still loads as with a registry that cannot be opened, and the
// program answers what comes after and ends with its input. A regular
// leftover journal is rolled back.
TEST(LibraryIndex, SideFilesThatAreNoRegularFilesFailTheOpen) {
    TempDir d;
    const auto registry = library_index_path(d.path());
    insert_row(d.path(), "aaa", "book", "/one.pdf");
    // The leftover journal belongs to an unfinished DELETE. Finding the row again on the next line
    // shows that opening rolled it back.
    testkit::leave_hot_journal(registry, "DELETE FROM book_hashes");
    EXPECT_EQ(paths_of(d.path(), "book"), std::vector<std::string>{"/one.pdf"});

    // An array holding one object. The same value is written to library.json and later expected as
    // the answer to library_load.
    const OJ books = {{{"id", "book"}, {"name", "Book"}, {"path", (d / "indexes" / "book.db").string()},
                       {"pdf_path", "/one.pdf"}, {"chunks", 1}, {"indexed", true}}};
    testkit::write_all(d / "library.json", OJ{{"books", books}}.dump());
    std::filesystem::create_directory(d / "indexes");
    for (const char* side : {"-journal", "-wal", "-shm"}) {
        // `+=` appends to the file name, giving library_index.db-journal; `/=` would make a path
        // below the registry.
        auto pipe = registry;
        pipe += side;
        // Opening a named pipe can block until the other end is opened, so the open below runs
        // under a time guard.
        ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
        const std::string refused = pipe.string() + " is not a regular file (a named pipe)";

        Error error("(opened)");
        EXPECT_TRUE(testkit::ends_within(
            [&] {
                if (auto opened = open_library_index(d.path()); !opened) error = opened.error();
            },
            pipe))
            << side;
        EXPECT_EQ(error.message, "Cannot open library index: " + registry.string()) << side;
        EXPECT_EQ(error.causes, std::vector<std::string>{refused}) << side;

        // The second command shows that the program still answers after it has met the pipe.
        auto run = testkit::run_cmd_within(testkit::kEventGuard, d.path(),
                                           {testkit::cmd_line("library_load"), testkit::cmd_line("settings_load")});
        EXPECT_TRUE(run.ended) << side;
        const auto answers = run.answers();
        ASSERT_EQ(answers.size(), 2u) << side;
        EXPECT_EQ(answers[0], (OJ{{"ok", books}})) << side;
        EXPECT_TRUE(answers[1].contains("ok")) << side << ": " << answers[1].dump();
        EXPECT_TRUE(std::filesystem::is_fifo(pipe)) << side;
        // Removed so that the next round meets just one odd side file, and so that the final read
        // can open the registry.
        std::filesystem::remove(pipe);
    }
    EXPECT_EQ(paths_of(d.path(), "book"), std::vector<std::string>{"/one.pdf"});
}

// The look-up and the naming of a new book run outside the claims' lock: a
// claim of another hash and a release go through meanwhile.
TEST(ContentHashClaims, LookUpsHoldNoLockThatOthersNeed) {
    HashClaim other;
    // An empty answer means that the hash was free and `other` now holds its claim.
    ASSERT_FALSE(claim_content_hash("other", [] { return std::nullopt; }, [] { return HashedBook{"o", "Other"}; }, other));
    std::future<void> meanwhile;
    // The look-up is called more than once. The first call starts the other thread and waits for
    // it; later calls see a valid future and return at once.
    auto slow = [&]() -> std::optional<HashedBook> {
        if (meanwhile.valid()) return std::nullopt;  // the look-up again, after the release
        meanwhile = std::async(std::launch::async, [&] {
            HashClaim third;
            claim_content_hash("third", [] { return std::nullopt; }, [] { return HashedBook{"t", "Third"}; }, third);
            other.reset();
        });
        // If the caller held the claims' lock here, the other thread could not finish and this
        // wait would run out after five seconds. The look-up then returns, so the test fails
        // instead of hanging.
        EXPECT_EQ(meanwhile.wait_for(std::chrono::seconds(5)), std::future_status::ready);
        return std::nullopt;
    };
    HashClaim mine;
    EXPECT_FALSE(claim_content_hash("mine", slow, [] { return HashedBook{"m", "Mine"}; }, mine));
    meanwhile.wait();
    EXPECT_EQ(mine.use_count(), 1);  // claimed
}

// A job that records its book and ends while a start of the same PDF names
// its own book: the start answers the recorded book instead of a second one.
// A later start of a claimed hash answers the claim's book.
TEST(ContentHashClaims, ABookRecordedDuringTheNamingIsTheAnswer) {
    // Two threads use this without a lock. The order comes from the calls: the job is started
    // after the first look-up, and the naming waits for it before the next one.
    std::optional<HashedBook> recorded;
    auto registered = [&] { return recorded; };
    std::future<void> job;
    auto naming = [&] {
        job = std::async(std::launch::async, [&] {
            HashClaim first;
            EXPECT_FALSE(claim_content_hash("h", registered, [] { return HashedBook{"first", "First"}; }, first));
            // Set while `first` is still in scope, so the book is on record before the claim goes.
            // There is no moment at which the hash is neither claimed nor recorded.
            recorded = HashedBook{"first", "First"};
        });
        EXPECT_EQ(job.wait_for(std::chrono::seconds(5)), std::future_status::ready);
        return HashedBook{"second", "Second"};
    };
    HashClaim second;
    // The first look-up finds nothing, so the naming runs, and meanwhile the job records "first".
    // The answer is that book; "second" is dropped.
    auto dup = claim_content_hash("h", registered, naming, second);
    job.wait();
    ASSERT_TRUE(dup);
    EXPECT_EQ(dup->id, "first");
    EXPECT_EQ(second.use_count(), 0);  // not claimed

    // Clears the record, so the answer "third" below can only come from the claim that `held`
    // keeps alive.
    recorded.reset();
    HashClaim held;
    ASSERT_FALSE(claim_content_hash("h", registered, [] { return HashedBook{"third", "Third"}; }, held));
    auto later = claim_content_hash("h", registered, [] { return HashedBook{"fourth", "Fourth"}; }, second);
    ASSERT_TRUE(later);
    EXPECT_EQ(later->id, "third");
}
