#include "support/file_record.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <string>
#include <vector>

#include "support/file_lock.hpp"
#include "support/log.hpp"
#include "support/regular_file.hpp"
#include "support/temporaries.hpp"

namespace tomeva {

namespace fs = std::filesystem;

namespace {

// Version 1 names files after its header; version 2 names its writer first.
constexpr std::string_view kHeaderV1 = "tomeva file record 1\n";
constexpr std::string_view kHeaderV2 = "tomeva file record 2\n";

bool is_number(std::string_view v, uint64_t& out) {
    return !v.empty() && std::from_chars(v.data(), v.data() + v.size(), out).ptr == v.data() + v.size();
}

std::string first_line(const fs::path& file) {
    auto text = read_regular_file(file, 4096, "4 KiB");
    if (!text) return "-";
    std::string line = text->substr(0, text->find('\n'));
    return line.empty() ? "-" : line;
}

std::string host_name() {
    char buf[256] = {};
    if (::gethostname(buf, sizeof buf - 1) != 0 || !buf[0]) return "-";
    std::string out(buf);
    for (char& c : out)
        if (c == ' ' || c == '\n') c = '_';
    return out;
}

// The start time of a process (clock ticks since boot); nothing when it does
// not run.
std::optional<std::string> start_time(pid_t pid) {
    auto text = read_regular_file("/proc/" + std::to_string(pid) + "/stat", 4096, "4 KiB");
    if (!text) return std::nullopt;
    // After the command's closing parenthesis: state is field 3, start time field 22.
    size_t at = text->rfind(')');
    if (at == std::string::npos) return std::nullopt;
    std::string_view rest = std::string_view(*text).substr(at + 1);
    for (int field = 2; field < 22; ++field) {
        while (!rest.empty() && rest.front() == ' ') rest.remove_prefix(1);
        const size_t sp = rest.find(' ');
        if (sp == std::string_view::npos) return std::nullopt;
        rest.remove_prefix(sp);
    }
    while (!rest.empty() && rest.front() == ' ') rest.remove_prefix(1);
    return std::string(rest.substr(0, rest.find(' ')));
}

// "<host> <boot id> <pid> <start time>": who writes a record.
std::string writer_line() {
    const pid_t pid = ::getpid();
    return host_name() + " " + first_line("/proc/sys/kernel/random/boot_id") + " " + std::to_string(pid) + " " +
           start_time(pid).value_or("-") + "\n";
}

// Whether the writer a record names is known to have ended: it ran on this
// host, and this host has booted since or the process is gone (or its pid
// belongs to another process now). A writer of another host may still run.
bool writer_ended(std::string_view line) {
    std::vector<std::string_view> f;
    for (size_t at = 0; at <= line.size();) {
        size_t sp = line.find(' ', at);
        if (sp == std::string_view::npos) sp = line.size();
        f.push_back(line.substr(at, sp - at));
        at = sp + 1;
    }
    uint64_t pid = 0;
    if (f.size() != 4 || f[0] == "-" || f[0] != host_name()) return false;
    const std::string boot = first_line("/proc/sys/kernel/random/boot_id");
    if (f[1] != "-" && boot != "-" && f[1] != boot) return true;
    if (!is_number(f[2], pid) || pid == 0 || pid > uint64_t(INT32_MAX) || f[3] == "-") return false;
    if (pid_t(pid) == ::getpid()) return false;
    auto started = start_time(pid_t(pid));
    return !started || *started != f[3];
}

}  // namespace

FileRecord::FileRecord(const fs::path* data_dir, RecordNeed need) {
    if (!data_dir) return;
    data_dir_ = *data_dir;
    auto set_failed = [&](const Error& e) {
        if (need == RecordNeed::Required) failed_ = failure(e.os_error ? e.os_error : EIO);
    };
    auto dir = OpenFolder::open(*data_dir);
    if (!dir) {
        set_failed(dir.error());
        return;
    }
    const std::string head = std::string(kHeaderV2) + writer_line();
    // Written unnamed, then linked in: no record is seen without its writer.
    Fd unnamed(::openat(dir->fd(), ".", O_TMPFILE | O_RDWR | O_CLOEXEC, 0644));
    if (unnamed.get() >= 0) {
        if (auto locked = lock_exclusive(unnamed.get()); !locked && !is_no_locks(locked.error().os_error)) {
            set_failed(locked.error());
            return;
        }
        if (auto w = write_fully(unnamed.get(), head.data(), head.size()); !w) {
            set_failed(w.error());
            return;
        }
        const std::string self = "/proc/self/fd/" + std::to_string(unnamed.get());
        for (int attempt = 0; attempt < 16; ++attempt) {
            const std::string name = own_name(random_tag(), ".where");
            if (::linkat(AT_FDCWD, self.c_str(), dir->fd(), name.c_str(), AT_SYMLINK_FOLLOW) == 0) {
                path_ = *data_dir / name;
                fd_ = std::move(unnamed);
                end_ = off_t(head.size());
                return;
            }
            if (errno == EEXIST) continue;
            if (errno != ENOENT && errno != EPERM && errno != EOPNOTSUPP && errno != EINVAL) {
                set_failed(os_failure(errno));
                return;
            }
            break;
        }
    }
    // Where the file system has no unnamed files, or /proc is not there.
    for (int attempt = 0; attempt < 16; ++attempt) {
        const std::string name = own_name(random_tag(), ".where");
        auto made = create_new_at(*dir, name, false);
        if (!made && made.error().os_error == EEXIST) continue;
        if (!made) {
            set_failed(made.error());
            return;
        }
        path_ = *data_dir / name;
        if (auto w = write_fully(made->fd.get(), head.data(), head.size()); !w) {
            // A record cut short by a full disk names nothing, and goes.
            ::unlinkat(dir->fd(), name.c_str(), 0);
            path_.clear();
            set_failed(w.error());
            return;
        }
        fd_ = std::move(made->fd);
        end_ = off_t(head.size());
        return;
    }
    set_failed(os_failure(EEXIST));
}

FileRecord::~FileRecord() {
    // The record goes before its lock: a sweep never reads it unlocked.
    if (fd_.get() >= 0) ::unlink(path_.c_str());
}

Error FileRecord::failure(int err) const {
    Error e(data_dir_.string() + ": " + os_error_text(err));
    e.os_error = err;
    return e;
}

Status FileRecord::name_file(const fs::path& path, const FileIdentity& id) {
    std::string entry = std::to_string(id.dev) + " " + std::to_string(id.ino) + " " + path.string();
    entry.push_back('\0');
    if (size_t(end_) + entry.size() > kMaxRecordBytes) return std::unexpected(failure(EFBIG));
    const ssize_t n = ::pwrite(fd_.get(), entry.data(), entry.size(), end_);
    if (n != ssize_t(entry.size())) return std::unexpected(failure(n < 0 ? errno : ENOSPC));
    end_ += off_t(entry.size());
    return {};
}

Result<Fd> FileRecord::create(const OpenFolder& dir, std::string_view name) {
    // Only a file of such a name is ever removed through a record.
    if (!is_recorded_name(name)) return fail_os(EINVAL);
    if (failed_) return std::unexpected(*failed_);
    if (!active()) {
        auto made = TOMEVA_TRY(create_new_at(dir, name, false));
        return std::move(made.fd);
    }
    const std::string n(name);
    const fs::path recorded = dir.real_path() / n;
    // Made without a name, named in the record, then linked in: a kill at
    // any moment leaves no file that the record does not name.
    Fd fd(::openat(dir.fd(), ".", O_TMPFILE | O_RDWR | O_CLOEXEC, 0644));
    if (fd.get() >= 0) {
        if (auto locked = lock_exclusive(fd.get()); !locked && !is_no_locks(locked.error().os_error))
            return std::unexpected(locked.error());
        auto id = identity_of(fd.get());
        if (!id) return fail_os(errno);
        TOMEVA_TRY_VOID(name_file(recorded, *id));
        const std::string self = "/proc/self/fd/" + std::to_string(fd.get());
        if (::linkat(AT_FDCWD, self.c_str(), dir.fd(), n.c_str(), AT_SYMLINK_FOLLOW) == 0) return fd;
        const int err = errno;
        if (err != ENOENT && err != EPERM && err != EOPNOTSUPP && err != EINVAL) return fail_os(err);
    }
    // Where the file system has no unnamed files, or /proc is not there.
    auto made = TOMEVA_TRY(create_new_at(dir, name, false));
    auto id = identity_of(made.fd.get());
    auto named = id ? name_file(recorded, *id) : Status(fail_os(errno));
    if (!named) {
        ::unlinkat(dir.fd(), n.c_str(), 0);
        return std::unexpected(named.error());
    }
    return std::move(made.fd);
}

Result<Fd> FileRecord::create(const fs::path& path) {
    auto dir = TOMEVA_TRY(OpenFolder::open(path.parent_path()));
    return create(dir, path.filename().native());
}

Result<Fd> create_new_file(const OpenFolder& dir, std::string_view name, FileRecord* record) {
    if (record) return record->create(dir, name);
    auto made = TOMEVA_TRY(create_new_at(dir, name, false));
    return std::move(made.fd);
}

size_t remove_recorded_files(const fs::path& data_dir) {
    std::vector<fs::path> records;
    std::error_code ec;
    for (auto it = fs::directory_iterator(data_dir, ec); !ec && it != fs::directory_iterator(); it.increment(ec))
        if (is_own_name(it->path().filename().native(), ".where")) records.push_back(it->path());
    size_t removed = 0;
    for (const auto& record : records) {
        Fd fd(::open(record.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
        struct stat st {};
        if (fd.get() < 0 || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
        auto free = try_lock_exclusive(fd.get());
        const bool unlocked = !free && is_no_locks(free.error().os_error);
        if ((!free && !unlocked) || (free && !*free) || !same_file(fd.get(), record)) continue;
        if (uint64_t(st.st_size) > kMaxRecordBytes) {
            eprintln("[leftovers] {} is larger than any record this program writes: it is damaged and names nothing",
                     record.string());
            ::unlink(record.c_str());
            continue;
        }
        auto read = read_open_file(fd.get(), kMaxRecordBytes, "64 MiB");
        std::string_view rest = read ? std::string_view(*read) : std::string_view();
        bool ended = !unlocked;
        if (rest.starts_with(kHeaderV2)) {
            rest.remove_prefix(kHeaderV2.size());
            const size_t lf = rest.find('\n');
            if (lf != std::string_view::npos) ended = ended || writer_ended(rest.substr(0, lf));
            rest = lf == std::string_view::npos ? std::string_view() : rest.substr(lf + 1);
        } else if (rest.starts_with(kHeaderV1)) {
            rest.remove_prefix(kHeaderV1.size());
        } else {
            rest = {};  // damaged: names nothing
        }
        // Where the folder has no locks, a record whose writer may still run stays.
        if (!ended) continue;
        // Each entry "<dev> <ino> <absolute path>\0"; one cut short names nothing.
        for (size_t end; (end = rest.find('\0')) != std::string_view::npos; rest.remove_prefix(end + 1)) {
            std::string_view entry = rest.substr(0, end);
            const size_t a = entry.find(' '), b = a == std::string_view::npos ? a : entry.find(' ', a + 1);
            if (b == std::string_view::npos) continue;
            FileIdentity id;
            const fs::path file{std::string(entry.substr(b + 1))};
            if (is_number(entry.substr(0, a), id.dev) && is_number(entry.substr(a + 1, b - a - 1), id.ino) &&
                file.is_absolute() && is_recorded_name(file.filename().native()))
                removed += remove_if_abandoned(file, id);
        }
        ::unlink(record.c_str());
    }
    return removed;
}

}  // namespace tomeva
