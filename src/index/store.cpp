/*
 * Creates and fills the SQLite store of an index and swaps it in for an older one that readers may
 * still have open. create_store lays down the schema; StoreWriter or store_chunk_batch then add
 * chunks and vectors through the same statements, and rebuild_fts must follow them, since the
 * full-text index is built from the chunk rows. StagedStore works on a locked sibling file that
 * commit renames over the target. StoreReader and replace_store_file share a table behind
 * readers_mu, which decides whether the old companions are deleted or kept aside for this
 * process's readers.
 */
#include "index/store.hpp"

#include <bit>
#include <charconv>
#include <fcntl.h>
#include <fmt/format.h>
#include <map>
#include <mutex>
#include <set>
#include <sys/stat.h>
#include <sqlite3.h>
#include <sys/file.h>
#include <system_error>
#include <unistd.h>

#include "support/clock.hpp"
#include "support/descriptor.hpp"
#include "support/temporaries.hpp"
#include "support/json.hpp"
#include "support/log.hpp"
#include "support/regular_file.hpp"
#include "support/utf8.hpp"
#include "support/uuid.hpp"

namespace tomeva {

namespace {

constexpr std::string_view kLogTarget = "tomeva_lib::pipeline::store";

// The vector table's statement around its width.
constexpr std::string_view kVectorTableHead =
    "CREATE VIRTUAL TABLE chunk_embeddings USING vec0(\n"
    "    chunk_id INTEGER PRIMARY KEY,\n"
    "    embedding float[";
// schema_vector_width compares a stored statement with this head and tail character by character.
// Changing even a space here makes the width of existing stores unreadable. The closing ";" is
// added by schema_sql, as SQLite keeps the statement without it.
constexpr std::string_view kVectorTableTail = "]\n)";

// The schema batch; the DROPs make it safe over a file that has the tables.
std::string schema_sql(uint64_t width) {
    // chunks_fts is an external-content table: it reads its text from chunks by id, so its column
    // names must match that table's. No trigger keeps the two in step; rebuild_fts does. The terms
    // and index_meta tables are not dropped here.
    return fmt::format(R"(DROP TABLE IF EXISTS chunk_embeddings;
DROP TABLE IF EXISTS chunks_fts;
DROP TABLE IF EXISTS chunks;
DROP TABLE IF EXISTS meta;
CREATE TABLE meta (
    key TEXT PRIMARY KEY,
    value TEXT NOT NULL
);
CREATE TABLE chunks (
    id INTEGER PRIMARY KEY,
    page INTEGER NOT NULL,
    pages TEXT NOT NULL,
    text TEXT NOT NULL,
    full_text TEXT NOT NULL,
    word_count INTEGER NOT NULL,
    element_types TEXT NOT NULL,
    heading TEXT,
    is_chargen INTEGER NOT NULL DEFAULT 0,
    is_lexicon INTEGER NOT NULL DEFAULT 0,
    is_system_trait INTEGER NOT NULL DEFAULT 0,
    is_core_mechanic INTEGER NOT NULL DEFAULT 0,
    is_antagonist INTEGER NOT NULL DEFAULT 0
);
{}{}{};
CREATE VIRTUAL TABLE chunks_fts USING fts5(text, full_text, content=chunks, content_rowid=id);
)",
                       kVectorTableHead, width, kVectorTableTail);
}

// Unlike the schema batch this drops nothing, so it can run again over a filled store. Lists are
// kept as JSON text, with '[]' for none.
constexpr std::string_view kTermTablesSql = R"(CREATE TABLE IF NOT EXISTS terms (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    term TEXT NOT NULL,
    weight REAL NOT NULL DEFAULT 0.0,
    subterms TEXT NOT NULL DEFAULT '[]',
    pages TEXT NOT NULL DEFAULT '[]',
    see_also TEXT NOT NULL DEFAULT '[]'
);
CREATE INDEX IF NOT EXISTS terms_term ON terms(term COLLATE NOCASE);
CREATE TABLE IF NOT EXISTS index_meta (
    key TEXT PRIMARY KEY,
    value TEXT NOT NULL
);
)";

// The key is written in the statement and only the value is bound. These are plain INSERTs, so a
// key that is already there is an error.
Status insert_meta(const db::Db& store, std::string_view sql, std::string_view value) {
    auto st = TOMEVA_TRY(store.prepare(sql));
    st.bind(1, value);
    return st.run();
}

