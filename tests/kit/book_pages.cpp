/*
 * Builds page texts in memory, prose by default and index-like on request.
 */
#include "kit/book_pages.hpp"

namespace tomeva::testkit {

std::string index_page(const std::string& initials) {
    std::string page;
    // For "AB" the lines are "Antry 11, 40" and "Bntry 12, 41".
    for (size_t i = 0; i < initials.size(); ++i)
        page += initials[i] + std::string("ntry ") + std::to_string(11 + i) + ", " + std::to_string(40 + i) + "\n";
    return page;
}

std::vector<std::string> book(size_t n, std::initializer_list<std::pair<size_t, std::string>> special) {
    std::vector<std::string> pages(n, kProse);
    // Each p must lie in 1..n; a page given twice keeps the later text.
    for (const auto& [p, text] : special) pages[p - 1] = text;
    return pages;
}

}  // namespace tomeva::testkit
