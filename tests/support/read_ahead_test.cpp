#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <sqlite3.h>

#include "kit/kit.hpp"
#include "support/read_ahead.hpp"
#include "support/sqlite.hpp"
#include "tools/test_alloc_hooks.hpp"

using namespace tomeva;
using testkit::TempDir;
namespace fs = std::filesystem;

namespace {

// The first column of the first row, as text ("(none)" without a row).
std::string read_one(sqlite3* h, const char* sql) {
    sqlite3_stmt* st = nullptr;
    EXPECT_EQ(sqlite3_prepare_v2(h, sql, -1, &st, nullptr), SQLITE_OK);
    std::string out = "(none)";
    if (sqlite3_step(st) == SQLITE_ROW) {
        const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(st, 0));
        out.assign(p, size_t(sqlite3_column_bytes(st, 0)));
    }
    sqlite3_finalize(st);
    return out;
}

}  // namespace

// A value spread over many pages reads back whole through the layer, and a
// page that the layer read ahead with it (here the small table stored after
// it) is read again once another connection has changed it, in both journal
// modes (after a checkpoint, for the log), with the pages copied into
// SQLite's cache and with them handed to it in place.
TEST(ReadAhead, LongValuesReadWholeAndCommitsAreSeen) {
    for (auto [mode, in_place] : {std::pair{"DELETE", false}, {"WAL", false}, {"DELETE", true}, {"WAL", true}}) {
        SCOPED_TRACE(std::string(mode) + (in_place ? ", in place" : ", copied"));
        TempDir tmp;
        const auto path = tmp / "t.db";
        auto writer = db::open(path);
        ASSERT_TRUE(writer);
        ASSERT_TRUE(writer->exec(std::string("PRAGMA journal_mode=") + mode));
        ASSERT_TRUE(writer->exec("CREATE TABLE t (id INTEGER PRIMARY KEY, v BLOB);"
                                 "INSERT INTO t VALUES (1, CAST(printf('a%.*cz', 999998, 'm') AS BLOB));"
                                 "CREATE TABLE u (x TEXT); INSERT INTO u VALUES ('old')"));
        if (std::string(mode) == "WAL") {
            ASSERT_TRUE(writer->exec("PRAGMA wal_checkpoint(TRUNCATE)"));
        }

        sqlite3* h = nullptr;
        std::optional<db::Db> reader;
        if (in_place) {
            auto opened = db::open_read_ahead(path);
            ASSERT_TRUE(opened) << opened.error().message;
            reader.emplace(std::move(*opened));
            h = reader->handle();
        } else {
            ASSERT_EQ(sqlite3_open_v2(path.c_str(), &h, SQLITE_OPEN_READONLY, db::read_ahead_vfs()), SQLITE_OK);
        }
        const char* whole = "SELECT length(v) || substr(v, 1, 1) || substr(v, -1) || substr(v, 999000, 1) FROM t";
        EXPECT_EQ(read_one(h, whole), "1000000azm");
        EXPECT_EQ(read_one(h, "SELECT x FROM u"), "old");

        EXPECT_EQ(read_one(h, whole), "1000000azm");
        ASSERT_TRUE(writer->exec("UPDATE u SET x = 'new'"));
        if (std::string(mode) == "WAL") {
            ASSERT_TRUE(writer->exec("PRAGMA wal_checkpoint(TRUNCATE)"));
        }
        EXPECT_EQ(read_one(h, "SELECT x FROM u"), "new");

        ASSERT_TRUE(writer->exec("UPDATE t SET v = CAST('short' AS BLOB)"));
        EXPECT_EQ(read_one(h, "SELECT CAST(v AS TEXT) FROM t"), "short");
        if (!reader) sqlite3_close(h);
    }
}

