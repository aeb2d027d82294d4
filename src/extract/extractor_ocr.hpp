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

#include "extract/backend.hpp"
#include "support/error.hpp"

namespace tomeva {

// Largest pixel buffer the PDF reader may allocate for one page image.
inline constexpr uint64_t kImageDecodeLimit = 512ull * 1024 * 1024;

struct RgbImage {
    uint32_t width = 0;
    uint32_t height = 0;
    std::vector<uint8_t> rgb;  // width * height * 3, rows top down
};

// What recognition knows of an image beside its pixels.
struct OcrImageInfo {
    double dpi = 0;        // pixels per inch as drawn on the page; 0 when unknown
    ExtractCancel cancel;  // stops a recognition in progress
};

// Recognises the text of page images; shared by all page workers at once.
class OcrEngine {
public:
    virtual ~OcrEngine() = default;
    // The image's text lines joined by "\n" (lines without text left out).
    // Takes the image so that its pixels can be released early.
    // Errors: "pixCreate: {}" when the pixel buffer does not fit its size,
    // "get_text: {}" when recognition fails or is cancelled.
    virtual Result<std::string> recognise(RgbImage image, const OcrImageInfo& info) const = 0;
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

// The process-wide engine slot: filled by the first load that succeeds
// (callers load one at a time, the others wait); later callers get that
// engine whatever folder they name. A failed load is not kept: the next
// caller tries again, once the network or the model files are mended.
std::expected<OcrEnginePtr, std::string> ocr_engine(const std::filesystem::path& models_dir);

// Images drawn below kOcrScaleBelowDpi are scaled up to kOcrTargetDpi
// before recognition.
inline constexpr double kOcrScaleBelowDpi = 300;
inline constexpr double kOcrTargetDpi = 350;

// One image a page draws, decoded by the PDF reader (every image filter and
// colour space) to 8-bit RGB, or "Image decode failed" with the reader's
// reason.
struct PageImage {
    Result<RgbImage> pixels;
    double dpi = 0;
    std::string stored;  // the image's stream as the PDF stores it when that is a JPEG, else empty
};

// The images a page draws, in drawing order (forms included).
Result<std::vector<PageImage>> read_page_images(const std::filesystem::path& pdf, uint64_t page_index);

class PageReader;

// The same for page after page of one file, which is opened and its page
// tree walked once, at the first read.
class PageImageReader {
public:
    explicit PageImageReader(std::filesystem::path pdf);
    ~PageImageReader();
    PageImageReader(const PageImageReader&) = delete;
    PageImageReader& operator=(const PageImageReader&) = delete;
    Result<std::vector<PageImage>> read(uint64_t page_index);

private:
    std::filesystem::path pdf_;
    std::unique_ptr<PageReader> reader_;
};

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

// Recognises one page, from the file opened for it alone (a run opens it once
// per worker). Errors: "Cancelled", "extract_images failed on page {}".
// Every page that is not cancelled counts as done, also when its file
// cannot be opened or its images cannot be listed.
Result<OcrPageResult> ocr_page(uint64_t index, const OcrPageContext& ctx);

struct OcrRunInputs {
    std::filesystem::path pdf;
    uint64_t total = 0;
    uint64_t workers = 1;
    PageProgressFn progress;
    ExtractCancel cancel;
    OcrEnginePtr engine;
};

// Pages 0..total-1 taken from one queue by `workers` page workers; the texts
// in page order. The first page error stops the queue.
Result<std::vector<std::string>> run_ocr_task(const OcrRunInputs& in);

// Runs run_ocr_task off the calling thread and watches the cancel flag every
// 100 ms. Answers only once the task has ended, so that no page is still
// being read or reported after the answer. The engine outcome is the slot's.
Result<std::vector<std::string>> run_ocr_with_engine(const std::expected<OcrEnginePtr, std::string>& engine,
                                                     const std::filesystem::path& pdf, uint64_t page_total,
                                                     uint64_t workers, const PageProgressFn& progress,
                                                     const ExtractCancel& cancel);

// The Ocr mode of extract_pages.
Result<std::vector<std::string>> ocr_extract_pages(const std::filesystem::path& models_dir,
                                                   const std::filesystem::path& pdf, uint64_t page_total,
                                                   const PageProgressFn& progress, const ExtractCancel& cancel);

// Page workers of a run: the logical processors, at least 1.
uint64_t ocr_worker_count();

}  // namespace tomeva
