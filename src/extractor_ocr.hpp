// The built-in OCR back end of extract_pages.
#pragma once

#include "extractor.hpp"

namespace tomeva {

// Reads the images embedded in each page with the OCR engine.
Result<std::vector<std::string>> ocr_extract_pages(const std::filesystem::path& models_dir,
                                                   const std::filesystem::path& pdf, uint64_t page_total,
                                                   const PageProgressFn& progress, const ExtractCancel& cancel);

}  // namespace tomeva
