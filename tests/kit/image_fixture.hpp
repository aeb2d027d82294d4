// Image files for page-recognition tests: a small encoder, scanned PDFs,
// and the measure of a reading against its reference text.
#pragma once

#include <cstddef>
#include <filesystem>
#include <string>
#include <vector>

namespace tomeva::testkit {

// A baseline JPEG of 8-bit grey samples (width * height bytes).
std::string jpeg_grey(int width, int height, const std::string& samples, int quality = 90);

// Pages first..last (1-based) of a PDF, rendered at `dpi` to JPEG by
// pdftoppm and packed one image per page by img2pdf. Throws on failure.
void make_scanned_pdf(const std::filesystem::path& source, int first, int last, int dpi,
                      const std::filesystem::path& out);

// The Debian copies of the detection and recognition model files.
std::filesystem::path debian_detection_model();
std::filesystem::path debian_recognition_model();
// Copies both under the names the OCR back end loads into `dir` (created),
// so that no download is needed; answers `dir`.
std::filesystem::path install_ocr_models(const std::filesystem::path& dir);

// The words of a text rejoined by single spaces, as code points.
std::u32string normalised(const std::string& text);
// The Levenshtein distance of two code-point strings.
size_t edit_distance(const std::u32string& a, const std::u32string& b);

}  // namespace tomeva::testkit
