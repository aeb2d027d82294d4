// Holds of the test programs' reads:
// TOMEVA_TEST_HOLD_TITLE="{path}" holds the Title read of the PDF at that
// path until tomeva_cmd's line {"release": "title"}; {"await_hold": "title"}
// waits until it is held.
// TOMEVA_TEST_HOLD_CHECK="{path}" holds the check before a repair of that
// file after its first block until the read's cancel flag is set (for two
// minutes at most), printing "[hold] check held after its first block" on
// standard error; a block that the check reads after the hold prints
// "[hold] check read on after the hold".
// TOMEVA_TEST_HOLD_CHECKS_IN="{folder}" holds the check of every file in that
// folder after its first block until {"release": "checks"}, printing
// "[hold] check of {path} held".
// TOMEVA_TEST_HOLD_REPAIR="{path}" holds the reader once it reads that file
// past its first and before its last 64 MiB (only a repair reads there)
// until the read's cancel flag is set, printing "[hold] repair held";
// {"await_hold": "repair"} waits for that moment. A block that the reader
// reads after the hold prints "[hold] repair read on after the hold".
// Every hold ends after the guard of a held moment.
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include <sys/stat.h>
#include <unistd.h>

#include "extract/extractor.hpp"
#include "kit/held_moment.hpp"
#include "test_holds.hpp"

namespace tomeva {

void before_title_read(const std::filesystem::path& pdf) {
    const char* v = std::getenv("TOMEVA_TEST_HOLD_TITLE");
    if (v && *v && pdf.string() == v) held_moment("title").hold();
}

void after_repair_check_block(const std::filesystem::path& pdf, const ExtractCancel& cancel) {
    if (const char* in = std::getenv("TOMEVA_TEST_HOLD_CHECKS_IN"); in && *in && pdf.parent_path() == in) {
        thread_local std::filesystem::path held;  // a check holds once, at its first block
        if (held != pdf) {
            held = pdf;
            std::fprintf(stderr, "[hold] check of %s held\n", pdf.c_str());
            held_moment("checks").hold();
        }
    }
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

void after_reader_block(int fd, const ExtractCancel& cancel) {
    const char* v = std::getenv("TOMEVA_TEST_HOLD_REPAIR");
    if (!v || !*v || !cancel) return;
    struct stat held{}, here{};
    if (::stat(v, &held) != 0 || ::fstat(fd, &here) != 0 || held.st_ino != here.st_ino || held.st_dev != here.st_dev)
        return;
    static std::atomic<bool> holding{false}, told{false};
    if (holding.load()) {
        if (!told.exchange(true)) std::fprintf(stderr, "[hold] repair read on after the hold\n");
        return;
    }
    constexpr off_t kEdge = off_t(64) << 20;
    const off_t at = ::lseek(fd, 0, SEEK_CUR);
    if (at < kEdge || at > here.st_size - kEdge || holding.exchange(true)) return;
    std::fprintf(stderr, "[hold] repair held\n");
    held_moment("repair").pass();
    const auto bound = std::chrono::steady_clock::now() + testkit::kEventGuard;
    while (!cancel->load() && std::chrono::steady_clock::now() < bound)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

}  // namespace tomeva
