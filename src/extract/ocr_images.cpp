/*
 * Turns the bytes of an image in one of many formats into packed 8-bit RGB, dropping alpha. The
 * leading bytes pick the decoder, and an icon entry goes through the same signature test again to
 * choose between PNG and BMP. Decoders share one shape: read the dimensions, have them checked
 * against the decode limit and the RGB buffer allocated, then fill that buffer. A refusal travels
 * back as a reason string, which the public entry point turns into the caller's error type. The
 * only state kept between calls is the TIFF handlers, installed once, and a per-thread TIFF error
 * text.
 */
#include "extract/ocr_images.hpp"

#include <algorithm>
#include <cmath>
#include <csetjmp>
#include <cstdio>
#include <cstring>
#include <optional>
#include <stdexcept>
#include <string>

#include <fmt/format.h>
#include <gif_lib.h>
#include <jpeglib.h>
#include <png.h>
#include <stb/stb_image.h>
#include <tiffio.h>
#include <webp/decode.h>

#include <ImfArray.h>
#include <ImfIO.h>
#include <ImfRgbaFile.h>

namespace tomeva {

namespace {

using Bytes = std::string_view;

// A decoder's reason for refusing the bytes.
struct DecodeFailure {
    std::string reason;
};
using Decoded = std::expected<RgbImage, DecodeFailure>;

std::unexpected<DecodeFailure> refuse(std::string reason) { return std::unexpected(DecodeFailure{std::move(reason)}); }

// Input shorter than the prefix compares unequal, because substr clamps to what is there, so
// callers need no length check first.
bool starts_with(Bytes b, Bytes prefix) { return b.substr(0, prefix.size()) == prefix; }

// Each byte is widened to uint32_t before shifting; as a promoted int, a top byte of 0x80 or more
// would be shifted into the sign bit. The caller guarantees four readable bytes.
uint32_t be32(const unsigned char* p) { return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3]; }
uint32_t le32(const unsigned char* p) { return uint32_t(p[3]) << 24 | uint32_t(p[2]) << 16 | uint32_t(p[1]) << 8 | p[0]; }
uint16_t le16(const unsigned char* p) { return uint16_t(p[1] << 8 | p[0]); }
const unsigned char* u8(Bytes b) { return reinterpret_cast<const unsigned char*>(b.data()); }

// Refuses dimensions whose decoded buffer (bytes_per_pixel each) would pass
// the limit; allocates the RGB result otherwise.
std::expected<RgbImage, DecodeFailure> make_image(uint64_t w, uint64_t h, uint64_t bytes_per_pixel) {
    if (w == 0 || h == 0) return refuse(fmt::format("image has no pixels ({}x{})", w, h));
    // The order matters: with both sides at most 32 bits, w * h cannot wrap in 64 bits, and only
    // once that product is known to be within the limit is it multiplied by the bytes per pixel.
    // The factor is at least 3 because the RGB result itself takes three bytes per pixel.
    if (w > 0xFFFFFFFFull || h > 0xFFFFFFFFull || w * h > kImageDecodeLimit ||
        w * h * std::max<uint64_t>(bytes_per_pixel, 3) > kImageDecodeLimit)
        return refuse(fmt::format("a {}x{} image would need more than {} bytes", w, h, kImageDecodeLimit));
    RgbImage img;
    img.width = uint32_t(w);
    img.height = uint32_t(h);
    img.rgb.resize(size_t(w * h * 3));
    return img;
}

// Copies width*height pixels of `channels` 8-bit samples into RGB: grey is
// spread, alpha dropped.
void pack_rgb(RgbImage& img, const unsigned char* src, int channels) {
    size_t n = size_t(img.width) * img.height;
    unsigned char* d = img.rgb.data();
    for (size_t i = 0; i < n; ++i, src += channels, d += 3) {
        // Two channels are grey plus alpha, so they take the grey branch; a PAM image of depth 2
        // arrives this way.
        if (channels <= 2) {
            d[0] = d[1] = d[2] = src[0];
        } else {
            d[0] = src[0];
            d[1] = src[1];
            d[2] = src[2];
        }
    }
}

// --- PNG ---------------------------------------------------------------

Decoded decode_png(Bytes b) {
    png_image image;
    // libpng's simplified API needs the struct zeroed and the version set before the first read
    // call.
    std::memset(&image, 0, sizeof image);
    image.version = PNG_IMAGE_VERSION;
    if (!png_image_begin_read_from_memory(&image, b.data(), b.size())) return refuse(image.message);
    // Asking for RGBA makes libpng convert palette, grey and 16-bit images to four 8-bit channels,
    // so one pack_rgb call suits them all. Keeping alpha here also avoids having to supply a
    // background colour to blend with.
    image.format = PNG_FORMAT_RGBA;
    auto img = make_image(image.width, image.height, 4);
    if (!img) {
        // A successful begin leaves libpng state attached to the image, normally released by the
        // finishing read; leaving before that read has to free it here.
        png_image_free(&image);
        return img;
    }
    std::vector<unsigned char> rgba(PNG_IMAGE_SIZE(image));
    if (!png_image_finish_read(&image, nullptr, rgba.data(), 0, nullptr)) {
        // The message lives inside the image struct, so it is copied out before the struct is
        // released.
        std::string why = image.message;
        png_image_free(&image);
        return refuse(why);
    }
    pack_rgb(*img, rgba.data(), 4);
    return img;
}

// --- JPEG --------------------------------------------------------------

struct JpegError {
    // Must stay the first member: libjpeg hands back a pointer to mgr, and jpeg_fail casts it to
    // the whole JpegError.
    jpeg_error_mgr mgr;
    std::jmp_buf jump;
    char message[JMSG_LENGTH_MAX];
};

// libjpeg does not expect error_exit to return, so this formats the reason into the JpegError and
// jumps back to the setjmp in jpeg_read, which then returns 0.
void jpeg_fail(j_common_ptr cinfo) {
    auto* err = reinterpret_cast<JpegError*>(cinfo->err);
    cinfo->err->format_message(cinfo, err->message);
    std::longjmp(err->jump, 1);
}

// Replaces the library's printing of warnings and trace messages. Warnings about damaged data do
// not stop decoding, so such a JPEG can still yield an image.
void jpeg_quiet(j_common_ptr, int) {}

// Fills `out` (sized by the caller from the header) or answers 0 with the
// reason in err->message. Holds no object with a destructor across longjmp.
int jpeg_read(jpeg_decompress_struct* cinfo, JpegError* err, Bytes b, RgbImage* out, std::vector<unsigned char>* row,
              int stage) {
    // Armed anew in each stage, because a jump buffer is dead once the function that called setjmp
    // has returned. The library calls that can fail come after this line, so their errors land
    // here.
    if (setjmp(err->jump)) return 0;
    // Stage 0 reads the header and chooses the output colour space; stage 1 decodes the pixels.
    // The split lets decode_jpeg check the size and allocate, with ordinary C++ objects, between
    // the two.
    if (stage == 0) {
        jpeg_create_decompress(cinfo);
        // The source keeps pointing into b, so the caller's bytes must stay alive until stage 1
        // has finished.
        jpeg_mem_src(cinfo, u8(b), static_cast<unsigned long>(b.size()));
        jpeg_read_header(cinfo, TRUE);
        // libjpeg converts YCCK to CMYK but not CMYK to RGB, so four-component images are taken as
        // CMYK and turned into RGB by the loop in stage 1.
        if (cinfo->jpeg_color_space == JCS_CMYK || cinfo->jpeg_color_space == JCS_YCCK)
            cinfo->out_color_space = JCS_CMYK;
        else if (cinfo->jpeg_color_space == JCS_GRAYSCALE)
            cinfo->out_color_space = JCS_GRAYSCALE;
        else
            cinfo->out_color_space = JCS_RGB;
        return 1;
    }
    jpeg_start_decompress(cinfo);
    const int comps = cinfo->output_components;
    // Files with an Adobe marker are taken to store CMYK inverted, so that 255 means no ink.
    const bool inverted = cinfo->saw_Adobe_marker;
    unsigned char* dst = out->rgb.data();
    while (cinfo->output_scanline < cinfo->output_height) {
        JSAMPROW r = row->data();
        jpeg_read_scanlines(cinfo, &r, 1);
        const unsigned char* s = row->data();
        for (JDIMENSION x = 0; x < cinfo->output_width; ++x, s += comps, dst += 3) {
            if (comps == 1) {
                dst[0] = dst[1] = dst[2] = s[0];
            } else if (comps == 4) {
                int c = s[0], m = s[1], y = s[2], k = s[3];
                // Brings both conventions to 255 meaning no ink, after which each RGB channel is
                // the ink value scaled by black. For example c = 200 and k = 128 give red 200 *
                // 128 / 255 = 100.
                if (!inverted) c = 255 - c, m = 255 - m, y = 255 - y, k = 255 - k;
                dst[0] = uint8_t(c * k / 255);
                dst[1] = uint8_t(m * k / 255);
                dst[2] = uint8_t(y * k / 255);
            } else {
                dst[0] = s[0];
                dst[1] = s[1];
                dst[2] = s[2];
            }
        }
    }
    jpeg_finish_decompress(cinfo);
    return 1;
}

Decoded decode_jpeg(Bytes b) {
    jpeg_decompress_struct cinfo;
    JpegError err;
    // The error manager must be in place before jpeg_create_decompress, since creation itself can
    // report an error through it.
    cinfo.err = jpeg_std_error(&err.mgr);
    err.mgr.error_exit = jpeg_fail;
    err.mgr.emit_message = jpeg_quiet;
    err.message[0] = 0;
    RgbImage none;
    std::vector<unsigned char> row;
    if (!jpeg_read(&cinfo, &err, b, &none, &row, 0)) {
        jpeg_destroy_decompress(&cinfo);
        return refuse(err.message);
    }
    auto img = make_image(cinfo.image_width, cinfo.image_height, uint64_t(std::max(cinfo.num_components, 1)));
    if (!img) {
        jpeg_destroy_decompress(&cinfo);
        return img;
    }
    // Four bytes per pixel is the widest scanline stage 1 can receive, that of CMYK output; grey
    // and RGB rows use only part of it.
    row.resize(size_t(cinfo.image_width) * 4);
    int ok = jpeg_read(&cinfo, &err, b, &*img, &row, 1);
    // Runs before ok is examined, so the decompressor is released on success and failure alike.
    // The message stays usable because it lives in err, not in cinfo.
    jpeg_destroy_decompress(&cinfo);
    if (!ok) return refuse(err.message);
    return img;
}

// --- GIF (first frame) ---------------------------------------------------

struct MemReader {
    Bytes bytes;
    size_t pos = 0;
};

int gif_read(GifFileType* gif, GifByteType* buf, int n) {
    auto* r = static_cast<MemReader*>(gif->UserData);
    // pos only ever advances by what was available, so the subtraction cannot wrap. At the end of
    // the data this returns fewer bytes than asked, or 0, which giflib treats as a read failure.
    size_t take = std::min(size_t(std::max(n, 0)), r->bytes.size() - r->pos);
    std::memcpy(buf, r->bytes.data() + r->pos, take);
    r->pos += take;
    return int(take);
}

Decoded decode_gif(Bytes b) {
    MemReader reader{b};
    int error = 0;
    GifFileType* gif = DGifOpen(&reader, gif_read, &error);
    if (!gif) return refuse(GifErrorString(error) ? GifErrorString(error) : "cannot open GIF");
    struct Closer {
        GifFileType* g;
        // Closes the GIF on every way out of decode_gif. It is declared after reader and so
        // destroyed first, while the data source still exists.
        ~Closer() {
            int e = 0;
            DGifCloseFile(g, &e);
        }
    } closer{gif};
    auto gif_failure = [&] {
        const char* why = GifErrorString(gif->Error);
        return refuse(why ? why : "cannot read GIF");
    };
    // Records up to the first image; its size is checked before any pixel
    // buffer exists.
    for (;;) {
        GifRecordType type;
        if (DGifGetRecordType(gif, &type) != GIF_OK) return gif_failure();
        if (type == TERMINATE_RECORD_TYPE) return refuse("GIF holds no image");
        if (type == EXTENSION_RECORD_TYPE) {
            int code = 0;
            GifByteType* ext = nullptr;
            if (DGifGetExtension(gif, &code, &ext) != GIF_OK) return gif_failure();
            // Extension data comes as a chain of sub-blocks that ends with a null pointer; the
            // chain must be read to its end before the next record type can be read.
            while (ext)
                if (DGifGetExtensionNext(gif, &ext) != GIF_OK) return gif_failure();
            continue;
        }
        if (type != IMAGE_DESC_RECORD_TYPE) continue;
        if (DGifGetImageDesc(gif) != GIF_OK) return gif_failure();
        const GifImageDesc& desc = gif->Image;
        // A frame's own colour map takes precedence over the global one.
        const ColorMapObject* map = desc.ColorMap ? desc.ColorMap : gif->SColorMap;
        if (!map) return refuse("GIF image without a colour map");
        // The result has the size of the frame, not of the GIF's logical screen, and the frame's
        // offset is not applied. Transparent pixels keep their palette colour.
        auto img = make_image(uint64_t(std::max(desc.Width, 0)), uint64_t(std::max(desc.Height, 0)), 1);
        if (!img) return img;
        const int w = desc.Width, h = desc.Height;
        std::vector<GifPixelType> index(size_t(w) * size_t(h));
        if (desc.Interlace) {
            // Interlaced rows arrive in four passes. With h = 10 they are rows 0, 8, then 4, then
            // 2, 6, then 1, 3, 5, 7, 9, so each row is written exactly once.
            static const int start[4] = {0, 4, 2, 1}, step[4] = {8, 8, 4, 2};
            for (int pass = 0; pass < 4; ++pass)
                for (int y = start[pass]; y < h; y += step[pass])
                    if (DGifGetLine(gif, &index[size_t(y) * w], w) != GIF_OK) return gif_failure();
        } else {
            for (int y = 0; y < h; ++y)
                if (DGifGetLine(gif, &index[size_t(y) * w], w) != GIF_OK) return gif_failure();
        }
        for (size_t i = 0; i < index.size(); ++i) {
            int k = index[i];
            // An index beyond the colour map becomes black instead of reading past the table.
            GifColorType c = k < map->ColorCount ? map->Colors[k] : GifColorType{0, 0, 0};
            img->rgb[i * 3] = c.Red;
            img->rgb[i * 3 + 1] = c.Green;
            img->rgb[i * 3 + 2] = c.Blue;
        }
        return img;
    }
}

// --- WebP ----------------------------------------------------------------

Decoded decode_webp(Bytes b) {
    int w = 0, h = 0;
    if (!WebPGetInfo(u8(b), b.size(), &w, &h)) return refuse("not a valid WebP image");
    auto img = make_image(uint64_t(w), uint64_t(h), 4);
    if (!img) return img;
    // The row stride is w * 3 with no padding, matching the tightly packed RGB buffer, and the
    // decoder discards alpha itself.
    if (!WebPDecodeRGBInto(u8(b), b.size(), img->rgb.data(), img->rgb.size(), w * 3))
        return refuse("WebP data is damaged");
    return img;
}

// --- TIFF ----------------------------------------------------------------

thread_local std::string tiff_error;

// The handler is process-wide and receives no per-image context, so the text goes to a
// thread-local string that decode_tiff reads on the same thread. A later error overwrites an
// earlier one.
void tiff_on_error(const char* module, const char* fmt_text, va_list ap) {
    char buf[512];
    std::vsnprintf(buf, sizeof buf, fmt_text, ap);
    tiff_error = module ? fmt::format("{}: {}", module, buf) : std::string(buf);
}

void tiff_on_warning(const char*, const char*, va_list) {}

tmsize_t tiff_read(thandle_t h, void* buf, tmsize_t n) {
    auto* r = static_cast<MemReader*>(h);
    // Unlike the GIF reader, this one must allow for pos lying past the end, because tiff_seek
    // accepts any offset; such a read yields 0 bytes.
    size_t take = std::min(size_t(n), r->pos < r->bytes.size() ? r->bytes.size() - r->pos : 0);
    std::memcpy(buf, r->bytes.data() + r->pos, take);
    r->pos += take;
    return tmsize_t(take);
}
tmsize_t tiff_write(thandle_t, void*, tmsize_t) { return 0; }
toff_t tiff_seek(thandle_t h, toff_t off, int whence) {
    auto* r = static_cast<MemReader*>(h);
    uint64_t base = whence == SEEK_CUR ? r->pos : whence == SEEK_END ? r->bytes.size() : 0;
    // off is unsigned, so a backward seek arrives as a huge value and relies on wrap-around: base
    // 100 plus 2^64 - 4 gives 96.
    r->pos = size_t(base + off);
    return r->pos;
}
int tiff_close(thandle_t) { return 0; }
toff_t tiff_size(thandle_t h) { return static_cast<MemReader*>(h)->bytes.size(); }
// Answering 0 says that mapping is unavailable, so libtiff fetches the data through tiff_read.
int tiff_map(thandle_t, void**, toff_t*) { return 0; }
void tiff_unmap(thandle_t, void*, toff_t) {}

Decoded decode_tiff(Bytes b) {
    // A function-local static runs its initialiser once even when several threads decode their
    // first TIFF together.
    static const bool handlers = [] {
        TIFFSetErrorHandler(tiff_on_error);
        TIFFSetWarningHandler(tiff_on_warning);
        return true;
    }();
    (void)handlers;
    // Resets the thread's text, so that a failure which reports nothing cannot show the reason
    // left by an earlier image.
    tiff_error = "cannot read TIFF";
    MemReader reader{b};
    TIFF* tif = TIFFClientOpen("image", "rm", &reader, tiff_read, tiff_write, tiff_seek, tiff_close, tiff_size,
                               tiff_map, tiff_unmap);
    if (!tif) return refuse(tiff_error);
    struct Closer {
        TIFF* t;
        ~Closer() { TIFFClose(t); }
    } closer{tif};
    // Both start at 0, so a missing size tag ends in make_image's refusal of an image without
    // pixels.
    uint32_t w = 0, h = 0;
    TIFFGetField(tif, TIFFTAG_IMAGEWIDTH, &w);
    TIFFGetField(tif, TIFFTAG_IMAGELENGTH, &h);
    auto img = make_image(w, h, 4);
    if (!img) return img;
    std::vector<uint32_t> raster(size_t(w) * h);
    // Top-left orientation puts the first raster row at the top, as RgbImage expects; libtiff's
    // plain RGBA call starts at the bottom. The final 0 lets libtiff carry on past damaged strips
    // or tiles instead of stopping.
    if (!TIFFReadRGBAImageOriented(tif, w, h, raster.data(), ORIENTATION_TOPLEFT, 0)) return refuse(tiff_error);
    for (size_t i = 0; i < raster.size(); ++i) {
        img->rgb[i * 3] = uint8_t(TIFFGetR(raster[i]));
        img->rgb[i * 3 + 1] = uint8_t(TIFFGetG(raster[i]));
        img->rgb[i * 3 + 2] = uint8_t(TIFFGetB(raster[i]));
    }
    return img;
}

// --- stb: BMP, Radiance HDR ------------------------------------------------

Decoded decode_stb(Bytes b) {
    int w = 0, h = 0, n = 0;
    // stb takes the length as an int, so larger input is refused before the casts below.
    if (b.size() > size_t(INT32_MAX)) return refuse("image file too large");
    if (!stbi_info_from_memory(u8(b), int(b.size()), &w, &h, &n)) return refuse(stbi_failure_reason());
    // Counts four bytes per source channel, enough for the float samples stb uses while decoding
    // Radiance data. Three channels are thus charged as 12 bytes per pixel.
    auto img = make_image(uint64_t(w), uint64_t(h), uint64_t(std::max(n, 1)) * 4);
    if (!img) return img;
    // The final 3 asks for RGB whatever the source holds, so the result is exactly the w * h * 3
    // bytes that img was sized for. n still reports the file's own channel count.
    unsigned char* px = stbi_load_from_memory(u8(b), int(b.size()), &w, &h, &n, 3);
    if (!px) return refuse(stbi_failure_reason());
    std::memcpy(img->rgb.data(), px, img->rgb.size());
    stbi_image_free(px);
    return img;
}

// --- ICO: the largest entry, PNG or a headerless BMP ------------------------

Decoded decode_ico(Bytes b) {
    const unsigned char* p = u8(b);
    if (b.size() < 6) return refuse("truncated icon header");
    // The directory is a 6-byte header followed by 16-byte entries, so two entries need 6 + 2 * 16
    // = 38 bytes.
    size_t count = le16(p + 4);
    if (count == 0 || b.size() < 6 + count * 16) return refuse("icon directory is empty or truncated");
    size_t best = 0;
    uint64_t best_area = 0;
    for (size_t i = 0; i < count; ++i) {
        const unsigned char* e = p + 6 + i * 16;
        // Sides are stored in one byte, where 0 stands for 256.
        uint64_t w = e[0] ? e[0] : 256, h = e[1] ? e[1] : 256;
        // The strict comparison keeps the first of several entries with the same area; colour
        // depth plays no part.
        if (w * h > best_area) best_area = w * h, best = i;
    }
    const unsigned char* e = p + 6 + best * 16;
    uint32_t size = le32(e + 8), offset = le32(e + 12);
    // The sum is made in 64 bits so that offset plus size cannot wrap. The 40-byte minimum covers
    // the DIB header fields read below.
    if (uint64_t(offset) + size > b.size() || size < 40) return refuse("icon entry lies outside the file");
    Bytes data = b.substr(offset, size);
    // Only the entry's own signature tells PNG from BMP; the directory has no field that is
    // consulted for it.
    if (guess_image_format(data) == ImageFormat::Png) return decode_png(data);
    // A DIB: its header gives twice the height (colour and mask rows).
    std::string dib(data);
    auto* d = reinterpret_cast<unsigned char*>(dib.data());
    uint32_t header = le32(d);
    // A stored height of 64 describes a 32-pixel icon. With the halved value written back, the BMP
    // decoder stops after the colour rows and never reaches the mask.
    int32_t height = int32_t(le32(d + 8)) / 2;
    uint16_t bpp = le16(d + 14);
    uint32_t colours = header >= 36 ? le32(d + 32) : 0;
    // A palette count of 0 means the full palette for the depth, such as 256 colours at 8 bits.
    if (bpp <= 8 && colours == 0) colours = 1u << bpp;
    std::memcpy(d + 8, &height, 4);
    // File offset of the first pixel: the 14-byte file header, the DIB header and a palette of 4
    // bytes per colour. An 8-bit icon with a 40-byte header gives 14 + 40 + 1024 = 1078.
    uint32_t pixels = 14 + header + (bpp <= 8 ? colours * 4 : 0);
    std::string bmp = "BM";
    auto put32 = [&](uint32_t v) {
        for (int i = 0; i < 4; ++i) bmp.push_back(char((v >> (8 * i)) & 0xFF));
    };
    // The added file header is "BM", the total size, four reserved zero bytes and the pixel
    // offset, 14 bytes in all.
    put32(uint32_t(14 + dib.size()));
    put32(0);
    put32(pixels);
    bmp += dib;
    return decode_stb(bmp);
}

// --- OpenEXR -------------------------------------------------------------

class ExrMemoryStream : public Imf::IStream {
public:
    explicit ExrMemoryStream(Bytes b) : Imf::IStream("image"), bytes_(b) {}
    // OpenEXR expects a short read to throw, and decode_exr catches it and turns it into a
    // refusal. The result tells whether any bytes are left after this read.
    bool read(char c[], int n) override {
        if (n < 0 || pos_ + size_t(n) > bytes_.size()) throw std::runtime_error("unexpected end of EXR data");
        std::memcpy(c, bytes_.data() + pos_, size_t(n));
        pos_ += size_t(n);
        return pos_ < bytes_.size();
    }
    uint64_t tellg() override { return pos_; }
    void seekg(uint64_t pos) override { pos_ = size_t(pos); }

private:
    Bytes bytes_;
    size_t pos_ = 0;
};

uint8_t unit_to_8(float v) {
    // Written as a negation so that NaN, which fails every comparison, becomes 0 along with
    // negative values.
    if (!(v > 0)) return 0;
    if (v >= 1) return 255;
    // Scales linearly, with no gamma or tone mapping: 0.5 becomes 127.5 and rounds to 128, while
    // anything from 1 upwards has already been clipped to 255.
    return uint8_t(std::lround(v * 255));
}

Decoded decode_exr(Bytes b) {
    try {
        ExrMemoryStream stream(b);
        Imf::RgbaInputFile file(stream, 0);
        const Imath::Box2i dw = file.dataWindow();
        // Both corners are inclusive, hence the + 1. Widening to 64 bits first keeps extreme
        // corners from overflowing int.
        int64_t w = int64_t(dw.max.x) - dw.min.x + 1, h = int64_t(dw.max.y) - dw.min.y + 1;
        if (w <= 0 || h <= 0) return refuse("EXR data window is empty");
        // Eight bytes per pixel is the size of the four half-floats in Imf::Rgba.
        auto img = make_image(uint64_t(w), uint64_t(h), 8);
        if (!img) return img;
        Imf::Array2D<Imf::Rgba> px(h, w);
        // OpenEXR addresses pixels by their absolute coordinates, so the base is moved back by the
        // window's origin. With origin (10, 5) and w = 100 the base lies 510 pixels earlier, and
        // pixel (10, 5) lands on px[0][0].
        file.setFrameBuffer(&px[0][0] - dw.min.x - dw.min.y * w, 1, size_t(w));
        file.readPixels(dw.min.y, dw.max.y);
        for (int64_t y = 0; y < h; ++y)
            for (int64_t x = 0; x < w; ++x) {
                const Imf::Rgba& c = px[y][x];
                uint8_t* d = &img->rgb[size_t((y * w + x) * 3)];
                d[0] = unit_to_8(c.r);
                d[1] = unit_to_8(c.g);
                d[2] = unit_to_8(c.b);
            }
        return img;
    } catch (const std::exception& e) {
        return refuse(e.what());
    }
}

// --- PNM (P1 to P7) --------------------------------------------------------

class PnmHeader {
public:
    // Starts after the two-character magic, so b must hold at least those; guess_image_format
    // ensures it.
    explicit PnmHeader(Bytes b) : b_(b), pos_(2) {}
    // The next decimal number, skipping white space and comments.
    std::optional<uint64_t> number() {
        skip();
        if (pos_ >= b_.size() || b_[pos_] < '0' || b_[pos_] > '9') return std::nullopt;
        uint64_t v = 0;
        while (pos_ < b_.size() && b_[pos_] >= '0' && b_[pos_] <= '9') {
            v = v * 10 + uint64_t(b_[pos_++] - '0');
            // Checked after each digit, so v stays far below the 64-bit limit however long the
            // digit run is. Too large a number and a missing one both give nullopt.
            if (v > 0xFFFFFFFFull) return std::nullopt;
        }
        return v;
    }
    // Returns an empty string only when the data has run out, which decode_pnm uses to detect a
    // missing ENDHDR.
    std::string word() {
        skip();
        size_t start = pos_;
        while (pos_ < b_.size() && !std::isspace(static_cast<unsigned char>(b_[pos_]))) ++pos_;
        return std::string(b_.substr(start, pos_ - start));
    }
    void skip() {
        while (pos_ < b_.size()) {
            if (b_[pos_] == '#') {
                while (pos_ < b_.size() && b_[pos_] != '\n') ++pos_;
            } else if (std::isspace(static_cast<unsigned char>(b_[pos_]))) {
                ++pos_;
            } else {
                break;
            }
        }
    }
    // Past the single white-space byte that ends a binary header.
    size_t raster_start() const { return pos_ + 1; }
    // Stops on the newline itself, which the next skip() consumes.
    void skip_line() {
        while (pos_ < b_.size() && b_[pos_] != '\n') ++pos_;
    }
    size_t pos() const { return pos_; }

private:
    Bytes b_;
    size_t pos_;
};

Decoded decode_pnm(Bytes b) {
    const char kind = b[1];
    PnmHeader hdr(b);
    // The defaults matter: P4 has no maxval and keeps 1, and a PAM header that omits its width or
    // height leaves 0, which make_image refuses.
    uint64_t w = 0, h = 0, maxval = 1, depth = 1;
    if (kind == '7') {
        for (;;) {
            std::string key = hdr.word();
            if (key.empty()) return refuse("PAM header without ENDHDR");
            if (key == "ENDHDR") break;
            // Its value is text, so reading it as a number would fail; the channel layout is taken
            // from DEPTH alone.
            if (key == "TUPLTYPE") {
                hdr.skip_line();
                continue;
            }
            auto v = hdr.number();
            if (!v) return refuse("bad PAM header value for " + key);
            if (key == "WIDTH") w = *v;
            else if (key == "HEIGHT") h = *v;
            else if (key == "DEPTH") depth = *v;
            else if (key == "MAXVAL") maxval = *v;
        }
        if (depth < 1 || depth > 4) return refuse(fmt::format("PAM depth {} is not supported", depth));
    } else {
        // Declarators are evaluated left to right, so the width is read before the height.
        auto wv = hdr.number(), hv = hdr.number();
        if (!wv || !hv) return refuse("bad PNM header");
        w = *wv, h = *hv;
        if (kind != '4') {
            auto mv = hdr.number();
            if (!mv) return refuse("bad PNM header");
            maxval = *mv;
        }
        depth = (kind == '3' || kind == '6') ? 3 : 1;
    }
    // Zero would divide by zero in scale below, and anything above 65535 does not fit the two-byte
    // samples.
    if (maxval == 0 || maxval > 65535) return refuse(fmt::format("PNM maxval {} is out of range", maxval));
    const uint64_t sample_bytes = maxval > 255 ? 2 : 1;
    auto img = make_image(w, h, depth * sample_bytes);
    if (!img) return img;
    const bool ascii = kind == '2' || kind == '3';
    const bool bits = kind == '4';
    const size_t n = size_t(w * h);
    std::vector<unsigned char> samples(n * depth);
    // Clamps to maxval, then stretches to 0..255: with maxval 15 a sample of 7 becomes 7 * 255 /
    // 15 = 119.
    auto scale = [&](uint64_t v) { return uint8_t(std::min<uint64_t>(v, maxval) * 255 / maxval); };
    if (ascii) {
        for (size_t i = 0; i < samples.size(); ++i) {
            std::optional<uint64_t> v;
            v = hdr.number();
            if (!v) return refuse("PNM raster is truncated");
            samples[i] = scale(*v);
        }
    } else {
        size_t pos = hdr.raster_start();
        if (bits) {
            // P4 rows are padded to whole bytes. At w = 10 a row takes 2 bytes, and x = 9 is read
            // from its second byte with a shift of 6, the leftmost pixel being the highest bit. A
            // set bit is black.
            size_t row = size_t((w + 7) / 8);
            if (pos + row * h > b.size()) return refuse("PNM raster is truncated");
            for (size_t y = 0; y < h; ++y)
                for (size_t x = 0; x < w; ++x) {
                    bool black = (u8(b)[pos + y * row + x / 8] >> (7 - x % 8)) & 1;
                    samples[y * w + x] = black ? 0 : 255;
                }
        } else {
            if (pos + samples.size() * sample_bytes > b.size()) return refuse("PNM raster is truncated");
            const unsigned char* s = u8(b) + pos;
            // Two-byte samples are stored with the high byte first.
            for (size_t i = 0; i < samples.size(); ++i)
                samples[i] = scale(sample_bytes == 2 ? uint64_t(s[2 * i]) << 8 | s[2 * i + 1] : s[i]);
        }
    }
    pack_rgb(*img, samples.data(), int(depth));
    return img;
}

// P1 keeps its bits as single characters that need no separators.
Decoded decode_p1(Bytes b) {
    PnmHeader hdr(b);
    auto w = hdr.number(), h = hdr.number();
    if (!w || !h) return refuse("bad PNM header");
    auto img = make_image(*w, *h, 1);
    if (!img) return img;
    // Begins right after the height's last digit; the loop below skips white space and comments,
    // so no separator has to be stepped over here.
    size_t pos = hdr.pos(), n = size_t(*w * *h);
    std::vector<unsigned char> samples(n);
    for (size_t i = 0; i < n; ++i) {
        while (pos < b.size() && (std::isspace(static_cast<unsigned char>(b[pos])) || b[pos] == '#')) {
            if (b[pos] == '#')
                while (pos < b.size() && b[pos] != '\n') ++pos;
            else
                ++pos;
        }
        if (pos >= b.size() || (b[pos] != '0' && b[pos] != '1')) return refuse("PNM raster is truncated");
        // One character is one pixel, so "110" is black, black, white; PnmHeader::number() would
        // have read it as a hundred and ten.
        samples[i] = b[pos++] == '1' ? 0 : 255;
    }
    pack_rgb(*img, samples.data(), 1);
    return img;
}

// --- Farbfeld ----------------------------------------------------------------

Decoded decode_farbfeld(Bytes b) {
    if (b.size() < 16) return refuse("truncated farbfeld header");
    uint64_t w = be32(u8(b) + 8), h = be32(u8(b) + 12);
    auto img = make_image(w, h, 8);
    if (!img) return img;
    // w * h * 8 cannot wrap, because make_image has just held that very product to the limit.
    if (b.size() < 16 + w * h * 8) return refuse("farbfeld raster is truncated");
    const unsigned char* s = u8(b) + 16;
    // A pixel is four big-endian 16-bit samples. Taking the even bytes keeps each sample's high
    // half, so 0x80FF becomes 0x80; bytes 6 and 7 are the alpha.
    for (size_t i = 0; i < size_t(w * h); ++i, s += 8) {
        img->rgb[i * 3] = s[0];
        img->rgb[i * 3 + 1] = s[2];
        img->rgb[i * 3 + 2] = s[4];
    }
    return img;
}

// --- QOI ---------------------------------------------------------------------

Decoded decode_qoi(Bytes b) {
    // 14 bytes of header and the 8-byte end marker are the least a file can hold. The check also
    // keeps b.size() - 8 below from wrapping.
    if (b.size() < 14 + 8) return refuse("truncated QOI file");
    const unsigned char* p = u8(b);
    uint64_t w = be32(p + 4), h = be32(p + 8);
    auto img = make_image(w, h, 4);
    if (!img) return img;
    struct Px {
        uint8_t r, g, b, a;
    };
    Px index[64] = {};
    // The format's defined starting pixel is opaque black. Alpha is tracked although the result
    // has none, because it takes part in the index hash below.
    Px px{0, 0, 0, 255};
    size_t pos = 14, end = b.size() - 8, run = 0, n = size_t(w * h);
    for (size_t i = 0; i < n; ++i) {
        if (run > 0) {
            --run;
        } else {
            if (pos >= end) return refuse("QOI data is truncated");
            uint8_t op = p[pos++];
            // The two full-byte opcodes must be tested before the 2-bit tags, because their top
            // bits are also 11 and would otherwise be read as runs.
            if (op == 0xFE) {
                if (pos + 3 > end) return refuse("QOI data is truncated");
                px.r = p[pos], px.g = p[pos + 1], px.b = p[pos + 2];
                pos += 3;
            } else if (op == 0xFF) {
                if (pos + 4 > end) return refuse("QOI data is truncated");
                px = {p[pos], p[pos + 1], p[pos + 2], p[pos + 3]};
                pos += 4;
            } else if ((op & 0xC0) == 0x00) {
                // The top two bits are zero here, so op is at most 63 and always within the table.
                px = index[op];
            } else if ((op & 0xC0) == 0x40) {
                // Each 2-bit field holds a change of -2 to 1, stored with 2 added. The cast back
                // to uint8_t gives the wrap-around the format requires, so 0 - 1 becomes 255.
                px.r = uint8_t(px.r + ((op >> 4) & 3) - 2);
                px.g = uint8_t(px.g + ((op >> 2) & 3) - 2);
                px.b = uint8_t(px.b + (op & 3) - 2);
            } else if ((op & 0xC0) == 0x80) {
                if (pos >= end) return refuse("QOI data is truncated");
                // Green's change is stored with 32 added, and red and blue are stored relative to
                // it with 8 added. Bytes 0xA5 0xA6 give dg = 5, red +5 - 8 + 10 = 7 and blue +5 -
                // 8 + 6 = 3.
                int dg = (op & 0x3F) - 32, next = p[pos++];
                px.r = uint8_t(px.r + dg - 8 + ((next >> 4) & 0x0F));
                px.g = uint8_t(px.g + dg);
                px.b = uint8_t(px.b + dg - 8 + (next & 0x0F));
            } else {
                // The current pixel is written below in this same pass, so run counts only the
                // further repeats: 0xC5 sets 5 and yields 6 pixels.
                run = op & 0x3F;
            }
            // The table must be updated just as the encoder did, or later index opcodes would
            // fetch the wrong colour.
            index[(px.r * 3 + px.g * 5 + px.b * 7 + px.a * 11) % 64] = px;
        }
        img->rgb[i * 3] = px.r;
        img->rgb[i * 3 + 1] = px.g;
        img->rgb[i * 3 + 2] = px.b;
    }
    return img;
}

// --- DDS: uncompressed masks and the DXT1/3/5 block formats -------------------

struct Rgb565 {
    uint8_t r, g, b;
};
Rgb565 from565(uint16_t c) {
    // Stretches 5 and 6 bits to the full range, so that 31 and 63 both reach 255; a 5-bit 16
    // becomes 16 * 255 / 31 = 131.
    return {uint8_t((c >> 11) * 255 / 31), uint8_t(((c >> 5) & 63) * 255 / 63), uint8_t((c & 31) * 255 / 31)};
}

// Decodes one 8-byte colour block of 4x4 pixels: two RGB565 end colours, then sixteen 2-bit
// palette indices. bx and by count blocks, not pixels.
void dxt_colour_block(const unsigned char* blk, bool four_colour_always, RgbImage& img, uint32_t bx, uint32_t by) {
    uint16_t c0 = le16(blk), c1 = le16(blk + 2);
    Rgb565 a = from565(c0), b = from565(c1), pal[4] = {a, b, {}, {}};
    // The order of the raw 16-bit end colours selects the palette: four colours, or three plus
    // black. DXT3 and DXT5 have no three-colour mode, so they force the first.
    if (c0 > c1 || four_colour_always) {
        pal[2] = {uint8_t((2 * a.r + b.r) / 3), uint8_t((2 * a.g + b.g) / 3), uint8_t((2 * a.b + b.b) / 3)};
        pal[3] = {uint8_t((a.r + 2 * b.r) / 3), uint8_t((a.g + 2 * b.g) / 3), uint8_t((a.b + 2 * b.b) / 3)};
    } else {
        pal[2] = {uint8_t((a.r + b.r) / 2), uint8_t((a.g + b.g) / 2), uint8_t((a.b + b.b) / 2)};
        pal[3] = {0, 0, 0};
    }
    uint32_t bits = le32(blk + 4);
    for (uint32_t y = 0; y < 4; ++y)
        for (uint32_t x = 0; x < 4; ++x) {
            uint32_t px = bx * 4 + x, py = by * 4 + y;
            // Indices run row by row from the lowest bits, so x = 1, y = 2 uses bits 18 and 19.
            Rgb565 c = pal[(bits >> (2 * (y * 4 + x))) & 3];
            // Blocks on the right and bottom edges can reach past the image, and their surplus
            // pixels are dropped.
            if (px < img.width && py < img.height) {
                uint8_t* d = &img.rgb[(size_t(py) * img.width + px) * 3];
                d[0] = c.r, d[1] = c.g, d[2] = c.b;
            }
        }
}

// __builtin_ctz is undefined for 0, hence the guard.
int mask_shift(uint32_t mask) { return mask ? __builtin_ctz(mask) : 0; }
uint8_t mask_value(uint32_t px, uint32_t mask) {
    // A channel without a mask reads as 0; this also avoids dividing by zero below.
    if (!mask) return 0;
    uint32_t v = (px & mask) >> mask_shift(mask);
    // The mask shifted down is the channel's largest value. Mask 0xF800 gives shift 11 and maximum
    // 31, so a field of 16 scales to 131.
    uint32_t max = mask >> mask_shift(mask);
    return uint8_t(v * 255 / max);
}

Decoded decode_dds(Bytes b) {
    if (b.size() < 128) return refuse("truncated DDS header");
    const unsigned char* p = u8(b);
    uint64_t h = le32(p + 12), w = le32(p + 16);
    uint32_t pf_flags = le32(p + 80);
    std::string_view fourcc(b.data() + 84, 4);
    uint32_t bit_count = le32(p + 88), rm = le32(p + 92), gm = le32(p + 96), bm = le32(p + 100);
    auto img = make_image(w, h, 4);
    if (!img) return img;
    // Pixel data follows the 4-byte magic and the 124-byte header.
    Bytes data = b.substr(128);
    if (pf_flags & 0x4) {  // FourCC
        size_t block = fourcc == "DXT1" ? 8 : (fourcc == "DXT3" || fourcc == "DXT5") ? 16 : 0;
        if (!block) return refuse(fmt::format("DDS pixel format {} is not supported", fourcc));
        // Rounds up to whole blocks: a width of 10 needs 3 blocks, which cover 12 columns.
        uint64_t bw = (w + 3) / 4, bh = (h + 3) / 4;
        if (data.size() < bw * bh * block) return refuse("DDS data is truncated");
        for (uint32_t by = 0; by < bh; ++by)
            for (uint32_t bx = 0; bx < bw; ++bx) {
                const unsigned char* blk = u8(data) + (by * bw + bx) * block;
                // In the 16-byte blocks of DXT3 and DXT5 the first half is alpha, so the colour
                // block starts at byte 8.
                dxt_colour_block(block == 16 ? blk + 8 : blk, block == 16, *img, bx, by);
            }
        return img;
    }
    // Only whole pixels of 1 to 4 bytes are accepted, so that each one fits the 32-bit px
    // assembled below.
    if (bit_count == 0 || bit_count % 8 || bit_count > 32) return refuse("DDS pixel format is not supported");
    const size_t bpp = bit_count / 8;
    const bool luminance = pf_flags & 0x20000;
    if (data.size() < w * h * bpp) return refuse("DDS data is truncated");
    for (size_t i = 0; i < size_t(w * h); ++i) {
        uint32_t px = 0;
        // Bytes are joined lowest first, giving the little-endian value that the header's masks
        // apply to.
        for (size_t k = 0; k < bpp; ++k) px |= uint32_t(u8(data)[i * bpp + k]) << (8 * k);
        uint8_t* d = &img->rgb[i * 3];
        if (luminance) {
            d[0] = d[1] = d[2] = mask_value(px, rm ? rm : 0xFF);
        } else {
            d[0] = mask_value(px, rm), d[1] = mask_value(px, gm), d[2] = mask_value(px, bm);
        }
    }
    return img;
}

}  // namespace

