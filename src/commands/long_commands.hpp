// Synchronous commands whose file work can take long: whole-file hashes,
// backup archives, large writes and the wait for a book's job to stop.
#pragma once

#include <string_view>

namespace tomeva {

// A shell that runs synchronous commands one after another starts each of
// these on a thread of its own, so that no other command waits behind it.
bool has_long_file_work(std::string_view command);

}  // namespace tomeva