namespace {

constexpr int kPage = 4096;

// The byte at `at` of the test file.
unsigned char byte_at(int64_t at) { return static_cast<unsigned char>((at / kPage) * 7 + at % 251); }

// Read system calls of this process so far.
int64_t read_calls() {
    std::ifstream io("/proc/self/io");
    for (std::string key; io >> key;) {
        int64_t n = 0;
        io >> n;
        if (key == "syscr:") return n;
    }
    return -1;
}

// A file of the layer, opened as a main database file, driven page by page
// as the pager drives it.
class LayerFile {
public:
    explicit LayerFile(const fs::path& path) {
        db::read_ahead_vfs();
        vfs_ = sqlite3_vfs_find("tomeva-read-ahead");
        mem_.resize(size_t(vfs_->szOsFile));
        int out = 0;
        EXPECT_EQ(vfs_->xOpen(vfs_, path.c_str(), file(), SQLITE_OPEN_MAIN_DB | SQLITE_OPEN_READONLY, &out), SQLITE_OK);
        sqlite3_int64 limit = 1 << 30;
        EXPECT_EQ(methods().xFileControl(file(), SQLITE_FCNTL_MMAP_SIZE, &limit), SQLITE_OK);
        EXPECT_EQ(methods().xLock(file(), SQLITE_LOCK_SHARED), SQLITE_OK);
    }
    ~LayerFile() { methods().xClose(file()); }

    // The page handed out in place, or nullptr where the layer declines.
    const unsigned char* fetch(int64_t page) {
        void* p = nullptr;
        EXPECT_EQ(methods().xFetch(file(), page * kPage, kPage, &p), SQLITE_OK);
        return static_cast<const unsigned char*>(p);
    }
    void unfetch(int64_t page, const unsigned char* p) {
        EXPECT_EQ(methods().xUnfetch(file(), page * kPage, const_cast<unsigned char*>(p)), SQLITE_OK);
    }
    // Page `page` as the pager gets it: in place where the layer hands it
    // out (then given back at once), else read.
    std::string get(int64_t page) {
        std::string out(kPage, '\0');
        if (const unsigned char* p = fetch(page)) {
            std::memcpy(out.data(), p, kPage);
            unfetch(page, p);
        } else {
            EXPECT_EQ(methods().xRead(file(), out.data(), kPage, page * kPage), SQLITE_OK);
        }
        return out;
    }
    void relock() {
        EXPECT_EQ(methods().xUnlock(file(), SQLITE_LOCK_NONE), SQLITE_OK);
        EXPECT_EQ(methods().xLock(file(), SQLITE_LOCK_SHARED), SQLITE_OK);
    }

private:
    sqlite3_file* file() { return reinterpret_cast<sqlite3_file*>(mem_.data()); }
    const sqlite3_io_methods& methods() { return *file()->pMethods; }
    sqlite3_vfs* vfs_ = nullptr;
    std::vector<std::max_align_t> mem_;
};

std::string want_page(int64_t page) {
    std::string out(kPage, '\0');
    for (int i = 0; i < kPage; ++i) out[size_t(i)] = char(byte_at(page * kPage + i));
    return out;
}

}  // namespace

// Runs of pages read forwards and backwards come from one system read per
// window of 64 pages and give the file's bytes, up to its last page; pages
// still held in place keep their bytes while the run goes on past them;
// once the lock has changed, pages are read afresh.
TEST(ReadAhead, RunsEitherWayGiveTheFilesPages) {
    TempDir tmp;
    const auto path = tmp / "pages";
    constexpr int64_t kPages = 400;
    {
        std::string bytes(size_t(kPages * kPage), '\0');
        for (int64_t at = 0; at < kPages * kPage; ++at) bytes[size_t(at)] = char(byte_at(at));
        testkit::write_all(path, bytes);
    }
    LayerFile f(path);

    const int64_t before = read_calls();
    EXPECT_EQ(f.get(9), want_page(9));  // no run yet
    for (int64_t p = 10; p < 138; ++p) ASSERT_EQ(f.get(p), want_page(p)) << p;
    for (int64_t p = 320; p >= 200; --p) ASSERT_EQ(f.get(p), want_page(p)) << p;
    for (int64_t p = 380; p < kPages; ++p) ASSERT_EQ(f.get(p), want_page(p)) << p;  // clamped to the end
    // 1 + 2 windows forwards, 1 + 2 backwards, 1 + 1 at the end.
    EXPECT_LE(read_calls() - before, 9);

    // Pages held in place (as a b-tree leaf is) in both windows while the
    // run goes on: it is read around them, and they keep their bytes.
    f.relock();
    EXPECT_EQ(f.get(9), want_page(9));
    const unsigned char* first = f.fetch(10);
    ASSERT_NE(first, nullptr);
    for (int64_t p = 11; p < 80; ++p) ASSERT_EQ(f.get(p), want_page(p)) << p;
    const unsigned char* second = f.fetch(80);
    ASSERT_NE(second, nullptr);
    for (int64_t p = 81; p < 220; ++p) ASSERT_EQ(f.get(p), want_page(p)) << p;
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(first), kPage), want_page(10));
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(second), kPage), want_page(80));
    f.unfetch(10, first);
    f.unfetch(80, second);

    // Another writer changes a page that a window holds, between two locks.
    f.relock();
    {
        std::fstream out(path, std::ios::in | std::ios::out | std::ios::binary);
        out.seekp(100 * kPage);
        out.write(std::string(kPage, 'w').data(), kPage);
    }
    f.relock();
    for (int64_t p = 99; p < 102; ++p) EXPECT_EQ(f.get(p), p == 100 ? std::string(kPage, 'w') : want_page(p)) << p;
}

