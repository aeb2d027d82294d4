#include "jobs/unlisted_stores.hpp"

#include <set>

#include "extract/extractor.hpp"
#include "jobs/book_records.hpp"
#include "jobs/index_start.hpp"
#include "library/library_index.hpp"
#include "support/atomic_write.hpp"
#include "support/path_names.hpp"
#include "support/regular_file.hpp"
#include "support/log.hpp"
#include "support/sqlite.hpp"
#include "support/utf8.hpp"

namespace tomeva {

namespace fs = std::filesystem;

namespace {

struct StoreMeta {
    std::string source;
    uint64_t chunks = 0;
};

// The `meta` source and the chunk count of a complete store, read without
// writing to it; none when the file is no readable store.
std::optional<StoreMeta> read_store_meta(const fs::path& store_path) {
    auto opened = db::open_read_only(store_path);
    if (!opened) return std::nullopt;
    const db::Db& store = *opened;
    StoreMeta meta;
    auto src = store.prepare("SELECT value FROM meta WHERE key = 'source'");
    if (!src) return std::nullopt;
    auto row = src->step();
    if (!row || !*row) return std::nullopt;
    meta.source = src->col_text(0);
    auto count = store.prepare("SELECT COUNT(*) FROM chunks");
    if (!count) return std::nullopt;
    row = count->step();
    if (!row || !*row) return std::nullopt;
    meta.chunks = uint64_t(count->col_int(0));
    return meta;
}

struct Unlisted {
    std::string id;
    std::string pdf_path;
};

// The registry's books whose store `indexes/<id>.db` exists while no book of
// `books` lists the id or the store.
std::vector<Unlisted> unlisted_stores(const fs::path& data_dir, const std::vector<BookEntry>& books) {
    std::vector<Unlisted> out;
    if (!fs::is_regular_file(library_index_path(data_dir)) || !fs::is_directory(data_dir / "indexes")) return out;
    auto conn = open_library_index(data_dir);
    if (!conn) return out;
    auto st = conn->prepare("SELECT book_id, pdf_path FROM book_hashes ORDER BY indexed_at, rowid");
    if (!st) return out;
    std::set<std::string> listed;
    for (const auto& b : books) {
        listed.insert(b.id);
        listed.insert(fs::path(b.path).lexically_normal().string());
    }
    for (;;) {
        auto row = st->step();
        if (!row || !*row) break;
        Unlisted u{st->col_text(0), st->col_text(1)};
        if (!is_plain_file_name(u.id) || listed.count(u.id)) continue;
        fs::path store = data_dir / "indexes" / (u.id + ".db");
        if (listed.count(store.lexically_normal().string()) || !fs::is_regular_file(store)) continue;
        listed.insert(u.id);
        out.push_back(std::move(u));
    }
    return out;
}

}  // namespace

Result<std::vector<BookEntry>> load_library_listing_unlisted_stores(const ShellHandle& app) {
    auto books = TOMEVA_TRY(library_load(app));
    auto dir = ensure_app_data_dir(app);
    if (!dir || unlisted_stores(*dir, books).empty()) return books;

    // Again under both locks: a job of either process moves its store and
    // lists it while it holds them.
    auto lock = library_lock();
    auto data_lock = lock_data_folder(*dir);
    if (!data_lock) return books;
    auto file = library_file_path(*dir);
    auto current = read_library_for_update(file);
    if (!current) return books;
    std::vector<BookEntry> listed = current->books;
    for (const auto& u : unlisted_stores(*dir, listed)) {
        if (was_deleted(*dir, u.id)) continue;
        fs::path store = *dir / "indexes" / (u.id + ".db");
        auto meta = read_store_meta(store);
        if (!meta) continue;
        // Named as the index start names a book; the store's source name
        // stands in for a PDF that has gone.
        std::string name = path_exists(u.pdf_path) ? book_name_for(u.pdf_path, read_pdf_title(u.pdf_path))
                                                   : book_name_for(meta->source, std::nullopt);
        listed.push_back(BookEntry{u.id, name, utf8_lossy(store.native()), u.pdf_path, meta->chunks, true});
        eprintln("[library] listed again the store of book {}", u.id);
    }
    if (listed.size() == current->books.size()) return std::move(current->books);
    auto text = write_library(listed);
    if (!text || !write_atomic(file, *text)) return std::move(current->books);
    return listed;
}

}  // namespace tomeva
