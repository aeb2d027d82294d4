// The update host of the test programs: the loopback host named by
// TOMEVA_TEST_UPDATE_HOST, else a closed loopback port.
#include <cstdlib>

#include "userdata/update_check.hpp"

namespace tomeva {

std::string update_host() {
    const char* host = std::getenv("TOMEVA_TEST_UPDATE_HOST");
    return host && *host ? host : "http://127.0.0.1:9";
}

}  // namespace tomeva