// Gives "[3,4]" for pages 3 and 4 and "[]" for none, never a null, as the column is NOT NULL.
// Numbers need no escaping, so the text is joined by hand.
std::string pages_json(const std::vector<uint64_t>& pages) {
    std::string out = "[";
    for (size_t i = 0; i < pages.size(); ++i) {
        if (i) out += ',';
        out += fmt::to_string(pages[i]);
    }
    out += ']';
    return out;
}

// Goes through the JSON library, unlike pages_json, because quotes and backslashes in the strings
// need escaping.
std::string strings_json(const std::vector<std::string>& items) {
    json::Json a = json::Json::array();
    for (const auto& s : items) a.push_back(s);
    return json::to_compact(a);
}

// Replacing a row deletes the old one first. The flag columns are not listed, so a chunk written
// again gets its flags back at 0 and has to be flagged anew.
constexpr std::string_view kInsertChunkSql =
    "INSERT OR REPLACE INTO chunks (id, page, pages, text, full_text, word_count, element_types, heading) "
    "VALUES (?1,?2,?3,?4,?5,?6,?7,?8)";
// chunk_id is the id of the row in chunks. No foreign key ties the two tables, so the writers must
// use the same id in both.
constexpr std::string_view kInsertVectorSql =
    "INSERT OR REPLACE INTO chunk_embeddings (chunk_id, embedding) VALUES (?1,?2)";

Status insert_chunk(db::Stmt& st, const Chunk& c) {
    // The statement is reused for many rows, and SQLite refuses new bindings on one that has run
    // and was not reset.
    TOMEVA_TRY_VOID(st.reset());
    st.bind(1, int64_t(c.id))
        .bind(2, int64_t(c.page))
        .bind(3, pages_json(c.pages))
        .bind(4, c.text)
        .bind(5, c.full_text)
        .bind(6, int64_t(c.word_count))
        .bind(7, strings_json(c.element_types));
    // The null is bound explicitly because SQLite's reset keeps earlier bindings; a chunk without
    // a heading could otherwise take over that of the chunk before.
    if (c.heading)
        st.bind(8, *c.heading);
    else
        st.bind_null(8);
    return st.run();
}

// The vector as little-endian floats; on such machines its own bytes.
Status insert_vector(db::Stmt& st, uint64_t id, std::span<const float> vector) {
    TOMEVA_TRY_VOID(st.reset());
    st.bind(1, int64_t(id));
    // Four bytes per float: a vector of width 384 becomes a blob of 1536 bytes. Its length must
    // fit the width declared for the vec0 column.
    if constexpr (std::endian::native == std::endian::little) {
        st.bind_blob(2, {reinterpret_cast<const unsigned char*>(vector.data()), vector.size_bytes()});
    } else {
        std::string blob = db::f32_blob(vector);
        st.bind_blob(2, {reinterpret_cast<const unsigned char*>(blob.data()), blob.size()});
    }
    return st.run();
}

// Opens no transaction itself; store_chunk_batch wraps it in one. The first failing row ends the
// loop, with the rows before it already inserted in that transaction.
Status insert_rows(const db::Db& store, std::span<const ChunkVector> batch) {
    auto chunk_st = TOMEVA_TRY(store.prepare(kInsertChunkSql));
    auto vec_st = TOMEVA_TRY(store.prepare(kInsertVectorSql));
    for (const auto& item : batch) {
        // item.chunk is dereferenced without a test, so each entry must point to a chunk that
        // lives through the call.
        TOMEVA_TRY_VOID(insert_chunk(chunk_st, *item.chunk));
        TOMEVA_TRY_VOID(insert_vector(vec_st, item.chunk->id, item.vector));
    }
    return {};
}

}  // namespace

std::string store_source_name(const std::filesystem::path& pdf_path) {
    // The last named component; "." and trailing separators are passed over.
    std::string name;
    // The relative path leaves out the root, so "/" has no component and ends as "unknown", while
    // "/books/core.pdf/." gives "core.pdf".
    for (const auto& part : pdf_path.relative_path()) {
        const std::string& s = part.native();
        if (!s.empty() && s != ".") name = s;
    }
    if (name.empty() || name == ".." || !is_valid_utf8(name)) return "unknown";
    return name;
}

