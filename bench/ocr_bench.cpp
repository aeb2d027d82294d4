// OCR of scanned books: speed and accuracy, each beside the tesseract
// command line on the same page images.
//   ocr_bench [--pdf FILE] [--first N] [--pages N] [--dpi N] [--workers N]
//             [--accuracy-pdf FILE] [--accuracy-pages N] [--accuracy-dpi N]
//             [--skip-speed] [--skip-accuracy] [--per-page]
// Speed: a book's pages rendered to JPEG (pdftoppm) and packed one image per
// page (img2pdf), read three ways: page groups of one per worker, each group
// waiting for its slowest page (how runs were scheduled before); the one
// page queue of run_ocr_task; and `pdfimages -j` followed by one tesseract
// process per worker.
// Accuracy: the character error rate against the book's text layer (its
// first N pages, by default all), for our run, our run without scaling
// low-resolution images, and tesseract.
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fcntl.h>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

#include "extract/extractor.hpp"
#include "extract/extractor_ocr.hpp"
#include "kit/args.hpp"
#include "kit/image_fixture.hpp"
#include "kit/kit.hpp"
#include "support/tasks.hpp"
#include "support/words.hpp"

using namespace tomeva;
using namespace tomeva::testkit;
using Clock = std::chrono::steady_clock;

namespace {

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// Peak resident set size in MiB (VmHWM).
double peak_mib() {
    std::ifstream in("/proc/self/status");
    for (std::string line; std::getline(in, line);)
        if (line.starts_with("VmHWM:")) return std::stod(line.substr(6)) / 1024.0;
    return 0;
}

// Runs fn with standard error sent to /dev/null (the page lines).
template <class F>
auto quiet(F fn) {
    std::fflush(stderr);
    int saved = dup(2), null = open("/dev/null", O_WRONLY);
    dup2(null, 2);
    auto r = fn();
    std::fflush(stderr);
    dup2(saved, 2);
    close(saved);
    close(null);
    return r;
}

[[noreturn]] void die(const std::string& what) {
    fmt::print(stderr, "{}\n", what);
    std::exit(1);
}

// Pages in groups of `workers`, every group waiting for its slowest page.
std::vector<std::string> run_grouped(const std::filesystem::path& pdf, uint64_t pages, uint64_t workers,
                                     const OcrEnginePtr& engine) {
    OcrPageContext ctx{nullptr, pdf, engine, std::make_shared<std::atomic<uint64_t>>(0), nullptr, pages};
    std::vector<std::string> texts(pages);
    for (uint64_t s = 0; s < pages; s += workers) {
        const uint64_t e = std::min(s + workers, pages);
        tasks::parallel_for(size_t(e - s), [&](size_t k) {
            auto r = ocr_page(s + k, ctx);
            if (!r) die("OCR failed: " + r.error().full());
            texts[s + k] = std::move(r->text);
        });
    }
    return texts;
}

std::vector<std::string> run_queue(const std::filesystem::path& pdf, uint64_t pages, uint64_t workers,
                                   const OcrEnginePtr& engine) {
    auto r = run_ocr_task({pdf, pages, workers, nullptr, nullptr, engine});
    if (!r) die("OCR failed: " + r.error().full());
    return std::move(*r);
}

// Our engine on every page image as stored, without its resolution (so
// nothing is scaled): how pages were read before.
std::vector<std::string> run_unscaled(const std::filesystem::path& pdf, uint64_t pages, uint64_t workers,
                                      const OcrEnginePtr& engine) {
    std::vector<std::string> texts(pages);
    std::atomic<uint64_t> next{0};
    tasks::parallel_for(size_t(workers), [&](size_t) {
        for (uint64_t i; (i = next++) < pages;) {
            auto images = read_page_images(pdf, i);
            if (!images) die("reading page images failed: " + images.error().full());
            for (auto& img : *images) {
                if (!img.pixels) continue;
                auto t = engine->recognise(std::move(*img.pixels), OcrImageInfo{0, nullptr});
                if (t && !trim_white_space(*t).empty()) texts[i] += (texts[i].empty() ? "" : "\n") + *t;
            }
        }
    });
    return texts;
}

// `pdfimages -j` then `workers` tesseract processes side by side; the page
// texts in page order.
std::vector<std::string> run_cli(const std::filesystem::path& pdf, uint64_t pages, uint64_t workers,
                                 const std::filesystem::path& work) {
    std::filesystem::remove_all(work);
    std::filesystem::create_directories(work);
    const std::string script = fmt::format(
        "set -e; pdfimages -j '{}' '{}/img'; ls '{}'/img-*.jpg | OMP_THREAD_LIMIT=1 xargs -P {} -I{{}} "
        "sh -c 'tesseract \"$1\" \"${{1%.jpg}}\" -l eng >/dev/null 2>&1' sh {{}}",
        pdf.string(), work.string(), work.string(), workers);
    auto r = run_program({"/bin/sh", "-c", script});
    if (r.status != 0) die("the tesseract script failed: " + r.err);
    std::vector<std::string> texts;
    for (uint64_t i = 0; i < pages; ++i) {
        auto txt = work / fmt::format("img-{:03}.txt", i);
        texts.push_back(std::filesystem::exists(txt) ? read_all(txt) : "");
    }
    return texts;
}

// Character error rate of the page texts against the reference pages.
double error_rate(const std::vector<std::string>& got, const std::vector<std::string>& ref) {
    size_t errors = 0, chars = 0;
    for (size_t i = 0; i < ref.size(); ++i) {
        auto r = normalised(ref[i]);
        errors += edit_distance(normalised(i < got.size() ? got[i] : ""), r);
        chars += r.size();
    }
    return chars ? double(errors) / double(chars) : 0;
}

// Words missed or added, whatever their order, per word of the reference:
// recognition errors apart from the reading order of columns and tables.
double unordered_word_error(const std::vector<std::string>& got, const std::vector<std::string>& ref) {
    size_t errors = 0, words = 0;
    for (size_t i = 0; i < ref.size(); ++i) {
        std::map<std::string_view, long> count;
        for (auto w : split_words(ref[i])) ++count[w], ++words;
        if (i < got.size())
            for (auto w : split_words(got[i])) --count[w];
        for (const auto& [w, c] : count) errors += size_t(c < 0 ? -c : c);
    }
    return words ? double(errors) / double(words) : 0;
}

}  // namespace

