// File systems of the test programs: TOMEVA_TEST_NO_LINKS names a folder into
// which files move as on a file system that has neither renames that do not
// replace nor hard links (an SMB share, some FUSE mounts).
#include <cstdlib>
#include <filesystem>

#include "support/atomic_write.hpp"

namespace tomeva {

bool links_unsupported_at(const std::filesystem::path& to) {
    const char* v = std::getenv("TOMEVA_TEST_NO_LINKS");
    return v && *v && to.parent_path() == std::filesystem::path(v);
}

}  // namespace tomeva