ImageFormat guess_image_format(std::string_view bytes) {
    Bytes head = bytes.substr(0, 16);
    if (starts_with(head, "\x89PNG\r\n\x1a\n")) return ImageFormat::Png;
    if (starts_with(head, "\xFF\xD8\xFF")) return ImageFormat::Jpeg;
    if (starts_with(head, "GIF87a") || starts_with(head, "GIF89a")) return ImageFormat::Gif;
    // RIFF is a container shared with other formats, so the type at byte 8 decides. The length
    // test comes first because substr throws when its start lies past the end.
    if (starts_with(head, "RIFF") && head.size() >= 12 && head.substr(8, 4) == "WEBP") return ImageFormat::WebP;
    // The explicit length is needed because these signatures contain a zero byte, at which a plain
    // literal would be cut short.
    if (starts_with(head, std::string_view("II*\0", 4)) || starts_with(head, std::string_view("MM\0*", 4)))
        return ImageFormat::Tiff;
    if (starts_with(head, "DDS ")) return ImageFormat::Dds;
    if (starts_with(head, "#?RADIANCE") || starts_with(head, "#?RGBE")) return ImageFormat::Hdr;
    if (starts_with(head, "\x76\x2f\x31\x01")) return ImageFormat::OpenExr;
    if (starts_with(head, "farbfeld")) return ImageFormat::Farbfeld;
    if (starts_with(head, "qoif")) return ImageFormat::Qoi;
    if (head.size() >= 12 && (head.substr(4, 8) == "ftypavif" || head.substr(4, 8) == "ftypavis"))
        return ImageFormat::Avif;
    if (starts_with(head, std::string_view("\0\0\1\0", 4))) return ImageFormat::Ico;
    if (starts_with(head, "BM")) return ImageFormat::Bmp;
    // The white space required after the digit keeps text such as "P2P" from matching. The
    // three-byte minimum also makes bytes[1] valid in decode_image_rgb and decode_pnm.
    if (head.size() >= 3 && head[0] == 'P' && head[1] >= '1' && head[1] <= '7' &&
        std::isspace(static_cast<unsigned char>(head[2])))
        return ImageFormat::Pnm;
    return ImageFormat::Unknown;
}