int main(int argc, char** argv) {
    std::filesystem::path source = "/usr/share/doc/texlive-doc/latex/lshort-english/lshort.pdf";
    std::filesystem::path accuracy_source = fixture_dir() / "srd-sample.pdf";
    int first = 20, pages = 48, dpi = 300, accuracy_dpi = 200, accuracy_pages = 0;
    uint64_t workers = ocr_worker_count();
    bool speed = true, accuracy = true, per_page = false;
    Args args(argc, argv,
              "usage: ocr_bench [--pdf FILE] [--first N] [--pages N] [--dpi N] [--workers N]\n"
              "         [--accuracy-pdf FILE] [--accuracy-pages N] [--accuracy-dpi N]\n"
              "         [--skip-speed] [--skip-accuracy] [--per-page]");
    while (!args.done()) {
        const std::string a = args.next();
        // Pages, resolutions and workers: at least 1.
        auto count = [&] {
            const uint64_t n = args.count(args.value(a), a);
            if (n == 0 || n > 100000) args.fail(a + " must be from 1 to 100000");
            return n;
        };
        if (a == "--pdf") source = args.value(a);
        else if (a == "--first") first = int(count());
        else if (a == "--pages") pages = int(count());
        else if (a == "--dpi") dpi = int(count());
        else if (a == "--workers") workers = count();
        else if (a == "--accuracy-pdf") accuracy_source = args.value(a);
        else if (a == "--accuracy-pages") accuracy_pages = int(count());
        else if (a == "--accuracy-dpi") accuracy_dpi = int(count());
        else if (a == "--skip-speed") speed = false;
        else if (a == "--skip-accuracy") accuracy = false;
        else if (a == "--per-page") per_page = true;
        else args.fail("unknown option " + a);
    }
    auto made = create_ocr_engine(read_all(debian_detection_model()), read_all(debian_recognition_model()));
    if (!made) die(made.error().full());
    const OcrEnginePtr engine = *made;
    TempDir dir;

    // Warm-up: every pool worker builds its recogniser once.
    const uint64_t warm = std::min<uint64_t>(workers, count_pdf_pages(accuracy_source).value_or(1));
    make_scanned_pdf(accuracy_source, 1, int(warm), 100, dir / "warm.pdf");
    quiet([&] { return run_queue(dir / "warm.pdf", warm, workers, engine); });

    if (speed) {
        const auto pdf = dir / "scanned.pdf";
        make_scanned_pdf(source, first, first + pages - 1, dpi, pdf);
        fmt::print("Speed: {} pages {}-{} at {} dpi, {} workers\n", source.filename().string(), first,
                   first + pages - 1, dpi, workers);
        const uint64_t n = uint64_t(pages);
        auto t0 = Clock::now();
        quiet([&] { return run_grouped(pdf, n, workers, engine); });
        const double grouped = seconds_since(t0);
        t0 = Clock::now();
        quiet([&] { return run_queue(pdf, n, workers, engine); });
        const double queue = seconds_since(t0);
        t0 = Clock::now();
        run_cli(pdf, n, workers, dir / "cli-speed");
        const double cli = seconds_since(t0);
        auto row = [&](const char* name, double s) {
            fmt::print("  {:<34} {:7.2f} s  {:6.2f} pages/s  {:5.2f}x of the groups\n", name, s, n / s, grouped / s);
        };
        row("page groups (before)", grouped);
        row("one page queue (now)", queue);
        row("pdfimages -j + tesseract processes", cli);
    }

    if (accuracy) {
        auto ref = extract_pages(extract_mode::Native{}, accuracy_source, 0);
        if (!ref) die(ref.error().full());
        if (accuracy_pages > 0 && size_t(accuracy_pages) < ref->size()) ref->resize(size_t(accuracy_pages));
        const int n = int(ref->size());
        const auto pdf = dir / "accuracy.pdf";
        make_scanned_pdf(accuracy_source, 1, n, accuracy_dpi, pdf);
        fmt::print("Accuracy: {} pages 1-{} at {} dpi (character error rate against the text layer)\n",
                   accuracy_source.filename().string(), n, accuracy_dpi);
        auto t0 = Clock::now();
        auto ours = quiet([&] { return run_queue(pdf, uint64_t(n), workers, engine); });
        const double ours_s = seconds_since(t0);
        t0 = Clock::now();
        auto unscaled = quiet([&] { return run_unscaled(pdf, uint64_t(n), workers, engine); });
        const double unscaled_s = seconds_since(t0);
        t0 = Clock::now();
        auto cli = run_cli(pdf, uint64_t(n), workers, dir / "cli-accuracy");
        const double cli_s = seconds_since(t0);
        // Pages whose text layer no reading matches (every rate above one
        // half: contents pages whose dot leaders the text layer lacks) are
        // left out of the second figures.
        std::vector<size_t> comparable;
        for (size_t i = 0; i < ref->size(); ++i) {
            const std::vector<std::string> r{(*ref)[i]};
            const double a = error_rate({ours[i]}, r), b = error_rate({unscaled[i]}, r), c = error_rate({cli[i]}, r);
            if (per_page)
                fmt::print("  page {:>2}: CER now {:6.2f} %  before {:6.2f} %  tesseract {:6.2f} %   unordered WER "
                           "now {:6.2f} %  before {:6.2f} %  tesseract {:6.2f} %\n",
                           i + 1, 100 * a, 100 * b, 100 * c, 100 * unordered_word_error({ours[i]}, r),
                           100 * unordered_word_error({unscaled[i]}, r), 100 * unordered_word_error({cli[i]}, r));
            if (std::min({a, b, c}) <= 0.5) comparable.push_back(i);
        }
        auto pick = [&](const std::vector<std::string>& texts) {
            std::vector<std::string> out;
            for (size_t i : comparable) out.push_back(texts[i]);
            return out;
        };
        const auto ref_c = pick(*ref);
        const double cli_rate = error_rate(cli, *ref), cli_words = unordered_word_error(cli, *ref);
        const double cli_rate_c = error_rate(pick(cli), ref_c), cli_words_c = unordered_word_error(pick(cli), ref_c);
        fmt::print("  {} of {} pages comparable\n", comparable.size(), ref->size());
        auto row = [&](const char* name, const std::vector<std::string>& texts, double s) {
            const double rate = error_rate(texts, *ref), words = unordered_word_error(texts, *ref);
            const double rate_c = error_rate(pick(texts), ref_c), words_c = unordered_word_error(pick(texts), ref_c);
            fmt::print("  {:<32} all: CER {:6.3f} % ({:4.2f}x) WER* {:6.3f} % ({:4.2f}x) | comparable: CER {:6.3f} % "
                       "({:4.2f}x) WER* {:6.3f} % ({:4.2f}x) | {:5.2f} pages/s\n",
                       name, rate * 100, rate / cli_rate, words * 100, words / cli_words, rate_c * 100,
                       rate_c / cli_rate_c, words_c * 100, words_c / cli_words_c, n / s);
        };
        row("ours, scaled to 350 dpi (now)", ours, ours_s);
        row("ours, unscaled (before)", unscaled, unscaled_s);
        row("tesseract command line", cli, cli_s);
        fmt::print("  (x: of tesseract's rate; WER*: words missed or added whatever their order)\n");
    }
    fmt::print("peak resident memory: {:.0f} MiB\n", peak_mib());
    return 0;
}
