// Section tagging: page detectors for twelve kinds of rulebook section, and
// the flags and page ranges they leave in a book store.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "index/store.hpp"
#include "support/error.hpp"
#include "support/sqlite.hpp"

namespace tomeva {

// A detector's verdict on one page at position p = index / page count:
// nothing when the page lies outside the detector's window, has too few
// lines or is rejected by a rule; otherwise its score.
using PageScoreFn = std::optional<float> (*)(std::string_view page, float position);

struct SectionDetector {
    SectionKind kind;
    float threshold;  // a page is accepted when its score reaches it
    PageScoreFn score;
};

// Rules sections.
extern const SectionDetector kChargenDetector;
extern const SectionDetector kLexiconDetector;
extern const SectionDetector kSystemTraitDetector;
extern const SectionDetector kCoreMechanicDetector;
extern const SectionDetector kConditionDetector;
extern const SectionDetector kClassFeatureDetector;
extern const SectionDetector kItemCreationDetector;
// Catalogue sections.
extern const SectionDetector kAntagonistDetector;
extern const SectionDetector kBestiaryDetector;
extern const SectionDetector kEquipmentDetector;
extern const SectionDetector kSpellListDetector;
extern const SectionDetector kItemCatalogueDetector;

// Runs a detector over a book's page texts: the 1-based numbers of the
// accepted pages, ascending. Each accepted page writes
// "[<tag>] page <n> score <s>" to standard error.
std::vector<uint64_t> detect_section_pages(const SectionDetector& detector, std::span<const std::string> pages);

// Each detector by its own name; tagging runs the same detectors from its
// rule table through detect_section_pages.
std::vector<uint64_t> detect_chargen_pages(std::span<const std::string> pages);
std::vector<uint64_t> detect_lexicon_pages(std::span<const std::string> pages);
std::vector<uint64_t> detect_system_trait_pages(std::span<const std::string> pages);
std::vector<uint64_t> detect_core_mechanic_pages(std::span<const std::string> pages);
std::vector<uint64_t> detect_condition_pages(std::span<const std::string> pages);
std::vector<uint64_t> detect_class_feature_pages(std::span<const std::string> pages);
std::vector<uint64_t> detect_item_creation_pages(std::span<const std::string> pages);
std::vector<uint64_t> detect_antagonist_pages(std::span<const std::string> pages);
std::vector<uint64_t> detect_bestiary_pages(std::span<const std::string> pages);
std::vector<uint64_t> detect_equipment_pages(std::span<const std::string> pages);
std::vector<uint64_t> detect_spell_list_pages(std::span<const std::string> pages);
std::vector<uint64_t> detect_item_catalogue_pages(std::span<const std::string> pages);

// Widens an ascending page list: a page at most `width` after the previous
// kept page brings every page between them along.
std::vector<uint64_t> fill_page_gaps(std::span<const uint64_t> pages, uint64_t width);

// Character-creation pages of the book, gap-filled with width 3.
std::vector<uint64_t> tag_chargen_pages(std::span<const std::string> pages);

// "[12, 13, 14]"
std::string format_page_list(std::span<const uint64_t> pages);

// Sets the kind's flag on every chunk of the listed pages, in one
// transaction (rolled back on failure): the number of chunk rows changed,
// or the first database error.
Result<uint64_t> set_section_flag(const db::Db& store, SectionKind kind, std::span<const uint64_t> pages);

// Writes "<tag>_page_start", "<tag>_page_end" and "<tag>_page_count" for a
// non-empty page list, when the store has `index_meta`; failures are
// silent.
void record_section_pages(const db::Db& store, SectionKind kind, std::span<const uint64_t> pages);

// The character-creation flags; an empty list changes nothing and opens no
// transaction.
Result<uint64_t> write_chargen_flags(const db::Db& store, std::span<const uint64_t> pages);

// The chargen_page_start/_end/_count rows, when the store has `index_meta`;
// stops at the first failing insert.
Status record_chargen_pages(const db::Db& store, std::span<const uint64_t> pages);

// Detects, flags and records the eleven section kinds after character
// creation, one after the other, with their "[<tag>] ..." lines. Failures
// are printed and never stop the next kind; once `stopped` answers true no
// further kind is begun.
void tag_sections(const db::Db& store, std::span<const std::string> pages,
                  const std::function<bool()>& stopped = {});

// Adds the eleven flag columns that the schema lacks; the first failure
// stops the chain and prints "[section_tags] column init failed: {}".
void ensure_section_flag_columns(const db::Db& store);

// Character-creation tagging as an index run performs it: detection (no
// store needed), the "[chargen]" lines, then the flag and range writes
// inside `with_store`.
void run_chargen_tagging(std::span<const std::string> pages, const WithStore& with_store);

}  // namespace tomeva
