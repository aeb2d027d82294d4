/*
 * Opens regular files, refusing other kinds, and reads them into strings. Both openers look at the
 * metadata by name first and then go through open_checked, which asks the open descriptor again,
 * because the name may have come to stand for another file between the two calls. The readers
 * gather the blocks of a descriptor into one string, and the bounded one also counts as it goes.
 */
#include "support/regular_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace tomeva {

std::optional<std::string> not_regular_file_kind(const std::filesystem::path& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return std::nullopt;
    return file_kind(st.st_mode);
}

bool path_exists(std::string_view path) {
    // A NUL byte would end the C string early, so "a\0b" would be looked up as "a".
    if (path.find('\0') != std::string_view::npos) return false;
    struct stat st {};
    return ::stat(std::string(path).c_str(), &st) == 0;
}

namespace {

// Opened without blocking (a named pipe waits for no writer), checked, and
// made blocking again.
Result<Fd> open_checked(int dir_fd, const char* name, int flags) {
    Fd fd(::openat(dir_fd, name, O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY | flags));
    if (fd.get() < 0) {
        // Kept at once, since the fstatat below may overwrite errno.
        const int err = errno;
        // What O_NOFOLLOW met: a link.
        struct stat st {};
        if (err == ELOOP && (flags & O_NOFOLLOW) && ::fstatat(dir_fd, name, &st, AT_SYMLINK_NOFOLLOW) == 0)
            return fail_not_regular(*file_kind(st.st_mode));
        return fail_os(err);
    }
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) return fail_os(errno);
    if (auto kind = file_kind(st.st_mode)) return fail_not_regular(*kind);
    int f = ::fcntl(fd.get(), F_GETFL);
    if (f >= 0) ::fcntl(fd.get(), F_SETFL, f & ~O_NONBLOCK);
    return fd;
}

}  // namespace

Result<Fd> open_regular_file(const std::filesystem::path& path) {
    if (path.native().find('\0') != std::string::npos) return fail("file name contained an unexpected NUL byte");
    // Looked at before the open, so that a device is never opened at all.
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return fail_os(errno);
    if (auto kind = file_kind(st.st_mode)) return fail_not_regular(*kind);
    return open_checked(AT_FDCWD, path.c_str(), 0);
}

Result<Fd> open_regular_file_at(int dir_fd, std::string_view name) {
    const std::string n(name);
    struct stat st {};
    if (::fstatat(dir_fd, n.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return fail_os(errno);
    if (auto kind = file_kind(st.st_mode)) return fail_not_regular(*kind);
    // An entry replaced by a link since the check above makes this open fail instead of being
    // followed.
    return open_checked(dir_fd, n.c_str(), O_NOFOLLOW);
}

Result<std::string> read_regular_file(const std::filesystem::path& path) {
    Fd fd = TOMEVA_TRY(open_regular_file(path));
    std::string out;
    TOMEVA_TRY_VOID(read_blocks(fd.get(), [&](const char* data, size_t n) {
        out.append(data, n);
        return true;
    }));
    return out;
}

Result<std::string> read_open_file(int fd, uint64_t limit, std::string_view limit_text) {
    auto too_large = [&] { return fail("larger than " + std::string(limit_text)); };
    struct stat st {};
    if (::fstat(fd, &st) != 0) return fail_os(errno);
    // With a limit of 10, a file of 10 bytes passes; one of 11 is refused before the reserve,
    // which therefore stays within the limit.
    if (uint64_t(st.st_size) > limit) return too_large();
    std::string out;
    out.reserve(size_t(st.st_size));
    bool over = false;
    TOMEVA_TRY_VOID(read_blocks(fd, [&](const char* data, size_t n) {
        // Checked before the append, as the file may have grown: with 8 of 10 bytes held, a block
        // of 3 makes 11, is left out and returns false.
        over = out.size() + n > limit;
        if (!over) out.append(data, n);
        return !over;
    }));
    if (over) return too_large();
    return out;
}

Result<std::string> read_regular_file(const std::filesystem::path& path, uint64_t limit, std::string_view limit_text) {
    Fd fd = TOMEVA_TRY(open_regular_file(path));
    return read_open_file(fd.get(), limit, limit_text);
}

}  // namespace tomeva
