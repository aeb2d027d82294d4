/*
 * Names, makes and clears away files whose writer may be killed at any moment. A file from
 * create_new_at is held through its lock, so remove_if_abandoned takes a lock it can get as the
 * sign that the holder is gone. Both sides compare the file's identity with the name after
 * locking, because a sweep can take a fresh file between its creation and its lock. For names that
 * carry a pid, remove_old_temps asks the kernel instead whether that process exists.
 */
#include "support/temporaries.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <csignal>
#include <cstdlib>
#include <vector>

#include "support/file_lock.hpp"

namespace tomeva {

namespace {

constexpr std::string_view kTempPrefix = ".tomeva-";

bool is_number(std::string_view v, uint64_t& out) {
    return !v.empty() && std::from_chars(v.data(), v.data() + v.size(), out).ptr == v.data() + v.size();
}

}  // namespace

bool is_lower_hex(std::string_view s) {
    if (s.empty()) return false;
    for (char c : s)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    return true;
}

bool is_hex_tag(std::string_view s) { return s.size() == 8 && is_lower_hex(s); }

std::string random_tag() {
    uint32_t v = 0;
    while (getrandom(&v, sizeof v, 0) != ssize_t(sizeof v))
        if (errno != EINTR) std::abort();  // the kernel's random source is required
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out(8, '0');
    // Fills from the last digit, four bits at a time, so small values keep their leading zeros:
    // 0x2a gives "0000002a".
    for (int i = 7; i >= 0; --i, v >>= 4) out[size_t(i)] = kHex[v & 0xf];
    return out;
}

bool is_own_name(std::string_view name, std::string_view suffix) {
    // The exact length is compared first, so prefix, tag and suffix cannot overlap and substr
    // stays in range.
    return name.size() == kTempPrefix.size() + 8 + suffix.size() && name.starts_with(kTempPrefix) &&
           name.ends_with(suffix) && is_hex_tag(name.substr(kTempPrefix.size(), 8));
}

std::string own_name(const std::string& tag, std::string_view suffix) {
    return std::string(kTempPrefix) + tag + std::string(suffix);
}

bool is_temp_name(std::string_view name) { return is_own_name(name, ".tmp"); }

bool is_recorded_name(std::string_view name) {
    if (is_own_name(name, ".tmp") || is_own_name(name, ".part") || is_own_name(name, ".snap")) return true;
    constexpr std::string_view suffix = ".restoring";
    // In ".0123abcd-12.restoring" (22 bytes) the hyphen is at index 9 and n is the 22 - 10 - 10 =
    // 2 bytes from index 10, "12". The shortest name that fits has 21 bytes.
    if (name.size() < 1 + 8 + 1 + 1 + suffix.size() || name[0] != '.' || name[9] != '-' || !name.ends_with(suffix) ||
        !is_hex_tag(name.substr(1, 8)))
        return false;
    const std::string_view n = name.substr(10, name.size() - 10 - suffix.size());
    uint64_t v = 0;
    return n.size() <= 9 && is_number(n, v);
}

Result<Made> create_new_at(const OpenFolder& dir, std::string_view name, bool lock_required) {
    const std::string n(name);
    Fd fd(::openat(dir.fd(), n.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
    if (fd.get() < 0) return fail_os(errno);
    auto locked = lock_exclusive(fd.get());
    const bool unlocked = !locked && !lock_required && is_no_locks(locked.error().os_error);
    // A sweep may have taken the fresh file for an abandoned one before the
    // lock was ours.
    const bool still_ours = identity_of(fd.get()) == identity_at(dir.fd(), n);
    if (locked || unlocked) {
        // The name now leads to another file or to none, so nothing is unlinked here.
        if (!still_ours) return fail_os(EEXIST);
        return Made{std::move(fd), bool(locked)};
    }
    // Only our own file is removed; after a sweep the name may belong to another writer.
    if (still_ours) ::unlinkat(dir.fd(), n.c_str(), 0);
    return std::unexpected(locked.error());
}

bool remove_if_abandoned(const std::filesystem::path& path, std::optional<FileIdentity> made) {
    // Not blocking on the open: a named pipe of that name waits for no writer.
    Fd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (fd.get() < 0) return false;
    struct stat st {};
    // Asked of the open descriptor, so the answers hold for the file locked below even if the name
    // passes to another one.
    if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || (made && identity_of(fd.get()) != *made)) return false;
    // Fails at once while another holder has the lock. A missing lock facility is excused only
    // when the caller gave the identity to expect.
    if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0 && !(made && is_no_locks(errno))) return false;
    // The name may have changed hands between the open and the lock, so it is compared once more
    // before the unlink.
    return same_file(fd.get(), path) && ::unlink(path.c_str()) == 0;
}

size_t remove_abandoned(const std::filesystem::path& dir, const std::function<bool(std::string_view)>& match) {
    std::vector<std::filesystem::path> found;
    std::error_code ec;
    for (auto it = std::filesystem::directory_iterator(dir.empty() ? std::filesystem::path(".") : dir, ec);
         !ec && it != std::filesystem::directory_iterator(); it.increment(ec))
        if (match(it->path().filename().native())) found.push_back(it->path());
    // Names are gathered first, so the unlinking does not disturb the directory walk.
    size_t removed = 0;
    for (const auto& p : found) removed += remove_if_abandoned(p);
    return removed;
}

std::filesystem::path temp_sibling(const std::filesystem::path& target) {
    std::filesystem::path p = target;
    p.replace_extension("tmp");
    return p;
}

namespace {

// The pid of an earlier writer's temporary "<stem>.<pid>.<n>", or 0 for any other name.
pid_t temp_writer(std::string_view name, std::string_view stem) {
    if (!name.starts_with(stem) || name.size() <= stem.size() || name[stem.size()] != '.') return 0;
    std::string_view rest = name.substr(stem.size() + 1);
    size_t dot = rest.find('.');
    if (dot == 0 || dot == std::string_view::npos || dot + 1 == rest.size()) return 0;
    auto digits = [](std::string_view v) {
        for (char c : v)
            if (c < '0' || c > '9') return false;
        return v.size() <= 9;
    };
    // Nine digits at most keep the value within pid_t. With stem "notes.tmp", the name
    // "notes.tmp.4321.7" leaves "4321.7" and gives 4321.
    if (!digits(rest.substr(0, dot)) || !digits(rest.substr(dot + 1))) return 0;
    return pid_t(std::stol(std::string(rest.substr(0, dot))));
}

}  // namespace

void remove_old_temps(const std::filesystem::path& target) {
    const std::string stem = temp_sibling(target).filename().string();
    std::error_code ec;
    auto dir = target.parent_path();
    for (auto it = std::filesystem::directory_iterator(dir.empty() ? "." : dir, ec);
         !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
        pid_t pid = temp_writer(it->path().filename().string(), stem);
        if (pid <= 0 || pid == ::getpid()) continue;
        // Signal 0 only tests for the process. EPERM means it exists under another user, so ESRCH
        // alone lets the file go.
        if (::kill(pid, 0) != 0 && errno == ESRCH) ::unlink(it->path().c_str());
    }
}

}  // namespace tomeva