namespace {

// The whole-value query on one connection, making no allocation of its own:
// SQLite's answer and, with a row, its text.
struct Whole {
    int rc = SQLITE_ERROR;
    char text[32] = "";
};

Whole read_whole(sqlite3* h) {
    Whole out;
    sqlite3_stmt* st = nullptr;
    out.rc = sqlite3_prepare_v2(
        h, "SELECT length(v) || substr(v, 1, 1) || substr(v, -1) || substr(v, 999000, 1) FROM t", -1, &st, nullptr);
    if (out.rc != SQLITE_OK) return out;
    out.rc = sqlite3_step(st);
    if (out.rc == SQLITE_ROW) {
        const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(st, 0));
        std::strncpy(out.text, p ? p : "", sizeof out.text - 1);
    }
    sqlite3_finalize(st);
    return out;
}

}  // namespace

// Each allocation that the layer makes while SQLite reads through it fails
// in turn: nothing is thrown through SQLite, the query answers the value or
// SQLite's own error, and the next query on the connection reads it whole.
TEST(ReadAhead, AFailedAllocationNeverCrossesSQLite) {
    TempDir tmp;
    const auto path = tmp / "t.db";
    {
        auto writer = db::open(path);
        ASSERT_TRUE(writer);
        ASSERT_TRUE(writer->exec("CREATE TABLE t (id INTEGER PRIMARY KEY, v BLOB);"
                                 "INSERT INTO t VALUES (1, CAST(printf('a%.*cz', 999998, 'm') AS BLOB))"));
    }
    db::read_ahead_vfs();
    for (bool in_place : {false, true}) {
        SCOPED_TRACE(in_place ? "in place" : "copied");
        sqlite3* h = nullptr;
        std::optional<db::Db> reader;
        if (in_place) {
            auto opened = db::open_read_ahead(path);
            ASSERT_TRUE(opened) << opened.error().message;
            reader.emplace(std::move(*opened));
            h = reader->handle();
        } else {
            ASSERT_EQ(sqlite3_open_v2(path.c_str(), &h, SQLITE_OPEN_READONLY, db::read_ahead_vfs()), SQLITE_OK);
        }
        for (size_t k = 0;; ++k) {
            Whole got;
            bool thrown = false;
            testkit::fail_allocation(k);
            try {
                got = read_whole(h);
            } catch (...) {
                thrown = true;
            }
            const bool failed = testkit::allocation_failed();
            ASSERT_FALSE(thrown) << "allocation " << k << " threw through SQLite";
            if (got.rc == SQLITE_ROW) EXPECT_STREQ(got.text, "1000000azm") << k;
            const Whole again = read_whole(h);
            EXPECT_EQ(again.rc, SQLITE_ROW) << k;
            EXPECT_STREQ(again.text, "1000000azm") << k;
            if (!failed) break;
        }
        if (!reader) sqlite3_close(h);
    }
}
