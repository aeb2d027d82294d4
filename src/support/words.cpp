/*
 * Splits, counts, trims and recases UTF-8 text. Word boundaries come from is_white_space applied
 * to characters decoded by next_code_point, so invalid bytes count as part of a word. The
 * splitting and trimming functions return views into the caller's text, which must outlive them;
 * the case functions return new strings.
 */
#include "support/words.hpp"

#include <unicode/uchar.h>
#include <unicode/ucasemap.h>

#include "support/utf8.hpp"

namespace tomeva {

bool is_white_space(char32_t cp) {
    if (cp < 0x80) return cp == ' ' || (cp >= 0x09 && cp <= 0x0D);
    return u_isUWhiteSpace(UChar32(cp));
}

std::vector<std::string_view> split_words(std::string_view text) {
    std::vector<std::string_view> out;
    size_t i = 0, start = std::string_view::npos;
    while (i < text.size()) {
        size_t at = i;
        char32_t cp = next_code_point(text, i);
        if (is_white_space(cp)) {
            if (start != std::string_view::npos) {
                // The word ends at the separator's first byte; i is already past it.
                out.push_back(text.substr(start, at - start));
                start = std::string_view::npos;
            }
        } else if (start == std::string_view::npos) {
            start = at;
        }
    }
    if (start != std::string_view::npos) out.push_back(text.substr(start));
    return out;
}

// Gives the size split_words would have, without building the list: a word is counted at its first
// character, when in_word is still false.
size_t count_words(std::string_view text) {
    size_t n = 0, i = 0;
    bool in_word = false;
    while (i < text.size()) {
        auto c = static_cast<unsigned char>(text[i]);
        bool ws;
        if (c < 0x80) {
            ws = is_white_space(c);
            ++i;
        } else {
            ws = is_white_space(next_code_point(text, i));
        }
        if (!ws && !in_word) ++n;
        in_word = !ws;
    }
    return n;
}

std::string first_words(std::string_view text, size_t n) {
    auto words = split_words(text);
    // Text with n words or fewer comes back unchanged, spacing included; a longer one is cut and
    // joined with single spaces.
    if (words.size() <= n) return std::string(text);
    std::string out;
    for (size_t k = 0; k < n; ++k) {
        if (k) out += ' ';
        out += words[k];
    }
    return out;
}

std::string_view trim_white_space(std::string_view text) {
    size_t first = 0;
    while (first < text.size()) {
        size_t next = first;
        if (!is_white_space(next_code_point(text, next))) break;
        first = next;
    }
    size_t end = text.size();
    while (end > first) {
        // Steps back by whole characters, so a space of several bytes goes at once: in 61 E3 80 80
        // the end moves from 4 to 1. The bound at first leaves an empty view for text that is all
        // white space.
        size_t lead = utf8_char_start(text, end - 1);
        size_t next = lead;
        if (!is_white_space(next_code_point(text, next))) break;
        end = lead;
    }
    return text.substr(first, end - first);
}

namespace {

using Utf8Mapper = int32_t (*)(const UCaseMap*, char*, int32_t, const char*, int32_t, UErrorCode*);

std::string map_case(std::string_view text, Utf8Mapper mapper) {
    UErrorCode err = U_ZERO_ERROR;
    UCaseMap* map = ucasemap_open("", 0, &err);
    if (U_FAILURE(err)) return std::string(text);
    // Case mapping can lengthen text, so the first try has spare room: 10 bytes get 10 + 5 + 16 =
    // 31. If that is too small, ICU reports the length needed and the second try uses exactly
    // that.
    std::string out(text.size() + text.size() / 2 + 16, '\0');
    for (int attempt = 0; attempt < 2; ++attempt) {
        // ICU calls do nothing when entered with a failure code, so the overflow of the first try
        // must be cleared.
        err = U_ZERO_ERROR;
        int32_t n = mapper(map, out.data(), int32_t(out.size()), text.data(), int32_t(text.size()), &err);
        if (err == U_BUFFER_OVERFLOW_ERROR) {
            out.assign(size_t(n), '\0');
            continue;
        }
        if (U_FAILURE(err)) break;
        out.resize(size_t(n));
        ucasemap_close(map);
        return out;
    }
    ucasemap_close(map);
    // On failure the caller gets the text with its case unchanged, not an error.
    return std::string(text);
}

}  // namespace

std::string lower_case(std::string_view text) {
    std::string out(text);
    bool ascii = true;
    for (char& c : out) {
        if (static_cast<unsigned char>(c) >= 0x80) {
            ascii = false;
            break;
        }
        if (c >= 'A' && c <= 'Z') c = char(c + ('a' - 'A'));
    }
    if (ascii) return out;
    // Starts again from text, since out is lowered only up to the first non-ASCII byte.
    return map_case(text, ucasemap_utf8ToLower);
}

std::string upper_case(std::string_view text) { return map_case(text, ucasemap_utf8ToUpper); }

void blank_control_chars(std::string& text) {
    for (char& c : text)
        if (is_blanked_control(char32_t(static_cast<unsigned char>(c)))) c = ' ';
}

std::vector<std::string_view> split_form_feeds(std::string_view text) {
    std::vector<std::string_view> pieces;
    for (size_t pos = 0;;) {
        size_t ff = text.find('\f', pos);
        if (ff == std::string_view::npos) {
            pieces.push_back(text.substr(pos));
            return pieces;
        }
        // Empty pieces are kept, so the pieces are one more than the form feeds: "a\f\fb" gives
        // "a", "" and "b", and empty text gives one empty piece.
        pieces.push_back(text.substr(pos, ff - pos));
        pos = ff + 1;
    }
}

}  // namespace tomeva
