// Slow reads of the test programs: TOMEVA_TEST_SLOW_TITLE="{ms}:{path}" makes
// the Title read of the PDF at that path take that many milliseconds longer.
#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>

#include "extract/extractor.hpp"

namespace tomeva {

void before_title_read(const std::filesystem::path& pdf) {
    const char* v = std::getenv("TOMEVA_TEST_SLOW_TITLE");
    if (!v || !*v) return;
    const std::string spec = v;
    const size_t colon = spec.find(':');
    if (colon == std::string::npos || spec.substr(colon + 1) != pdf.string()) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(std::stoll(spec.substr(0, colon))));
}

}  // namespace tomeva
