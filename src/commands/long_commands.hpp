// Synchronous commands whose file work can take long: whole-file hashes,
// backup archives, large writes and the wait for a book's job to stop; and
// the one small pool that every shell runs them on.
#pragma once

#include <cstddef>
#include <expected>
#include <functional>
#include <string>
#include <string_view>

namespace tomeva {

// A shell that runs synchronous commands one after another runs each of
// these on the long-command pool instead, so that no other command waits
// behind it.
bool has_long_file_work(std::string_view command);

// Threads of the long-command pool; more long commands wait their turn.
inline constexpr size_t kLongCommandThreads = 4;

// Queues a long command's work on the pool (made on first use, never ended).
// When no thread can be started for it, work is dropped unrun and the error
// is "Cannot start {command}: {reason}".
std::expected<void, std::string> run_long_command(std::string_view command, std::function<void()> work);

}  // namespace tomeva
