// The chunker: a book's page texts cut into overlapping windows.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "extract/extractor.hpp"
#include "index/page_filters.hpp"
#include "model/embed.hpp"
#include "support/error.hpp"

namespace tomeva {

struct ChunkConfig {
    uint64_t max_chars = 1000;  // bytes of UTF-8
    uint64_t overlap = 150;     // bytes
    uint64_t min_words = 15;
};

// The pages of a form-feed-joined text: k form feeds give k + 1 pieces,
// empty ones included. Page p is element p - 1.
std::vector<std::string> split_pages(std::string_view text);

// Cuts the form-feed-joined page texts into chunks, page by page, leaving
// out the pages inside any skip range. total_pages and source_tag serve the
// log lines only. Ids run 0, 1, 2, ... over the whole book.
std::vector<Chunk> chunk_pages(std::string_view text, const ChunkConfig& config, uint64_t total_pages,
                               std::string_view source_tag, std::span<const SkipRange> skip_ranges);

// The refusal of a text layer below kMinTextLayerWords words.
inline constexpr std::string_view kNoTextLayerMessage =
    "This PDF has no selectable text layer. Use OCR to index scanned documents.";
inline constexpr std::string_view kOcrNoTextMessage =
    "OCR produced no text \u2014 the PDF may be blank or the images unreadable.";

// How a book without a usable text layer is read by the OCR engine.
struct OcrFallback {
    std::filesystem::path models_dir;
    PageProgressFn progress;
    ExtractCancel cancel;
};

struct ChunkedBook {
    std::vector<Chunk> chunks;
    std::vector<std::string> pages;  // the page texts the chunks were cut from
    uint64_t page_count = 0;
    std::string source_tag;          // "native" or "ocr"
};

// Sees a book's chunks as soon as they are final, in order: once with none
// when the book is known to have text (a text layer of 50 words or more, or
// the OCR engine's text), then with each run of new chunks. Chunks seen were
// cut from the text the book's result holds, unless the book then fails.
using ChunkObserver = std::function<void(std::span<const Chunk> chunks)>;

// A PDF cut into chunks: the native page texts joined with form feeds; below
// 50 words refused with kNoTextLayerMessage, or, with `ocr`, read again by
// the OCR engine (empty OCR text: kOcrNoTextMessage); then the contents and
// back-of-book index pages left out and the rest cut by chunk_pages.
// Extraction errors pass through unchanged. With `on_chunks`, a text layer
// is cut while it is read: a page is cut once the contents pages are known
// and, in the last fifth of the book, once every page is read; the lines the
// chunker prints still come after extraction, in their order. Once `cancel`
// is set the text layer's read stops and the book fails.
Result<ChunkedBook> chunk_book(const std::filesystem::path& pdf, const ChunkConfig& config,
                               const std::optional<OcrFallback>& ocr = std::nullopt,
                               const ChunkObserver& on_chunks = {}, const ExtractCancel& cancel = nullptr);

// chunk_book over the text layer alone.
Result<std::vector<Chunk>> chunk_pdf(const std::filesystem::path& pdf, const ChunkConfig& config);

}  // namespace tomeva
