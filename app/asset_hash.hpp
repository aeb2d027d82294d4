// The slot hash of the embedded asset table, shared by the generator that
// lays the table out and the look-up that reads it.
#pragma once

#include <cstdint>
#include <string_view>

namespace tomeva::app {

inline uint32_t slot_hash(std::string_view s, uint32_t seed) {
    uint32_t h = 2166136261u ^ seed;
    for (unsigned char c : s) {
        h ^= c;
        h *= 16777619u;
    }
    h ^= h >> 15;
    h *= 0x2c1b3c6du;
    h ^= h >> 12;
    return h;
}

}  // namespace tomeva::app
