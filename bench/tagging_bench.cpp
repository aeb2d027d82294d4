// Section tagging and back-of-book term extraction over one book's pages.
// Usage: tagging_bench [PDF]  (default: the R reference manual)
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "extractor.hpp"
#include "kit/kit.hpp"
#include "pipeline/section_tags.hpp"

using namespace tomeva;
using Clock = std::chrono::steady_clock;

namespace {

double ms_since(Clock::time_point t) { return std::chrono::duration<double, std::milli>(Clock::now() - t).count(); }

// Page texts through the built-in reader, or pdftotext while it is missing.
std::vector<std::string> book_pages(const std::string& pdf) {
    if (auto n = count_pdf_pages(pdf)) {
        if (auto pages = extract_pages(extract_mode::Native{}, pdf, *n)) return *pages;
    }
    testkit::TempDir dir;
    auto txt = (dir / "book.txt").string();
    auto r = testkit::run_program({"/usr/bin/pdftotext", pdf, txt});
    if (r.status != 0) {
        fmt::print(stderr, "cannot read {}: {}\n", pdf, r.err);
        std::exit(1);
    }
    std::string all = testkit::read_all(txt);
    std::vector<std::string> pages;
    size_t start = 0;
    for (size_t ff; (ff = all.find('\f', start)) != std::string::npos; start = ff + 1)
        pages.push_back(all.substr(start, ff - start));
    if (start < all.size()) pages.push_back(all.substr(start));
    return pages;
}

}  // namespace

int main(int argc, char** argv) {
    std::string pdf = argc > 1 ? argv[1] : "/usr/share/R/doc/manual/fullrefman.pdf";
    auto pages = book_pages(pdf);
    size_t bytes = 0;
    for (auto& p : pages) bytes += p.size();
    fmt::print("{}: {} pages, {:.1f} MB of text\n", pdf, pages.size(), bytes / 1e6);

    auto t0 = Clock::now();
    auto chargen = tag_chargen_pages(pages);
    const SectionDetector* detectors[] = {&kLexiconDetector,     &kSystemTraitDetector, &kCoreMechanicDetector,
                                          &kAntagonistDetector,  &kItemCreationDetector, &kItemCatalogueDetector,
                                          &kSpellListDetector,   &kEquipmentDetector,  &kClassFeatureDetector,
                                          &kConditionDetector,   &kBestiaryDetector};
    size_t accepted = chargen.size();
    for (auto* d : detectors) accepted += detect_section_pages(*d, pages).size();
    double detect_ms = ms_since(t0);
    fmt::print("detectors: {:.1f} ms, {} pages accepted\n", detect_ms, accepted);
    return 0;
}
