// Library commands: the book list, renames, missing-file checks, relinking
// and file hashes.
#include <algorithm>

#include "commands/dispatch.hpp"
#include "extract/extractor.hpp"
#include "extract/extractor_tools.hpp"
#include "jobs/unlisted_stores.hpp"
#include "library/library.hpp"
#include "library/library_index.hpp"
#include "support/atomic_write.hpp"
#include "support/regular_file.hpp"
#include "support/hash.hpp"
#include "support/utf8.hpp"

namespace tomeva {

namespace {

using json::Json;

// Moves an existing library.json that cannot be read as a library out of the
// way, so that replacing it keeps its books recoverable.
Status set_aside_unreadable_library(const std::filesystem::path& file) {
    if (!path_exists(file.string()) || !std::filesystem::is_regular_file(file)) return {};
    auto text = read_text_file(file);
    if (text && read_library(*text)) return {};
    TOMEVA_TRY(move_aside(file, "unreadable"));
    return {};
}

Result<Json> library_load_cmd(const ShellHandle& shell, const Args&) {
    auto books = TOMEVA_TRY(load_library_listing_unlisted_stores(shell));
    if (auto dir = ensure_app_data_dir(shell)) note_library_loaded(*dir, books);
    return books_json(books);
}

// The books of a readable library.json; none for a missing or unreadable one.
std::vector<BookEntry> current_books(const std::filesystem::path& file) {
    if (!path_exists(file.string())) return {};
    auto text = read_text_file(file);
    if (!text) return {};
    auto lib = read_library(*text);
    return lib ? std::move(lib->books) : std::vector<BookEntry>();
}

// Writes the page's list, keeping the books that were listed since its last
// load and that it therefore could not have removed.
Result<Json> library_save_cmd(const ShellHandle& shell, const Args& args) {
    auto books = args.record("books", [](json::Node n) { return n.as_seq<BookEntry>(read_book_entry_node); });
    auto lock = library_lock();
    TOMEVA_TRY(write_library(books));
    auto dir = TOMEVA_TRY(ensure_app_data_dir(shell));
    auto data_lock = TOMEVA_TRY(lock_data_folder(dir));
    auto file = library_file_path(dir);
    auto kept = keep_unseen_books(dir, books, current_books(file));
    std::string text = TOMEVA_TRY(write_library(kept));
    TOMEVA_TRY_VOID(set_aside_unreadable_library(file));
    TOMEVA_TRY_VOID(write_atomic(file, text));
    note_library_saved(dir, books);
    return nullptr;
}

Result<Json> rename_book_cmd(const ShellHandle& shell, const Args& args) {
    std::string book_id = args.string("bookId");
    std::string new_name = args.string("newName");
    auto lock = library_lock();
    auto dir = TOMEVA_TRY(ensure_app_data_dir(shell));
    auto data_lock = TOMEVA_TRY(lock_data_folder(dir));
    auto file = library_file_path(dir);
    if (!path_exists(file.string())) return fail("Library not found");
    std::string text = TOMEVA_TRY(read_named_text_file(file));
    Library lib = TOMEVA_TRY(read_library(text));
    auto it = std::find_if(lib.books.begin(), lib.books.end(), [&](const BookEntry& b) { return b.id == book_id; });
    if (it == lib.books.end()) return fail("Book " + book_id + " not found");
    it->name = new_name;
    std::string out = TOMEVA_TRY(write_library(lib));
    TOMEVA_TRY_VOID(write_atomic(file, out));
    return nullptr;
}

Result<Json> check_paths_cmd(const ShellHandle&, const Args& args) {
    auto paths = args.strings("paths");
    Json out = Json::array();
    for (const auto& p : paths) out.push_back(path_exists(p));
    return out;
}

// Whether the file at newPath has the content recorded for the book; the
// path must exist. A file without a PDF header is no book's PDF: it is
// refused before it is hashed whole.
Result<bool> file_matches_book(const std::filesystem::path& dir, const std::string& book_id,
                               const std::string& new_path) {
    if (!path_exists(new_path)) return fail("File not found: " + new_path);
    if (auto header = has_pdf_header(new_path); header && !*header) return fail(not_a_pdf_text(new_path));
    std::string hash = TOMEVA_TRY(hash_file(new_path));
    auto registered = TOMEVA_TRY(lookup_book_hash(dir, book_id));
    return registered && *registered == hash;
}

Result<Json> relink_book_cmd(const ShellHandle& shell, const Args& args) {
    std::string book_id = args.string("bookId");
    std::string new_path = args.string("newPath");
    if (!path_exists(new_path)) return fail("File not found: " + new_path);
    auto dir = TOMEVA_TRY(ensure_app_data_dir(shell));
    bool matches = TOMEVA_TRY(file_matches_book(dir, book_id, new_path));
    TOMEVA_TRY_VOID(update_book_path(dir, book_id, new_path));
    return matches;
}

// The same comparison as relink_book, recording nothing: the page asks the
// user before a file of other content is linked.
Result<Json> relink_book_check_cmd(const ShellHandle& shell, const Args& args) {
    std::string book_id = args.string("bookId");
    std::string new_path = args.string("newPath");
    if (!path_exists(new_path)) return fail("File not found: " + new_path);
    auto dir = TOMEVA_TRY(ensure_app_data_dir(shell));
    return TOMEVA_TRY(file_matches_book(dir, book_id, new_path));
}

Result<Json> hash_source_file_cmd(const ShellHandle&, const Args& args) {
    std::string path = args.string("path");
    if (!path_exists(path)) return fail("File not found: " + path);
    return TOMEVA_TRY(hash_file(path));
}

Result<Json> get_app_data_dir_cmd(const ShellHandle& shell, const Args&) {
    auto dir = TOMEVA_TRY(ensure_app_data_dir(shell));
    return utf8_lossy(dir.native());
}

}  // namespace

void register_library_commands(Dispatcher& d) {
    d.add("library_load", RunMode::Sync, library_load_cmd);
    d.add("library_save", RunMode::Sync, library_save_cmd);
    d.add("rename_book", RunMode::Sync, rename_book_cmd);
    d.add("check_paths", RunMode::Sync, check_paths_cmd);
    d.add("relink_book", RunMode::Sync, relink_book_cmd);
    d.add("relink_book_check", RunMode::Sync, relink_book_check_cmd);
    d.add("hash_source_file", RunMode::Sync, hash_source_file_cmd);
    d.add("get_app_data_dir", RunMode::Sync, get_app_data_dir_cmd);
}

}  // namespace tomeva
