/*
 * Builds tiny pictures in many image formats and checks what guess_image_format and
 * decode_image_rgb make of their bytes. The builders lay out the bytes by hand or run an encoder
 * library, and they carry the four pixels of kRgb2x2, so one expected string serves nearly the
 * whole table. The tests walk lists of named cases: signatures go to the guesser, whole files to
 * the decoder, and damaged or oversized input must come back as an error.
 */
#include "extract/ocr_images.hpp"

#include <gif_lib.h>
#include <gtest/gtest.h>
#include <tiffio.h>
#include <webp/encode.h>

#include <ImfRgbaFile.h>

#include "kit/image_fixture.hpp"
#include "kit/kit.hpp"

using namespace tomeva;
using namespace tomeva::testkit;

namespace {

using namespace std::string_literals;

// Red, green / blue, white.
const std::string kRgb2x2 = "\xFF\x00\x00\x00\xFF\x00\x00\x00\xFF\xFF\xFF\xFF"s;
// Black, white / white, black.
const std::string kChecker2x2 = "\x00\x00\x00\xFF\xFF\xFF\xFF\xFF\xFF\x00\x00\x00"s;

std::string be32(uint32_t v) { return {char(v >> 24), char(v >> 16), char(v >> 8), char(v)}; }
std::string le32(uint32_t v) { return {char(v), char(v >> 8), char(v >> 16), char(v >> 24)}; }
std::string le16(uint16_t v) { return {char(v), char(v >> 8)}; }

std::string bmp24() {
    std::string rows = "\xFF\x00\x00\xFF\xFF\xFF\x00\x00"s   // bottom row: blue, white (BGR), padding
                       "\x00\x00\xFF\x00\xFF\x00\x00\x00"s;  // top row: red, green
    // A positive height means that rows run from the bottom up. Each row of 2 * 3 = 6 bytes is
    // padded to a multiple of four, 8, so the size field holds 16.
    std::string info = le32(40) + le32(2) + le32(2) + le16(1) + le16(24) + le32(0) + le32(uint32_t(rows.size())) +
                       le32(2835) + le32(2835) + le32(0) + le32(0);
    return "BM" + le32(uint32_t(14 + info.size() + rows.size())) + le32(0) + le32(54) + info + rows;
}

// The same pixels as a headerless DIB inside an icon: doubled height, then
// the transparency mask rows.
std::string ico_with_dib() {
    std::string bmp = bmp24();
    std::string dib = bmp.substr(14);
    // With the 14-byte file header gone, the height sits at offset 8; 4 stands for two colour rows
    // plus two mask rows. A mask row has one bit per pixel, padded to four bytes, and zero bits
    // mark opaque pixels.
    dib.replace(8, 4, le32(4));
    dib += std::string(8, '\0');
    // The image starts at 22, after the 6-byte icon header and one 16-byte directory entry.
    return "\x00\x00\x01\x00\x01\x00"s + "\x02\x02\x00\x00"s + le16(1) + le16(24) + le32(uint32_t(dib.size())) +
           le32(22) + dib;
}

std::string gif_palette() {
    struct Sink {
        // giflib takes a plain function pointer, so the target string travels through UserData.
        // The return value must equal n, or the library treats the write as failed.
        static int write(GifFileType* g, const GifByteType* b, int n) {
            static_cast<std::string*>(g->UserData)->append(reinterpret_cast<const char*>(b), size_t(n));
            return n;
        }
    };
    std::string out;
    int err = 0;
    GifFileType* g = EGifOpen(&out, Sink::write, &err);
    GifColorType colours[4] = {{255, 0, 0}, {0, 255, 0}, {0, 0, 255}, {255, 255, 255}};
    ColorMapObject* map = GifMakeMapObject(4, colours);
    EGifPutScreenDesc(g, 2, 2, 2, 0, map);
    EGifPutImageDesc(g, 0, 0, 2, 2, false, nullptr);
    GifPixelType row0[2] = {0, 1}, row1[2] = {2, 3};
    EGifPutLine(g, row0, 2);
    EGifPutLine(g, row1, 2);
    // Closing writes the trailer and frees g, so out is complete from here on. The palette made
    // above is separate and needs its own release.
    EGifCloseFile(g, &err);
    GifFreeMapObject(map);
    return out;
}

std::string exr_rgb() {
    TempDir dir;
    auto path = dir / "t.exr";
    {
        Imf::Rgba px[4] = {{1, 0, 0, 1}, {0, 1, 0, 1}, {0, 0, 1, 1}, {1, 1, 1, 1}};
        // The inner block ends the life of this object before read_all, because its destructor
        // finishes the file.
        Imf::RgbaOutputFile file(path.c_str(), 2, 2, Imf::WRITE_RGBA);
        file.setFrameBuffer(px, 1, 2);
        file.writePixels(2);
    }
    return read_all(path);
}

// Flat RGBE scanlines (narrow images are never run-length coded).
std::string radiance() {
    // Mantissa 0x80 with exponent byte 0x81 is 128 * 2^(129 - 136) = 1.0, so the first pixel is
    // full red.
    return "#?RADIANCE\nFORMAT=32-bit_rle_rgbe\n\n-Y 2 +X 2\n"s +
           "\x80\x00\x00\x81\x00\x80\x00\x81\x00\x00\x80\x81\x80\x80\x80\x81"s;
}

std::string dds32() {
    std::string h(128, '\0');
    auto put = [&](size_t at, uint32_t v) { h.replace(at, 4, le32(v)); };
    h.replace(0, 4, "DDS ");
    put(4, 124);
    put(8, 0x100F);
    put(12, 2);
    put(16, 2);
    put(76, 32);
    put(80, 0x41);
    put(88, 32);
    // The masks apply to a little-endian word, so red is the third byte: the first pixel 00 00 FF
    // FF reads as blue 0, green 0, red 255, alpha 255.
    put(92, 0x00FF0000);
    put(96, 0x0000FF00);
    put(100, 0x000000FF);
    put(104, 0xFF000000);
    return h + "\x00\x00\xFF\xFF\x00\xFF\x00\xFF\xFF\x00\x00\xFF\xFF\xFF\xFF\xFF"s;
}

std::string farbfeld() {
    std::string px;
    for (size_t i = 0; i < kRgb2x2.size(); i += 3)
        for (size_t k = 0; k < 4; ++k) {
            // Channels are 16 bits wide; doubling a byte scales it exactly, 0xFF to 0xFFFF, and
            // the fourth channel is opaque alpha.
            char c = k < 3 ? kRgb2x2[i + k] : '\xFF';
            px += {c, c};
        }
    return "farbfeld" + be32(2) + be32(2) + px;
}

std::string qoi(const std::string& ops) { return "qoif" + be32(2) + be32(2) + "\x03\x00"s + ops + std::string(7, '\0') + "\x01"; }

std::string ico_with(const std::string& png) {
    return "\x00\x00\x01\x00\x01\x00"s + "\x02\x02\x00\x00"s + le16(1) + le16(32) + le32(uint32_t(png.size())) +
           le32(22) + png;
}

std::string webp_lossless() {
    uint8_t* out = nullptr;
    size_t n = WebPEncodeLosslessRGB(reinterpret_cast<const uint8_t*>(kRgb2x2.data()), 2, 2, 6, &out);
    std::string s(reinterpret_cast<char*>(out), n);
    WebPFree(out);
    return s;
}

std::string tiff_rgb(bool big_endian) {
    TempDir dir;
    auto path = dir / "t.tif";
    // The second mode letter fixes the byte order of the file whatever the host uses, which gives
    // both the MM and the II variant.
    TIFF* t = TIFFOpen(path.c_str(), big_endian ? "wb" : "wl");
    TIFFSetField(t, TIFFTAG_IMAGEWIDTH, 2);
    TIFFSetField(t, TIFFTAG_IMAGELENGTH, 2);
    TIFFSetField(t, TIFFTAG_SAMPLESPERPIXEL, 3);
    TIFFSetField(t, TIFFTAG_BITSPERSAMPLE, 8);
    TIFFSetField(t, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_RGB);
    TIFFSetField(t, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
    for (uint32_t y = 0; y < 2; ++y) TIFFWriteScanline(t, const_cast<char*>(kRgb2x2.data()) + y * 6, y, 0);
    TIFFClose(t);
    return read_all(path);
}

}  // namespace

TEST(ImageFormat, GuessedFromSignature) {
    // The s suffix keeps NUL bytes inside a literal, which a plain const char* would end at.
    // Splitting "\x1c" from "ftyp" stops the hex escape from swallowing the f. RIFF and ftyp are
    // containers, so the name after them decides: WAVE and mp42 stay Unknown.
    const std::vector<std::pair<std::string, ImageFormat>> cases = {
        {"\x89PNG\r\n\x1a\n...."s, ImageFormat::Png},
        {"\xFF\xD8\xFF\xE0"s, ImageFormat::Jpeg},
        {"GIF89a", ImageFormat::Gif},
        {"GIF87a", ImageFormat::Gif},
        {"RIFF\x10\x00\x00\x00WEBPVP8 "s, ImageFormat::WebP},
        {"RIFF\x10\x00\x00\x00WAVEfmt "s, ImageFormat::Unknown},
        {"II*\x00"s, ImageFormat::Tiff},
        {"MM\x00*"s, ImageFormat::Tiff},
        {"DDS |", ImageFormat::Dds},
        {"BM6\x00"s, ImageFormat::Bmp},
        {"\x00\x00\x01\x00\x01\x00"s, ImageFormat::Ico},
        {"#?RADIANCE\n", ImageFormat::Hdr},
        {"#?RGBE\n", ImageFormat::Hdr},
        {"\x76\x2f\x31\x01\x02"s, ImageFormat::OpenExr},
        {"P1\n", ImageFormat::Pnm},
        {"P7 ", ImageFormat::Pnm},
        {"P8\n", ImageFormat::Unknown},
        {"farbfeld", ImageFormat::Farbfeld},
        {"qoif", ImageFormat::Qoi},
        {"\x00\x00\x00\x1c" "ftypavif"s, ImageFormat::Avif},
        {"\x00\x00\x00\x1c" "ftypavis"s, ImageFormat::Avif},
        {"\x00\x00\x00\x1c" "ftypmp42"s, ImageFormat::Unknown},
        {"", ImageFormat::Unknown},
    };
    for (const auto& [bytes, format] : cases) EXPECT_EQ(guess_image_format(bytes), format) << bytes;
}

TEST(ImageDecode, EveryDecodedFormatGivesTheSamePixels) {
    const std::string png = png_rgb(2, 2, kRgb2x2);
    // QOI run and index: FE gives a literal red, C0 repeats it once, FE gives black, and 50
    // fetches red again, since (255 * 3 + 255 * 11) % 64 = 50. In P1 and P4 a set bit is black, so
    // 0 1 / 1 0 is kChecker2x2 with its rows swapped. P2 scales by its maximum, 10 becoming 255.
    // The half-transparent P7 keeps its colours, as alpha is dropped rather than blended.
    const std::vector<std::tuple<std::string, std::string, std::string>> cases = {
        {"PNG", png, kRgb2x2},
        {"ICO holding a PNG", ico_with(png), kRgb2x2},
        {"ICO holding a bitmap", ico_with_dib(), kRgb2x2},
        {"GIF", gif_palette(), kRgb2x2},
        {"OpenEXR", exr_rgb(), kRgb2x2},
        {"Radiance HDR", radiance(), kRgb2x2},
        {"WebP", webp_lossless(), kRgb2x2},
        {"TIFF little-endian", tiff_rgb(false), kRgb2x2},
        {"TIFF big-endian", tiff_rgb(true), kRgb2x2},
        {"BMP", bmp24(), kRgb2x2},
        {"DDS", dds32(), kRgb2x2},
        {"farbfeld", farbfeld(), kRgb2x2},
        {"QOI", qoi("\xFE\xFF\x00\x00\xFE\x00\xFF\x00\xFE\x00\x00\xFF\xFE\xFF\xFF\xFF"s), kRgb2x2},
        {"QOI run and index", qoi("\xFE\xFF\x00\x00\xC0\xFE\x00\x00\x00"s + char(50)),  // 50: the index slot of opaque red
         "\xFF\x00\x00\xFF\x00\x00\x00\x00\x00\xFF\x00\x00"s},
        {"P6", "P6\n2 2\n255\n" + kRgb2x2, kRgb2x2},
        {"P3 with comment", "P3\n# made by hand\n2 2\n255\n255 0 0 0 255 0\n0 0 255 255 255 255\n", kRgb2x2},
        {"P7 RGB_ALPHA",
         "P7\nWIDTH 2\nHEIGHT 2\nDEPTH 4\nMAXVAL 255\nTUPLTYPE RGB_ALPHA\nENDHDR\n"
         "\xFF\x00\x00\x80\x00\xFF\x00\x80\x00\x00\xFF\x80\xFF\xFF\xFF\x80"s,
         kRgb2x2},
        {"P1", "P1\n2 2\n0 1\n1 0\n", kChecker2x2.substr(6, 6) + kChecker2x2.substr(0, 6)},
        {"P1 without separators", "P1 2 2 0110", kChecker2x2.substr(6, 6) + kChecker2x2.substr(0, 6)},
        {"P4", "P4\n2 2\n\x40\x80"s, kChecker2x2.substr(6, 6) + kChecker2x2.substr(0, 6)},
        {"P2", "P2 2 2 10\n0 10 10 0\n", kChecker2x2},
        {"P5 16-bit", "P5 2 2 65535\n\x00\x00\xFF\xFF\xFF\xFF\x00\x00"s, kChecker2x2},
    };
    for (const auto& [name, bytes, pixels] : cases) {
        auto img = decode_image_rgb(bytes);
        ASSERT_TRUE(img) << name << ": " << img.error().full();
        EXPECT_EQ(img->width, 2u) << name;
        EXPECT_EQ(img->height, 2u) << name;
        EXPECT_EQ(std::string(img->rgb.begin(), img->rgb.end()), pixels) << name;
    }
}

TEST(ImageDecode, GreyJpegSpreadToThreeChannels) {
    auto img = decode_image_rgb(jpeg_grey(16, 8, std::string(16 * 8, '\x80')));
    ASSERT_TRUE(img) << img.error().full();
    EXPECT_EQ(img->width, 16u);
    EXPECT_EQ(img->height, 8u);
    // Fixing the size at 384 bytes first keeps an empty result from passing the loop. JPEG is
    // lossy, hence the tolerance of 2 there.
    ASSERT_EQ(img->rgb.size(), 16u * 8 * 3);
    for (uint8_t v : img->rgb) EXPECT_NEAR(int(v), 0x80, 2);
}

TEST(ImageDecode, FailuresSayImageDecodeFailed) {
    const std::string png = png_rgb(2, 2, kRgb2x2);
    // The two limit cases declare 30000 by 30000 pixels, 900,000,000 in all, with next to no data
    // behind them; in the GIF the screen is 1 by 1 and the frame alone is too big (0x7530 =
    // 30000). The PNG is cut at 40 bytes, after the 8-byte signature and the 25-byte IHDR chunk.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"AVIF", "\x00\x00\x00\x1c" "ftypavif\x00\x00\x00\x00mif1avif"s},
        {"no known signature", "hello, world"},
        {"truncated PNG", png.substr(0, 40)},
        {"damaged JPEG", "\xFF\xD8\xFF\xE0 not really a jpeg"s},
        {"over the 512 MiB limit", "P5\n30000 30000\n255\n"},
        {"GIF frame over the limit", "GIF89a\x01\x00\x01\x00\x80\x00\x00\x00\x00\x00\xFF\xFF\xFF"
                                     ",\x00\x00\x00\x00\x30\x75\x30\x75\x00\x02\x00;"s},
        {"no pixels", "P6\n0 2\n255\n"},
        {"truncated raster", "P6\n2 2\n255\n\xFF\x00"s},
        {"DDS block format", [] {
             std::string d = dds32();
             d.replace(80, 4, le32(0x4));
             d.replace(84, 4, "ATI2");
             return d;
         }()},
    };
    for (const auto& [name, bytes] : cases) {
        auto img = decode_image_rgb(bytes);
        ASSERT_FALSE(img) << name;
        EXPECT_EQ(img.error().message, "Image decode failed") << name;
        ASSERT_EQ(img.error().causes.size(), 1u) << name;
        EXPECT_FALSE(img.error().causes[0].empty()) << name;
    }
    for (const auto& [name, bytes] : cases) {
        // Picks cases by name: one renamed without "limit" would lose this check unnoticed.
        // 536870912 is 512 * 1024 * 1024.
        if (name.find("limit") != std::string::npos) {
            EXPECT_NE(decode_image_rgb(bytes).error().causes[0].find("536870912"), std::string::npos) << name;
        }
    }
}
