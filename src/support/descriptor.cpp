/*
 * Wraps the system calls on descriptors so that callers see whole transfers, owned handles and
 * comparable identities, with interrupted reads and writes repeated here.
 */
#include "support/descriptor.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace tomeva {

Fd& Fd::operator=(Fd&& o) noexcept {
    // Without this check a move onto itself would close the descriptor and leave the object empty.
    if (this != &o) {
        reset();
        fd_ = std::exchange(o.fd_, -1);
    }
    return *this;
}

void Fd::reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
}

Status write_fully(int fd, const void* data, size_t n) {
    const char* p = static_cast<const char*>(data);
    while (n > 0) {
        ssize_t w = ::write(fd, p, n);
        if (w < 0) {
            if (errno == EINTR) continue;
            return fail_os(errno);
        }
        // write may take fewer bytes than asked: when 40 of 100 are taken, the next turn offers
        // the remaining 60.
        p += w;
        n -= size_t(w);
    }
    return {};
}

Status read_blocks(int fd, const std::function<bool(const char*, size_t)>& sink) {
    char buf[65536];
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            return fail_os(errno);
        }
        // The end of the file and a sink that stops both answer success, so a sink that stops on
        // an error must keep that error itself.
        if (n == 0 || !sink(buf, size_t(n))) return {};
    }
}

namespace {

// An inode number is unique only within its device, so both are compared.
FileIdentity identity(const struct stat& st) { return {uint64_t(st.st_dev), uint64_t(st.st_ino)}; }

}  // namespace

std::optional<FileIdentity> identity_of(const std::filesystem::path& path, bool follow) {
    struct stat st {};
    if ((follow ? ::stat(path.c_str(), &st) : ::lstat(path.c_str(), &st)) != 0) return std::nullopt;
    return identity(st);
}

std::optional<FileIdentity> identity_of(int fd) {
    struct stat st {};
    if (::fstat(fd, &st) != 0) return std::nullopt;
    return identity(st);
}

std::optional<FileIdentity> identity_at(int dir_fd, std::string_view name) {
    struct stat st {};
    if (::fstatat(dir_fd, std::string(name).c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return std::nullopt;
    return identity(st);
}

bool same_file(int fd, const std::filesystem::path& path) {
    auto a = identity_of(fd);
    // Two empty answers would compare equal, so `a` is tested first; otherwise two failed lookups
    // would pass for the same file.
    return a && a == identity_of(path);
}

std::optional<std::string> file_kind(mode_t mode) {
    if (S_ISREG(mode)) return std::nullopt;
    if (S_ISDIR(mode)) return "a folder";
    if (S_ISFIFO(mode)) return "a named pipe";
    if (S_ISCHR(mode) || S_ISBLK(mode)) return "a device";
    if (S_ISSOCK(mode)) return "a socket";
    if (S_ISLNK(mode)) return "a link";
    return "no file";
}

std::unexpected<Error> fail_not_regular(const std::string& kind) { return fail("not a regular file (" + kind + ")"); }

}  // namespace tomeva
