// Small PDF files for tests, written byte by byte with a correct xref table.
//
// Two fonts are defined on every page, both with WinAnsi encoding and an
// explicit width table, so that positions in tests are exact:
//   /F1  every glyph 500/1000 em wide (a piece of n characters at size s is
//        n * s / 2 points long)
//   /F2  every glyph 600/1000 em wide
//   /F3  as /F1, with a Unicode map that takes every code to the character
//        of the same number (code 12 becomes a form feed)
//
//   PdfDoc doc;
//   doc.pages.push_back(text_page({"First line", "Second line"}));
//   doc.pages.push_back({});                       // a page without text
//   doc.pages.push_back({.texts = {{72, 700, "Hi", 10}}});
//   doc.pages.push_back({.content = "BT /F1 10 Tf 72 700 Td [(A) -400 (B)] TJ ET"});
//   doc.pages.push_back({.content = "/Fm1 Do", .forms = {{"BT /F2 9 Tf 72 40 Td (Footer) Tj ET"}}});
//   doc.title = "My Book";                         // raw bytes of /Title
//   write_pdf(dir / "book.pdf", doc);
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tomeva::testkit {

// One string drawn with a single Tj at (x, y), in its own BT ... ET.
struct PdfText {
    double x = 72;
    double y = 720;
    std::string text;  // UTF-8; characters outside WinAnsi become '?'
    double size = 12;
    int font = 1;  // 1 or 2
};

// An image drawn over the whole page. Either 8-bit grey samples
// (width * height bytes) or the bytes of a JPEG file (grey or RGB).
struct PdfImage {
    int width = 0;
    int height = 0;
    std::string data;
    bool jpeg = false;
    int components = 1;  // JPEG only: 1 grey, 3 RGB
    bool mask = false;   // a stencil mask: `data` holds 1-bit rows, 0 paints
};

// A form XObject, named /Fm1, /Fm2 ... in the order of PdfPage::forms. It
// has no resources of its own, so it uses the page's (fonts and forms).
struct PdfForm {
    std::string content;                   // raw content-stream operators
    std::string matrix = "1 0 0 1 0 0";    // its /Matrix
};

struct PdfPage {
    std::vector<PdfText> texts;    // drawn first
    std::string content;           // raw content-stream operators, appended after the texts
    std::vector<PdfForm> forms;    // drawn only where `content` says "/Fm1 Do"
    std::optional<PdfImage> image; // drawn before the texts
    std::vector<PdfImage> images;  // more images, drawn after `image` in this order
    bool damaged = false;          // the page object is broken: reading this page fails
    double width = 612;
    double height = 792;
};

// The page tree above the pages.
enum class PdfTree {
    Flat,     // one node lists every page
    Chain,    // node k lists page k and node k + 1 (the last node only the last page): as deep as the pages
    Doubled,  // `tree_depth` nodes, each listing the node below it twice, above one node of the pages;
              // every node's /Count is the number of pages
};

struct PdfDoc {
    std::vector<PdfPage> pages;
    std::optional<std::string> title;  // raw bytes of the Info Title, written as a hex string
    std::optional<long long> declared_count;  // the root's /Count, when not the real one
    PdfTree tree = PdfTree::Flat;
    int tree_depth = 0;  // Doubled only
};

// The page trees that every reader must read whole, each node once: a chain
// as deep as its 60 pages, 40 nodes each listing the node below twice, and a
// root that claims two billion pages.
struct PageTreeCase {
    const char* name;
    size_t pages;
    PdfTree tree;
    int depth;
    std::optional<long long> declared;

    void shape(PdfDoc& doc) const {
        doc.tree = tree;
        doc.tree_depth = depth;
        doc.declared_count = declared;
    }
};
inline const PageTreeCase kPageTreeCases[] = {
    {"chain", 60, PdfTree::Chain, 0, std::nullopt},
    {"doubled", 1, PdfTree::Doubled, 40, std::nullopt},
    {"claim", 1, PdfTree::Flat, 0, 2000000000},
};

// The whole file.
std::string pdf_bytes(const PdfDoc& doc);
void write_pdf(const std::filesystem::path& path, const PdfDoc& doc);

// A page with one piece per line, from the top down, `size * 1.5` points apart.
PdfPage text_page(const std::vector<std::string>& lines, double size = 12);

// A document of text pages (see text_page), one list of lines per page.
PdfDoc text_doc(const std::vector<std::vector<std::string>>& pages, double size = 12);

// The lines of `pages` pages of `words` distinct words each, `per_line` words
// to a line joined by single spaces. Word w of page p (both from 0) is
// word(p, w).
using WordName = std::function<std::string(size_t page, size_t word)>;
std::vector<std::vector<std::string>> word_lines(size_t pages, size_t words, size_t per_line, const WordName& word);

// A literal string operand "( ... )" for raw content: UTF-8 turned into WinAnsi
// bytes, with the delimiters and non-printing bytes escaped.
std::string pdf_literal(std::string_view text);

// A grey image of the given size, white with a black frame, for image-only pages.
PdfImage grey_image(int width, int height);

}  // namespace tomeva::testkit
