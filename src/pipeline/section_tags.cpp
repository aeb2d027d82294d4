#include "pipeline/section_tags.hpp"

#include <unicode/bytestream.h>
#include <unicode/casemap.h>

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
    std::string out;
    out.reserve(text.size());
    icu::StringByteSink<std::string> sink(&out);
    UErrorCode err = U_ZERO_ERROR;
    icu::CaseMap::utf8ToLower("", 0, icu::StringPiece(text.data(), int32_t(text.size())), sink, nullptr, err);
    if (U_FAILURE(err)) return std::string(text);
    return out;
}

std::vector<std::string_view> page_lines(std::string_view text) {
    std::vector<std::string_view> out;
    size_t start = 0;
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

std::vector<std::string> lower_lines(std::span<const std::string_view> lines) {
    std::vector<std::string> out;
    out.reserve(lines.size());
    for (auto line : lines) out.push_back(lower_text(line));
    return out;
}

bool any_of(std::string_view lowered, Phrases phrases) {
    for (auto p : phrases)
        if (lowered.find(p) != std::string_view::npos) return true;
    return false;
}

uint32_t count_of(std::string_view lowered, Phrases phrases) {
    uint32_t n = 0;
    for (auto p : phrases)
        if (lowered.find(p) != std::string_view::npos) ++n;
    return n;
}

uint32_t lines_with_any(std::span<const std::string> lowered_lines, Phrases phrases) {
    uint32_t n = 0;
    for (const auto& line : lowered_lines)
        if (any_of(line, phrases)) ++n;
    return n;
}

}  // namespace section_frame

std::vector<uint64_t> detect_section_pages(const SectionDetector& detector, std::span<const std::string> pages) {
    std::vector<uint64_t> accepted;
    const float n = float(pages.size());
    for (size_t i = 0; i < pages.size(); ++i) {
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

std::string format_page_list(std::span<const uint64_t> pages) {
    std::string out = "[";
    for (size_t i = 0; i < pages.size(); ++i) {
        if (i) out += ", ";
        out += std::to_string(pages[i]);
    }
    return out + "]";
}

}  // namespace tomeva
