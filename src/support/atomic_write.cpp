/*
 * Puts bytes or whole files at a path, by ways that differ in what becomes of a file already
 * there. The atomic writes fill and flush a temporary in the target's folder, then swap it in with
 * one rename; the two public forms share that path and differ only in how they word a failure.
 * Moves that must not replace try one system call after another, each fallback taken only when the
 * one before is unsupported. Copies go to a newly created file, which is removed again if a step
 * fails.
 */
#include "support/atomic_write.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string>

#include "support/clock.hpp"
#include "support/descriptor.hpp"
#include "support/file_record.hpp"
#include "support/regular_file.hpp"
#include "support/temporaries.hpp"

namespace tomeva {

Status write_file(const std::filesystem::path& path, std::string_view bytes) {
    Fd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
    if (fd.get() < 0) return fail_os(errno);
    TOMEVA_TRY_VOID(write_fully(fd.get(), bytes.data(), bytes.size()));
    // Closed by hand because the destructor would drop an error that close reports. The descriptor
    // is released first, so it is not closed a second time.
    if (::close(fd.release()) != 0) return fail_os(errno);
    return {};
}

Status rename_over(HeldTemp& temp, const OpenFolder& dir, std::string_view name) {
    const std::string n(name);
    // The mode is set before the rename, so the file already has it when it appears under its new
    // name. The mask keeps the permission, setuid, setgid and sticky bits: 0100640 gives 0640. A
    // failure here does not stop the rename.
    if (auto st = dir.entry(n); st && S_ISREG(st->st_mode)) (void)::fchmod(temp.fd(), st->st_mode & 07777);
    if (::renameat(temp.folder().fd(), temp.name().c_str(), dir.fd(), n.c_str()) != 0) return fail_os(errno);
    // Reached only once the rename has worked; before that the temporary must stay marked for
    // removal.
    temp.keep();
    return {};
}

Status rename_over(HeldTemp& temp, const std::filesystem::path& target) {
    auto dir = TOMEVA_TRY(OpenFolder::open(target.parent_path()));
    // A link at the target is followed for its mode, as an open would.
    struct stat st {};
    if (::stat(target.c_str(), &st) == 0 && S_ISREG(st.st_mode)) (void)::fchmod(temp.fd(), st.st_mode & 07777);
    if (::renameat(temp.folder().fd(), temp.name().c_str(), dir.fd(), target.filename().c_str()) != 0)
        return fail_os(errno);
    temp.keep();
    return {};
}

namespace {

enum class WriteStage { Done, Write, Finalise };
struct WriteOutcome {
    WriteStage stage = WriteStage::Done;
    Error error;
};

// Each step runs only while `written` holds success, so the first error is the one reported. The
// stage tells the callers whether the temporary or the rename failed.
WriteOutcome write_atomic_outcome(const std::filesystem::path& target, std::string_view bytes) {
    HeldTemp temp;
    Status written = temp.create_in(target.parent_path());
    if (written) written = write_fully(temp.fd(), bytes.data(), bytes.size());
    // Flushed before the rename, or a crash could leave the target's name on data that never
    // reached the disk.
    if (written && ::fsync(temp.fd()) != 0) written = fail_os(errno);
    if (!written) return {WriteStage::Write, written.error()};
    if (auto renamed = rename_over(temp, target); !renamed) return {WriteStage::Finalise, renamed.error()};
    return {};
}

}  // namespace

Status write_atomic(const std::filesystem::path& target, std::string_view bytes) {
    auto r = write_atomic_outcome(target, bytes);
    // Named after the file the user knows, not its temporary.
    if (r.stage == WriteStage::Write) return fail("Cannot write " + target.string() + ": " + r.error.message);
    if (r.stage == WriteStage::Finalise) return fail("Cannot finalise " + target.string() + ": " + r.error.message);
    return {};
}

Status write_atomic(const std::filesystem::path& target, std::string_view bytes, std::string_view write_context,
                    std::string_view finalise_context) {
    auto r = write_atomic_outcome(target, bytes);
    if (r.stage == WriteStage::Write) return fail(std::string(write_context), r.error.message);
    if (r.stage == WriteStage::Finalise) return fail(std::string(finalise_context), r.error.message);
    return {};
}

// Weak, so that a test program can link its own definition in place of this one.
[[gnu::weak]] bool links_unsupported_at(const std::filesystem::path&) { return false; }

Status move_no_replace(const std::filesystem::path& from, const std::filesystem::path& to) {
    const bool unsupported = links_unsupported_at(to);
    if (!unsupported && ::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return {};
    // These three are taken to mean that no-replace renames are unsupported here. Another error,
    // such as EEXIST, is final.
    if (!unsupported && errno != EINVAL && errno != ENOSYS && errno != ENOTSUP) return fail_os(errno);
    // link fails with EEXIST when `to` is taken, so it replaces nothing either. Until the unlink
    // the file has both names.
    if (!unsupported && ::link(from.c_str(), to.c_str()) == 0) {
        ::unlink(from.c_str());
        return {};
    }
    if (!unsupported && errno != EPERM && errno != ENOTSUP && errno != ENOSYS && errno != EINVAL) return fail_os(errno);
    // Neither: a plain rename once the name is seen free, so that a kill
    // leaves the file whole at one of the two names. A file made at `to`
    // between the look and the rename is replaced.
    struct stat st {};
    // lstat also sees a dangling link as taken. Only ENOENT lets the rename go ahead.
    if (::lstat(to.c_str(), &st) == 0) return fail_os(EEXIST);
    if (errno != ENOENT) return fail_os(errno);
    if (::rename(from.c_str(), to.c_str()) != 0) return fail_os(errno);
    return {};
}

Status copy_to_new(const std::filesystem::path& from, const std::filesystem::path& to, FileRecord* record) {
    Fd in = TOMEVA_TRY(open_regular_file(from));
    auto dir = TOMEVA_TRY(OpenFolder::open(to.parent_path()));
    const std::string name = to.filename().string();
    Fd out = TOMEVA_TRY(create_new_file(dir, name, record));
    // Starts as success, so an empty source, for which the lambda is not called, gives an empty
    // file and no error.
    Status written;
    Status read = read_blocks(in.get(), [&](const char* data, size_t n) {
        written = write_fully(out.get(), data, n);
        return bool(written);
    });
    // A sink that answers false still makes read_blocks succeed, so a write error stays in
    // `written` and only a read error replaces it.
    if (!read) written = read;
    if (written && ::fsync(out.get()) != 0) written = fail_os(errno);
    // Closed whatever happened before, but its error counts only when there is no earlier one.
    if (::close(out.release()) != 0 && written) written = fail_os(errno);
    if (!written) ::unlinkat(dir.fd(), name.c_str(), 0);
    return written;
}

Result<std::filesystem::path> move_aside(const std::filesystem::path& file, std::string_view tag) {
    std::string base = file.string() + "." + std::string(tag) + "-" + std::to_string(unix_seconds_now());
    std::filesystem::path dest = base;
    struct stat st {};
    // With "a.db.old-1700000000" taken, "a.db.old-1700000000-2" is tried next, then "-3". A
    // dangling link counts as taken.
    for (int n = 2; ::lstat(dest.c_str(), &st) == 0; ++n) dest = base + "-" + std::to_string(n);
    if (::rename(file.c_str(), dest.c_str()) != 0)
        return fail("Cannot move aside " + file.string() + ": " + os_error_text(errno));
    return dest;
}

}  // namespace tomeva
