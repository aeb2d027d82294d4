// The writer of the front end's PDF export.
#pragma once

#include <cstdint>
#include <filesystem>
#include <span>
#include <string_view>

#include "support/error.hpp"

namespace tomeva {

// Checks the target's extension (pdf in any case), then refuses a path with
// a NUL byte, then writes the bytes to a temporary beside the target and
// renames it over the target, which keeps the mode of a file it replaces
// (nothing is left when that fails). The temporary is recorded in `data_dir`
// (when given) so that the next start removes it after a kill.
// Errors: "Export path must end in .pdf", "Invalid path", "Cannot write file: {}".
Status write_pdf_export(std::string_view path, std::span<const uint8_t> data,
                        const std::filesystem::path* data_dir = nullptr);

}  // namespace tomeva
