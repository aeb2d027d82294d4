// A new book's records, written together with its store.
#pragma once

#include <filesystem>
#include <functional>
#include <string>

#include "index/index_pipeline.hpp"
#include "library/library.hpp"
#include "support/error.hpp"
#include "support/shell.hpp"

namespace tomeva {

// The book list of library.json (empty when there is no file). Errors: the
// read error's text, "library.json is unreadable — refusing to overwrite
// (would lose existing books): {}" with the parser's message.
Result<Library> read_library_for_update(const std::filesystem::path& file);

// Writes the registry row of a content hash (insert or replace).
// Errors: the registry's open error, "Cannot register book hash".
Status register_book_hash(const std::filesystem::path& data_dir, const std::string& hash, const std::string& book_id,
                          const std::string& pdf_path);

struct NewBook {
    ShellHandle app;
    std::string job_id;
    BookEntry entry;
    std::string content_hash;
    std::filesystem::path registry_dir;  // where the job registers the hash
};

// Under library_lock and the data folder's lock: refuses a library.json that
// does not parse ("library.json is unreadable — refusing to overwrite (would
// lose existing books): {}"), registers the content hash, moves the store
// into place with `move_store` and appends the entry to library.json. A
// process killed on the way leaves either no store at its place or one that
// the registry knows, which the next load lists again. When the append fails
// the store is removed again, its registry row forgotten, and
// "[job {}] library_append failed: {}" logged.
Status record_new_book(const NewBook& book, const MoveStore& move_store);

// Called between a new book's store move and its library append; does
// nothing (test programs replace it to stop the process at that moment).
void after_new_store_moved(const std::string& job_id);

}  // namespace tomeva
