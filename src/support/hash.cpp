#include "support/hash.hpp"

#include "support/descriptor.hpp"
#include "support/regular_file.hpp"

#include <blake3.h>
#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace tomeva {

std::string to_hex(const unsigned char* data, size_t n) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string out(n * 2, '0');
    for (size_t i = 0; i < n; ++i) {
        out[2 * i] = digits[data[i] >> 4];
        out[2 * i + 1] = digits[data[i] & 15];
    }
    return out;
}

Result<std::string> hash_file(const std::filesystem::path& path) {
    // The system call would stop at a NUL byte and open another file.
    if (path.native().find('\0') != std::string::npos)
        return fail("Cannot open for hashing: " + path.string(), "file name contained an unexpected NUL byte");
    // What is no regular file is refused before it is opened for reading: a
    // named pipe would block and a device could never end.
    auto fd = open_regular_file(path);
    if (!fd) return fail("Cannot open for hashing: " + path.string(), fd.error().message);
    blake3_hasher h;
    blake3_hasher_init(&h);
    auto read = read_blocks(fd->get(), [&](const char* data, size_t n) {
        blake3_hasher_update(&h, data, n);
        return true;
    });
    if (!read) return fail("Hash read failed: " + path.string(), read.error().message);
    unsigned char out[BLAKE3_OUT_LEN];
    blake3_hasher_finalize(&h, out, sizeof out);
    return to_hex(out, sizeof out);
}

std::string blake3_hex(std::string_view bytes) {
    blake3_hasher h;
    blake3_hasher_init(&h);
    blake3_hasher_update(&h, bytes.data(), bytes.size());
    unsigned char out[BLAKE3_OUT_LEN];
    blake3_hasher_finalize(&h, out, sizeof out);
    return to_hex(out, sizeof out);
}

}  // namespace tomeva
