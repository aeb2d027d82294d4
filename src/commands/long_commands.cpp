/*
 * Picks out the slow commands by exact name and queues work on one process-wide pool. The two
 * functions don't call each other: callers ask the first, then use the second.
 */
#include "commands/long_commands.hpp"

#include <array>

#include "support/tasks.hpp"

namespace tomeva {

bool has_long_file_work(std::string_view command) {
    // The size must match the names: a spare entry would be empty and match an empty command.
    static constexpr std::array<std::string_view, 12> kLong = {
        "backup_create",    "backup_restore", "write_pdf_export", "relink_book",
        "relink_book_check", "hash_source_file", "delete_book",     "index_book",
        "index_book_ocr",   "index_book_force", "reindex_book",    "reindex_book_ocr"};
    for (auto name : kLong)
        if (name == command) return true;
    return false;
}

std::expected<void, std::string> run_long_command(std::string_view command, std::function<void()> work) {
    // Never destroyed: its threads may still be parked at exit.
    static tasks::BoundedPool* pool = new tasks::BoundedPool("long command", kLongCommandThreads);
    if (auto posted = pool->post(std::move(work)); !posted)
        return std::unexpected("Cannot start " + std::string(command) + ": " + posted.error());
    // Success means only that the work was queued, not that it ran.
    return {};
}

}  // namespace tomeva
