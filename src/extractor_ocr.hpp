// The built-in OCR back end of extract_pages: the process-wide engine, page
// recognition over the images embedded in each page, and the batched run.
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "extractor.hpp"
#include "ocr_images.hpp"

namespace tomeva {

// Recognises the text of page images; shared by all page workers at once.
class OcrEngine {
public:
    virtual ~OcrEngine() = default;
    // The image's text lines joined by "\n" (lines without text left out).
    // Takes the image so that its pixels can be released early.
    // Errors: "pixCreate: {}" when the pixel buffer does not fit its size,
    // "get_text: {}" when recognition fails.
    virtual Result<std::string> recognise(RgbImage image) const = 0;
};
using OcrEnginePtr = std::shared_ptr<const OcrEngine>;

// A model file read into memory and checked to be a model container.
// Error: "Loading {detection|recognition} model from {}" (path), with cause.
Result<std::string> load_ocr_model_file(const std::filesystem::path& path, std::string_view role);

// The engine over the two models' bytes: one recogniser per worker thread,
// each initialised from these bytes. Refuses a detection model without
// orientation data and a recognition model without an LSTM network or its
// output set: "OCR engine initialisation failed: {}".
Result<OcrEnginePtr> create_ocr_engine(std::string detection, std::string recognition);

// Fetches (when needed), verifies and loads both models from the folder.
// Answers the engine or the outermost error text.
std::expected<OcrEnginePtr, std::string> load_ocr_engine(const std::filesystem::path& models_dir);

// The process-wide engine slot: filled once, by the first caller (others
// wait); later callers get the same outcome whatever folder they name.
const std::expected<OcrEnginePtr, std::string>& ocr_engine(const std::filesystem::path& models_dir);

// One embedded image of a page: the stored file bytes of a JPEG (or JPEG
// 2000) image, or raw pixel data (not kept).
struct PageImage {
    bool raw = false;
    std::string bytes;
};

// The images a page draws, in drawing order (forms included).
Result<std::vector<PageImage>> read_page_images(const std::filesystem::path& pdf, uint64_t page_index);

struct OcrPageContext {
    ExtractCancel cancel;
    std::filesystem::path pdf;
    OcrEnginePtr engine;
    std::shared_ptr<std::atomic<uint64_t>> done;
    PageProgressFn progress;
    uint64_t total = 0;
};

struct OcrPageResult {
    uint64_t index = 0;
    std::string text;
};

// Recognises one page. Errors: "Cancelled", "extract_images failed on page {}".
Result<OcrPageResult> ocr_page(uint64_t index, const OcrPageContext& ctx);

struct OcrRunInputs {
    std::filesystem::path pdf;
    uint64_t total = 0;
    uint64_t batch_size = 1;
    PageProgressFn progress;
    ExtractCancel cancel;
    OcrEnginePtr engine;
};

// Pages 0..total-1 in batches of batch_size, each batch in parallel; the
// texts in page order.
Result<std::vector<std::string>> run_ocr_task(const OcrRunInputs& in);

// Runs run_ocr_task off the calling thread and watches the cancel flag every
// 100 ms. The engine outcome is the slot's.
Result<std::vector<std::string>> run_ocr_with_engine(const std::expected<OcrEnginePtr, std::string>& engine,
                                                     const std::filesystem::path& pdf, uint64_t page_total,
                                                     uint64_t batch_size, const PageProgressFn& progress,
                                                     const ExtractCancel& cancel);

// The Ocr mode of extract_pages.
Result<std::vector<std::string>> ocr_extract_pages(const std::filesystem::path& models_dir,
                                                   const std::filesystem::path& pdf, uint64_t page_total,
                                                   const PageProgressFn& progress, const ExtractCancel& cancel);

// Logical processors, at least 1.
uint64_t ocr_batch_size();

}  // namespace tomeva
