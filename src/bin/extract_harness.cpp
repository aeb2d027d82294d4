// tomeva_extract_test: runs the extraction back ends over one PDF and reports
// time, pages, words, a text-layer verdict and previews for each.
#include <atomic>
#include <chrono>
#include <filesystem>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "bin/harness.hpp"
#include "extract/extractor.hpp"
#include "support/regular_file.hpp"
#include "support/utf8.hpp"
#include "support/words.hpp"

namespace tomeva {

namespace {

using harness::err;
using harness::out;
using harness::repeat;
using Clock = std::chrono::steady_clock;

// The defaults are spelled out here by hand and must be kept equal to the initial values in
// ExtractHarnessOptions.
constexpr std::string_view kUsage =
    "Usage: tomeva-extract-test <pdf_path> [--backend native|pdftotext|tesseract|all|quick]\n"
    "                            [--timeout <seconds>] [--preview <chars>]\n"
    "\n"
    "Default backend: quick (native + pdftotext, skips tesseract)\n"
    "Default timeout: 60 seconds per backend\n"
    "Default preview: 500 characters per page\n";

enum class BackendChoice { Native, Pdftotext, Tesseract, All, Quick };

struct ExtractHarnessOptions {
    std::string pdf_path;
    BackendChoice backend = BackendChoice::Quick;
    uint64_t timeout_secs = 60;
    uint64_t preview_chars = 500;
};

// One back end to run: the label used in the reports and the mode handed to extract_pages.
struct BackendRun {
    std::string name;
    ExtractMode mode;
};

struct BackendOutcome {
    uint64_t words = 0;
    float seconds = 0;
};

struct BackendSummary {
    std::string name;
    std::optional<BackendOutcome> outcome;  // absent: failed or timed out
};

// The order of the list is the order of the runs and of the summary rows. The Tesseract mode made
// here has no abandon flag; run_with_deadline builds its own with one.
std::vector<BackendRun> backend_runs(BackendChoice choice) {
    const BackendRun native{"native", extract_mode::Native{}};
    const BackendRun pdftotext{"pdftotext", extract_mode::Pdftotext{}};
    const BackendRun tesseract{"tesseract", extract_mode::Tesseract{}};
    switch (choice) {
        case BackendChoice::Native: return {native};
        case BackendChoice::Pdftotext: return {pdftotext};
        case BackendChoice::Tesseract: return {tesseract};
        case BackendChoice::All: return {native, pdftotext, tesseract};
        case BackendChoice::Quick: break;
    }
    // Reached for Quick, which leaves the switch by its break.
    return {native, pdftotext};
}

// Reads arguments from left to right, a repeated option overriding the earlier one. An error stops
// at once, so in "--backend x --help" the bad name is reported and the help never appears. With no
// arguments at all the usage is shown with status 1, against 0 when asked for.
Result<ExtractHarnessOptions> parse_args(const std::vector<std::string>& args) {
    if (args.empty()) harness::exit_with_usage(kUsage, 1);
    ExtractHarnessOptions opts;
    bool have_path = false;
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string& a = args[i];
        // Advances the loop's own index, so the loop does not see the value again as an argument.
        // Whatever follows is taken as the value: "--backend --help" reports "--help" as an
        // unknown back end.
        auto value = [&](std::string_view option) -> Result<std::string> {
            if (i + 1 >= args.size()) return fail(fmt::format("{} requires a value", option));
            return args[++i];
        };
        if (a == "-h" || a == "--help") {
            harness::exit_with_usage(kUsage, 0);
        } else if (a == "--backend") {
            const std::string v = TOMEVA_TRY(value(a));
            if (v == "native") opts.backend = BackendChoice::Native;
            else if (v == "pdftotext") opts.backend = BackendChoice::Pdftotext;
            else if (v == "tesseract") opts.backend = BackendChoice::Tesseract;
            else if (v == "all") opts.backend = BackendChoice::All;
            else if (v == "quick") opts.backend = BackendChoice::Quick;
            else return fail(fmt::format("Unknown backend: {} (native|pdftotext|tesseract|all|quick)", v));
        } else if (a == "--timeout") {
            opts.timeout_secs = TOMEVA_TRY(harness::option_number(a, TOMEVA_TRY(value(a)), " (seconds)"));
        } else if (a == "--preview") {
            opts.preview_chars = TOMEVA_TRY(harness::option_number(a, TOMEVA_TRY(value(a)), " (chars)"));
        } else {
            TOMEVA_TRY_VOID(harness::take_pdf_path(a, opts.pdf_path, have_path));
        }
    }
    if (!have_path) return fail("PDF path required");
    return opts;
}

// The text cut to `max` characters with "..." when longer, else padded with
// blanks to `max`.
std::string truncate_with_ellipsis(std::string_view text, size_t max) {
    // Lengths are counted in characters, not bytes, to keep the frame's right edge aligned. With
    // max 46, a text of 60 keeps its first 43 characters and gains three dots; the callers pass 46
    // and 56.
    if (harness::char_count(text) > max) {
        std::string s(harness::first_chars(text, max >= 3 ? max - 3 : 0));
        return s + "...";
    }
    return harness::pad_right(text, max);
}

Result<uint64_t> pdf_page_count(const std::string& path) {
    bool open_failed = false;
    auto n = count_pdf_pages(path, open_failed);
    // Only a failure to open the file gets the prefix; other counting errors go back with their
    // own message.
    if (!n && open_failed) return fail(fmt::format("Failed to open PDF for page count: {}", n.error().message));
    return n;
}

void progress_to_stderr(uint64_t done, uint64_t total) {
    // With 25 pages this prints at 10, 20 and 25: the second condition makes sure the final page
    // is shown when the total is no multiple of ten.
    if (done % 10 == 0 || done == total) err(fmt::format("│  progress: {}/{}\n", done, total));
}

void write_banner(const ExtractHarnessOptions& opts) {
    const std::string bar = repeat("═", 58);
    std::string s = "\n╔" + bar + "╗\n";
    s += "║" + harness::pad_right("  Tomeva Extraction Test Harness", 58) + "║\n";
    s += "╠" + bar + "╣\n";
    // The frame is 58 wide inside: the label takes 12 columns and leaves 46 for the value. A
    // change to a label has to change that width too.
    s += "║  PDF:      " + truncate_with_ellipsis(utf8_lossy(opts.pdf_path), 46) + "║\n";
    s += "║  Timeout:  " + harness::pad_right(fmt::format("{}s per backend", opts.timeout_secs), 46) + "║\n";
    s += "╚" + bar + "╝\n";
    out(s);
}

std::string_view verdict(uint64_t words, uint64_t pages) {
    // Asks for an average of 25 words per page, so 4 pages need 100. Without the special case,
    // zero pages would give a threshold of 0 and an empty result would pass as a real text layer.
    const uint64_t threshold = pages == 0 ? 25 : 25 * pages;
    if (words >= threshold) return "✓ Looks like a real text layer";
    if (words >= kMinTextLayerWords) return "△ Sparse — possibly a scanned PDF or layout-heavy";
    return "✗ No meaningful text — scanned PDF, or backend failed silently";
}

bool has_text(std::string_view page) { return !trim_white_space(page).empty(); }

// The report and previews of a back end that returned pages; answers the
// total words.
uint64_t write_report(const std::string& name, const std::vector<std::string>& pages, float seconds,
                      uint64_t preview_chars) {
    uint64_t non_empty = 0, chars = 0, words = 0;
    for (const auto& p : pages) {
        // Pages of nothing but white space count as returned but not as non-empty.
        if (has_text(p)) ++non_empty;
        chars += p.size();
        words += count_words(p);
    }
    const std::string rule = repeat("═", 58);
    std::string s = "\n" + rule + "\n";
    s += fmt::format("  Backend: {}\n", name);
    s += fmt::format("  Time:           {:.2f}s\n", seconds);
    s += fmt::format("  Pages returned: {}\n", pages.size());
    s += fmt::format("  Non-empty:      {}\n", non_empty);
    s += fmt::format("  Total chars:    {}\n", chars);
    s += fmt::format("  Total words:    {}\n", words);
    // The guard prevents a division by zero when no page came back. The average is a whole number,
    // rounded down: 7 words on 2 pages show as 3.
    if (!pages.empty()) s += fmt::format("  Avg words/page: {}\n", words / pages.size());
    s += fmt::format("  Verdict:        {}\n", verdict(words, pages.size()));
    s += rule + "\n";
    out(s);

    int shown = 0;
    // Shows the first two pages that have text. Blank pages do not use up a preview, and the
    // printed number remains the page's position among all returned pages.
    for (size_t i = 0; i < pages.size() && shown < 2; ++i) {
        const std::string& p = pages[i];
        if (!has_text(p)) continue;
        ++shown;
        std::string v = fmt::format("\n── Page {} preview ({} chars total) {}\n", i + 1, p.size(), repeat("─", 12));
        v += harness::first_chars(p, preview_chars);
        v += "\n";
        if (harness::char_count(p) > preview_chars) v += "[…truncated…]\n";
        out(v);
    }
    return words;
}

enum class RunEnd { Finished, TimedOut };

// What run_with_deadline found: with TimedOut, pages holds the abandonment error, with Finished
// either the texts or an ordinary error.
struct RunOutcome {
    RunEnd end = RunEnd::Finished;
    Result<std::vector<std::string>> pages = std::vector<std::string>{};
};

// The tesseract back end runs on a worker thread; at the deadline its
// abandon flag is set, which stops the tool process under way and removes
// its image folder. An answer that comes first still counts.
RunOutcome run_with_deadline(const BackendRun& run, const ExtractHarnessOptions& opts, uint64_t page_count,
                             const PageProgressFn& progress, Clock::time_point start) {
    using namespace std::chrono;
    if (!std::holds_alternative<extract_mode::Tesseract>(run.mode)) {
        // These back ends finish inside one call and are never timed out.
        return {RunEnd::Finished, extract_pages(run.mode, opts.pdf_path, page_count, progress)};
    }
    // The flag is shared between this function, which sets it, and the mode, through which the
    // extraction on the worker sees it.
    auto abandon = std::make_shared<std::atomic<bool>>(false);
    const ExtractMode mode = extract_mode::Tesseract{abandon};
    std::promise<Result<std::vector<std::string>>> promise;
    auto answer = promise.get_future();
    // The lambda refers to locals of this function, so each path has to reach the join below
    // before returning.
    std::thread worker([&] { promise.set_value(extract_pages(mode, opts.pdf_path, page_count, progress)); });
    // Seconds left before the clock's largest time point. A timeout beyond that would overflow
    // start + seconds(...), so such a run waits without a deadline. With 64-bit nanosecond ticks
    // the limit is around 9.2 billion seconds.
    const auto room = duration_cast<seconds>(Clock::time_point::max() - start);
    if (opts.timeout_secs >= uint64_t(room.count())) {
        answer.wait();
    } else if (answer.wait_until(start + seconds(opts.timeout_secs)) != std::future_status::ready) {
        // Only asks the worker to stop; the join still waits until extract_pages returns, so a
        // timed-out run can last somewhat longer than its limit.
        abandon->store(true);
    }
    worker.join();
    auto pages = answer.get();
    // The message decides, not the passing of the deadline: pages completed just as the flag was
    // set count as finished, and a different error is reported as a failure.
    if (!pages && pages.error().message == kExtractionAbandoned) return {RunEnd::TimedOut, std::move(pages)};
    return {RunEnd::Finished, std::move(pages)};
}

// Runs one back end and turns failure or timeout into a row without an outcome, so the remaining
// back ends still get their turn.
BackendSummary run_backend(const BackendRun& run, const ExtractHarnessOptions& opts, uint64_t page_count) {
    const auto start = Clock::now();
    err(fmt::format("\n┌─ Backend: {} {}\n│  Timeout: {}s\n│  Working...\n", run.name, repeat("─", 39),
                    opts.timeout_secs));
    auto progress = std::make_shared<std::function<void(uint64_t, uint64_t)>>(progress_to_stderr);
    RunOutcome r = run_with_deadline(run, opts, page_count, progress, start);
    // Measured before the report is written, so it covers the extraction alone, from the same
    // start that the deadline counts from.
    const float seconds = std::chrono::duration<float>(Clock::now() - start).count();
    // Must be tested before the general error case, since a timed-out run carries an error in
    // pages as well.
    if (r.end == RunEnd::TimedOut) {
        err(fmt::format("└─ {} TIMED OUT after {:.1f}s\n", run.name, seconds));
        return {run.name, std::nullopt};
    }
    if (!r.pages) {
        err(fmt::format("└─ {} FAILED: {}\n", run.name, r.pages.error().message));
        return {run.name, std::nullopt};
    }
    err(fmt::format("└─ {} OK in {:.2f}s\n", run.name, seconds));
    const uint64_t words = write_report(run.name, *r.pages, seconds, opts.preview_chars);
    return {run.name, BackendOutcome{words, seconds}};
}

void write_summary(const std::vector<BackendSummary>& rows) {
    const std::string bar = repeat("═", 58);
    std::string s = "\n╔" + bar + "╗\n";
    s += "║" + harness::pad_right("  Summary", 58) + "║\n";
    s += "╠" + bar + "╣\n";
    for (const auto& row : rows) {
        // Names are right-aligned in ten columns, enough for the longest, "pdftotext" and
        // "tesseract" with nine, so the colons line up.
        std::string text = row.outcome ? fmt::format("{:>10}: {} words in {:.2f}s", row.name, row.outcome->words,
                                                     row.outcome->seconds)
                                       : fmt::format("{:>10}: FAILED or TIMED OUT", row.name);
        s += "║  " + truncate_with_ellipsis(text, 56) + "║\n";
    }
    s += "╚" + bar + "╝\n\n";
    out(s);
}

// Checks the path and counts the pages before any back end starts, as each run needs the count.
// Once the runs begin the result is success even if every back end failed; the summary shows those
// failures.
Status run_extract_harness(const std::vector<std::string>& args) {
    const ExtractHarnessOptions opts = TOMEVA_TRY(parse_args(args));
    if (!path_exists(opts.pdf_path)) return fail(fmt::format("PDF not found: {}", opts.pdf_path));
    write_banner(opts);
    auto pages = pdf_page_count(opts.pdf_path);
    if (!pages) {
        err(fmt::format("Failed to read PDF metadata: {}\n", pages.error().message));
        // An unreadable page count ends the process here with status 2 instead of returning an
        // error to the caller. _Exit skips exit handlers and static destructors.
        std::_Exit(2);
    }
    out(fmt::format("\nPage count: {}\n", *pages));
    std::vector<BackendSummary> rows;
    for (const auto& run : backend_runs(opts.backend)) rows.push_back(run_backend(run, opts, *pages));
    write_summary(rows);
    return {};
}

}  // namespace

}  // namespace tomeva

int main(int argc, char** argv) {
    // Skips the program name; if argc is 0, both ends of the range are argv and the list stays
    // empty.
    std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
    return tomeva::harness::entry([&] { return tomeva::run_extract_harness(args); });
}
