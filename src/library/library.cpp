/*
 * Reads and writes the book list as JSON and remembers, per data folder, which books the page has
 * been shown, so that a save of the page's list can be merged with what the file holds. The note
 * functions update that memory after loads, saves, appends and deletions; keep_unseen_books
 * consults it to choose which books of the file a save carries over. The memory has its own mutex,
 * apart from the one library_lock hands out. library_load takes neither and does not record its
 * answer, which is left to its caller.
 */
#include "library/library.hpp"

#include <exception>
#include <map>
#include <set>

#include "extract/extractor_tools.hpp"
#include "support/file_lock.hpp"
#include "support/path_names.hpp"
#include "support/regular_file.hpp"
#include "support/utf8.hpp"

namespace tomeva {

using json::Missing;
using json::Node;

BookEntry read_book_entry_node(Node n) {
    BookEntry e;
    json::read_struct(n, "BookEntry",
                      {{"id", Missing::Required, [&](Node v) { e.id = v.as_string(); }},
                       {"name", Missing::Required, [&](Node v) { e.name = v.as_string(); }},
                       {"path", Missing::Required, [&](Node v) { e.path = v.as_string(); }},
                       {"pdf_path", Missing::Required, [&](Node v) { e.pdf_path = v.as_string(); }},
                       {"chunks", Missing::Required, [&](Node v) { e.chunks = v.as_u64(); }},
                       {"indexed", Missing::Required, [&](Node v) { e.indexed = v.as_bool(); }}});
    return e;
}

Result<BookEntry> read_book_entry(const json::Value& v) { return json::read_value(v, read_book_entry_node); }

Result<Library> read_library(std::string_view text) {
    return json::read_text(text, [](Node n) {
        Library lib;
        json::read_struct(n, "Library", {{"books", Missing::Required, [&](Node v) {
                                              lib.books = v.as_seq<BookEntry>(read_book_entry_node);
                                          }}});
        return lib;
    });
}

json::Json serialize_book_entry(const BookEntry& e) {
    json::Json j = json::Json::object();
    j["id"] = e.id;
    j["name"] = e.name;
    j["path"] = e.path;
    j["pdf_path"] = e.pdf_path;
    j["chunks"] = e.chunks;
    j["indexed"] = e.indexed;
    return j;
}

json::Json books_json(const std::vector<BookEntry>& books) {
    json::Json arr = json::Json::array();
    for (const auto& b : books) arr.push_back(serialize_book_entry(b));
    return arr;
}

Result<std::string> write_library(const std::vector<BookEntry>& books) {
    // Any standard exception from building or printing the JSON, out of memory included, becomes
    // an error result here.
    try {
        json::Json root = json::Json::object();
        root["books"] = books_json(books);
        return json::to_pretty(root);
    } catch (const std::exception& e) {
        return fail(e.what());
    }
}

Result<std::string> read_text_file(const std::filesystem::path& path) {
    auto bytes = TOMEVA_TRY(read_regular_file(path));
    if (!is_valid_utf8(bytes)) return fail("stream did not contain valid UTF-8");
    return bytes;
}

Error naming_the_file(const std::filesystem::path& path, Error e) {
    // Only a message with this opening gets the path: "not a regular file (x)" for /d/library.json
    // becomes "/d/library.json is not a regular file (x)". Other errors pass unchanged.
    if (e.message.starts_with("not a regular file (")) e.message = utf8_lossy(path.string()) + " is " + e.message;
    return e;
}

Result<std::string> read_named_text_file(const std::filesystem::path& path) {
    auto text = read_text_file(path);
    if (!text) return fail(naming_the_file(path, text.error()));
    return text;
}

std::filesystem::path library_file_path(const std::filesystem::path& data_dir) { return data_dir / "library.json"; }

LibraryLock library_lock() {
    // One mutex serves all data folders. It is not recursive, so a thread that holds the lock must
    // not ask for it again.
    static std::mutex mu;
    return LibraryLock(mu);
}

void release_library_lock(LibraryLock& lock) {
    // Unlocking a lock that is not owned throws, so the check makes a second release do nothing.
    if (lock.owns_lock()) lock.unlock();
}

std::filesystem::path data_lock_path(const std::filesystem::path& data_dir) { return data_dir / "data.lock"; }

Result<FileLock> lock_data_folder(const std::filesystem::path& data_dir) { return lock_file(data_lock_path(data_dir)); }

namespace {

// An id is never in both `appended` and `deleted`: whoever adds it to one takes it out of the
// other. A deleted book may still be in `seen`.
struct LibraryView {
    bool loaded = false;             // a library_load has answered
    std::set<std::string> seen;      // the ids of its answer
    std::set<std::string> appended;  // appended by jobs since then
    std::set<std::string> deleted;   // removed by delete_book
};

std::mutex views_mu;

// The view of one data folder; the caller holds views_mu.
LibraryView& view_of(const std::filesystem::path& data_dir) {
    static std::map<std::string, LibraryView> views;
    // The key is normalised as text only: "a/./b" and "a/b" share a view, a link and its target do
    // not. The first use creates an empty view.
    return views[data_dir.lexically_normal().string()];
}

}  // namespace

void note_library_loaded(const std::filesystem::path& data_dir, const std::vector<BookEntry>& books) {
    std::lock_guard lk(views_mu);
    auto& v = view_of(data_dir);
    v.loaded = true;
    // `seen` is replaced as a whole, while `deleted` is kept: a deletion outlives a reload and
    // ends only when a job appends the book again.
    v.seen.clear();
    v.appended.clear();
    for (const auto& b : books) v.seen.insert(b.id);
}

void note_book_appended(const std::filesystem::path& data_dir, const std::string& book_id) {
    std::lock_guard lk(views_mu);
    auto& v = view_of(data_dir);
    v.appended.insert(book_id);
    v.deleted.erase(book_id);
}

void note_book_deleted(const std::filesystem::path& data_dir, const std::string& book_id) {
    std::lock_guard lk(views_mu);
    auto& v = view_of(data_dir);
    v.deleted.insert(book_id);
    v.appended.erase(book_id);
}

void note_library_saved(const std::filesystem::path& data_dir, const std::vector<BookEntry>& books) {
    std::lock_guard lk(views_mu);
    auto& v = view_of(data_dir);
    for (const auto& b : books) {
        // Adds to `seen` without clearing it, so a book the page once knew and now leaves out
        // still counts as seen and is not brought back by keep_unseen_books.
        v.seen.insert(b.id);
        v.appended.erase(b.id);
    }
}

bool was_deleted(const std::filesystem::path& data_dir, const std::string& book_id) {
    std::lock_guard lk(views_mu);
    return view_of(data_dir).deleted.count(book_id) > 0;
}

std::vector<BookEntry> keep_unseen_books(const std::filesystem::path& data_dir, std::vector<BookEntry> saved,
                                         const std::vector<BookEntry>& current) {
    std::set<std::string> in_saved;
    for (const auto& b : saved) in_saved.insert(b.id);
    std::lock_guard lk(views_mu);
    const auto& v = view_of(data_dir);
    for (const auto& b : current) {
        if (in_saved.count(b.id) || v.deleted.count(b.id)) continue;
        // With `seen` {a} and a saved list [a], a file holding [a, b] gives [a, b]; with `seen`
        // {a, b} the page left b out knowingly and it goes. Before the first load `seen` says
        // nothing about what the page knows, so only appended books are carried over.
        bool unseen = v.appended.count(b.id) || (v.loaded && !v.seen.count(b.id));
        if (unseen) {
            saved.push_back(b);
            // Keeps an id that stands twice in `current` from being added twice.
            in_saved.insert(b.id);
        }
    }
    return saved;
}

Result<std::vector<BookEntry>> library_load(const ShellHandle& shell) {
    auto dir = ensure_app_data_dir(shell);
    if (!dir) return fail(dir.error());
    auto path = library_file_path(*dir);
    if (!path_exists(path.string())) return std::vector<BookEntry>();
    std::string text = TOMEVA_TRY(read_named_text_file(path));
    Library lib = TOMEVA_TRY(read_library(text));
    for (auto& book : lib.books) {
        // A path that still exists is left alone. Replacements go only into the answer; the file
        // is not rewritten here.
        if (path_exists(book.path)) continue;
        auto here = store_in_data_folder(*dir, book.path);
        // When the store is not here either, the recorded path stays as it was.
        if (here && path_exists(here->string())) book.path = here->string();
    }
    return std::move(lib.books);
}

std::optional<std::filesystem::path> store_in_data_folder(const std::filesystem::path& data_dir,
                                                          std::string_view store_path) {
    auto parts = path_components(store_path);
    // Walks from the end so that the last "indexes" counts: with data folder /new,
    // /old/indexes/x/indexes/b.db becomes /new/indexes/b.db. The decrement inside the condition
    // lets the unsigned index reach 0 and copes with an empty path.
    for (size_t i = parts.size(); i-- > 0;) {
        if (parts[i] != "indexes") continue;
        // The path ends at the folder itself and names no store in it.
        if (i + 1 == parts.size()) return std::nullopt;
        std::filesystem::path out = data_dir / "indexes";
        for (size_t j = i + 1; j < parts.size(); ++j) {
            // A ".." could lead back out of this folder's indexes/, so the whole path is refused.
            if (parts[j] == "..") return std::nullopt;
            out /= std::string(parts[j]);
        }
        return out;
    }
    return std::nullopt;
}

}  // namespace tomeva
