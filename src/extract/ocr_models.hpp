// The two OCR model files: where they live, how they are fetched and proven
// by their BLAKE3 digests.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "support/error.hpp"
#include "support/shell.hpp"

namespace tomeva {

inline constexpr std::string_view kDetectionModelFile = "text-detection.model";
inline constexpr std::string_view kRecognitionModelFile = "text-recognition.model";

inline constexpr std::string_view kDetectionModelBlake3 =
    "275b6c4557cb5579783f0737993cc52f2b9a8c1273581b4211ddd0d58a694a5a";
inline constexpr std::string_view kRecognitionModelBlake3 =
    "325711fc74693b998a6d6cb2abe24ba8a3b317df69bf92fd58530939e2a49e6a";

// Where one model file is fetched from and the digest of its exact bytes.
struct OcrModelSource {
    std::string url;
    std::string blake3;
};
OcrModelSource detection_model_source();
OcrModelSource recognition_model_source();

// <app data>/models/ocr, created. Errors: the data directory's own text, or
// "Cannot create models dir: {}" (the system's text).
Result<std::filesystem::path> ocr_models_dir(const ShellHandle& shell);

// The verified file <dir>/<file_name>: a cached file whose digest matches is
// used as it is; a missing, unreadable or mismatching one is fetched, proven
// and written.
Result<std::filesystem::path> ensure_ocr_model(const std::filesystem::path& dir, std::string_view file_name,
                                               const std::string& url, const std::string& expected_blake3);

// The response body of a GET (any status), with a 30-second time-out.
// Errors: "Model download failed: {}", "Reading model bytes failed: {}" (URL).
Result<std::string> download_model_file(const std::string& url);

// Both files exist in the folder (content not examined).
bool ocr_model_files_present(const std::filesystem::path& dir);

// Deletes both files where present; the system's text on the first failure.
Status remove_ocr_model_files(const std::filesystem::path& dir);

}  // namespace tomeva
