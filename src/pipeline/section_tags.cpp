/*
 * Finds the pages of a book that belong to a given kind of section, by scoring each page on its
 * text and its position in the book. The per-kind functions all pass their own detector to one
 * shared loop, which keeps the pages that reach the detector's threshold as ascending 1-based
 * numbers; for chargen, short gaps in that list can then be closed. The frame functions above the
 * loop supply the text work: lowering, line splitting and a multi-phrase search. The search tables
 * are built once in the matcher's constructor and only read by a scan, which keeps its counters
 * local, so one matcher can serve many pages.
 */
#include "pipeline/section_tags.hpp"

#include <unicode/bytestream.h>
#include <unicode/casemap.h>

#include <cstring>

#include "pipeline/section_tags_frame.hpp"
#include "support/log.hpp"
#include "support/words.hpp"

namespace tomeva {

namespace section_frame {

std::string lower_text(std::string_view text) {
    bool ascii = std::all_of(text.begin(), text.end(), [](char c) { return (unsigned char)c < 0x80; });
    if (ascii) {
        std::string out(text);
        for (char& c : out)
            if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
        return out;
    }
    // The lowered text can differ in byte length from the input, so offsets into one don't carry
    // over to the other. The empty locale selects the root rules, which keeps the result
    // independent of the machine's language. If ICU fails, the text comes back unlowered.
    std::string out;
    out.reserve(text.size());
    icu::StringByteSink<std::string> sink(&out);
    UErrorCode err = U_ZERO_ERROR;
    icu::CaseMap::utf8ToLower("", 0, icu::StringPiece(text.data(), int32_t(text.size())), sink, nullptr, err);
    if (U_FAILURE(err)) return std::string(text);
    return out;
}

// The lines are views into `text`, which must outlive them.
std::vector<std::string_view> page_lines(std::string_view text) {
    std::vector<std::string_view> out;
    size_t start = 0;
    // With `<=`, a text ending in a line break takes one more turn on an empty rest, which is then
    // dropped.
    while (start <= text.size()) {
        size_t nl = text.find('\n', start);
        size_t end = nl == std::string_view::npos ? text.size() : nl;
        std::string_view line = trim_white_space(text.substr(start, end - start));
        if (!line.empty()) out.push_back(line);
        if (nl == std::string_view::npos) break;
        start = nl + 1;
    }
    return out;
}

// Only views of the phrases are kept, so the keyword text must outlive the matcher.
PhraseMatcher::PhraseMatcher(std::initializer_list<Phrases> lists) : lists_(lists.size()) {
    std::vector<Phrase> all;
    uint32_t list = 0;
    for (auto l : lists) {
        for (auto p : l) {
            size_t k = std::min<size_t>(p.size(), 8);
            uint64_t head = 0;
            std::memcpy(&head, p.data(), k);
            // Covers the bytes the phrase fills: three bytes give 0xFFFFFF. Eight need their own
            // case, because shifting a 64-bit value by 64 is undefined.
            uint64_t mask = k == 8 ? ~uint64_t(0) : (uint64_t(1) << (8 * k)) - 1;
            all.push_back({p, list, head, mask});
        }
        ++list;
    }
    auto key = [](std::string_view p) { return uint32_t((unsigned char)p[0]) << 8 | (unsigned char)p[1]; };
    std::stable_sort(all.begin(), all.end(), [&](const Phrase& a, const Phrase& b) { return key(a.text) < key(b.text); });
    phrases_ = std::move(all);
    bucket_start_.assign(65537, 0);
    bucket_used_.assign(65536 / 64, 0);
    for (const auto& p : phrases_) {
        ++bucket_start_[key(p.text) + 1];
        bucket_used_[key(p.text) / 64] |= uint64_t(1) << (key(p.text) % 64);
    }
    // Turns the counts, stored one slot up, into offsets: bucket k runs from bucket_start_[k] up
    // to, not including, bucket_start_[k + 1].
    for (size_t k = 1; k < bucket_start_.size(); ++k) bucket_start_[k] += bucket_start_[k - 1];
}

std::vector<ListHits> PhraseMatcher::scan(std::string_view text) const {
    std::vector<ListHits> hits(lists_);
    std::vector<uint32_t> last_line(lists_, UINT32_MAX);
    std::vector<char> found(phrases_.size(), 0);
    const auto* b = reinterpret_cast<const unsigned char*>(text.data());
    const size_t n = text.size();
    uint32_t line = 0;
    for (size_t i = 0; i + 1 < n; ++i) {
        if (b[i] == '\n') {
            ++line;
            continue;
        }
        uint32_t k = uint32_t(b[i]) << 8 | b[i + 1];
        if (!(bucket_used_[k / 64] >> (k % 64) & 1)) continue;
        // Near the end fewer than eight bytes remain; the rest stay zero, and the length test
        // below rejects phrases that would run past the text.
        uint64_t word = 0;
        std::memcpy(&word, b + i, std::min<size_t>(8, n - i));
        // Goes through the whole bucket without stopping at a match, since a phrase and a longer
        // one starting with it can both occur here.
        for (uint32_t c = bucket_start_[k]; c < bucket_start_[k + 1]; ++c) {
            const auto& ph = phrases_[c];
            if ((word & ph.mask) != ph.head || ph.text.size() > n - i) continue;
            if (ph.text.size() > 8 && std::memcmp(b + i + 8, ph.text.data() + 8, ph.text.size() - 8) != 0) continue;
            auto& h = hits[ph.list];
            if (!found[c]) {
                found[c] = 1;
                ++h.distinct;
            }
            if (last_line[ph.list] != line) {
                last_line[ph.list] = line;
                ++h.lines;
            }
        }
    }
    return hits;
}

}  // namespace section_frame

std::vector<uint64_t> detect_section_pages(const SectionDetector& detector, std::span<const std::string> pages) {
    std::vector<uint64_t> accepted;
    const float n = float(pages.size());
    for (size_t i = 0; i < pages.size(); ++i) {
        // The position runs from 0 for the first page to just under 1 for the last.
        auto score = detector.score(pages[i], float(i) / n);
        if (!score || *score < detector.threshold) continue;
        eprintln("[{}] page {} score {:.2f}", detector.tag, i + 1, *score);
        accepted.push_back(i + 1);
    }
    return accepted;
}

std::vector<uint64_t> detect_chargen_pages(std::span<const std::string> p) { return detect_section_pages(kChargenDetector, p); }
std::vector<uint64_t> detect_lexicon_pages(std::span<const std::string> p) { return detect_section_pages(kLexiconDetector, p); }
std::vector<uint64_t> detect_system_trait_pages(std::span<const std::string> p) {
    return detect_section_pages(kSystemTraitDetector, p);
}
std::vector<uint64_t> detect_core_mechanic_pages(std::span<const std::string> p) {
    return detect_section_pages(kCoreMechanicDetector, p);
}
std::vector<uint64_t> detect_condition_pages(std::span<const std::string> p) {
    return detect_section_pages(kConditionDetector, p);
}
std::vector<uint64_t> detect_class_feature_pages(std::span<const std::string> p) {
    return detect_section_pages(kClassFeatureDetector, p);
}
std::vector<uint64_t> detect_item_creation_pages(std::span<const std::string> p) {
    return detect_section_pages(kItemCreationDetector, p);
}
std::vector<uint64_t> detect_antagonist_pages(std::span<const std::string> p) {
    return detect_section_pages(kAntagonistDetector, p);
}
std::vector<uint64_t> detect_bestiary_pages(std::span<const std::string> p) {
    return detect_section_pages(kBestiaryDetector, p);
}
std::vector<uint64_t> detect_equipment_pages(std::span<const std::string> p) {
    return detect_section_pages(kEquipmentDetector, p);
}
std::vector<uint64_t> detect_spell_list_pages(std::span<const std::string> p) {
    return detect_section_pages(kSpellListDetector, p);
}
std::vector<uint64_t> detect_item_catalogue_pages(std::span<const std::string> p) {
    return detect_section_pages(kItemCatalogueDetector, p);
}

// Expects ascending pages. With width 3, pages 5 and 8 become 5, 6, 7, 8, while 5 and 9 stay
// apart, so at most width - 1 missing pages are filled in. A repeated page stays repeated.
std::vector<uint64_t> fill_page_gaps(std::span<const uint64_t> pages, uint64_t width) {
    if (pages.size() < 2) return {pages.begin(), pages.end()};
    std::vector<uint64_t> out;
    for (uint64_t p : pages) {
        if (!out.empty() && p <= out.back() + width)
            for (uint64_t q = out.back() + 1; q < p; ++q) out.push_back(q);
        out.push_back(p);
    }
    return out;
}

std::vector<uint64_t> tag_chargen_pages(std::span<const std::string> pages) {
    return fill_page_gaps(detect_chargen_pages(pages), 3);
}

// Pages 3, 4 and 7 give "[3, 4, 7]"; no pages give "[]".
std::string format_page_list(std::span<const uint64_t> pages) {
    std::string out = "[";
    for (size_t i = 0; i < pages.size(); ++i) {
        if (i) out += ", ";
        out += std::to_string(pages[i]);
    }
    return out + "]";
}

}  // namespace tomeva
