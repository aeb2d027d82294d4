#include "index/chunk.hpp"

#include <optional>

#include <fmt/format.h>

#include "extract/extractor.hpp"
#include "index/page_filters.hpp"
#include "support/log.hpp"
#include "support/utf8.hpp"
#include "support/words.hpp"

namespace tomeva {

namespace {

constexpr std::string_view kLogTarget = "tomeva_lib::pipeline::chunk";

// The nearest character boundary at or below i (i < text.size()).
size_t floor_boundary(std::string_view text, size_t i) { return utf8_char_start(text, i); }

// The first character boundary after i, at most text.size().
size_t next_boundary(std::string_view text, size_t i) {
    i = utf8_char_start(text, i);
    next_code_point(text, i);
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
    size_t m = s + (e - s) / 2;
    if (size_t at = w.rfind("\n\n"); at != std::string_view::npos && s + at > m) return s + at;
    size_t best = 0;
    bool found = false;
    for (std::string_view sep : {". ", "! ", "? "}) {
        size_t at = w.rfind(sep);
        if (at == std::string_view::npos) continue;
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
        size_t e = s + config.max_chars;
        if (e >= len || e < s)
            e = len;
        else
            e = floor_boundary(page, e);

        size_t c;
        if (e <= s)
            c = next_boundary(page, s);
        else if (e == len)
            c = len;
        else
            c = cut_point(page, s, e);

        std::string_view window = trim_white_space(page.substr(s, c - s));
        size_t words = count_words(window);
        if (words >= config.min_words) {
            Chunk chunk;
            chunk.pages = {page_no};
            chunk.text = std::string(window);
            chunk.full_text = chunk.text;
            chunk.element_types = {"paragraph"};
            chunk.id = out.size();
            chunk.page = page_no;
            chunk.word_count = words;
            out.push_back(std::move(chunk));
        }

        size_t q = c < config.overlap ? 0 : c - config.overlap;
        q = q >= len ? len : floor_boundary(page, q);
        s = q > s ? q : c;
    }
}

// The running cut of a book's pages, one page after the other.
class PageCutter {
public:
    PageCutter(const ChunkConfig& config, uint64_t segments, std::string_view tag)
        : config_(config), segments_(segments), tag_(tag) {}

    // Cuts page p (1-based) of the book unless `skip`; its progress line is
    // printed, or kept in `held` when given.
    void cut(uint64_t p, std::string_view piece, bool skip, std::vector<std::string>* held = nullptr) {
        if (skip) {
            ++skipped_;
            return;
        }
        std::string page = clean_page(piece);
        if (page.empty()) return;
        ++extracted_;
        if (p % 100 == 0) {
            std::string line = fmt::format("[{}] page {}/{}, {} chunks so far", tag_, p, segments_, chunks.size());
            if (held)
                held->push_back(std::move(line));
            else
                eprintln("{}", line);
        }
        cut_page(page, p, config_, chunks);
    }

    void log_summary(uint64_t total_pages) const {
        if (skipped_ > 0)
            log::info(kLogTarget, "{}: {}/{} pages extracted, {} pages skipped (TOC/index), {} chunks", tag_,
                      extracted_, total_pages, skipped_, chunks.size());
        else
            log::info(kLogTarget, "{}: {}/{} pages extracted, {} chunks", tag_, extracted_, total_pages,
                      chunks.size());
    }

    std::vector<Chunk> chunks;

private:
    const ChunkConfig& config_;
    uint64_t segments_;
    std::string_view tag_;
    uint64_t extracted_ = 0, skipped_ = 0;
};

// Cuts a text layer while it is read (see chunk_book). Pages up to the part
// where an index is looked for are cut once the contents pages are known;
// the rest waits for the last page.
class StreamingCut {
public:
    StreamingCut(const ChunkConfig& config, uint64_t page_count, const ChunkObserver& on_chunks)
        : cutter_(config, page_count, "native"), page_count_(page_count), on_chunks_(on_chunks) {
        pages.reserve(page_count);
    }

    void page(std::string_view text) {
        words += count_words(text);
        pages.emplace_back(text);
        if (!confirmed_) {
            if (words < kMinTextLayerWords) return;
            confirmed_ = true;
            on_chunks_({});
        }
        if (!toc_) {
            if (pages.size() < toc_window(page_count_)) return;
            toc_ = detect_toc_pages(pages, page_count_);
        }
        const size_t before = cutter_.chunks.size();
        const uint64_t last = last_page_before_back_index(page_count_);
        while (next_ <= pages.size() && next_ <= last) {
            const bool skip = *toc_ && (*toc_)->first <= next_ && next_ <= (*toc_)->second;
            cutter_.cut(next_, pages[next_ - 1], skip, &held_);
            ++next_;
        }
        release(before);
    }

