// Section tagging and back-of-book term extraction for one book, on a store
// holding the book's chunks.
//   tagging_bench [pdf]   (default: the R reference manual, 2415 pages)
// The detectors' lines go to standard error; redirect it to keep the report
// readable.
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "extract/extractor.hpp"
#include "index/chunk.hpp"
#include "index/section_tags.hpp"
#include "index/store.hpp"
#include "index/terms.hpp"
#include "kit/args.hpp"
#include "kit/kit.hpp"

using namespace tomeva;
using Clock = std::chrono::steady_clock;

namespace {

double ms_since(Clock::time_point t) { return std::chrono::duration<double, std::milli>(Clock::now() - t).count(); }

// Page texts through the built-in reader, or pdftotext where it is missing.
std::vector<std::string> book_pages(const std::string& pdf, const char*& reader) {
    // Both the page count and the extraction have to succeed for the built-in reader to be used.
    // If either fails, control falls through to pdftotext, and reader names the way taken for the
    // report.
    if (auto n = count_pdf_pages(pdf)) {
        if (auto pages = extract_pages(extract_mode::Native{}, pdf, *n)) {
            reader = "built-in reader";
            return *pages;
        }
    }
    reader = "pdftotext";
    auto r = testkit::run_program({"/usr/bin/pdftotext", "-q", pdf, "-"});
    // The exit status is not looked at here: the caller turns away a book of fewer than two pages.
    std::string text = std::move(r.out);
    if (text.ends_with('\f')) text.pop_back();  // one form feed after every page
    return split_pages(text);
}

}  // namespace

int main(int argc, char** argv) {
    testkit::Args args(argc, argv, "usage: tagging_bench [pdf]   (default: the R reference manual)");
    const std::string pdf = args.done() ? "/usr/share/R/doc/manual/fullrefman.pdf" : args.operand();
    args.end();
    const char* reader = "";
    auto pages = book_pages(pdf, reader);
    if (pages.size() < 2) {
        std::fprintf(stderr, "cannot read %s\n", pdf.c_str());
        return 1;
    }
    std::string text;
    for (size_t i = 0; i < pages.size(); ++i) {
        // Puts the pages back into one text with a form feed between neighbours and none at the
        // end: three pages get two form feeds. This is the form in which pdftotext output reaches
        // split_pages above.
        if (i) text += '\f';
        text += pages[i];
    }
    auto chunks = chunk_pages(text, ChunkConfig{}, pages.size(), "native", detect_skip_ranges(pages, false));

    // Nothing in this program searches by vector, so a width of 8 and one constant vector for all
    // chunks are enough to fill the store.
    constexpr uint64_t kWidth = 8;
    testkit::TempDir dir;
    auto store = create_store(dir / "bench.db", "bench.pdf", kWidth);
    if (!store || !create_term_tables(*store)) {
        std::fprintf(stderr, "store creation failed\n");
        return 1;
    }
    // The columns have to exist before the tagging writes its flags and before the count below
    // names them.
    ensure_section_flag_columns(*store);
    const std::vector<float> vec(kWidth, 0.25f);
    for (size_t start = 0; start < chunks.size(); start += 16) {
        std::vector<ChunkVector> batch;
        // Points into chunks, which stays unchanged until the store is filled.
        for (size_t i = start; i < std::min(chunks.size(), start + 16); ++i) batch.push_back({&chunks[i], vec});
        if (!store_chunk_batch(*store, batch)) return 1;
    }

    auto t0 = Clock::now();
    // The tagging hands its database work to this callback, which runs it at once on the open
    // store, so the time covers detecting and writing.
    run_chargen_tagging(pages, [&](const auto& work) { work(*store); });
    tag_sections(*store, pages);
    double tag_ms = ms_since(t0);

    auto t1 = Clock::now();
    auto terms = extract_index_terms(pages);
    // False both when no terms were found and when writing them failed; the report tells the two
    // apart by testing terms as well.
    bool written = terms && write_terms(*store, *terms);
    double term_ms = ms_since(t1);

    // The flags are added up before the comparison, so a chunk with two flags is counted once. In
    // SQL a NULL in one of the columns makes the sum NULL, and such a row is not counted.
    auto flagged = store->prepare(
        "SELECT COUNT(*) FROM chunks WHERE is_chargen + is_lexicon + is_system_trait + is_core_mechanic + "
        "is_antagonist + is_item_creation + is_item_catalogue + is_spell_list + is_equipment + is_class_feature + "
        "is_condition + is_bestiary > 0");
    // COUNT gives one row even for an empty table; -1 stands for a statement that could not be
    // prepared.
    int64_t flagged_chunks = flagged && *flagged->step() ? flagged->col_int(0) : -1;

    std::printf("%s: %zu pages (%s), %.1f MB of text, %zu chunks\n", pdf.c_str(), pages.size(), reader,
                double(text.size()) / 1e6, chunks.size());
    std::printf("tagging (chargen + 11 kinds, flags and ranges): %.1f ms, %lld chunks flagged\n", tag_ms,
                (long long)flagged_chunks);
    std::printf("term extraction + write: %.1f ms, %zu terms%s\n", term_ms, terms ? terms->terms.size() : 0,
                terms && !written ? " (write failed)" : "");
    std::printf("together: %.1f ms (target < 1000 ms)\n", tag_ms + term_ms);
    return 0;
}
