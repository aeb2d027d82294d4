// Slow reads of the test programs: TOMEVA_TEST_SLOW_TITLE="{ms}:{path}" makes
// the Title read of the PDF at that path take that many milliseconds longer.
// TOMEVA_TEST_HOLD_CHECK="{path}" holds the check before a repair of that
// file after its first block until the read's cancel flag is set (for two
// minutes at most), printing "[hold] check held after its first block" on
// standard error; a block that the check reads after the hold prints
// "[hold] check read on after the hold".
#include <atomic>
#include <chrono>
#include <cstdio>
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

void after_repair_check_block(const std::filesystem::path& pdf, const ExtractCancel& cancel) {
    const char* v = std::getenv("TOMEVA_TEST_HOLD_CHECK");
    if (!v || !*v || pdf.string() != v || !cancel) return;
    static std::atomic<bool> held{false}, told{false};
    if (held.exchange(true)) {
        if (!told.exchange(true)) std::fprintf(stderr, "[hold] check read on after the hold\n");
        return;
    }
    std::fprintf(stderr, "[hold] check held after its first block\n");
    const auto bound = std::chrono::steady_clock::now() + std::chrono::minutes(2);
    while (!cancel->load() && std::chrono::steady_clock::now() < bound)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

}  // namespace tomeva