Result<RgbImage> decode_image_rgb(std::string_view bytes) {
    // Starts as a refusal, which is what an Unknown format leaves in place.
    Decoded d = refuse("the image format is not recognised");
    switch (guess_image_format(bytes)) {
        case ImageFormat::Png: d = decode_png(bytes); break;
        case ImageFormat::Jpeg: d = decode_jpeg(bytes); break;
        case ImageFormat::Gif: d = decode_gif(bytes); break;
        case ImageFormat::WebP: d = decode_webp(bytes); break;
        case ImageFormat::Tiff: d = decode_tiff(bytes); break;
        case ImageFormat::Dds: d = decode_dds(bytes); break;
        case ImageFormat::Bmp:
        case ImageFormat::Hdr: d = decode_stb(bytes); break;
        case ImageFormat::Ico: d = decode_ico(bytes); break;
        case ImageFormat::OpenExr: d = decode_exr(bytes); break;
        // P1 goes to its own decoder because its pixels may be written without separators, which
        // decode_pnm's number reader cannot split.
        case ImageFormat::Pnm: d = bytes[1] == '1' ? decode_p1(bytes) : decode_pnm(bytes); break;
        case ImageFormat::Farbfeld: d = decode_farbfeld(bytes); break;
        case ImageFormat::Qoi: d = decode_qoi(bytes); break;
        case ImageFormat::Avif: d = refuse("AVIF images are recognised but not decoded"); break;
        case ImageFormat::Unknown: break;
    }
    if (!d) return fail("Image decode failed", d.error().reason);
    return std::move(*d);
}

}  // namespace tomeva
