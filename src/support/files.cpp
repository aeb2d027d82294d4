#include "support/files.hpp"

#include "support/clock.hpp"

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace tomeva {

int read_blocks(int fd, const std::function<void(const char*, size_t)>& sink) {
    char buf[65536];
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            return errno;
        }
        if (n == 0) return 0;
        sink(buf, size_t(n));
    }
}

Result<std::string> read_file(const std::filesystem::path& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return fail(os_error_text(errno));
    std::string out;
    int err = read_blocks(fd, [&](const char* data, size_t n) { out.append(data, n); });
    ::close(fd);
    if (err != 0) return fail(os_error_text(err));
    return out;
}

bool path_exists(std::string_view path) {
    if (path.find('\0') != std::string_view::npos) return false;
    struct stat st {};
    return ::stat(std::string(path).c_str(), &st) == 0;
}

Result<std::filesystem::path> move_aside(const std::filesystem::path& file, std::string_view tag) {
    std::string base = file.string() + "." + std::string(tag) + "-" + std::to_string(unix_seconds_now());
    std::filesystem::path dest = base;
    struct stat st {};
    for (int n = 2; ::lstat(dest.c_str(), &st) == 0; ++n) dest = base + "-" + std::to_string(n);
    if (::rename(file.c_str(), dest.c_str()) != 0)
        return fail("Cannot move aside " + file.string() + ": " + os_error_text(errno));
    return dest;
}

namespace {

// Writes all bytes to a new or truncated file; optionally fsyncs. Answers errno.
int write_all(const std::filesystem::path& path, std::string_view bytes, bool sync) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) return errno;
    size_t off = 0;
    while (off < bytes.size()) {
        ssize_t n = ::write(fd, bytes.data() + off, bytes.size() - off);
        if (n < 0) {
            if (errno == EINTR) continue;
            int err = errno;
            ::close(fd);
            return err;
        }
        off += size_t(n);
    }
    if (sync && ::fsync(fd) != 0) {
        int err = errno;
        ::close(fd);
        return err;
    }
    if (::close(fd) != 0) return errno;
    return 0;
}

}  // namespace

Status write_file(const std::filesystem::path& path, std::string_view bytes) {
    if (int err = write_all(path, bytes, false)) return fail(os_error_text(err));
    return {};
}

std::filesystem::path temp_sibling(const std::filesystem::path& target) {
    std::filesystem::path p = target;
    p.replace_extension("tmp");
    return p;
}

namespace {

enum class WriteStage { Done, Write, Finalise };
struct WriteOutcome {
    WriteStage stage = WriteStage::Done;
    int err = 0;
};

WriteOutcome write_then_rename(const std::filesystem::path& temp, const std::filesystem::path& target,
                               std::string_view bytes, bool remove_temp_on_failure) {
    if (int err = write_all(temp, bytes, true)) {
        if (remove_temp_on_failure) ::unlink(temp.c_str());
        return {WriteStage::Write, err};
    }
    if (::rename(temp.c_str(), target.c_str()) != 0) {
        int err = errno;
        if (remove_temp_on_failure) ::unlink(temp.c_str());
        return {WriteStage::Finalise, err};
    }
    return {};
}

}  // namespace

Status write_via(const std::filesystem::path& temp, const std::filesystem::path& target, std::string_view bytes,
                 bool remove_temp_on_failure) {
    auto r = write_then_rename(temp, target, bytes, remove_temp_on_failure);
    if (r.stage == WriteStage::Write) return fail("Cannot write " + temp.string() + ": " + os_error_text(r.err));
    if (r.stage == WriteStage::Finalise)
        return fail("Cannot finalise " + target.string() + ": " + os_error_text(r.err));
    return {};
}

Status write_atomic(const std::filesystem::path& target, std::string_view bytes) {
    return write_via(temp_sibling(target), target, bytes, true);
}

Status write_atomic(const std::filesystem::path& target, std::string_view bytes, std::string_view write_context,
                    std::string_view finalise_context) {
    auto r = write_then_rename(temp_sibling(target), target, bytes, true);
    if (r.stage == WriteStage::Write) return fail(std::string(write_context), os_error_text(r.err));
    if (r.stage == WriteStage::Finalise) return fail(std::string(finalise_context), os_error_text(r.err));
    return {};
}

bool is_plain_file_name(std::string_view name) {
    if (name.empty() || name == "." || name == "..") return false;
    for (char c : name)
        if (c == '/' || c == '\\' || c == '\0') return false;
    return true;
}

}  // namespace tomeva
