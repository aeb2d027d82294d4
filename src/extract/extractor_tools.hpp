// The extraction back ends that run external programs: pdftotext, and
// pdftoppm page images read by tesseract.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "extract/backend.hpp"
#include "support/error.hpp"

namespace tomeva {

// The first usable candidate for the tool: "/opt/homebrew/bin/<name>" or
// "/usr/local/bin/<name>" when a file exists at it or it can be started with
// the probe argument; else the first executable <name> in the folders of
// PATH, answered as that path.
std::optional<std::string> find_tool(std::string_view name, std::string_view probe);

// pdftotext's UTF-8 output split at form feeds.
Result<std::vector<std::string>> pdftotext_extract_pages(const std::filesystem::path& pdf, uint64_t page_total,
                                                         const PageProgressFn& progress);

// Pages 1..page_total rendered by pdftoppm and read by tesseract. Setting
// `abandon` kills the tool under way; the image folder goes with the call.
Result<std::vector<std::string>> tesseract_extract_pages(const std::filesystem::path& pdf, uint64_t page_total,
                                                         const PageProgressFn& progress,
                                                         const ExtractCancel& cancel,
                                                         const ExtractCancel& abandon = nullptr);


}  // namespace tomeva
