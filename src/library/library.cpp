#include "library/library.hpp"

#include <exception>

#include "extract/extractor_tools.hpp"
#include "support/files.hpp"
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
    try {
        json::Json root = json::Json::object();
        root["books"] = books_json(books);
        return json::to_pretty(root);
    } catch (const std::exception& e) {
        return fail(e.what());
    }
}

Result<std::string> read_text_file(const std::filesystem::path& path) {
    auto bytes = TOMEVA_TRY(read_file(path));
    if (!is_valid_utf8(bytes)) return fail("stream did not contain valid UTF-8");
    return bytes;
}

std::filesystem::path library_file_path(const std::filesystem::path& data_dir) { return data_dir / "library.json"; }

LibraryLock library_lock() {
    static std::mutex mu;
    return LibraryLock(mu);
}

void release_library_lock(LibraryLock& lock) {
    if (lock.owns_lock()) lock.unlock();
}

Result<std::vector<BookEntry>> library_load(const ShellHandle& shell) {
    auto dir = ensure_app_data_dir(shell);
    if (!dir) return fail(dir.error());
    auto path = library_file_path(*dir);
    if (!path_exists(path.string())) return std::vector<BookEntry>();
    std::string text = TOMEVA_TRY(read_text_file(path));
    Library lib = TOMEVA_TRY(read_library(text));
    return std::move(lib.books);
}

}  // namespace tomeva
