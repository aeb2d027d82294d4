// What the extraction back ends share: the page progress, the cancel flag
// and the text of an abandoned run.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string_view>

namespace tomeva {

// The error message of a Tesseract run ended through its abandon flag.
inline constexpr std::string_view kExtractionAbandoned = "Extraction abandoned";

// (pages done, pages total); may be called from several threads at once.
using PageProgressFn = std::shared_ptr<std::function<void(uint64_t, uint64_t)>>;
using ExtractCancel = std::shared_ptr<std::atomic<bool>>;

}  // namespace tomeva