// Reads the width back out of the statement built by schema_sql: "float[384]" between the exact
// head and tail gives 384. Any other text gives nothing, not a guess.
std::optional<uint64_t> schema_vector_width(std::string_view create_sql) {
    // The head ends with "[", which the tail does not contain, so the two cannot overlap in a
    // short text and remove_suffix below stays in range.
    if (!create_sql.starts_with(kVectorTableHead) || !create_sql.ends_with(kVectorTableTail)) return std::nullopt;
    std::string_view digits = create_sql.substr(kVectorTableHead.size());
    digits.remove_suffix(kVectorTableTail.size());
    uint64_t width = 0;
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), width);
    // The number must fill the whole gap: "12a" stops early, an empty gap fails to parse, and a
    // value too large for 64 bits sets ec. The leading-zero test refuses "0384" and also a width
    // of 0.
    if (ec != std::errc() || end != digits.data() + digits.size() || digits.empty() || digits[0] == '0')
        return std::nullopt;
    return width;
}

// Returns the open connection, ready for rows. An existing file at the path loses its chunk,
// vector, full-text and meta tables. shown_path only changes the name used in messages, for a
// caller that builds under a temporary name.
Result<db::Db> create_store(const std::filesystem::path& store_path, std::string_view source, uint64_t width,
                            const std::filesystem::path& shown_path) {
    const std::filesystem::path& shown = shown_path.empty() ? store_path : shown_path;
    auto dir = store_path.parent_path();
    if (!dir.empty()) {
        std::error_code ec;
        std::filesystem::create_directories(dir, ec);
        if (ec) return fail(fmt::format("Cannot create index dir: {}", dir.string()), os_error_text(ec.value()));
    }
    auto opened = db::open(store_path);
    if (!opened) return fail(fmt::format("Cannot open database: {}", shown.string()), opened.error());
    db::Db store = std::move(*opened);

    // Comes before the schema, since SQLite cannot switch to or from WAL inside a transaction.
    // From here on the store can have "-wal" and "-shm" companions beside it.
    TOMEVA_TRY_VOID(store.exec("PRAGMA journal_mode=WAL;"));
    // Each vector insert reopens the vector table's multi-megabyte chunk
    // blob; with the default 2 MiB page cache that walk rereads its pages
    // and inserts run about six times slower. Connection setting only.
    (void)store.exec("PRAGMA cache_size=-16384;");
    // The file is a run's own until it is complete: commits need not reach
    // the disk one by one; closing the connection checkpoints and syncs it.
    (void)store.exec("PRAGMA synchronous=NORMAL;");
    if (auto r = store.exec(schema_sql(width)); !r) return fail("Failed to initialise schema", r.error());

    // The meta table was created a moment ago by the schema batch, so these plain inserts meet no
    // earlier keys.
    TOMEVA_TRY_VOID(insert_meta(store, "INSERT INTO meta VALUES ('source', ?1)", source));
    TOMEVA_TRY_VOID(insert_meta(store, "INSERT INTO meta VALUES ('embedding_dim', ?1)", fmt::to_string(width)));
    TOMEVA_TRY_VOID(insert_meta(store, "INSERT INTO meta VALUES ('indexed_at', ?1)", rfc3339_now()));

    log::info(kLogTarget, "DB initialised: {} (dim={})", shown.string(), width);
    return store;
}

Status create_term_tables(const db::Db& store) {
    if (auto r = store.exec(kTermTablesSql); !r) return fail("Failed to create terms table", r.error());
    return {};
}

// Needs create_term_tables to have run, or there is no index_meta table to prepare against. The
// number is kept as decimal text and replaces an earlier value.
Status set_index_meta(const db::Db& store, std::string_view key, uint64_t value) {
    auto st = TOMEVA_TRY(store.prepare("INSERT OR REPLACE INTO index_meta VALUES (?1, ?2)"));
    st.bind(1, key).bind(2, fmt::to_string(value));
    return st.run();
}

// SQLite has no "add column if missing", so the table is asked first. A second call for the same
// kind finds the column and changes nothing.
Status ensure_flag_column(const db::Db& store, SectionKind kind) {
    std::string_view column = flag_column(kind);
    bool present = false;
    // If this query fails, present stays false and the ALTER below runs; should the column exist
    // after all, its error is what the caller gets.
    if (auto st = store.prepare("SELECT COUNT(*) FROM pragma_table_info('chunks') WHERE name=?1")) {
        st->bind(1, column);
        if (auto row = st->step(); row && *row) present = st->col_int(0) > 0;
    }
    if (present) return {};
    // A column name cannot be a bound parameter, hence the formatting. The default is required:
    // SQLite adds a NOT NULL column only with a non-null default, which the existing rows then
    // show.
    return store.exec(fmt::format("ALTER TABLE chunks ADD COLUMN {} INTEGER NOT NULL DEFAULT 0;", column));
}

