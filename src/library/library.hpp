// The book list `library.json`: its records, reading and writing, and the
// process-wide lock that orders every write of the file.
#pragma once

#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/error.hpp"
#include "support/file_lock.hpp"
#include "support/json.hpp"
#include "support/shell.hpp"

namespace tomeva {

struct BookEntry {
    std::string id;
    std::string name;
    std::string path;      // the book store file
    std::string pdf_path;  // the source PDF as last recorded
    uint64_t chunks = 0;
    bool indexed = false;
    bool operator==(const BookEntry&) const = default;
};

struct Library {
    std::vector<BookEntry> books;
};

// Typed reader of one book (an object of the six members, or an array of
// them in member order); throws json::ReadError, for use inside other readers.
BookEntry read_book_entry_node(json::Node n);
// A book given as a command argument value.
Result<BookEntry> read_book_entry(const json::Value& v);

// Parses the text of library.json; the reader's message (with line and column).
Result<Library> read_library(std::string_view text);

// The pretty-printed text of library.json (two-space indent, no final newline).
Result<std::string> write_library(const std::vector<BookEntry>& books);
inline Result<std::string> write_library(const Library& lib) { return write_library(lib.books); }

// The book as a JSON object, members in record order.
json::Json serialize_book_entry(const BookEntry& e);
json::Json books_json(const std::vector<BookEntry>& books);

// The whole regular file as UTF-8 text, opened as open_regular_file opens
// it (a named pipe or a device is refused unopened): its errors, the
// system's text of a failed read, or "stream did not contain valid UTF-8".
Result<std::string> read_text_file(const std::filesystem::path& path);
// The same, where the answer names no file of its own: a file that is no
// regular file fails with "{path} is not a regular file ({kind})".
Result<std::string> read_named_text_file(const std::filesystem::path& path);
// That error made of one of read_text_file.
Error naming_the_file(const std::filesystem::path& path, Error e);

std::filesystem::path library_file_path(const std::filesystem::path& data_dir);

// Held around every read-modify-write and full write of library.json.
using LibraryLock = std::unique_lock<std::mutex>;
[[nodiscard]] LibraryLock library_lock();
void release_library_lock(LibraryLock& lock);

// The data folder's cross-process write lock (the file "data.lock" in it):
// every writer of library.json, campaigns.json and a new book's registry
// row takes it inside library_lock (or the campaigns' own lock) for its
// whole read-modify-write, so that writers in two processes never interleave.
// Waits until it is free. Error: "Cannot lock {}: {}" (the file, cause).
Result<FileLock> lock_data_folder(const std::filesystem::path& data_dir);
// The lock's file, "data.lock" in the data folder.
std::filesystem::path data_lock_path(const std::filesystem::path& data_dir);

// What the page of this process last loaded, per data folder, so that a
// save of its list never drops a book it did not know of: the ids of the
// last library_load answer, the books appended by jobs of this process since
// then, and the books delete_book removed.
void note_library_loaded(const std::filesystem::path& data_dir, const std::vector<BookEntry>& books);
// The page's own list of a library_save: it knows those books from now on.
void note_library_saved(const std::filesystem::path& data_dir, const std::vector<BookEntry>& books);
void note_book_appended(const std::filesystem::path& data_dir, const std::string& book_id);
void note_book_deleted(const std::filesystem::path& data_dir, const std::string& book_id);
// Whether delete_book of this process removed the book (and no job appended it since).
bool was_deleted(const std::filesystem::path& data_dir, const std::string& book_id);

// The list a save of `saved` writes when library.json holds `current`:
// `saved` as given, followed (in file order) by the books of `current` that
// are not in `saved` and that the page never saw (listed after its last
// load, or appended by a job since then) unless delete_book removed them.
std::vector<BookEntry> keep_unseen_books(const std::filesystem::path& data_dir, std::vector<BookEntry> saved,
                                         const std::vector<BookEntry>& current);

// Where a store path made in another data folder lies in this one: the
// components after the path's last "indexes" folder, below `data_dir`'s
// indexes/; nothing for a path without such a folder.
std::optional<std::filesystem::path> store_in_data_folder(const std::filesystem::path& data_dir,
                                                          std::string_view store_path);

// The books of library.json, an empty list when there is no file; a book
// whose store path names no file while its store lies in this data folder's
// indexes/ (a data folder restored from another machine) is answered with
// that path. Errors:
// the data directory's text, the read error's own text, the reader's message.
Result<std::vector<BookEntry>> library_load(const ShellHandle& shell);

}  // namespace tomeva
