/*
 * Turns a PdfDoc into the bytes of a complete PDF 1.4 file. pdf_bytes reserves object numbers for
 * the catalogue and the page-tree nodes, because pages refer to them before their bodies are
 * known, then adds fonts, forms, images, content streams and pages, and last fills in the reserved
 * bodies. Writer holds the bodies by number and lays them out with the xref table and trailer.
 * Strings reach a content stream through win_ansi and pdf_literal; the other public functions just
 * build the page, image and document values that go in.
 */
#include "kit/pdf_fixture.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "kit/kit.hpp"
#include "support/utf8.hpp"

namespace tomeva::testkit {

namespace {

// WinAnsi bytes 0x80-0x9F and the characters they stand for.
constexpr std::pair<char32_t, unsigned char> kWinAnsiHigh[] = {
    {0x20AC, 0x80}, {0x201A, 0x82}, {0x0192, 0x83}, {0x201E, 0x84}, {0x2026, 0x85}, {0x2020, 0x86},
    {0x2021, 0x87}, {0x02C6, 0x88}, {0x2030, 0x89}, {0x0160, 0x8A}, {0x2039, 0x8B}, {0x0152, 0x8C},
    {0x017D, 0x8E}, {0x2018, 0x91}, {0x2019, 0x92}, {0x201C, 0x93}, {0x201D, 0x94}, {0x2022, 0x95},
    {0x2013, 0x96}, {0x2014, 0x97}, {0x02DC, 0x98}, {0x2122, 0x99}, {0x0161, 0x9A}, {0x203A, 0x9B},
    {0x0153, 0x9C}, {0x017E, 0x9E}, {0x0178, 0x9F},
};

// Printable ASCII and 0xA0-0xFF keep their number and the table covers the rest of WinAnsi.
// Everything else becomes '?', control characters included: a newline in a text does not break the
// line.
unsigned char win_ansi(char32_t cp) {
    if ((cp >= 0x20 && cp < 0x7F) || (cp >= 0xA0 && cp <= 0xFF)) return static_cast<unsigned char>(cp);
    for (auto [u, b] : kWinAnsiHigh)
        if (u == cp) return b;
    return '?';
}

// Fixed notation, since PDF numbers have no exponent form. 72 goes "72.0000", "72.", "72"; the
// point stops the loop, so 100 keeps its zeros. -0.00001 rounds to "-0.0000" and ends as "0".
std::string num(double v) {
    std::string s = fmt::format("{:.4f}", v);
    while (s.back() == '0') s.pop_back();
    if (s.back() == '.') s.pop_back();
    return s == "-0" ? "0" : s;
}

// Hex needs no escaping, so any byte can stand in the title: "Hi" becomes <4869>.
std::string hex_string(std::string_view bytes) {
    std::string out = "<";
    for (unsigned char c : bytes) out += fmt::format("{:02X}", c);
    return out + ">";
}

// /Widths needs one entry for each code from /FirstChar to /LastChar, here 224 equal ones. The
// result must end in ">>", because pdf_bytes inserts an entry just before it.
std::string font_dict(int width) {
    std::string widths;
    for (int c = 32; c <= 255; ++c) widths += (c == 32 ? "" : " ") + std::to_string(width);
    return fmt::format(
        "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica /Encoding /WinAnsiEncoding "
        "/FirstChar 32 /LastChar 255 /Widths [{}] >>",
        widths);
}

// Collects object bodies in memory. An object's number is its index plus one, as number 0 belongs
// to the head of the xref free list; the number stays valid while more objects are added.
class Writer {
public:
    // Reserves an object number; its body is set later.
    int reserve() {
        bodies_.emplace_back();
        return static_cast<int>(bodies_.size());
    }
    // The id must come from reserve() or add(); 0 would index before the first body.
    void set(int id, std::string body) { bodies_[id - 1] = std::move(body); }
    int add(std::string body) {
        int id = reserve();
        set(id, std::move(body));
        return id;
    }
    // /Length follows the entries directly, so entries that are not empty must end in a space. It
    // counts the data alone, without the newline before endstream.
    int add_stream(const std::string& dict_entries, const std::string& data) {
        return add(fmt::format("<< {}/Length {} >>\nstream\n{}\nendstream", dict_entries, data.size(), data));
    }

