#include "userdata/pdf_export.hpp"

#include <unistd.h>

#include <cerrno>
#include <string>

#include "support/atomic_write.hpp"
#include "support/descriptor.hpp"
#include "support/destination.hpp"
#include "support/file_record.hpp"
#include "support/held_temp.hpp"
#include "userdata/destination_check.hpp"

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

Status write_pdf_export(std::string_view path, std::span<const uint8_t> data, const ExportGuard* guard) {
    if (!has_pdf_extension(path)) return fail("Export path must end in .pdf");
    if (path.find('\0') != std::string_view::npos) return fail("Invalid path");
    const std::filesystem::path chosen{std::string(path)};
    // The folder the file lands in, opened once: what is checked is where the
    // bytes go, whatever the path leads to meanwhile.
    auto place = open_destination(chosen);
    if (!place && !place.error().os_error) return fail("Cannot write file: " + chosen.string() + " is " + place.error().message);
    // Every other refusal names the file and why.
    auto refused = [&](const std::string& why) { return fail("Cannot write file: " + chosen.string() + ": " + why); };
    if (!place) return refused(place.error().message);
    if (guard)
        if (auto why = forbidden_destination(*place, guard->data_dir, guard->notes, DestinationUse::Export,
                                             guard->notes_unknown))
            return refused(*why);
    // A temporary beside the target, renamed over it once complete: a failure
    // or a close part way leaves the old file as it was.
    FileRecord record(guard ? &guard->data_dir : nullptr);
    HeldTemp temp;
    Status written = temp.create_in(place->folder, &record);
    if (written) written = write_fully(temp.fd(), data.data(), data.size());
    if (written && ::fsync(temp.fd()) != 0) written = fail_os(errno);
    if (written) written = rename_over(temp, place->folder, place->name);
    if (!written) return refused(written.error().message);
    return {};
}

}  // namespace tomeva
