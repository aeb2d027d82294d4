/*
 * Splits and checks path text without touching the file system; the returned views point into the
 * caller's text, which must outlive them.
 */
#include "support/path_names.hpp"

namespace tomeva {

std::vector<std::string_view> path_components(std::string_view path) {
    std::vector<std::string_view> out;
    size_t i = 0;
    while (i <= path.size()) {
        size_t j = path.find('/', i);
        if (j == std::string_view::npos) j = path.size();
        std::string_view c = path.substr(i, j - i);
        if (!c.empty() && c != ".") out.push_back(c);
        // For "a/b" i goes 0, 2, 4, and 4 exceeds the size 3.
        i = j + 1;
    }
    return out;
}

bool is_plain_file_name(std::string_view name) {
    if (name.empty() || name == "." || name == "..") return false;
    for (char c : name)
        if (c == '/' || c == '\\' || c == '\0') return false;
    return true;
}

}  // namespace tomeva