    std::string finish(int root, int info) const {
        // The four bytes above 127 in the second line mark the file as binary for programs that
        // guess.
        std::string out = "%PDF-1.4\n%\xE2\xE3\xCF\xD3\n";
        std::vector<size_t> offsets;
        for (size_t i = 0; i < bodies_.size(); ++i) {
            // The offset is taken before the object is appended, so it points at the first digit
            // of its number.
            offsets.push_back(out.size());
            out += fmt::format("{} 0 obj\n{}\nendobj\n", i + 1, bodies_[i]);
        }
        size_t xref = out.size();
        // Each xref entry is exactly 20 bytes, the space before the newline included, because
        // readers find entry k by multiplication. The count is one more than the bodies, for entry
        // 0.
        out += fmt::format("xref\n0 {}\n0000000000 65535 f \n", bodies_.size() + 1);
        for (size_t off : offsets) out += fmt::format("{:010} 00000 n \n", off);
        out += fmt::format("trailer\n<< /Size {} /Root {} 0 R", bodies_.size() + 1, root);
        // 0 is never a real object number here, so it can mean that there is no Info dictionary.
        if (info) out += fmt::format(" /Info {} 0 R", info);
        out += fmt::format(" >>\nstartxref\n{}\n%%EOF\n", xref);
        return out;
    }

private:
    std::vector<std::string> bodies_;
};

}  // namespace

// Decodes one character at a time, with next_code_point moving i on. Octal escapes always have
// three digits, so that a digit following in the text is not read as part of them: "a(é" becomes
// (a\(\351).
std::string pdf_literal(std::string_view text) {
    std::string out = "(";
    size_t i = 0;
    while (i < text.size()) {
        unsigned char b = win_ansi(next_code_point(text, i));
        if (b == '(' || b == ')' || b == '\\')
            out += {'\\', static_cast<char>(b)};
        else if (b < 0x20 || b >= 0x7F)
            out += fmt::format("\\{:03o}", b);
        else
            out += static_cast<char>(b);
    }
    return out + ")";
}

// Starts all white and blackens the samples on the edge. A 3 by 3 image keeps one white sample;
// one that is only 1 or 2 wide or high is all black.
PdfImage grey_image(int width, int height) {
    PdfImage img{width, height, std::string(static_cast<size_t>(width) * height, '\xFF')};
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x)
            if (x == 0 || y == 0 || x == width - 1 || y == height - 1) img.data[size_t(y) * width + x] = 0;
    return img;
}

PdfPage text_page(const std::vector<std::string>& lines, double size) {
    PdfPage page;
    double y = page.height - 72;
    for (const auto& line : lines) {
        page.texts.push_back({72, y, line, size, 1});
        y -= size * 1.5;
    }
    return page;
}

PdfDoc text_doc(const std::vector<std::vector<std::string>>& pages, double size) {
    PdfDoc doc;
    for (const auto& lines : pages) doc.pages.push_back(text_page(lines, size));
    return doc;
}

// per_line must not be 0, since it divides. Five words at two per line give lines of 2, 2 and 1
// words; with no words each page is an empty list.
std::vector<std::vector<std::string>> word_lines(size_t pages, size_t words, size_t per_line, const WordName& word) {
    std::vector<std::vector<std::string>> out(pages);
    for (size_t p = 0; p < pages; ++p)
        for (size_t w = 0; w < words; ++w) {
            // The first word of a line opens it; each later one is preceded by a space, so no line
            // ends in one.
            if (w % per_line == 0)
                out[p].emplace_back();
            else
                out[p].back() += ' ';
            out[p].back() += word(p, w);
        }
    return out;
}

