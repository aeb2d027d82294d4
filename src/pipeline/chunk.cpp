/*
 * Turns a PDF into numbered, overlapping text windows. chunk_book takes the text layer, or OCR
 * text when that layer has too few words, joins the pages with form feeds, works out which page
 * ranges to leave out and passes the joined text to chunk_pages. There the remaining pages are
 * cleaned and cut one by one, so no window spans two pages. Page numbers come from the position
 * between form feeds, which is why blank and skipped pages still count.
 */
#include "pipeline/chunk.hpp"

#include "extractor.hpp"
#include "pipeline/index_extract.hpp"
#include "support/log.hpp"
#include "support/words.hpp"

namespace tomeva {

namespace {

constexpr std::string_view kLogTarget = "tomeva_lib::pipeline::chunk";

bool is_continuation(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

// The nearest character boundary at or below i (i < text.size()).
size_t floor_boundary(std::string_view text, size_t i) {
    while (i > 0 && is_continuation(text[i])) --i;
    return i;
}

// The first character boundary after i, at most text.size().
size_t next_boundary(std::string_view text, size_t i) {
    // Moves at least one byte, which is what lets cut_page advance when max_chars is smaller than
    // a character.
    ++i;
    while (i < text.size() && is_continuation(text[i])) ++i;
    return i;
}

std::string join_pages(const std::vector<std::string>& pages) {
    size_t bytes = pages.size();
    for (const auto& p : pages) bytes += p.size();
    std::string joined;
    joined.reserve(bytes);
    for (size_t i = 0; i < pages.size(); ++i) {
        if (i > 0) joined += '\f';
        joined += pages[i];
    }
    return joined;
}

bool in_skip_range(uint64_t page, std::span<const SkipRange> ranges) {
    for (const auto& [first, last] : ranges)
        if (first <= page && page <= last) return true;
    return false;
}

// The trimmed page with every line dropped whose trimmed text equals that of
// the last line kept; kept lines are joined untrimmed with "\n".
std::string clean_page(std::string_view piece) {
    std::string_view t = trim_white_space(piece);
    std::string out;
    if (t.empty()) return out;
    out.reserve(t.size());
    std::string_view last_kept;
    bool first = true;
    size_t pos = 0;
    for (;;) {
        size_t nl = t.find('\n', pos);
        size_t end = nl == std::string_view::npos ? t.size() : nl;
        std::string_view line = t.substr(pos, end - pos);
        if (nl != std::string_view::npos && !line.empty() && line.back() == '\r') line.remove_suffix(1);
        std::string_view trimmed = trim_white_space(line);
        // A run of empty lines shrinks to one, as they trim to the same text: "A\n\n\nB" becomes
        // "A\n\nB", and "A\n A\nB" becomes "A\nB".
        if (first || trimmed != last_kept) {
            if (!first) out += '\n';
            out += line;
            last_kept = trimmed;
            first = false;
        }
        if (nl == std::string_view::npos) break;
        pos = nl + 1;
    }
    return out;
}

// The cut of the window [s, e) with s < e < page end: before the window's
// last blank line, else after its last sentence end, when that lies in the
// second half; otherwise the window end.
size_t cut_point(std::string_view page, size_t s, size_t e) {
    std::string_view w = page.substr(s, e - s);
    // Cuts at or before the middle are refused, so windows do not get short. With s = 0 and e =
    // 1000 a last blank line at 700 cuts there; one at 400 is passed over and the sentence ends
    // are tried.
    size_t m = s + (e - s) / 2;
    if (size_t at = w.rfind("\n\n"); at != std::string_view::npos && s + at > m) return s + at;
    size_t best = 0;
    bool found = false;
    for (std::string_view sep : {". ", "! ", "? "}) {
        size_t at = w.rfind(sep);
        if (at == std::string_view::npos) continue;
        // Past the mark and its space, so both stay in this window: ". " at 610 gives 612.
        size_t end = s + at + 2;
        if (!found || end > best) best = end;
        found = true;
    }
    if (found && best > m) return best;
    return e;
}

void cut_page(std::string_view page, uint64_t page_no, const ChunkConfig& config, std::vector<Chunk>& out) {
    const size_t len = page.size();
    size_t s = 0;
    while (s < len) {
        // A huge max_chars can wrap the sum around; e < s catches that and takes the rest of the
        // page.
        size_t e = s + config.max_chars;
        if (e >= len || e < s)
            e = len;
        else
            e = floor_boundary(page, e);

        size_t c;
        // With max_chars 2 before a three-byte character, e is floored back to s; the whole
        // character is taken then, so that c > s holds.
        if (e <= s)
            c = next_boundary(page, s);
        else if (e == len)
            c = len;
        else
            c = cut_point(page, s, e);

        std::string_view window = trim_white_space(page.substr(s, c - s));
        size_t words = count_words(window);
        // A window with too few words is dropped and uses up no id, but s still moves on past it.
        if (words >= config.min_words) {
            Chunk chunk;
            chunk.pages = {page_no};
            chunk.text = std::string(window);
            chunk.full_text = chunk.text;
            chunk.element_types = {"paragraph"};
            // out is shared by all pages, so its size is the running number across the book.
            chunk.id = out.size();
            chunk.page = page_no;
            chunk.word_count = words;
            out.push_back(std::move(chunk));
        }

        size_t q = c < config.overlap ? 0 : c - config.overlap;
        q = q >= len ? len : floor_boundary(page, q);
        // Steps back by the overlap only if that still gets past s, else goes on at c, so the loop
        // ends. With the defaults, 1200 ASCII bytes without a cut point give the windows [0,
        // 1000), [850, 1200) and [1050, 1200).
        s = q > s ? q : c;
    }
}

}  // namespace

std::vector<std::string> split_pages(std::string_view text) {
    auto pieces = split_form_feeds(text);
    return {pieces.begin(), pieces.end()};
}

std::vector<Chunk> chunk_pages(std::string_view text, const ChunkConfig& config, uint64_t total_pages,
                               std::string_view source_tag, std::span<const SkipRange> skip_ranges) {
    const auto pieces = split_form_feeds(text);
    const size_t n = pieces.size();
    eprintln("[{}] {} page segments", source_tag, n);

    std::vector<Chunk> chunks;
    // Blank pages count as neither extracted nor skipped.
    uint64_t extracted = 0, skipped = 0;
    for (size_t i = 0; i < n; ++i) {
        uint64_t p = i + 1;
        if (in_skip_range(p, skip_ranges)) {
            ++skipped;
            continue;
        }
        std::string page = clean_page(pieces[i]);
        if (page.empty()) continue;
        ++extracted;
        if (p % 100 == 0) eprintln("[{}] page {}/{}, {} chunks so far", source_tag, p, n, chunks.size());
        cut_page(page, p, config, chunks);
    }

    if (skipped > 0)
        log::info(kLogTarget, "{}: {}/{} pages extracted, {} pages skipped (TOC/index), {} chunks", source_tag,
                  extracted, total_pages, skipped, chunks.size());
    else
        log::info(kLogTarget, "{}: {}/{} pages extracted, {} chunks", source_tag, extracted, total_pages,
                  chunks.size());
    return chunks;
}

Result<ChunkedBook> chunk_book(const std::filesystem::path& pdf, const ChunkConfig& config,
                               const std::optional<OcrFallback>& ocr) {
    log::info(kLogTarget, "Chunking: {}", pdf.string());
    ChunkedBook book;
    book.page_count = TRY(count_pdf_pages(pdf));
    std::string joined = join_pages(TRY(extract_pages(extract_mode::Native{}, pdf, book.page_count)));
    const uint64_t words = count_words(joined);
    if (ocr) eprintln("[native] {} words from {} pages", words, book.page_count);

    book.source_tag = "native";
    // Without OCR settings a sparse text layer ends the call with kind Scanned, by which a caller
    // can tell the case; with them the OCR text replaces the native text entirely.
    if (words < kMinTextLayerWords) {
        if (!ocr) return fail(Error(std::string(kNoTextLayerMessage), ErrorKind::Scanned));
        eprintln("[chunk] only {} words \u2014 falling back to OCR ({} pages)\u2026", words, book.page_count);
        joined = join_pages(TRY(extract_pages(extract_mode::Ocr{ocr->models_dir}, pdf, book.page_count,
                                              ocr->progress, ocr->cancel)));
        eprintln("[ocr] {} chars from {} pages", joined.size(), book.page_count);
        if (trim_white_space(joined).empty()) return fail(std::string(kOcrNoTextMessage));
        book.source_tag = "ocr";
    }

    // Split from the same joined string that chunk_pages splits, so the page indexes, the ranges
    // and the chunks' page numbers agree.
    book.pages = split_pages(joined);
    const auto ranges = detect_skip_ranges(book.pages, book.source_tag == "ocr");
    book.chunks = chunk_pages(joined, config, book.page_count, book.source_tag, ranges);
    return book;
}

Result<std::vector<Chunk>> chunk_pdf(const std::filesystem::path& pdf, const ChunkConfig& config) {
    auto book = TRY(chunk_book(pdf, config));
    return std::move(book.chunks);
}

}  // namespace tomeva
