// Word agreement of the built-in text reader with `pdftotext -raw` on real
// PDFs: the share of pdftotext's words that the built-in text glues to a
// neighbour (a missing space), and the native words cut out of one pdftotext
// word (an extra space).
//   extract_agreement [pdf]...   (default: five Debian PDFs and the rulebook sample)
#include <fmt/format.h>

#include <string>
#include <unordered_map>
#include <vector>

#include "extract/extractor.hpp"
#include "kit/args.hpp"
#include "kit/kit.hpp"
#include "support/words.hpp"

using namespace tomeva;

namespace {

struct Tally {
    size_t reference_words = 0;
    size_t glued = 0;  // reference words inside a glued native word
    size_t split = 0;  // native words that pdftotext has as one word
};

// Words of `a` that are not found in `b` but are the concatenation of two or
// more consecutive words of `b`; answers how many words of `b` they cover.
size_t joined_words(const std::vector<std::string_view>& a, const std::vector<std::string_view>& b) {
    std::unordered_map<std::string_view, size_t> count;
    std::unordered_map<std::string_view, std::vector<size_t>> at;
    for (size_t i = 0; i < b.size(); ++i) {
        ++count[b[i]];
        at[b[i]].push_back(i);
    }
    size_t covered = 0;
    for (auto w : a) {
        if (auto it = count.find(w); it != count.end() && it->second > 0) {
            --it->second;
            continue;
        }
        bool found = false;
        for (size_t len = 1; len < w.size() && !found; ++len) {
            auto it = at.find(w.substr(0, len));
            if (it == at.end()) continue;
            for (size_t start : it->second) {
                size_t used = 0, k = start;
                while (k < b.size() && used < w.size() && w.substr(used, b[k].size()) == b[k]) used += b[k++].size();
                if (used == w.size() && k - start >= 2) {
                    covered += k - start;
                    found = true;
                    break;
                }
            }
        }
    }
    return covered;
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::string> files = {
        "/usr/share/doc/texlive-doc/latex/lshort-english/lshort.pdf",
        "/usr/share/doc/texlive-doc/plain/impatient/book.pdf",
        "/usr/share/doc/texlive-doc/plain/texbytopic/TeXbyTopic.pdf",
        "/usr/share/doc/c++-annotations/cplusplus.pdf",
        "/usr/share/R/doc/manual/fullrefman.pdf",
        (testkit::fixture_dir() / "srd-sample.pdf").string(),
    };
    testkit::Args args(argc, argv, "usage: extract_agreement [pdf]...");
    if (!args.done()) files.clear();
    while (!args.done()) files.push_back(args.operand());
    Tally total;
    for (const auto& file : files) {
        auto native = extract_pages(extract_mode::Native{}, file, 0);
        if (!native) {
            fmt::print("{}: {}\n", file, native.error().full());
            return 1;
        }
        auto ref = testkit::run_program({"/usr/bin/pdftotext", "-raw", "-enc", "UTF-8", file, "-"});
        if (ref.status != 0) {
            fmt::print("{}: pdftotext failed\n", file);
            return 1;
        }
        auto ref_pages = split_form_feeds(ref.out);
        Tally t;
        for (size_t i = 0; i < native->size() && i < ref_pages.size(); ++i) {
            auto n = split_words((*native)[i]);
            auto r = split_words(ref_pages[i]);
            t.reference_words += r.size();
            t.glued += joined_words(n, r);
            t.split += joined_words(r, n);
        }
        fmt::print("{}: {} words, glued {} ({:.2f} %), split {} ({:.2f} %)\n", file, t.reference_words, t.glued,
                   100.0 * double(t.glued) / double(t.reference_words), t.split,
                   100.0 * double(t.split) / double(t.reference_words));
        total.reference_words += t.reference_words;
        total.glued += t.glued;
        total.split += t.split;
    }
    fmt::print("all: {} words, glued {} ({:.2f} %), split {} ({:.2f} %)\n", total.reference_words, total.glued,
               100.0 * double(total.glued) / double(total.reference_words), total.split,
               100.0 * double(total.split) / double(total.reference_words));
}