// The commit is reached only when every chunk and every vector of the batch went in.
Status store_chunk_batch(const db::Db& store, std::span<const ChunkVector> batch) {
    auto tx = TOMEVA_TRY(db::Transaction::begin(store));
    TOMEVA_TRY_VOID(insert_rows(store, batch));
    return tx.commit();
}

// Both tables must exist already, as the statements are prepared here and then reused for each
// row. The store is reached through store_ later on, so the connection has to outlive the writer.
// A count of 0 is taken as 1.
Result<StoreWriter> StoreWriter::open(const db::Db& store, size_t vectors_per_commit) {
    StoreWriter w(store, vectors_per_commit == 0 ? 1 : vectors_per_commit);
    w.chunk_st_ = TOMEVA_TRY(store.prepare(kInsertChunkSql));
    w.vec_st_ = TOMEVA_TRY(store.prepare(kInsertVectorSql));
    return w;
}

// Opens a transaction only if none is running, so chunks and vectors of several calls gather in
// the same one.
Status StoreWriter::begin() {
    if (!tx_) tx_.emplace(TOMEVA_TRY(db::Transaction::begin(*store_)));
    return {};
}

// Chunk rows do not count towards the commit limit. They stay in the open transaction until
// write_vectors reaches the limit or idle or commit ends it.
Status StoreWriter::write_chunks(std::span<const Chunk> chunks) {
    TOMEVA_TRY_VOID(begin());
    for (const Chunk& c : chunks)
        if (auto r = insert_chunk(chunk_st_, c); !r) {
            // The transaction given up here may also hold rows of earlier successful calls since
            // the last commit, not only this call's.
            tx_.reset();
            return r;
        }
    return {};
}

// Pairs by position: vectors[k] belongs to chunks[k]. The limit is tested after a whole call, so
// batches are not split: with a limit of 256 and 100 vectors a call, the third call commits 300.
Status StoreWriter::write_vectors(std::span<const Chunk> chunks, std::span<const Embedding> vectors) {
    TOMEVA_TRY_VOID(begin());
    for (size_t k = 0; k < chunks.size() && k < vectors.size(); ++k)
        if (auto r = insert_vector(vec_st_, chunks[k].id, vectors[k]); !r) {
            tx_.reset();
            return r;
        }
    in_tx_ += vectors.size();
    if (in_tx_ >= per_commit_) return commit();
    return {};
}

// Can be called often: within 100 ms of the last accepted call it returns at once. Otherwise it
// commits early and moves the write-ahead log into the store, so less is left for later.
Status StoreWriter::idle() {
    const auto now = std::chrono::steady_clock::now();
    if (now - checkpointed_ < std::chrono::milliseconds(100)) return {};
    // Stamped before the work, so a failing commit or checkpoint also waits out the interval
    // before the next try.
    checkpointed_ = now;
    // The commit has to come first: SQLite will not checkpoint on a connection with an open write
    // transaction. PASSIVE then copies what it can without waiting for other connections.
    TOMEVA_TRY_VOID(commit());
    return store_->exec("PRAGMA wal_checkpoint(PASSIVE);");
}

// Must be called after the last write, as a final group below the limit is not committed by
// write_vectors. Without an open transaction it does nothing and succeeds.
Status StoreWriter::commit() {
    in_tx_ = 0;
    if (!tx_) return {};
    auto r = tx_->commit();
    // Dropped after a failed commit as well, so the next write begins a new transaction.
    tx_.reset();
    return r;
}

// 'rebuild' is an FTS5 command written as an insert: it discards the index and reads all chunk
// rows again. Rows changed afterwards are not found until the next rebuild.
Status rebuild_fts(const db::Db& store, bool announce) {
    TOMEVA_TRY_VOID(store.exec("INSERT INTO chunks_fts(chunks_fts) VALUES('rebuild');"));
    if (announce) announce_fts_built();
    return {};
}

void announce_fts_built() { log::info(kLogTarget, "FTS index built"); }

