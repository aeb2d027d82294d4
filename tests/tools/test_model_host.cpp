// The OCR model sources of the test programs: the files are served by a
// loopback fixture host; without one the URLs name a closed loopback port.
#include <cstdlib>

#include "ocr_models.hpp"

namespace tomeva {

namespace {

std::string model_url(std::string_view file_name) {
    const char* host = std::getenv("TOMEVA_TEST_MODEL_HOST");
    return std::string(host && *host ? host : "http://127.0.0.1:9") + "/" + std::string(file_name);
}

}  // namespace

OcrModelSource detection_model_source() {
    return {model_url(kDetectionModelFile), std::string(kDetectionModelBlake3)};
}

OcrModelSource recognition_model_source() {
    return {model_url(kRecognitionModelFile), std::string(kRecognitionModelBlake3)};
}

}  // namespace tomeva
