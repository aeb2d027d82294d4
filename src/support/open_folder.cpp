/*
 * Pins a folder with a descriptor and resolves later lookups from it, so renaming the folder or
 * swapping a link on its path does not redirect them. The stored path serves messages and the
 * fallback of real_path. Each handle made here owns its own descriptor.
 */
#include "support/open_folder.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <string>

namespace tomeva {

namespace {

// O_PATH needs no read permission on the folder itself; the descriptor is a starting point for
// lookups, not for listing.
constexpr int kFolderFlags = O_PATH | O_DIRECTORY | O_CLOEXEC;

std::string proc_path(int fd) { return "/proc/self/fd/" + std::to_string(fd); }

}  // namespace

Result<OpenFolder> OpenFolder::open(const std::filesystem::path& dir) {
    const std::filesystem::path at = dir.empty() ? std::filesystem::path(".") : dir;
    Fd fd(::open(at.c_str(), kFolderFlags));
    if (fd.get() < 0) return fail_os(errno);
    return OpenFolder(std::move(fd), at);
}

Result<OpenFolder> OpenFolder::open_at(const OpenFolder& base, const std::filesystem::path& dir) {
    if (dir.is_absolute()) return open(dir);
    const std::filesystem::path at = dir.empty() ? std::filesystem::path(".") : dir;
    Fd fd(::openat(base.fd(), at.c_str(), kFolderFlags));
    if (fd.get() < 0) return fail_os(errno);
    return OpenFolder(std::move(fd), base.path() / at);
}

Result<OpenFolder> OpenFolder::dup() const {
    Fd fd(::fcntl(fd_.get(), F_DUPFD_CLOEXEC, 0));
    if (fd.get() < 0) return fail_os(errno);
    return OpenFolder(std::move(fd), path_);
}

std::filesystem::path OpenFolder::real_path() const {
    char buf[4096];
    const ssize_t n = ::readlink(proc_path(fd_.get()).c_str(), buf, sizeof buf);
    // A full buffer may hold a cut-off path, so n == 4096 falls back to the stored path.
    if (n > 0 && size_t(n) < sizeof buf && buf[0] == '/') return std::string(buf, size_t(n));
    std::error_code ec;
    auto absolute = std::filesystem::absolute(path_, ec);
    return ec ? path_ : absolute;
}

std::filesystem::path OpenFolder::through(std::string_view name) const {
    // Works only while this object keeps the descriptor open: descriptor 7 and "a.db" give
    // "/proc/self/fd/7/a.db".
    return std::filesystem::path(proc_path(fd_.get())) / std::string(name);
}

std::optional<struct stat> OpenFolder::entry(std::string_view name) const {
    struct stat st {};
    if (::fstatat(fd_.get(), std::string(name).c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return std::nullopt;
    return st;
}

std::optional<OpenFolder> OpenFolder::parent() const {
    Fd up(::openat(fd_.get(), "..", kFolderFlags));
    if (up.get() < 0) return std::nullopt;
    // At the root ".." leads back to the same folder, so equal identities mean no parent.
    if (identity_of(up.get()) == identity_of(fd_.get())) return std::nullopt;
    return OpenFolder(std::move(up), path_.parent_path());
}

}  // namespace tomeva
