/*
 * Makes grey JPEGs in memory with libjpeg and scanned PDFs with external programs, puts OCR model
 * files in place, and measures how far a reading is from its reference. To compare texts, pass
 * both through normalised() and then to edit_distance(), so that differences in spacing do not
 * count as errors.
 */
#include "kit/image_fixture.hpp"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>

#include <jpeglib.h>

#include "kit/kit.hpp"
#include "support/utf8.hpp"
#include "support/words.hpp"

namespace tomeva::testkit {

std::string jpeg_grey(int width, int height, const std::string& samples, int quality) {
    jpeg_compress_struct c;
    jpeg_error_mgr err;
    // The error manager must be set before jpeg_create_compress(), which may already report
    // through it. The standard one exits the process on a fatal error.
    c.err = jpeg_std_error(&err);
    jpeg_create_compress(&c);
    // Given a null buffer, libjpeg allocates one and enlarges it as needed; it belongs to the
    // caller, hence the free() below.
    unsigned char* buf = nullptr;
    unsigned long size = 0;
    jpeg_mem_dest(&c, &buf, &size);
    c.image_width = JDIMENSION(width);
    c.image_height = JDIMENSION(height);
    c.input_components = 1;
    c.in_color_space = JCS_GRAYSCALE;
    // The defaults depend on the colour space set above and would overwrite the quality, so this
    // call stands between the two.
    jpeg_set_defaults(&c);
    jpeg_set_quality(&c, quality, TRUE);
    jpeg_start_compress(&c, TRUE);
    while (c.next_scanline < c.image_height) {
        // next_scanline advances with each row written; row 2 of an image 10 wide starts at byte
        // 20. samples must hold width * height bytes.
        JSAMPROW row = reinterpret_cast<JSAMPROW>(const_cast<char*>(samples.data())) + size_t(c.next_scanline) * width;
        jpeg_write_scanlines(&c, &row, 1);
    }
    jpeg_finish_compress(&c);
    jpeg_destroy_compress(&c);
    std::string out(reinterpret_cast<char*>(buf), size);
    std::free(buf);
    return out;
}

void make_scanned_pdf(const std::filesystem::path& source, int first, int last, int dpi,
                      const std::filesystem::path& out) {
    // For "book.pdf" the page images start with "book-page". The loop below takes every file in
    // the folder with that start, so no others may lie there.
    std::filesystem::path prefix = out.parent_path() / (out.stem().string() + "-page");
    auto r = run_program({"/usr/bin/pdftoppm", "-r", std::to_string(dpi), "-f", std::to_string(first), "-l",
                          std::to_string(last), "-jpeg", source.string(), prefix.string()});
    if (r.status != 0) throw std::runtime_error("pdftoppm failed: " + r.err);
    std::vector<std::string> argv{"/usr/bin/img2pdf"};
    std::vector<std::filesystem::path> pages;
    for (const auto& e : std::filesystem::directory_iterator(out.parent_path()))
        if (e.path().filename().string().starts_with(prefix.filename().string())) pages.push_back(e.path());
    // Directory order is unspecified, while pdftoppm pads its page numbers to equal length, so
    // order by name is page order.
    std::sort(pages.begin(), pages.end());
    for (const auto& p : pages) argv.push_back(p.string());
    argv.insert(argv.end(), {"-o", out.string()});
    r = run_program(argv);
    if (r.status != 0) throw std::runtime_error("img2pdf failed: " + r.err);
}

std::filesystem::path debian_detection_model() { return "/usr/share/tesseract-ocr/5/tessdata/osd.traineddata"; }
std::filesystem::path debian_recognition_model() { return "/usr/share/tesseract-ocr/5/tessdata/eng.traineddata"; }

std::filesystem::path install_ocr_models(const std::filesystem::path& dir) {
    namespace fs = std::filesystem;
    fs::create_directories(dir);
    fs::copy_file(debian_recognition_model(), dir / "text-recognition.model", fs::copy_options::overwrite_existing);
    fs::copy_file(debian_detection_model(), dir / "text-detection.model", fs::copy_options::overwrite_existing);
    return dir;
}

std::u32string normalised(const std::string& text) {
    std::string joined;
    for (auto w : split_words(text)) joined += (joined.empty() ? "" : " ") + std::string(w);
    std::u32string out;
    // The loop has no step of its own, as next_code_point() moves i on.
    for (size_t i = 0; i < joined.size();) out.push_back(next_code_point(joined, i));
    return out;
}

size_t edit_distance(const std::u32string& a, const std::u32string& b) {
    // Two rows are enough, because a cell needs only its left, upper and upper-left neighbours.
    std::vector<size_t> prev(b.size() + 1), cur(b.size() + 1);
    for (size_t j = 0; j <= b.size(); ++j) prev[j] = j;
    for (size_t i = 1; i <= a.size(); ++i) {
        cur[0] = i;
        for (size_t j = 1; j <= b.size(); ++j)
            cur[j] = std::min({prev[j] + 1, cur[j - 1] + 1, prev[j - 1] + (a[i - 1] != b[j - 1])});
        // The finished row is now in prev, so the result is read from there; with an empty a it is
        // still the first row and gives b.size().
        std::swap(prev, cur);
    }
    return prev[b.size()];
}

}  // namespace tomeva::testkit
