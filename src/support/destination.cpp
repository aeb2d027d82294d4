/*
 * Finds where a write to a path will land by following the links at its end one by one. Each turn
 * of the loop holds an open folder and a name in it, and looks at the entry without following it.
 * A free name, a regular file or a folder ends the search with success.
 */
#include "support/destination.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "support/descriptor.hpp"

namespace tomeva {

bool Destination::is_folder() const {
    auto st = entry();
    return st && S_ISDIR(st->st_mode);
}

namespace {

// The folder part and the name of a path ("a/b" -> "a", "b"; "b" -> "", "b").
std::pair<std::string, std::string> split(const std::string& path) {
    const size_t slash = path.find_last_of('/');
    if (slash == std::string::npos) return {"", path};
    // "/b" gives "/" and "b"; "a/" gives "a" and an empty name, which open_destination refuses
    // with EISDIR.
    return {slash == 0 ? "/" : path.substr(0, slash), path.substr(slash + 1)};
}

}  // namespace

Result<Destination> open_destination(const std::filesystem::path& path) {
    auto [dir, name] = split(path.native());
    Destination d{TOMEVA_TRY(OpenFolder::open(dir)), name};
    for (int links = 0;; ++links) {
        // A name that stands for a folder itself ("", ".", "..").
        if (d.name.empty() || d.name == "." || d.name == "..") return fail_os(EISDIR);
        struct stat st {};
        if (::fstatat(d.folder.fd(), d.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
            if (errno != ENOENT) return fail_os(errno);
            return d;  // a new file
        }
        if (S_ISREG(st.st_mode) || S_ISDIR(st.st_mode)) return d;
        if (!S_ISLNK(st.st_mode)) return fail_not_regular(*file_kind(st.st_mode));
        // Forty links are followed; meeting one more is taken for a loop.
        if (links == 40) return fail_os(ELOOP);
        char buf[4096];
        const ssize_t n = ::readlinkat(d.folder.fd(), d.name.c_str(), buf, sizeof buf);
        if (n < 0) return fail_os(errno);
        // readlinkat does not tell when it cuts the text, so a full buffer counts as too long.
        if (n == 0 || size_t(n) == sizeof buf) return fail_os(n == 0 ? ENOENT : ENAMETOOLONG);
        auto [next_dir, next_name] = split(std::string(buf, size_t(n)));
        d.folder = TOMEVA_TRY(OpenFolder::open_at(d.folder, next_dir));
        d.name = next_name;
    }
}

}  // namespace tomeva
