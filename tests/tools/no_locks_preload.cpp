// Preloaded into a test program (LD_PRELOAD): flock on any file below the
// folder TOMEVA_TEST_NO_LOCKS_DIR fails with the errno named by
// TOMEVA_TEST_NO_LOCKS_ERRNO ("ENOLCK", "EOPNOTSUPP" or "EIO"), as on an NFS
// mount without its lock service or a FUSE mount without locks.
#include <dlfcn.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

int refusal() {
    const char* name = std::getenv("TOMEVA_TEST_NO_LOCKS_ERRNO");
    if (name && std::strcmp(name, "EOPNOTSUPP") == 0) return EOPNOTSUPP;
    if (name && std::strcmp(name, "EIO") == 0) return EIO;
    return ENOLCK;
}

bool below_the_folder(int fd) {
    const char* dir = std::getenv("TOMEVA_TEST_NO_LOCKS_DIR");
    if (!dir || !*dir) return false;
    char link[64], target[4096];
    std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    ssize_t n = ::readlink(link, target, sizeof target - 1);
    if (n <= 0) return false;
    target[n] = '\0';
    const size_t len = std::strlen(dir);
    return std::strncmp(target, dir, len) == 0 && target[len] == '/';
}

}  // namespace

extern "C" int flock(int fd, int op) {
    using Flock = int (*)(int, int);
    static Flock real = reinterpret_cast<Flock>(::dlsym(RTLD_NEXT, "flock"));
    if (below_the_folder(fd)) {
        errno = refusal();
        return -1;
    }
    return real(fd, op);
}
