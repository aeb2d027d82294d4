// Book stores that lost their library entry, listed again.
#pragma once

#include <vector>

#include "library/library.hpp"
#include "support/error.hpp"
#include "support/shell.hpp"

namespace tomeva {

// The books of library.json (library_load), after listing again, at the end,
// every complete store `indexes/<id>.db` that the registry knows under its
// id but no book lists: name from the PDF's Title or the store's source
// name, path and PDF from the store and the registry row, chunks counted.
// Staged stores and stores no registry row names are never touched; a
// failure to list one again leaves the list as it was.
Result<std::vector<BookEntry>> load_library_listing_unlisted_stores(const ShellHandle& app);

}  // namespace tomeva
