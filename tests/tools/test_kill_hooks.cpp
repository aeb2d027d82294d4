// Kill points of the test programs: TOMEVA_TEST_KILL_AFTER_STORE_MOVE set to
// any value ends the process with SIGKILL right after a new book's store has
// taken its place and before its library entry is written.
// TOMEVA_TEST_HOLD_BACKUP set to any value holds a backup once its first
// store's snapshot is written beside the archive, printing "[hold] backup
// snapshot written" on standard error, for the test to kill it there.
// TOMEVA_TEST_HOLD_BACKUP_AT="{path}" holds a backup before it packs that
// file, printing "[hold] backup at {path}", until tomeva_cmd's line
// {"release": "backup"}. TOMEVA_TEST_HOLD_RESTORE set holds a restore once it
// has the data folder, printing "[hold] restore has the folder", until
// {"release": "restore"}. Each goes on after the guard of a held moment.
#include <csignal>
#include <cstdio>
#include <cstdlib>

#include "jobs/book_records.hpp"
#include "test_holds.hpp"
#include "userdata/backup.hpp"
#include "userdata/restore.hpp"

namespace tomeva {

void after_new_store_moved(const std::string&) {
    const char* v = std::getenv("TOMEVA_TEST_KILL_AFTER_STORE_MOVE");
    if (v && *v) std::raise(SIGKILL);
}

void after_backup_snapshot(const std::filesystem::path&) {
    const char* v = std::getenv("TOMEVA_TEST_HOLD_BACKUP");
    if (!v || !*v) return;
    testkit::HeldMoment& written = held_moment("backup snapshot");
    if (written.reached() > 0) return;
    std::fprintf(stderr, "[hold] backup snapshot written\n");
    written.hold();
}

void before_backup_file(const std::filesystem::path& file) {
    const char* v = std::getenv("TOMEVA_TEST_HOLD_BACKUP_AT");
    if (!v || !*v || file != v) return;
    std::fprintf(stderr, "[hold] backup at %s\n", file.c_str());
    held_moment("backup").hold();
}

void after_restore_took_folder(const std::filesystem::path&) {
    const char* v = std::getenv("TOMEVA_TEST_HOLD_RESTORE");
    if (!v || !*v) return;
    std::fprintf(stderr, "[hold] restore has the folder\n");
    held_moment("restore").hold();
}

}  // namespace tomeva
