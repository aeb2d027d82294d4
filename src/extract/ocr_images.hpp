// Image decoding for page recognition: the format guessed from the first
// bytes, then decoded to 8-bit RGB.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "support/error.hpp"

namespace tomeva {

enum class ImageFormat {
    Unknown,
    Png,
    Jpeg,
    Gif,
    WebP,
    Tiff,
    Dds,
    Bmp,
    Ico,
    Hdr,
    OpenExr,
    Pnm,
    Farbfeld,
    Qoi,
    Avif,
};

// Largest buffer a decoder may allocate for one image.
inline constexpr uint64_t kImageDecodeLimit = 512ull * 1024 * 1024;

struct RgbImage {
    uint32_t width = 0;
    uint32_t height = 0;
    std::vector<uint8_t> rgb;  // width * height * 3, rows top down
};

// Looks at the first 16 bytes only.
ImageFormat guess_image_format(std::string_view head);

// Decodes an image file held in memory. Fails with "Image decode failed" and
// the decoder's reason as cause (unknown or undecoded formats, damaged data,
// an image over the decode limit).
Result<RgbImage> decode_image_rgb(std::string_view bytes);

}  // namespace tomeva
