// tomeva_ocr_test: reads the images embedded in the pages of one PDF with the
// OCR engine and reports per-page words, times and previews.
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "bin/harness.hpp"
#include "extract/extractor.hpp"
#include "extract/extractor_ocr.hpp"
#include "extract/ocr_models.hpp"
#include "support/atomic_write.hpp"
#include "support/regular_file.hpp"
#include "support/hash.hpp"
#include "support/http.hpp"
#include "support/utf8.hpp"
#include "support/words.hpp"

namespace tomeva {

namespace {

namespace fs = std::filesystem;
using harness::err;
using harness::out;
using harness::pad_right;
using harness::repeat;
using Clock = std::chrono::steady_clock;

// Shared by the usage text, the cache path and its error message, so the three stay in step.
constexpr std::string_view kCacheName = "scan-models";
// The names of the components in the engine and reader messages.
constexpr std::string_view kEngineName = "OcrEngine";
constexpr std::string_view kReaderName = "MuPDF";

// Built before main runs. kCacheName is constexpr, so its value is ready whatever the order of
// initialisation.
const std::string kUsage = fmt::format(
    "Usage: tomeva-ocr-test <pdf_path> [--pages N] [--timeout SECONDS] [--dump PATH] [--preview CHARS]\n"
    "\n"
    "  --pages N         Only process the first N pages\n"
    "  --timeout S       Hard timeout for the whole run (default 600s)\n"
    "  --dump PATH       Save extracted images here for visual inspection\n"
    "  --preview CHARS   Chars of OCR text shown per page (default 800)\n"
    "\n"
    "Models cached in ~/.cache/{}/ — first run downloads ~10MB.\n",
    kCacheName);

// An unset pages means the whole document and an unset dump_dir means no images are saved. The
// defaults of 600 and 800 are repeated in kUsage, so change them together.
struct OcrHarnessOptions {
    std::string pdf_path;
    std::optional<uint64_t> pages;
    uint64_t timeout_secs = 600;
    std::optional<std::string> dump_dir;
    uint64_t preview_chars = 800;
};

Result<OcrHarnessOptions> parse_args(const std::vector<std::string>& args) {
    // Running without arguments counts as an error and exits with 1, while a request for help
    // below exits with 0.
    if (args.empty()) harness::exit_with_usage(kUsage, 1);
    OcrHarnessOptions opts;
    bool have_path = false;
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string& a = args[i];
        // Moves the loop's own index, so the value is consumed and the next turn starts at the
        // argument after it. The reference a still names the option, because args itself does not
        // change.
        auto value = [&](std::string_view what) -> Result<std::string> {
            if (i + 1 >= args.size()) return fail(fmt::format("{} needs {}", a, what));
            return args[++i];
        };
        // A missing value returns through TOMEVA_TRY before any parsing. A value that is not a
        // number fails in option_number with the unit at the end, as in "--timeout must be an
        // integer (seconds)".
        auto number = [&](std::string_view unit) -> Result<uint64_t> {
            return harness::option_number(a, TOMEVA_TRY(value("a value")), unit);
        };
        if (a == "-h" || a == "--help") {
            harness::exit_with_usage(kUsage, 0);
        } else if (a == "--dump") {
            opts.dump_dir = TOMEVA_TRY(value("a path"));
        } else if (a == "--pages") {
            opts.pages = TOMEVA_TRY(number(""));
        } else if (a == "--timeout") {
            opts.timeout_secs = TOMEVA_TRY(number(" (seconds)"));
        } else if (a == "--preview") {
            opts.preview_chars = TOMEVA_TRY(number(" (chars)"));
        } else {
            TOMEVA_TRY_VOID(harness::take_pdf_path(a, opts.pdf_path, have_path));
        }
    }
    if (!have_path) return fail("PDF path required");
    return opts;
}

// Longer than 46 characters: the first 43 and "..."; else padded to 46.
std::string truncate_banner_text(std::string_view text) {
    // 43 characters and three dots make 46, the same width as the padded case, so the right border
    // of the banner stays in line.
    if (harness::char_count(text) > 46) return std::string(harness::first_chars(text, 43)) + "...";
    return pad_right(text, 46);
}

// The borders enclose 58 columns. The PDF and dump rows use a 12-column label and 46 columns of
// text; the row with a page limit uses an 18-column label and 40 columns of number. A changed
// label needs its padding changed with it.
void write_banner(const OcrHarnessOptions& opts) {
    const std::string bar = repeat("═", 58);
    std::string s = "\n╔" + bar + "╗\n";
    s += "║" + pad_right("  Tomeva OCR Test Harness", 58) + "║\n";
    s += "╠" + bar + "╣\n";
    s += "║  PDF:      " + truncate_banner_text(utf8_lossy(opts.pdf_path)) + "║\n";
    if (opts.pages)
        s += "║  Pages:    first " + pad_right(std::to_string(*opts.pages), 40) + "║\n";
    else
        s += "║" + pad_right("  Pages:    all", 58) + "║\n";
    if (opts.dump_dir) s += "║  Dump:     " + truncate_banner_text(utf8_lossy(*opts.dump_dir)) + "║\n";
    s += "╚" + bar + "╝\n\n";
    out(s);
}

// ---- Model cache -----------------------------------------------------------

std::string format_model_size(uint64_t n) {
    // The comparisons are strict, so exactly 1048576 bytes prints as 1024.0KB and exactly 1024
    // bytes as 1024B.
    if (n > 1048576) return fmt::format("{:.1f}MB", double(n) / 1048576.0);
    if (n > 1024) return fmt::format("{:.1f}KB", double(n) / 1024.0);
    return fmt::format("{}B", n);
}

Result<std::string> env_text(const char* name) {
    const char* v = std::getenv(name);
    if (!v) return fail(fmt::format("environment variable {} not found", name));
    if (!is_valid_utf8(v)) return fail(fmt::format("environment variable {} was not valid unicode", name));
    // Copied at once, since the pointer from getenv may stop being valid when the environment
    // changes.
    return std::string(v);
}

Result<fs::path> model_cache_dir() {
    auto home = env_text("HOME");
    // An unset HOME and one that is not valid UTF-8 both lead to USERPROFILE. If that fails too,
    // its error replaces the first one and becomes the reported cause.
    if (!home) home = env_text("USERPROFILE");
    if (!home) return fail("Cannot find home dir (HOME / USERPROFILE not set)", home.error());
    fs::path dir = fs::path(*home) / ".cache" / kCacheName;
    std::error_code ec;
    // A directory that already exists sets no error here, so later runs pass straight through.
    fs::create_directories(dir, ec);
    if (ec) return fail(fmt::format("Cannot create {} cache dir", kCacheName), os_error_text(ec.value()));
    return dir;
}

// One GET on a thread of its own with a 30-second time-out; only a 2xx
// answer is taken.
Result<std::string> fetch(const std::string& url) {
    // Starts out as a failure, so a worker that ended without assigning it would still give the
    // caller an error. The worker writes it by reference, and it is read only after the join.
    Result<std::string> body = fail(fmt::format("Download failed: {}", url), "the download thread ended early");
    std::thread worker([&] {
        try {
            const http::Client client(
                http::ClientOptions{.timeout = std::chrono::seconds(30), .redirects_https_only = true});
            auto resp = client.get(url);
            // The checks go from the transport to the body to the status, so a broken transfer is
            // reported as such even when the status is not 2xx.
            if (!resp) body = fail(fmt::format("Download failed: {}", url), resp.error().message);
            else if (resp->body_error) body = fail(fmt::format("Reading bytes failed: {}", url), *resp->body_error);
            else if (resp->status < 200 || resp->status > 299)
                body = fail(fmt::format("Download failed: {}", url),
                            fmt::format("the server answered {}", http::status_text(resp->status)));
            else body = std::move(resp->body);
        } catch (const std::exception& e) {
            // An exception leaving a thread's function would terminate the process, so it is
            // turned into a failed result here.
            body = fail(fmt::format("Download failed: {}", url), e.what());
        }
    });
    worker.join();
    return body;
}

// The model file in the cache, proven by its digest; a missing or
// mismatching file is fetched, proven and put in place under a temporary name.
Result<fs::path> download_model(const fs::path& dir, std::string_view name, const OcrModelSource& source) {
    const fs::path path = dir / name;
    if (path_exists(path.string())) {
        std::error_code ec;
        const uint64_t size = fs::file_size(path, ec);
        // A file that exists but whose size cannot be read ends the run; it does not lead to a
        // download.
        if (ec) return fail(os_error_text(ec.value()));
        auto cached = read_regular_file(path);
        // A cached file that cannot be read is treated like one with the wrong digest: both fall
        // through to the download.
        if (cached && blake3_hex(*cached) == source.blake3) {
            err(fmt::format("[models] using cached {} ({})\n", name, format_model_size(size)));
            return path;
        }
        err(fmt::format("[models] cached {} ({}) failed its integrity check — downloading again\n", name,
                        format_model_size(size)));
    }
    err(fmt::format("[models] downloading {} ...\n", source.url));
    const std::string bytes = TOMEVA_TRY(fetch(source.url));
    const std::string got = blake3_hex(bytes);
    // The digest is compared before anything is written, so a bad download leaves the file in the
    // cache as it was.
    if (got != source.blake3)
        return fail(fmt::format("Download failed: {}", source.url),
                    fmt::format("integrity check failed for {}: expected blake3 {}, got {}", name, source.blake3, got));
    if (auto w = write_atomic(path, bytes); !w) return fail(fmt::format("Cannot write {}", path.string()), w.error());
    err(fmt::format("[models]   wrote {} ({})\n", path.string(), format_model_size(bytes.size())));
    return path;
}

// ---- Pages -----------------------------------------------------------------

std::string dump_extension(std::string_view b) {
    auto starts = [&](std::string_view sig) { return b.size() >= sig.size() && b.substr(0, sig.size()) == sig; };
    using namespace std::string_view_literals;
    // The shortest signature below has three bytes. The longer ones are guarded by the length test
    // inside starts, so short input cannot match them.
    if (b.size() < 3) return "bin";
    if (starts("\xFF\xD8\xFF"sv)) return "jpg";
    if (starts("\x89PNG\r\n\x1A\n"sv)) return "png";
    if (starts("GIF8"sv)) return "gif";
    // The sv suffix keeps the zero byte in the length, so four bytes are compared. A plain C
    // string would end the first signature after three.
    if (starts("II\x2A\x00"sv) || starts("MM\x00\x2A"sv)) return "tiff";
    return "bin";
}

Result<std::string> recognise_image(PageImage& image, const OcrEngine& engine) {
    // Decoding failures arrive as "Image decode failed" with the reader's reason.
    if (!image.pixels) return std::unexpected(image.pixels.error());
    // The pixels are moved out of the image, so each image can be recognised only once. Its stored
    // bytes are not touched.
    return engine.recognise(std::move(*image.pixels), OcrImageInfo{image.dpi, {}});
}

bool beyond(Clock::duration elapsed, uint64_t secs) {
    using namespace std::chrono;
    // Comparing with seconds(secs) converts the limit to the clock's finer unit, which would
    // overflow for a huge number. Limits at or above the clock's range therefore count as no
    // limit; with 64-bit nanoseconds that starts at 9223372036 seconds.
    if (secs >= uint64_t(duration_cast<seconds>(Clock::duration::max()).count())) return false;
    return elapsed > seconds(secs);
}

// with_images and without_images add up to the pages processed, and with_text counts some of the
// pages in with_images. A page whose images could not be extracted is in none of them.
struct Counters {
    uint64_t words = 0;
    uint64_t with_text = 0;
    uint64_t with_images = 0;
    uint64_t without_images = 0;
};

void write_page_report(uint64_t p, const std::string& text, uint64_t words, float seconds, uint64_t preview) {
    std::string s = fmt::format("\n══ Page {} ══ {} words in {:.2f}s {}\n", p, words, seconds, repeat("═", 24));
    if (!text.empty()) {
        s += harness::first_chars(text, preview);
        s += "\n";
        const uint64_t n = harness::char_count(text);
        // With a preview of 800, a text of 1000 characters is cut and followed by a note of 200
        // more. Both numbers are code points, as in first_chars.
        if (n > preview) s += fmt::format("[…{} more chars truncated…]\n", n - preview);
    }
    out(s);
}

void write_summary(const Counters& c, float total_seconds) {
    const uint64_t processed = c.with_images + c.without_images;
    const std::string bar = repeat("═", 58);
    // The labels are 26 columns wide and the value is padded to 32, which fills the 58 columns
    // between the borders.
    auto row = [](std::string_view label, const std::string& value) {
        return std::string(label) + pad_right(value, 32) + "║\n";
    };
    std::string s = "\n╔" + bar + "╗\n";
    s += "║" + pad_right("  Summary", 58) + "║\n";
    s += "╠" + bar + "╣\n";
    s += row("║  Pages processed:        ", std::to_string(processed));
    s += row("║  Pages with images:      ", std::to_string(c.with_images));
    s += row("║  Pages with OCR text:    ", std::to_string(c.with_text));
    s += row("║  Pages with NO images:   ", std::to_string(c.without_images));
    s += row("║  Total words:            ", std::to_string(c.words));
    s += row("║  Total time:             ", fmt::format("{:.1f}s", total_seconds));
    // Guards both divisions: no page counts as processed with "--pages 0" or when extraction
    // failed on each page. The words are divided as integers, so 7 words on 2 pages print as 3.
    if (processed > 0)
        s += row("║  Avg per page:           ",
                 fmt::format("{:.2f}s, {} words", total_seconds / float(processed), c.words / processed));
    s += "╚" + bar + "╝\n";
    if (c.without_images > 0 && c.with_images == 0)
        s += fmt::format("\n⚠ No images found on any page. This PDF may not be image-based,\n"
                         "  or {} is using a different extraction path.\n",
                         kReaderName);
    out(s);
}

// Runs the checks that need no model first, so a wrong path fails before anything is downloaded.
// Errors up to the page count end the run, while errors inside the loop cost only the page or
// image concerned. Progress goes to standard error and results to standard output, so the two can
// be redirected apart.
Status run_ocr_harness(const OcrHarnessOptions& opts) {
    if (!path_exists(opts.pdf_path)) return fail(fmt::format("PDF not found: {}", opts.pdf_path));
    if (opts.dump_dir) {
        std::error_code ec;
        fs::create_directories(*opts.dump_dir, ec);
        if (ec) return fail("Cannot create dump dir", os_error_text(ec.value()));
    }
    write_banner(opts);
    // Taken before the cache is visited, so the "ready in" time includes downloads and digest
    // checks as well as loading.
    const auto engine_start = Clock::now();

    const fs::path cache = TOMEVA_TRY(model_cache_dir());
    const fs::path det_path = TOMEVA_TRY(download_model(cache, kDetectionModelFile, detection_model_source()));
    const fs::path rec_path = TOMEVA_TRY(download_model(cache, kRecognitionModelFile, recognition_model_source()));

    err("[engine] loading detection model...\n");
    std::string det = TOMEVA_TRY(load_ocr_model_file(det_path, "detection"));
    err("[engine] loading recognition model...\n");
    std::string rec = TOMEVA_TRY(load_ocr_model_file(rec_path, "recognition"));
    err(fmt::format("[engine] initialising {}...\n", kEngineName));
    // Both model buffers are moved into the engine, so det and rec must not be used after this
    // call.
    auto engine = create_ocr_engine(std::move(det), std::move(rec));
    if (!engine) return fail(fmt::format("{} init failed: {}", kEngineName, engine.error().message));
    err(fmt::format("[engine] ready in {:.2f}s\n\n",
                    std::chrono::duration<float>(Clock::now() - engine_start).count()));

    bool open_failed = false;
    // open_failed tells a document that could not be opened from one whose pages could not be
    // counted; the two get different messages.
    auto total = count_pdf_pages(opts.pdf_path, open_failed);
    if (!total && open_failed) return fail(fmt::format("Cannot open PDF: {}", opts.pdf_path), total.error());
    if (!total) return fail(fmt::format("count_pages failed: {}", total.error().full()));
    // A limit above the page count is capped: "--pages 50" on a 12-page document processes 12.
    // With "--pages 0" the loop is skipped and the summary shows zeros.
    const uint64_t n = opts.pages ? std::min(*opts.pages, *total) : *total;
    out(fmt::format("PDF: {} pages total, processing {}\n\n", *total, n));

    Counters c;
    // One reader serves the whole loop. It takes the zero-based index i, while messages and file
    // names use p, which is i + 1.
    PageImageReader reader(opts.pdf_path);
    const auto loop_start = Clock::now();
    for (uint64_t i = 0; i < n; ++i) {
        const uint64_t p = i + 1;
        const auto page_start = Clock::now();
        err(fmt::format("─── page {}/{}\n", p, n));
        auto images = reader.read(i);
        if (!images) {
            err(fmt::format("  [page {}] extract_images failed: {} — skipping\n", p, images.error().full()));
            continue;
        }
        if (images->empty()) {
            err(fmt::format("  [page {}] no images on this page\n", p));
            ++c.without_images;
            continue;
        }
        // Counted before recognition, so a page whose images all fail in the engine is still a
        // page with images.
        ++c.with_images;
        err(fmt::format("  [page {}] {} image(s) extracted\n", p, images->size()));
        std::string text;
        for (size_t j = 0; j < images->size(); ++j) {
            const std::string& bytes = (*images)[j].stored;
            // Saved before recognition, so an image the engine rejects can still be looked at. A
            // failed write is ignored and does not stop the run. The first image of page 3, if it
            // is a JPEG, becomes page_0003_img_0.jpg.
            if (opts.dump_dir)
                (void)write_file(fs::path(*opts.dump_dir) / fmt::format("page_{:04}_img_{}.{}", p, j, dump_extension(bytes)),
                                 bytes);
            auto got = recognise_image((*images)[j], **engine);
            if (!got) {
                err(fmt::format("    image {}: OCR failed: {}\n", j, got.error().message));
                continue;
            }
            // Blank results are dropped before the separator is added, so a newline stands only
            // between two images that gave text.
            if (trim_white_space(*got).empty()) continue;
            if (!text.empty()) text += '\n';
            text += *got;
        }
        // Covers extraction, dumping and recognition of the page, not just the time in the engine.
        const float seconds = std::chrono::duration<float>(Clock::now() - page_start).count();
        const uint64_t words = count_words(text);
        c.words += words;
        if (words > 0) ++c.with_text;
        write_page_report(p, text, words, seconds, opts.preview_chars);
        // The time runs from loop_start, so fetching and loading the models is not counted. The
        // page in hand is finished and reported first, and leaving the loop still leads to the
        // summary.
        if (beyond(Clock::now() - loop_start, opts.timeout_secs)) {
            err(fmt::format("\n[run] timeout reached after page {} — stopping\n", p));
            break;
        }
    }
    write_summary(c, std::chrono::duration<float>(Clock::now() - loop_start).count());
    return {};
}

Status ocr_harness_main(const std::vector<std::string>& args) { return run_ocr_harness(TOMEVA_TRY(parse_args(args))); }

}  // namespace

}  // namespace tomeva

int main(int argc, char** argv) {
    // argc may be 0, and then argv + 1 would lie beyond the end of the range; starting at argv
    // gives an empty list.
    std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
    return tomeva::harness::entry([&] { return tomeva::ocr_harness_main(args); });
}
