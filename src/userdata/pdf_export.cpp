#include "userdata/pdf_export.hpp"

#include <unistd.h>

#include <cerrno>
#include <string>

#include "support/files.hpp"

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

Status write_pdf_export(std::string_view path, std::span<const uint8_t> data, const std::filesystem::path* data_dir) {
    if (!has_pdf_extension(path)) return fail("Export path must end in .pdf");
    if (path.find('\0') != std::string_view::npos) return fail("Invalid path");
    // The bytes go into a temporary beside the target, renamed over it once
    // complete: a failure or a close part way leaves the old file as it was.
    const std::filesystem::path chosen{std::string(path)};
    auto target = replace_target(chosen);
    if (!target) return fail("Cannot write file: " + chosen.string() + " is " + target.error().message);
    FileRecord record(data_dir);
    HeldTemp temp;
    int err = temp.create_in(target->parent_path(), &record);
    if (err == 0) err = write_fully(temp.fd(), data.data(), data.size());
    if (err == 0 && ::fsync(temp.fd()) != 0) err = errno;
    if (err == 0) err = rename_over(temp, *target);
    if (err != 0) return fail("Cannot write file: " + os_error_text(err));
    return {};
}

}  // namespace tomeva
