// Page texts of made-up books, for the page filters and the index terms.
#pragma once

#include <cstddef>
#include <initializer_list>
#include <string>
#include <utility>
#include <vector>

namespace tomeva::testkit {

// Two lines of prose that no filter takes for contents or an index.
inline const std::string kProse = "The party travels north along the old road.\nNothing happens on the way.";

// A page of back-of-book index entries whose lines begin with the letters.
std::string index_page(const std::string& initials = "ABCDEFGH");

// n pages of prose with the given pages (1-based) replaced.
std::vector<std::string> book(size_t n, std::initializer_list<std::pair<size_t, std::string>> special = {});

}  // namespace tomeva::testkit
