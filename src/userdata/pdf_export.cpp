#include "userdata/pdf_export.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <string>

namespace tomeva {

namespace {

bool has_pdf_extension(std::string_view path) {
    size_t sep = path.find_last_of("/\\");
    std::string_view name = sep == std::string_view::npos ? path : path.substr(sep + 1);
    size_t dot = name.rfind('.');
    if (name.empty() || dot == std::string_view::npos || dot == 0) return false;
    std::string_view ext = name.substr(dot + 1);
    if (ext.size() != 3) return false;
    const char* want = "pdf";
    for (size_t i = 0; i < 3; ++i)
        if ((ext[i] | 0x20) != want[i]) return false;
    return true;
}

}  // namespace

Status write_pdf_export(std::string_view path, std::span<const uint8_t> data) {
    if (!has_pdf_extension(path)) return fail("Export path must end in .pdf");
    if (path.find('\0') != std::string_view::npos) return fail("Invalid path");
    std::string p(path);
    int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) return fail("Cannot write file: " + os_error_text(errno));
    size_t off = 0;
    while (off < data.size()) {
        ssize_t w = ::write(fd, data.data() + off, data.size() - off);
        if (w < 0) {
            if (errno == EINTR) continue;
            int err = errno;
            ::close(fd);
            return fail("Cannot write file: " + os_error_text(err));
        }
        off += size_t(w);
    }
    if (::close(fd) != 0) return fail("Cannot write file: " + os_error_text(errno));
    return {};
}

}  // namespace tomeva
