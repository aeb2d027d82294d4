// Page filters: the table of contents at the front of a book and the
// back-of-book index at its end, kept out of chunking.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tomeva {

// (first page, last page), 1-based, both included.
using SkipRange = std::pair<uint64_t, uint64_t>;

// A page split at "\n" (a "\r" before the "\n" belongs to the break), each
// line trimmed, empty lines dropped.
std::vector<std::string_view> page_lines(std::string_view page);

// A word that, without its trailing commas, is non-empty and all digits 0-9.
bool is_numeric_word(std::string_view word);

// Whether the line looks like an entry of a back-of-book index.
bool parse_index_entry(std::string_view line);

// Whether the page looks like a table-of-contents page.
bool is_toc_page(std::string_view page);

// The first and last table-of-contents page among the first pages.
std::optional<SkipRange> detect_toc_pages(std::span<const std::string> pages);
// The same for a book of `page_count` pages of which `pages` holds the first
// toc_window(page_count) or more.
std::optional<SkipRange> detect_toc_pages(std::span<const std::string> pages, uint64_t page_count);
// How many of the first pages the contents are looked for in.
uint64_t toc_window(uint64_t page_count);
// The last page before the part of the book a back-of-book index is looked
// for in: no index range reaches this page or any before it.
uint64_t last_page_before_back_index(uint64_t page_count);

// The widest run of index-like pages among the last fifth of the book;
// never a single page.
std::optional<SkipRange> detect_back_index(std::span<const std::string> pages);

// The chunker's skip ranges: the back-index range, then the contents range,
// each announced with a "[chunk] skipping ..." line (marked "(OCR)" for OCR
// pages).
std::vector<SkipRange> detect_skip_ranges(std::span<const std::string> pages, bool ocr);

}  // namespace tomeva
