/*
 * Routes page extraction by mode: the Ocr alternative goes to ocr_extract_pages, while other modes
 * and page counting answer an error and the title lookup answers no title.
 */
#include "extractor.hpp"

#include "extractor_ocr.hpp"

namespace tomeva {

// Placeholder until the text reader lands.
Result<uint64_t> count_pdf_pages(const std::filesystem::path&) { return fail("PDF reader not available"); }

Result<std::vector<std::string>> extract_pages(const ExtractMode& mode, const std::filesystem::path& pdf,
                                               uint64_t page_total, const PageProgressFn& progress,
                                               const ExtractCancel& cancel) {
    // Null unless the variant holds Ocr, whose models folder is then passed on.
    if (const auto* ocr = std::get_if<extract_mode::Ocr>(&mode))
        return ocr_extract_pages(ocr->models_dir, pdf, page_total, progress, cancel);
    return fail("PDF reader not available");
}

std::optional<std::string> read_pdf_title(const std::filesystem::path&) { return std::nullopt; }

}  // namespace tomeva
