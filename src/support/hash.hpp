// Content hashes: BLAKE3 of a file's bytes as 64 lower-case hex characters.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "support/error.hpp"

namespace tomeva {

// Reads the file in 8192-byte blocks; what is no regular file is refused
// without being read. Errors: "Cannot open for hashing: {}"
// and "Hash read failed: {}" (the path), with the system error as cause.
Result<std::string> hash_file(const std::filesystem::path& path);

// BLAKE3 of bytes in memory, lower-case hex.
std::string blake3_hex(std::string_view bytes);

std::string to_hex(const unsigned char* data, size_t n);

}  // namespace tomeva