std::string pdf_bytes(const PdfDoc& doc) {
    Writer w;
    // Reserved first, these are always objects 1 and 2. Both must be set before finish(), or they
    // would be written with empty bodies.
    int catalog = w.reserve();
    int pages = w.reserve();
    int f1 = w.add(font_dict(500));
    int f2 = w.add(font_dict(600));
    // /F3: every code maps to the character of the same number, control
    // codes included, as fonts without a glyph-name encoding often do.
    const std::string identity_cmap =
        "/CIDInit /ProcSet findresource begin 12 dict begin begincmap /CMapName /Identity-Bytes def "
        "1 begincodespacerange <00> <FF> endcodespacerange 1 beginbfrange <00> <FF> <0000> endbfrange "
        "endcmap CMapName currentdict /CMap defineresource pop end end";
    int f3_map = w.add_stream("", identity_cmap);
    std::string f3_dict = font_dict(500);
    // Goes in just before the closing ">>" of the dictionary.
    f3_dict.insert(f3_dict.size() - 2, fmt::format(" /ToUnicode {} 0 R", f3_map));
    int f3 = w.add(f3_dict);
    // An empty title still gets an Info dictionary, with <> as its title; only an absent one
    // leaves it out.
    int info = doc.title ? w.add(fmt::format("<< /Title {} >>", hex_string(*doc.title))) : 0;

    // The node each page names as its /Parent.
    const size_t n = doc.pages.size();
    // nodes[0] is the root. A chain has one node per page, while Doubled puts tree_depth more
    // below the root, the last of them holding the pages. Flat, or a chain without pages, keeps
    // the root alone.
    std::vector<int> nodes{pages};
    if (doc.tree == PdfTree::Chain)
        while (nodes.size() < n) nodes.push_back(w.reserve());
    if (doc.tree == PdfTree::Doubled)
        for (int d = 0; d < doc.tree_depth; ++d) nodes.push_back(w.reserve());
    auto parent_of = [&](size_t page) {
        return doc.tree == PdfTree::Chain ? nodes[std::min(page, nodes.size() - 1)] : nodes.back();
    };

    std::vector<int> kids;
    for (const auto& page : doc.pages) {
        // Each page adds exactly one kid, damaged or not, so the size of kids is the index of the
        // current page.
        const int parent = parent_of(kids.size());
        if (page.damaged) {
            // A page-tree leaf that is not a page dictionary.
            kids.push_back(w.add("42"));
            continue;
        }
        std::string ops;
        std::string xobjects;
        for (size_t i = 0; i < page.forms.size(); ++i) {
            int fm = w.add_stream(fmt::format("/Type /XObject /Subtype /Form /BBox [0 0 {} {}] /Matrix [{}] ",
                                              num(page.width), num(page.height), page.forms[i].matrix),
                                  page.forms[i].content);
            xobjects += fmt::format(" /Fm{} {} 0 R", i + 1, fm);
        }
        std::vector<const PdfImage*> drawn;
        // `image` comes first and is therefore /Im1 when present; `images` take the numbers after
        // it.
        if (page.image) drawn.push_back(&*page.image);
        for (const auto& extra : page.images) drawn.push_back(&extra);
        for (size_t i = 0; i < drawn.size(); ++i) {
            const auto& img = *drawn[i];
            std::string entries =
                img.mask ? fmt::format("/Type /XObject /Subtype /Image /Width {} /Height {} /BitsPerComponent 1 "
                                       "/ImageMask true ",
                                       img.width, img.height)
                         : fmt::format("/Type /XObject /Subtype /Image /Width {} /Height {} /BitsPerComponent 8 "
                                       "/ColorSpace /{} ",
                                       img.width, img.height, img.jpeg && img.components == 3 ? "DeviceRGB" : "DeviceGray");
            if (img.jpeg) entries += "/Filter /DCTDecode ";
            int im = w.add_stream(entries, img.data);
            xobjects += fmt::format(" /Im{} {} 0 R", i + 1, im);
            // An image fills the unit square, which cm stretches to the page. q and Q keep that
            // scale away from the texts and content that follow.
            ops += fmt::format("q {} 0 0 {} 0 0 cm /Im{} Do Q\n", num(page.width), num(page.height), i + 1);
        }
        for (const auto& t : page.texts)
            ops += fmt::format("BT /F{} {} Tf {} {} Td {} Tj ET\n", t.font, num(t.size), num(t.x), num(t.y),
                               pdf_literal(t.text));
        ops += page.content;
        if (!xobjects.empty()) xobjects = fmt::format(" /XObject <<{} >>", xobjects);
        int contents = w.add_stream("", ops);
        kids.push_back(w.add(fmt::format(
            "<< /Type /Page /Parent {} 0 R /MediaBox [0 0 {} {}] /Contents {} 0 R "
            "/Resources << /Font << /F1 {} 0 R /F2 {} 0 R /F3 {} 0 R >>{} >> >>",
            parent, num(page.width), num(page.height), contents, f1, f2, f3, xobjects)));
    }
    auto refs = [](const std::vector<int>& ids) {
        std::string out;
        for (int k : ids) out += fmt::format("{}{} 0 R", out.empty() ? "" : " ", k);
        return out;
    };
    // Writes node i with its parent taken from the node before it, which holds for both deep
    // trees. A declared count replaces the real one at the root alone.
    auto node = [&](size_t i, const std::vector<int>& node_kids, long long count) {
        const std::string up = i == 0 ? "" : fmt::format(" /Parent {} 0 R", nodes[i - 1]);
        if (i == 0 && doc.declared_count) count = *doc.declared_count;
        w.set(nodes[i], fmt::format("<< /Type /Pages{} /Kids [{}] /Count {} >>", up, refs(node_kids), count));
    };
    if (doc.tree == PdfTree::Chain && n > 0) {
        for (size_t i = 0; i < n; ++i) {
            // Three pages give node 0 page 0 and node 1 with count 3, node 1 page 1 and node 2
            // with count 2, and node 2 page 2 with count 1.
            std::vector<int> k{kids[i]};
            if (i + 1 < n) k.push_back(nodes[i + 1]);
            node(i, k, (long long)(n - i));
        }
    } else {
        // Flat has a single node, so this loop does not run and the root takes all the pages. At
        // tree_depth 2, node 0 lists node 1 twice, node 1 lists node 2 twice, and node 2 lists the
        // pages.
        for (size_t i = 0; i + 1 < nodes.size(); ++i) node(i, {nodes[i + 1], nodes[i + 1]}, (long long)n);
        node(nodes.size() - 1, kids, (long long)n);
    }
    w.set(catalog, fmt::format("<< /Type /Catalog /Pages {} 0 R >>", pages));
    return w.finish(catalog, info);
}

void write_pdf(const std::filesystem::path& path, const PdfDoc& doc) { write_all(path, pdf_bytes(doc)); }

}  // namespace tomeva::testkit
