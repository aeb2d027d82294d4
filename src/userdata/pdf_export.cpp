#include "userdata/pdf_export.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "support/files.hpp"
#include "support/uuid.hpp"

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
    // The bytes go into a temporary beside the target, renamed over it once
    // complete: a failure or a close part way leaves the old file as it was.
    const std::string target(path);
    std::string temp;
    Fd fd;
    for (int attempt = 0; fd.get() < 0; ++attempt) {
        temp = target + "." + uuid_v4().substr(0, 8) + ".part";
        *fd.out() = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
        if (fd.get() < 0 && (errno != EEXIST || attempt == 16)) return fail("Cannot write file: " + os_error_text(errno));
    }
    int err = write_fully(fd.get(), data.data(), data.size());
    if (err == 0 && ::fsync(fd.get()) != 0) err = errno;
    if (::close(fd.release()) != 0 && err == 0) err = errno;
    if (err == 0 && ::rename(temp.c_str(), target.c_str()) != 0) err = errno;
    if (err != 0) {
        ::unlink(temp.c_str());
        return fail("Cannot write file: " + os_error_text(err));
    }
    return {};
}

}  // namespace tomeva
