#include "index/page_filters.hpp"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <unordered_map>

#include "support/log.hpp"
#include "support/utf8.hpp"
#include "support/words.hpp"

namespace tomeva {

namespace {

bool is_ascii_letter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

bool all_digits(std::string_view s) {
    for (char c : s)
        if (!is_digit(c)) return false;
    return true;
}

std::string_view strip_trailing_commas(std::string_view w) {
    while (!w.empty() && w.back() == ',') w.remove_suffix(1);
    return w;
}

// An unsigned 64-bit decimal with one optional leading "+".
std::optional<uint64_t> parse_u64(std::string_view s) {
    if (!s.empty() && s.front() == '+') s.remove_prefix(1);
    if (s.empty()) return std::nullopt;
    uint64_t v = 0;
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
    return v;
}

bool equals_ascii_ignore_case(std::string_view a, std::string_view lower_b) {
    if (a.size() != lower_b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        char c = a[i];
        if (c >= 'A' && c <= 'Z') c = char(c + ('a' - 'A'));
        if (c != lower_b[i]) return false;
    }
    return true;
}

// Part of a page-number list: digits, spaces, commas and dashes.
bool is_page_list_char(char32_t cp) {
    return (cp >= '0' && cp <= '9') || cp == ' ' || cp == ',' || cp == '-' || cp == 0x2013 || cp == 0x2014;
}

bool has_contents_heading(std::string_view page, std::string_view first_line) {
    std::string lower = lower_case(page);
    return lower.find("table of contents") != std::string::npos || lower.starts_with("contents") ||
           lower.find("\ncontents\n") != std::string::npos || equals_ascii_ignore_case(first_line, "contents");
}

bool is_toc_line(std::string_view line) {
    if (line.empty() || !is_ascii_letter(line.front())) return false;
    auto words = split_words(line);
    if (words.size() < 2) return false;
    std::string_view last = words.back();
    if (!all_digits(last)) return false;
    auto value = parse_u64(last);
    if (!value || *value < 1 || *value > 2000) return false;
    for (std::string_view w : words)
        if (w.ends_with(',') && all_digits(strip_trailing_commas(w))) return false;
    return true;
}

bool is_back_index_page(std::string_view page) {
    auto lines = page_lines(page);
    if (lines.size() < 8) return false;
    size_t entries = 0;
    bool initials[26] = {};
    size_t distinct = 0;
    for (std::string_view line : lines) {
        if (parse_index_entry(line)) ++entries;
        char c = line.front();
        if (!is_ascii_letter(c)) continue;
        int k = (c >= 'a' ? c - 'a' : c - 'A');
        if (!initials[k]) {
            initials[k] = true;
            ++distinct;
        }
    }
    return float(entries) / float(lines.size()) >= 0.4f && distinct >= 3;
}

}  // namespace

std::vector<std::string_view> page_lines(std::string_view page) {
    std::vector<std::string_view> lines;
    size_t pos = 0;
    for (;;) {
        size_t nl = page.find('\n', pos);
        size_t end = nl == std::string_view::npos ? page.size() : nl;
        std::string_view line = trim_white_space(page.substr(pos, end - pos));
        if (!line.empty()) lines.push_back(line);
        if (nl == std::string_view::npos) return lines;
        pos = nl + 1;
    }
}

bool is_numeric_word(std::string_view word) {
    std::string_view w = strip_trailing_commas(word);
    return !w.empty() && all_digits(w);
}

bool parse_index_entry(std::string_view line) {
    std::string_view t = trim_white_space(line);
    if (t.empty() || !is_ascii_letter(t.front())) return false;
    if (lower_case(t).find(" see ") != std::string::npos) return true;

    auto words = split_words(t);
    if (words.size() < 2) return false;
    size_t i = 0;
    while (i < words.size() && !is_numeric_word(words[i])) ++i;
    if (i == words.size() || i > 6) return false;

    std::string pages_part;
    for (size_t k = i; k < words.size(); ++k) {
        if (k > i) pages_part += ' ';
        pages_part += words[k];
    }
    size_t other = 0;
    for (size_t at = 0; at < pages_part.size();)
        if (!is_page_list_char(next_code_point(pages_part, at))) ++other;
    size_t len = pages_part.size() < 1 ? 1 : pages_part.size();
    if (float(other) / float(len) >= 0.15f) return false;

    size_t numbers = 0;
    uint64_t only = 0;
    for (size_t k = i; k < words.size(); ++k) {
        if (auto v = parse_u64(strip_trailing_commas(words[k]))) {
            ++numbers;
            only = *v;
        }
    }
    return !(numbers == 1 && only <= 10);
}

bool is_toc_page(std::string_view page) {
    auto lines = page_lines(page);
    if (lines.size() < 4) return false;
    if (has_contents_heading(page, lines.front())) return true;
    size_t toc_lines = 0;
    for (std::string_view line : lines)
        if (is_toc_line(line)) ++toc_lines;
    return float(toc_lines) / float(lines.size()) >= 0.45f;
}

uint64_t toc_window(uint64_t page_count) {
    uint64_t w = uint64_t(float(page_count) * 0.08f);
    if (w < 6) w = 5;
    return page_count < w ? page_count : w;
}

uint64_t last_page_before_back_index(uint64_t page_count) { return uint64_t(float(page_count) * 0.8f); }

std::optional<SkipRange> detect_toc_pages(std::span<const std::string> pages) {
    return detect_toc_pages(pages, pages.size());
}

std::optional<SkipRange> detect_toc_pages(std::span<const std::string> pages, uint64_t page_count) {
    const uint64_t window = std::min<uint64_t>(toc_window(page_count), pages.size());
    std::optional<SkipRange> range;
    for (uint64_t p = 1; p <= window; ++p) {
        if (!is_toc_page(pages[p - 1])) continue;
        if (!range)
            range = SkipRange{p, p};
        else
            range->second = p;
    }
    return range;
}

std::optional<SkipRange> detect_back_index(std::span<const std::string> pages) {
    const uint64_t n = pages.size();
    if (n == 0) return std::nullopt;
    const uint64_t m = last_page_before_back_index(n);

    std::optional<SkipRange> best, run;
    auto close_run = [&] {
        if (run && (!best || run->second - run->first >= best->second - best->first)) best = run;
    };
    for (uint64_t p = m + 1; p <= n; ++p) {
        if (!is_back_index_page(pages[p - 1])) continue;
        if (run && p <= run->second + 2) {
            run->second = p;
        } else {
            close_run();
            run = SkipRange{p, p};
        }
    }
    close_run();
    if (!best || best->first == best->second) return std::nullopt;
    return best;
}

std::vector<SkipRange> detect_skip_ranges(std::span<const std::string> pages, bool ocr) {
    std::string_view mark = ocr ? " (OCR)" : "";
    std::vector<SkipRange> ranges;
    if (auto index = detect_back_index(pages)) {
        eprintln("[chunk] skipping back-index pages {}–{} from embedding{}", index->first, index->second, mark);
        ranges.push_back(*index);
    }
    if (auto toc = detect_toc_pages(pages)) {
        eprintln("[chunk] skipping TOC pages {}–{} from embedding{}", toc->first, toc->second, mark);
        ranges.push_back(*toc);
    }
    return ranges;
}

}  // namespace tomeva
