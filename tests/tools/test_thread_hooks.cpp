// Thread starts of the test programs: a thread whose name is listed in
// TOMEVA_TEST_NO_THREAD (names separated by commas) cannot start, as when
// the system has no room for another thread. With TOMEVA_TEST_JOIN_FD set
// to a descriptor, a byte is written to it before each wait for the thread
// of an ended task.
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>
#include <system_error>

#include "support/tasks.hpp"

namespace tomeva::tasks {

void before_thread_start(std::string_view name) {
    const char* v = std::getenv("TOMEVA_TEST_NO_THREAD");
    if (!v || !*v) return;
    std::string_view list = v;
    while (!list.empty()) {
        size_t comma = list.find(',');
        if (list.substr(0, comma) == name) throw std::system_error(EAGAIN, std::generic_category());
        if (comma == std::string_view::npos) break;
        list.remove_prefix(comma + 1);
    }
}

void before_thread_join() {
    const char* v = std::getenv("TOMEVA_TEST_JOIN_FD");
    if (v && *v) (void)!::write(std::atoi(v), "j", 1);
}

}  // namespace tomeva::tasks
