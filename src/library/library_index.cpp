/*
 * Maps the content hash of each indexed PDF to its book in an SQLite table, and holds in memory
 * the hashes that running index jobs have claimed. The table functions open the database for one
 * statement each, creating file and table when needed. claim_content_hash joins both sources: it
 * checks the claims, asks the caller's look-up without holding the mutex, then checks the claims
 * again before adding its own.
 */
#include "library/library_index.hpp"

#include <map>
#include <mutex>

namespace tomeva {

namespace {

// A hash belongs to one book, but a book may have several rows: hence the LIMIT 1 in the look-up,
// while the path update touches all of them.
constexpr const char* kSchema =
    "CREATE TABLE IF NOT EXISTS book_hashes (\n"
    "    hash TEXT PRIMARY KEY,\n"
    "    book_id TEXT NOT NULL,\n"
    "    pdf_path TEXT NOT NULL,\n"
    "    indexed_at INTEGER NOT NULL\n"
    ")";

}  // namespace

std::filesystem::path library_index_path(const std::filesystem::path& data_dir) {
    return data_dir / "library_index.db";
}

Result<db::Db> open_library_index(const std::filesystem::path& data_dir) {
    auto path = library_index_path(data_dir);
    auto conn = db::open(path);
    if (!conn) return fail("Cannot open library index: " + path.string(), conn.error());
    if (auto st = conn->exec(kSchema); !st) return fail("Cannot initialise library_index schema", st.error());
    return std::move(*conn);
}

Result<std::optional<std::string>> lookup_book_hash(const std::filesystem::path& data_dir,
                                                    const std::string& book_id) {
    db::Db conn = TOMEVA_TRY(open_library_index(data_dir));
    db::Stmt st = TOMEVA_TRY(conn.prepare("SELECT hash FROM book_hashes WHERE book_id = ?1 LIMIT 1"));
    st.bind(1, book_id);
    bool row = TOMEVA_TRY(st.step());
    if (!row) return std::optional<std::string>();
    return std::optional<std::string>(st.col_text(0));
}

Status update_book_path(const std::filesystem::path& data_dir, const std::string& book_id,
                        const std::string& new_path) {
    db::Db conn = TOMEVA_TRY(open_library_index(data_dir));
    auto st = conn.prepare("UPDATE book_hashes SET pdf_path = ?2 WHERE book_id = ?1");
    if (!st) return fail("Cannot update book path", st.error());
    st->bind(1, book_id).bind(2, new_path);
    // An UPDATE that matches no row succeeds, so an unknown book is not an error.
    if (auto r = st->run(); !r) return fail("Cannot update book path", r.error());
    return {};
}

namespace {

// Guards the held claims and the count of releases; held only for the map's
// own steps, never across a file read or a database open.
std::mutex claims_mu;
std::map<std::string, HashedBook>& claims() {
    static std::map<std::string, HashedBook> held;
    return held;
}
uint64_t releases = 0;

}  // namespace

std::optional<HashedBook> claim_content_hash(const std::string& hash,
                                             const std::function<std::optional<HashedBook>()>& registered,
                                             const std::function<HashedBook()>& book, HashClaim& claim) {
    uint64_t seen;
    {
        std::lock_guard lk(claims_mu);
        if (auto held = claims().find(hash); held != claims().end()) return held->second;
        // Taken before registered() runs, so that a release during the look-up shows as a changed
        // count.
        seen = releases;
    }
    std::optional<HashedBook> made;
    for (;;) {
        if (auto known = registered()) return known;
        // Made at most once, however often the loop repeats.
        if (!made) made = book();
        std::lock_guard lk(claims_mu);
        if (auto held = claims().find(hash); held != claims().end()) return held->second;
        // A claim released since the look-up may be a job that has recorded
        // this very hash meanwhile: look again.
        if (releases != seen) {
            // Say `seen` is 4 and a job ends during registered(), making the count 5: the second
            // look-up can find the row it wrote. A release of another hash also costs one more
            // round.
            seen = releases;
            continue;
        }
        claims().emplace(hash, *made);
        // The pointer is null, yet its deleter runs when the last copy goes; a null test therefore
        // does not tell whether a claim is held. `claim` must come in empty: a claim replaced here
        // would run its deleter, which locks the mutex this thread already holds.
        claim = std::shared_ptr<const void>(nullptr, [hash](const void*) {
            std::lock_guard release(claims_mu);
            claims().erase(hash);
            ++releases;
        });
        return std::nullopt;
    }
}

}  // namespace tomeva
