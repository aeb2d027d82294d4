#include "extractor_ocr.hpp"

namespace tomeva {

Result<std::vector<std::string>> ocr_extract_pages(const std::filesystem::path&, const std::filesystem::path&,
                                                   uint64_t, const PageProgressFn&, const ExtractCancel&) {
    return fail("OCR engine init failed: not available");
}

}  // namespace tomeva
