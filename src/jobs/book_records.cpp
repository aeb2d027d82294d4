/*
 * Keeps three records of a new book in step: its row in the hash registry, its store file and its
 * entry in library.json. record_new_book takes the library lock, then the data folder's lock, and
 * reads the book list before it changes anything. It then writes the row, moves the store and
 * appends the entry, in that order; when a later step fails, it tries to take back the earlier
 * ones.
 */
#include "jobs/book_records.hpp"

#include "index/store.hpp"
#include "library/data_gate.hpp"
#include "library/library_index.hpp"
#include "support/clock.hpp"
#include "support/atomic_write.hpp"
#include "support/regular_file.hpp"
#include "support/log.hpp"

namespace tomeva {

namespace fs = std::filesystem;

Result<Library> read_library_for_update(const fs::path& file) {
    Library lib;
    // A missing file and a broken one must stay apart: the caller writes the whole list back, so
    // an empty list for a broken file would erase its books.
    if (path_exists(file.string())) {
        std::string text = TOMEVA_TRY(read_text_file(file));
        auto parsed = read_library(text);
        if (!parsed)
            return fail("library.json is unreadable \u2014 refusing to overwrite (would lose existing books): " +
                        parsed.error().message);
        lib = std::move(*parsed);
    }
    return lib;
}

namespace {

Status write_books(const fs::path& file, const std::vector<BookEntry>& books) {
    std::string out = TOMEVA_TRY(write_library(books));
    return write_atomic(file, out);
}

// Best effort: failures to open, prepare or delete are ignored, as the caller already has an error
// to return. Matching on book_id too spares a row that holds another book's id under the same
// hash.
void forget_book_hash(const fs::path& data_dir, const std::string& hash, const std::string& book_id) {
    auto conn = open_library_index(data_dir);
    if (!conn) return;
    auto st = conn->prepare("DELETE FROM book_hashes WHERE hash = ?1 AND book_id = ?2");
    if (st) st->bind(1, hash).bind(2, book_id).run();
}

}  // namespace

Status register_book_hash(const fs::path& data_dir, const std::string& hash, const std::string& book_id,
                          const std::string& pdf_path) {
    uint64_t now = unix_seconds_now();
    db::Db conn = TOMEVA_TRY(open_library_index(data_dir));
    auto st = conn.prepare(
        "INSERT OR REPLACE INTO book_hashes (hash, book_id, pdf_path, indexed_at) VALUES (?1, ?2, ?3, ?4)");
    if (!st) return fail("Cannot register book hash", st.error());
    st->bind(1, hash).bind(2, book_id).bind(3, pdf_path).bind(4, int64_t(now));
    if (auto r = st->run(); !r) return fail("Cannot register book hash", r.error());
    return {};
}

[[gnu::weak]] void after_new_store_moved(const std::string&) {}

Status record_new_book(const NewBook& book, const MoveStore& move_store) {
    auto append_failed = [&](const Error& e) {
        eprintln("[job {}] library_append failed: {}", book.job_id, e.message);
        return fail(e);
    };
    auto lock = library_lock();
    auto dir = ensure_app_data_dir(book.app);
    if (!dir) return append_failed(dir.error());
    auto data_lock = lock_data_folder(*dir);
    if (!data_lock) return append_failed(data_lock.error());
    // The next start would finish that restore over this book.
    if (auto open = check_no_unfinished_restore(*dir); !open) return append_failed(open.error());
    auto file = library_file_path(*dir);
    auto lib = read_library_for_update(file);
    if (!lib) return append_failed(lib.error());

    // Registered first: a store at its place is always one the registry knows.
    bool registered = true;
    if (auto reg = register_book_hash(book.registry_dir, book.content_hash, book.entry.id, book.entry.pdf_path);
        !reg) {
        // Keeps the undo steps below from deleting a row that this call did not write.
        registered = false;
        eprintln("[job {}] hash register failed: {}", book.job_id, reg.error().message);
    }
    // The move's own error goes back without the library_append log line, since the append was not
    // reached.
    if (auto moved = move_store(); !moved) {
        if (registered) forget_book_hash(book.registry_dir, book.content_hash, book.entry.id);
        return moved;
    }
    after_new_store_moved(book.job_id);

    // The list was read under the same two locks, so no other writer that takes them can have
    // changed the file since.
    lib->books.push_back(book.entry);
    if (auto written = write_books(file, lib->books); !written) {
        // Without its library entry the store is no usable book.
        remove_store_file(book.entry.path);
        if (registered) forget_book_hash(book.registry_dir, book.content_hash, book.entry.id);
        return append_failed(written.error());
    }
    note_book_appended(*dir, book.entry.id);
    return {};
}

}  // namespace tomeva