    // Every page is in and the text layer holds enough words: the held lines,
    // then the rest of the book.
    std::vector<Chunk> finish(std::span<const SkipRange> ranges) {
        eprintln("[native] {} page segments", pages.size());
        for (const auto& line : held_) eprintln("{}", line);
        const size_t before = cutter_.chunks.size();
        for (; next_ <= pages.size(); ++next_) cutter_.cut(next_, pages[next_ - 1], in_skip_range(next_, ranges));
        cutter_.log_summary(page_count_);
        release(before);
        return std::move(cutter_.chunks);
    }

    std::vector<std::string> pages;
    uint64_t words = 0;

private:
    void release(size_t before) {
        if (cutter_.chunks.size() > before)
            on_chunks_(std::span<const Chunk>(cutter_.chunks).subspan(before));
    }

    PageCutter cutter_;
    uint64_t page_count_;
    const ChunkObserver& on_chunks_;
    bool confirmed_ = false;
    std::optional<std::optional<SkipRange>> toc_;
    uint64_t next_ = 1;  // the next page to cut
    std::vector<std::string> held_;
};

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

    PageCutter cutter(config, n, source_tag);
    for (size_t i = 0; i < n; ++i) cutter.cut(i + 1, pieces[i], in_skip_range(i + 1, skip_ranges));
    cutter.log_summary(total_pages);
    return std::move(cutter.chunks);
}

Result<ChunkedBook> chunk_book(const std::filesystem::path& pdf, const ChunkConfig& config,
                               const std::optional<OcrFallback>& ocr, const ChunkObserver& on_chunks,
                               const ExtractCancel& cancel) {
    log::info(kLogTarget, "Chunking: {}", pdf.string());
    ChunkedBook book;

    // The text layer, cut while it is read when someone waits for chunks.
    // The file is opened once: the page count comes with the open.
    std::optional<StreamingCut> streaming;
    bool opened = false;
    extract_mode::Native native;
    native.on_open = [&](uint64_t pages) {
        opened = true;
        book.page_count = pages;
        if (on_chunks) streaming.emplace(config, pages, on_chunks);
    };
    if (on_chunks) native.on_page = [&](std::string_view text) { streaming->page(text); };
    auto read = extract_pages(native, pdf, 0, nullptr, cancel);
    if (!read && !opened && !read.error().causes.empty()) {
        // The reader's own reason, without the context of the extraction.
        const auto& chain = read.error().causes;
        return fail(Error(chain.front(), std::vector<std::string>(chain.begin() + 1, chain.end())));
    }
    auto texts = TOMEVA_TRY(std::move(read));
    // A streamed cut has counted the words and keeps the pages itself.
    std::string joined = streaming ? std::string() : join_pages(texts);
    const uint64_t words = streaming ? streaming->words : count_words(joined);
    texts.clear();
    if (ocr) eprintln("[native] {} words from {} pages", words, book.page_count);

    book.source_tag = "native";
    if (words < kMinTextLayerWords) {
        if (!ocr) return fail(Error(std::string(kNoTextLayerMessage), ErrorKind::Scanned));
        eprintln("[chunk] only {} words \u2014 falling back to OCR ({} pages)\u2026", words, book.page_count);
        joined = join_pages(TOMEVA_TRY(extract_pages(extract_mode::Ocr{ocr->models_dir}, pdf, book.page_count,
                                              ocr->progress, ocr->cancel)));
        eprintln("[ocr] {} chars from {} pages", joined.size(), book.page_count);
        if (trim_white_space(joined).empty()) return fail(std::string(kOcrNoTextMessage));
        book.source_tag = "ocr";
        streaming.reset();
    }

    if (streaming) {
        // Extraction blanks control characters: the page texts hold no form
        // feed, so the streamed pages are those the joined text would give.
        const auto ranges = detect_skip_ranges(streaming->pages, false);
        book.chunks = streaming->finish(ranges);
        book.pages = std::move(streaming->pages);
        return book;
    }
    book.pages = split_pages(joined);
    const auto ranges = detect_skip_ranges(book.pages, book.source_tag == "ocr");
    book.chunks = chunk_pages(joined, config, book.page_count, book.source_tag, ranges);
    if (on_chunks) {
        on_chunks({});
        on_chunks(book.chunks);
    }
    return book;
}

Result<std::vector<Chunk>> chunk_pdf(const std::filesystem::path& pdf, const ChunkConfig& config) {
    auto book = TOMEVA_TRY(chunk_book(pdf, config));
    return std::move(book.chunks);
}

}  // namespace tomeva
