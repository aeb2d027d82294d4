#pragma once

#include <string>

namespace tomeva {

// A random (version 4) UUID, lower-case and hyphenated.
std::string uuid_v4();

}  // namespace tomeva
