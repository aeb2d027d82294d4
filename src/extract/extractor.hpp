// Text extraction: a PDF's page texts, page count and Title, through the
// built-in text reader, the built-in OCR engine or the external tools.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "extract/backend.hpp"
#include "support/error.hpp"

namespace tomeva {

namespace extract_mode {
struct Native {
    // Sees the page count once the document is open, before any page is read.
    std::function<void(uint64_t pages)> on_open;
    // Sees each page's text as soon as it is read, in page order.
    std::function<void(std::string_view text)> on_page;
};
struct Ocr {
    std::filesystem::path models_dir;  // holds the two OCR model files
};
struct Pdftotext {};
struct Tesseract {
    // When set, the tool process under way is stopped at once and the run
    // ends with kExtractionAbandoned (the cancel flag is read between pages).
    std::shared_ptr<std::atomic<bool>> abandon;
};
}  // namespace extract_mode

using ExtractMode =
    std::variant<extract_mode::Native, extract_mode::Ocr, extract_mode::Pdftotext, extract_mode::Tesseract>;

// A text layer of fewer words than this is taken for a scanned book.
inline constexpr uint64_t kMinTextLayerWords = 50;

// Whether the first kilobyte of the regular file holds the PDF header
// "%PDF-"; nothing past it is read. Errors: those of open_regular_file (what
// is no regular file is not opened for reading) and of the read.
Result<bool> has_pdf_header(const std::filesystem::path& pdf);
// "Not a PDF file: {path}", the refusal of a file without that header.
std::string not_a_pdf_text(const std::filesystem::path& pdf);

// The page count of the PDF's page tree; the reader's own error otherwise.
// Once `cancel` is set the reader reads no more of the file.
Result<uint64_t> count_pdf_pages(const std::filesystem::path& pdf, const ExtractCancel& cancel = nullptr);
// The same; `open_failed` tells a file the reader cannot open from a page
// tree it cannot count.
Result<uint64_t> count_pdf_pages(const std::filesystem::path& pdf, bool& open_failed,
                                 const ExtractCancel& cancel = nullptr);

// One text per page (per form-feed piece for Pdftotext), in page order. A
// file that opens to no page fails with "{path} has no pages"; so does, after
// one read of it, a damaged file in which a repair could find no page.
// Native reads stop, as cancelled, once `cancel` is set.
Result<std::vector<std::string>> extract_pages(const ExtractMode& mode, const std::filesystem::path& pdf,
                                               uint64_t page_total, const PageProgressFn& progress = nullptr,
                                               const ExtractCancel& cancel = nullptr);

// The document's Info Title when it is present and valid UTF-8.
std::optional<std::string> read_pdf_title(const std::filesystem::path& pdf);

// Called at the start of every Title read; does nothing (test programs
// replace it to make the read of one file slow).
void before_title_read(const std::filesystem::path& pdf);

// Called after each block that the check before a repair has read of the
// file, with the cancel flag of the read; does nothing (test programs replace
// it to hold the check).
void after_repair_check_block(const std::filesystem::path& pdf, const ExtractCancel& cancel);

// Called after each block that the reader has read of an open file `fd`,
// with the cancel flag of the read; does nothing (test programs replace it to
// hold the reader's repair).
void after_reader_block(int fd, const ExtractCancel& cancel);

}  // namespace tomeva
