// Kill points of the test programs: TOMEVA_TEST_KILL_AFTER_STORE_MOVE set to
// any value ends the process with SIGKILL right after a new book's store has
// taken its place and before its library entry is written.
#include <csignal>
#include <cstdlib>

#include "jobs/book_records.hpp"

namespace tomeva {

void after_new_store_moved(const std::string&) {
    const char* v = std::getenv("TOMEVA_TEST_KILL_AFTER_STORE_MOVE");
    if (v && *v) std::raise(SIGKILL);
}

}  // namespace tomeva
