// The writer of the front end's PDF export.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string_view>

#include "support/error.hpp"

namespace tomeva {

// Where an export must not go, and where its temporary is recorded.
struct ExportGuard {
    std::filesystem::path data_dir;
    std::optional<std::filesystem::path> notes;  // the notes folder in force, when known
    std::string notes_unknown;                   // else why it is not
};

// Checks the target's extension (pdf in any case), then refuses a path with
// a NUL byte, then follows the target's links to the folder it lands in and
// writes the bytes there, into a temporary renamed over the target once
// complete, which keeps the mode of a file it replaces (nothing is left when
// that fails). Given a guard, a target that lands in the data folder or on a
// saved note is refused (forbidden_destination), and the temporary is
// recorded in the data folder so that the next start removes it after a
// kill. Errors: "Export path must end in .pdf", "Invalid path", "Cannot write
// file: {}" ("{path}: {why}" for a refused target, "{path} is not a regular
// file ({kind})" over a named pipe, a socket or a device).
Status write_pdf_export(std::string_view path, std::span<const uint8_t> data, const ExportGuard* guard = nullptr);

}  // namespace tomeva
