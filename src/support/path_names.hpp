// The components of paths and plain file names, as text.
#pragma once

#include <string_view>
#include <vector>

namespace tomeva {

// The components of a "/"-separated path, without empty ones and ".";
// ".." stays ("a//./b/.." gives "a", "b", "..").
std::vector<std::string_view> path_components(std::string_view path);

// True when the name is one plain file-name component: not empty, not "." or
// "..", without "/", "\\" or NUL.
bool is_plain_file_name(std::string_view name);

}  // namespace tomeva
