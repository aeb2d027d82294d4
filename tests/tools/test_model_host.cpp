// The OCR model sources of the test programs: the files are served by a
// loopback fixture host; without one the URLs name a closed loopback port.
// TOMEVA_TEST_DETECTION_BLAKE3 / TOMEVA_TEST_RECOGNITION_BLAKE3 replace the
// pinned digests, so that a test can hand over files of its own.
#include <cstdlib>

#include "extract/ocr_models.hpp"

namespace tomeva {

namespace {

std::string model_url(std::string_view file_name) {
    const char* host = std::getenv("TOMEVA_TEST_MODEL_HOST");
    return std::string(host && *host ? host : "http://127.0.0.1:9") + "/" + std::string(file_name);
}

std::string digest(const char* var, std::string_view pinned) {
    const char* v = std::getenv(var);
    return std::string(v && *v ? std::string_view(v) : pinned);
}

}  // namespace

OcrModelSource detection_model_source() {
    return {model_url(kDetectionModelFile), digest("TOMEVA_TEST_DETECTION_BLAKE3", kDetectionModelBlake3)};
}

OcrModelSource recognition_model_source() {
    return {model_url(kRecognitionModelFile), digest("TOMEVA_TEST_RECOGNITION_BLAKE3", kRecognitionModelBlake3)};
}

}  // namespace tomeva