namespace {

// SQLite appends these to the full file name ("core.db-wal"), so the path is extended with += and
// its extension is not replaced.
constexpr const char* kCompanions[] = {"-wal", "-shm", "-journal"};

// A companion of the target that is there and is no regular file is not the
// store's to replace: the first such one, named with its kind.
Status companions_are_files(const std::filesystem::path& target) {
    for (const char* suffix : kCompanions) {
        auto companion = target;
        companion += suffix;
        if (auto kind = not_regular_file_kind(companion))
            return fail(fmt::format("{} is not a regular file ({})", companion.string(), *kind));
    }
    return {};
}

// "<name>.<8 hex>.tmp": answers <name>, or nothing for any other file name.
std::optional<std::string_view> staged_target_name(std::string_view file) {
    constexpr std::string_view kTmp = ".tmp";
    // The shortest match is one name character, a dot, eight hex digits and ".tmp", 14 in all.
    // This test keeps the substr and index below in range.
    if (file.size() < 10 + kTmp.size() || !file.ends_with(kTmp)) return std::nullopt;
    std::string_view rest = file.substr(0, file.size() - kTmp.size());
    // For "core.db.1a2b3c4d.tmp" the last eight characters of rest are the tag, the ninth from the
    // end is the dot, and "core.db" remains.
    if (!is_hex_tag(rest.substr(rest.size() - 8)) || rest[rest.size() - 9] != '.') return std::nullopt;
    std::string_view name = rest.substr(0, rest.size() - 9);
    if (name.empty()) return std::nullopt;
    return name;
}

// A staged file that nobody holds; taking its lock proves it.
bool is_abandoned(const std::filesystem::path& file) {
    int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    // A flock lock belongs to the open file, so a holder within this same process also makes this
    // fail. LOCK_NB answers at once where a plain lock would wait for the owner to finish.
    bool free = ::flock(fd, LOCK_EX | LOCK_NB) == 0;
    ::close(fd);
    return free;
}

}  // namespace

// Finds leftovers by name and by lock. With a target name only that target's files are taken; with
// an empty one, those of every target whose name does not end in ".db".
void remove_stale_staged_stores(const std::filesystem::path& dir, std::string_view target_name) {
    std::error_code ec;
    // Collected first and removed after the walk, because it is unspecified whether a directory
    // iterator notices changes made during it.
    std::vector<std::filesystem::path> stale, fresh_files;
    // With the error code a missing or unreadable directory simply ends the loop instead of
    // throwing.
    for (auto it = std::filesystem::directory_iterator(dir.empty() ? "." : dir, ec);
         !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
        std::string file = it->path().filename().string();
        // A run killed while it locked its fresh file left "<staged name>.new".
        std::string_view staged = file;
        const bool fresh = staged.ends_with(".new");
        if (fresh) staged.remove_suffix(4);
        auto name = staged_target_name(staged);
        if (!name) continue;
        if (target_name.empty() ? !name->ends_with(".db") : *name != target_name) continue;
        if (!it->is_regular_file(ec)) continue;
        if (fresh) fresh_files.push_back(it->path());
        else if (is_abandoned(it->path())) stale.push_back(it->path());
    }
    for (const auto& file : stale) remove_store_file(file);
    // Removed under their lock: a run that has just made one finds it gone
    // once the lock is its own, and tries another name.
    for (const auto& file : fresh_files) remove_if_abandoned(file);
}

// Only chooses a name; reserve makes the file. The sibling lies in the target's directory, so the
// final rename stays within one file system.
StagedStore::StagedStore(std::filesystem::path target) : target_(std::move(target)) {
    path_ = target_;
    path_ += "." + uuid_v4().substr(0, 8) + ".tmp";
}

// Removes the file only if this object holds its lock and did not commit. The lock is let go after
// the removal, so no sweep takes the file in between.
StagedStore::~StagedStore() {
    if (!committed_ && lock_fd_ >= 0) remove_store_file(path_);
    if (lock_fd_ >= 0) ::close(lock_fd_);
}

