// The content-hash registry `library_index.db`: which book each indexed PDF
// became. Every operation opens its own connection and closes it on return.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "support/error.hpp"
#include "support/hash.hpp"
#include "support/sqlite.hpp"

namespace tomeva {

// The registry file in the data directory.
std::filesystem::path library_index_path(const std::filesystem::path& data_dir);

// Opens (creating when missing) the registry and makes sure `book_hashes`
// exists. Errors: "Cannot open library index: {path}",
// "Cannot initialise library_index schema", each with the engine's error.
Result<db::Db> open_library_index(const std::filesystem::path& data_dir);

// The hash of one row of the book (the first the scan meets), or none.
// A failed query answers the engine's message alone.
Result<std::optional<std::string>> lookup_book_hash(const std::filesystem::path& data_dir,
                                                    const std::string& book_id);

// Sets `pdf_path` of every row of the book. Error: "Cannot update book path".
Status update_book_path(const std::filesystem::path& data_dir, const std::string& book_id,
                        const std::string& new_path);

// The book that a content hash names for the duplicate check.
struct HashedBook {
    std::string id;
    std::string name;
};

// A content hash held by an index job from its start until its outcome is
// recorded; released when the last copy goes.
using HashClaim = std::shared_ptr<const void>;

// The duplicate check and the claim: the book that already holds the hash, a
// running job's claim first, then `registered` (the registry and the
// library); else `book` gives the new book, whose claim is stored in
// `claim`. Starts of one PDF, however close together, so make one book. The
// callbacks run outside the claims' lock, which only the map's own steps
// take: starts and ends of other books never wait for them.
std::optional<HashedBook> claim_content_hash(const std::string& hash,
                                             const std::function<std::optional<HashedBook>()>& registered,
                                             const std::function<HashedBook()>& book, HashClaim& claim);

}  // namespace tomeva