// Must succeed before the staged path is used, and path_ may still change until then. It makes the
// directory, checks the target's companions, sweeps old leftovers and then claims a file.
Status StagedStore::reserve() {
    auto dir = target_.parent_path();
    if (!dir.empty()) {
        std::error_code ec;
        std::filesystem::create_directories(dir, ec);
        if (ec) return fail(fmt::format("Cannot create index dir: {}", dir.string()), os_error_text(ec.value()));
    }
    if (auto files = companions_are_files(target_); !files)
        return fail(fmt::format("Cannot open database: {}", target_.string()), files.error());
    remove_stale_staged_stores(dir, target_.filename().string());
    // Locked under a fresh name, then given the staged name: a sweep never
    // sees the staged file unlocked. One that took the fresh file before the
    // lock was ours (it looked like a killed run's) makes this run try another.
    auto refuse = [&](int err) {
        return fail(fmt::format("Cannot open database: {}", target_.string()), os_error_text(err));
    };
    for (int attempt = 0;; ++attempt) {
        auto fresh = path_;
        fresh += ".new";
        // O_EXCL makes sure that the file is a new one. A failure here ends the call at once; only
        // losing the file to a sweep leads to another attempt.
        int fd = ::open(fresh.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
        if (fd < 0) return refuse(errno);
        // The lock alone is not enough: a sweep may have unlinked the file between open and flock.
        // same_file checks that the name still leads to the file that was locked.
        const bool ours = ::flock(fd, LOCK_EX | LOCK_NB) == 0 && same_file(fd, fresh);
        if (!ours) {
            ::close(fd);
            if (attempt == 16) return refuse(EEXIST);
            path_ = target_;
            path_ += "." + uuid_v4().substr(0, 8) + ".tmp";
            continue;
        }
        // Kept before the rename so that the destructor closes it on failure too. The lock is on
        // the file and not on its name, so it holds through the rename.
        lock_fd_ = fd;
        if (::rename(fresh.c_str(), path_.c_str()) != 0) {
            // Saved first, as unlink may overwrite errno.
            int err = errno;
            ::unlink(fresh.c_str());
            return refuse(err);
        }
        return {};
    }
}

// Called after reserve, it fills the empty staged file, which SQLite takes as a new database.
// Without a target there is nothing to copy and the staged store stays empty.
Status StagedStore::seed_from_target() {
    std::error_code ec;
    if (!std::filesystem::exists(target_, ec)) return {};
    auto source = TOMEVA_TRY(db::open_read_only(target_));
    auto opened = TOMEVA_TRY(db::open(path_));
    return db::copy_database(source, opened);
}

// Connections to the staged file must be closed before this. Closing the last one moves the
// write-ahead log into the file, and the rename carries over only the file itself.
Status StagedStore::commit() {
    // Checked again although reserve did so, because companions may have appeared while the store
    // was being built.
    TOMEVA_TRY_VOID(companions_are_files(target_));
    if (auto moved = replace_store_file(path_, target_); !moved) return fail(moved.error());
    // The sibling's own companions are gone with its closed connection.
    remove_store_file(path_);
    committed_ = true;
    return {};
}

// A file that is not there is no error to std::filesystem::remove, and other failures are ignored
// too, so the caller learns nothing about what is left.
void remove_store_file(const std::filesystem::path& store_path) {
    // The store file goes last: a removal cut short (a killed process) leaves
    // it behind, and with it the name by which a later sweep finds the rest.
    std::error_code ec;
    for (const char* suffix : kCompanions) {
        auto companion = store_path;
        companion += suffix;
        std::filesystem::remove(companion, ec);
    }
    std::filesystem::remove(store_path, ec);
}

namespace {


using FileId = std::pair<uint64_t, uint64_t>;  // device, inode

// The readers of one path by the file each has open, and the companions a
// replacement renamed aside, by the file they belonged to.
struct ReaderEntry {
    // A multiset, because one file may be open several times and each reader has its own entry.
    std::multiset<FileId> readers;
    std::vector<std::pair<FileId, std::filesystem::path>> retired;
};

// Guards the reader table and also the file steps around it, so that in this process a store is
// never closed and replaced at the same moment.
std::mutex readers_mu;
std::map<std::string, ReaderEntry>& reader_table() {
    static std::map<std::string, ReaderEntry> table;
    return table;
}

// Different spellings of a path must meet in one entry: "a/../x.db" and "x.db" give the same key
// if "a" is a plain directory. weakly_canonical also accepts a path that does not exist yet.
std::string reader_key(const std::filesystem::path& path) {
    std::error_code ec;
    auto p = std::filesystem::weakly_canonical(path, ec);
    if (ec) p = std::filesystem::absolute(path, ec).lexically_normal();
    return p.string();
}

// Device and inode tell files apart where the path cannot: after a replacement the same path leads
// to another inode, while old readers still have the earlier one.
std::optional<FileId> file_id(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return std::nullopt;
    return FileId{uint64_t(st.st_dev), uint64_t(st.st_ino)};
}

}  // namespace

StoreReader::StoreReader(db::Db db, const std::filesystem::path& path) : db::Db(std::move(db)) {
    key_ = reader_key(path);
    std::lock_guard lk(readers_mu);
    if (auto id = file_id(key_)) {
        dev_ = id->first;
        ino_ = id->second;
    }
    reader_table()[key_].readers.insert({dev_, ino_});
}

// The table is not touched: the registration passes over with the key. Clearing o.key_ is needed,
// as a moved-from string may keep its text and o would then remove the entry that now belongs to
// this reader.
StoreReader::StoreReader(StoreReader&& o) noexcept
    : db::Db(std::move(static_cast<db::Db&>(o))), key_(std::move(o.key_)), dev_(o.dev_), ino_(o.ino_) {
    o.key_.clear();
}

StoreReader::~StoreReader() { release(); }

// May be called more than once: an empty key means that nothing is registered, and only the
// connection is closed.
void StoreReader::release() {
    if (key_.empty()) {
        close();
        return;
    }
    std::lock_guard lk(readers_mu);
    const FileId mine{dev_, ino_};
    // file_id gives nothing when the path no longer exists, and that also compares unequal, so a
    // removed store is treated like a replaced one.
    if (handle() && file_id(key_) != mine) {
        // The path names another file now: closing must not delete the
        // write-ahead log and shared-memory files at the path by name.
        int persist = 1;
        sqlite3_file_control(handle(), "main", SQLITE_FCNTL_PERSIST_WAL, &persist);
    }
    // Comes before the cleanup below, so that renamed companions are deleted only when this
    // connection no longer uses them.
    close();
    auto& table = reader_table();
    if (auto it = table.find(key_); it != table.end()) {
        auto& e = it->second;
        // Erases through the iterator to take out one entry; erasing by value would drop all other
        // readers of the same file.
        if (auto r = e.readers.find(mine); r != e.readers.end()) e.readers.erase(r);
        std::error_code ec;
        // With two readers of a replaced file, the first release leaves one entry and its
        // companions stay; the second finds none left and deletes them.
        std::erase_if(e.retired, [&](const auto& item) {
            if (e.readers.contains(item.first)) return false;
            std::filesystem::remove(item.second, ec);
            return true;
        });
        if (e.readers.empty() && e.retired.empty()) table.erase(it);
    }
    key_.clear();
}

// Clears the old companions away first and renames the staged file last. Otherwise the new store
// would meet the old "-wal" under its own name, which SQLite could take for its own.
std::expected<void, std::string> replace_store_file(const std::filesystem::path& staged,
                                                    const std::filesystem::path& target) {
    std::lock_guard lk(readers_mu);
    auto& table = reader_table();
    auto it = table.find(reader_key(target));
    const auto current = file_id(reader_key(target));
    // Only readers of the file now at the path count; those of an earlier replaced file have their
    // companions set aside already. The table lives in memory, so it knows this process's readers
    // alone.
    const bool in_use = it != table.end() && current && it->second.readers.contains(*current);
    const std::string tag = uuid_v4().substr(0, 8);
    std::error_code ec;
    for (const char* suffix : kCompanions) {
        std::filesystem::path companion = target;
        companion += suffix;
        // symlink_status does not follow links, so a dangling link under a companion's name is
        // found and moved or removed too.
        if (!std::filesystem::exists(std::filesystem::symlink_status(companion, ec))) continue;
        if (in_use) {
            std::filesystem::path aside = target;
            aside += "." + tag + ".retired" + suffix;
            // An open file follows its rename, so the old readers go on with the same log and
            // shared memory. All companions of one replacement share the tag, as in
            // "core.db.1a2b3c4d.retired-wal".
            std::filesystem::rename(companion, aside, ec);
            if (ec) return std::unexpected(os_error_text(ec.value()));
            // Filed under the old store's identity, taken before the rename below, which is what
            // release compares with its readers.
            it->second.retired.emplace_back(*current, aside);
        } else {
            std::filesystem::remove(companion, ec);
            if (ec) return std::unexpected(os_error_text(ec.value()));
        }
    }
    // The rename swaps the file in one step: whoever opens the path gets the old store or the new
    // one, and open readers keep the old file.
    std::filesystem::rename(staged, target, ec);
    if (ec) return std::unexpected(os_error_text(ec.value()));
    return {};
}

}  // namespace tomeva
