#include "extract/extractor.hpp"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <memory>
#include <string_view>
#include <vector>
#include <mupdf/fitz.h>
#include <mupdf/pdf.h>
#include <sys/stat.h>
#include <unistd.h>

#include "extract/extractor_ocr.hpp"
#include "extract/extractor_tools.hpp"
#include "extract/mupdf_context.hpp"
#include "support/descriptor.hpp"
#include "support/regular_file.hpp"
#include "support/log.hpp"
#include "support/utf8.hpp"
#include "support/words.hpp"

// MuPDF reports failures with setjmp/longjmp (fz_try). The functions below
// that open an fz_try, and every processor callback, hold no C++ object with
// a destructor while MuPDF can throw.

namespace tomeva {

namespace {

using mupdf::caught_error;
using mupdf::MuContext;
using mupdf::MuDocument;
using mupdf::PageTree;

constexpr double kSpaceThreshold = 0.3;  // of the font size, horizontal gap
constexpr double kLineThreshold = 10.0;  // points, vertical move
// Between two pieces that hold no white space (words placed by position
// alone, as TeX and many typesetters write them).
constexpr double kPositionedSpaceThreshold = 0.15;

// What the reader may open: a regular file with a PDF header. Anything else
// is refused before the reader sees it; the reader would wait forever on a
// named pipe and read a device or a large file of other bytes to its end.
// A file that cannot be opened at all is left to the reader's own error.
Status check_pdf_file(const std::filesystem::path& pdf) {
    if (auto kind = not_regular_file_kind(pdf))
        return fail(fmt::format("{} is not a regular file ({})", pdf.string(), *kind));
    if (auto header = has_pdf_header(pdf); header && !*header) return fail(not_a_pdf_text(pdf));
    return {};
}

std::string no_pages_text(const std::filesystem::path& pdf) { return pdf.string() + " has no pages"; }

// Whether the last KiB of the file holds a "startxref" whose offset points
// at an xref table or an object: where it does, the reader opens the file
// from its cross-reference data, without a repair.
Result<bool> has_sound_xref(int fd, uint64_t size) {
    constexpr size_t kTail = 1024;  // where the reader looks for "startxref"
    auto read_at = [fd](uint64_t at, size_t len) -> Result<std::string> {
        std::string out(len, '\0');
        size_t got = 0;
        while (got < len) {
            ssize_t n = ::pread(fd, out.data() + got, len - got, off_t(at + got));
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) return fail(os_error_text(errno));
            if (n == 0) break;
            got += size_t(n);
        }
        out.resize(got);
        return out;
    };
    auto white = [](char c) {  // the reader's white space
        return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\0' || c == '\b' || c == '\177';
    };
    auto digit = [](char c) { return c >= '0' && c <= '9'; };
    const std::string tail = TOMEVA_TRY(read_at(size > kTail ? size - kTail : 0, kTail));
    const size_t key = tail.rfind("startxref");
    if (key == std::string::npos) return false;
    size_t i = key + 9;
    while (i < tail.size() && white(tail[i])) ++i;
    uint64_t at = 0;
    for (; i < tail.size() && digit(tail[i]); ++i) {
        if (at > size / 10) return false;
        at = at * 10 + uint64_t(tail[i] - '0');
    }
    if (at == 0 || at >= size) return false;
    const std::string head = TOMEVA_TRY(read_at(at, 64));
    std::string_view h(head);
    while (!h.empty() && white(h.front())) h.remove_prefix(1);
    if (h.starts_with("xref")) return true;
    // "{number} {generation} obj": an xref stream.
    for (int field = 0; field < 2; ++field) {
        if (h.empty() || !digit(h.front())) return false;
        while (!h.empty() && digit(h.front())) h.remove_prefix(1);
        if (h.empty() || !white(h.front())) return false;
        while (!h.empty() && white(h.front())) h.remove_prefix(1);
    }
    return h.starts_with("obj");
}

// What a repair of the file could find: whether it holds the keyword "obj"
// anywhere (every object is written "{number} {generation} obj"), and a
// literal "/Page" (also the start of "/Pages") or "/ObjStm" (page objects may
// sit in object streams, whose dictionaries are plain). A file without them
// cannot give a page.
struct RepairScan {
    bool objects = false;
    bool pages = false;
};

// A file that opens from its cross-reference data is not scanned; else the
// file is read once, at the speed of a read, up to where both are found. The
// read stops, as cancelled, at the first block after `cancel` is set.
Result<std::optional<RepairScan>> scan_for_repair(const std::filesystem::path& pdf, int fd,
                                                  const ExtractCancel& cancel) {
    constexpr std::string_view kObject = "obj", kPage = "/Page", kObjStm = "/ObjStm";
    struct stat st{};
    if (::fstat(fd, &st) != 0) return fail(os_error_text(errno));
    if (TOMEVA_TRY(has_sound_xref(fd, uint64_t(st.st_size)))) return std::nullopt;
    RepairScan scan;
    std::vector<char> block(size_t(1) << 20);
    size_t kept = 0;  // the previous block's last bytes, for a keyword across two
    for (;;) {
        ssize_t n = ::read(fd, block.data() + kept, block.size() - kept);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return fail(os_error_text(errno));
        if (n == 0) return scan;
        after_repair_check_block(pdf, cancel);
        if (cancel && cancel->load()) return fail_cancelled();
        const std::string_view seen(block.data(), kept + size_t(n));
        scan.objects = scan.objects || seen.find(kObject) != std::string_view::npos;
        scan.pages = scan.pages || seen.find(kPage) != std::string_view::npos ||
                     seen.find(kObjStm) != std::string_view::npos;
        if (scan.objects && scan.pages) return scan;
        kept = std::min(seen.size(), kObjStm.size() - 1);
        std::memmove(block.data(), seen.data() + seen.size() - kept, kept);
    }
}

// A file as the reader's stream, which owns it. It gives at most `left`
// bytes in all, and none once `cancel` is set: the reader takes either for
// the end of the file.
struct FileStream {
    Fd fd;
    uint64_t left;
    ExtractCancel cancel;
    unsigned char buf[64 * 1024];
};

int file_next(fz_context* ctx, fz_stream* stm, size_t) {
    auto* f = static_cast<FileStream*>(stm->state);
    if (f->left == 0) fz_throw(ctx, FZ_ERROR_GENERIC, "read limit reached");
    if (f->cancel && f->cancel->load()) fz_throw(ctx, FZ_ERROR_GENERIC, "cancelled");
    ssize_t n;
    do n = ::read(f->fd.get(), f->buf, size_t(std::min<uint64_t>(sizeof f->buf, f->left)));
    while (n < 0 && errno == EINTR);
    if (n < 0) fz_throw(ctx, FZ_ERROR_GENERIC, "read error");
    after_reader_block(f->fd.get(), f->cancel);
    f->left -= uint64_t(n);
    stm->rp = f->buf;
    stm->wp = f->buf + n;
    stm->pos += n;
    if (n == 0) return EOF;
    return *stm->rp++;
}

void file_seek(fz_context* ctx, fz_stream* stm, int64_t offset, int whence) {
    auto* f = static_cast<FileStream*>(stm->state);
    const off_t at = ::lseek(f->fd.get(), off_t(offset), whence);
    if (at < 0) fz_throw(ctx, FZ_ERROR_GENERIC, "cannot seek");
    stm->pos = at;
    stm->rp = stm->wp = f->buf;
}

void file_drop(fz_context*, void* state) { delete static_cast<FileStream*>(state); }

// Opens the document on the file through a FileStream; answers the reader's
// error as caught.
Result<pdf_document*> open_stream_document(fz_context* ctx, Fd fd, uint64_t limit, ExtractCancel cancel) {
    FileStream* file = new FileStream{std::move(fd), limit, std::move(cancel), {}};
    fz_stream* volatile stm = nullptr;
    pdf_document* volatile doc = nullptr;
    fz_try(ctx) {
        stm = fz_new_stream(ctx, file, file_next, file_drop);  // drops the file when it fails
        stm->seek = file_seek;
        doc = pdf_open_document_with_stream(ctx, stm);
    }
    fz_always(ctx) fz_drop_stream(ctx, stm);  // the document keeps its own reference
    fz_catch(ctx) return std::unexpected(caught_error(ctx));
    return doc;
}

// Opens the PDF; answers the reader's message on failure. A document that
// needs a password is refused here: without it every page would read as empty.
// The reader repairs a file that does not open from its cross-reference data
// by reading it whole, many times slower than a read: a file in which the
// repair could find no object, or no page, is refused before. Once `cancel`
// is set neither that check nor the reader reads more of the file.
Status open_pdf(fz_context* ctx, const std::filesystem::path& pdf, MuDocument& out,
                const ExtractCancel& cancel = nullptr) {
    TOMEVA_TRY_VOID(check_pdf_file(pdf));
    Fd fd = TOMEVA_TRY(open_regular_file(pdf));
    const auto scan = scan_for_repair(pdf, fd.get(), cancel);
    if (!scan && is_cancelled(scan.error())) return std::unexpected(scan.error());
    if (scan && *scan) {
        if (!(*scan)->objects)
            return fail(fmt::format("{} holds no PDF objects: the file is damaged or is not a PDF", pdf.string()));
        if (!(*scan)->pages) return fail(fmt::format("{}: the file is damaged", no_pages_text(pdf)));
    }
    if (::lseek(fd.get(), 0, SEEK_SET) < 0) return fail(os_error_text(errno));
    out.reset(TOMEVA_TRY(open_stream_document(ctx, std::move(fd), UINT64_MAX, cancel)));
    volatile int locked = 0;
    fz_try(ctx) locked = pdf_needs_password(ctx, out.get());
    fz_catch(ctx) return std::unexpected(caught_error(ctx));
    if (locked) return fail("PDF is encrypted and needs a password");
    return {};
}

// ---------------------------------------------------------------------------
// Text processor: receives the content-stream operators of a page in drawing
// order and writes the decoded text of every string operand ("piece"), with
// a line break or a space between pieces by their positions.

struct TextGState {
    fz_matrix ctm;  // user space of the page's content stream
    pdf_font_desc* font;
    float size;
    float char_space;
    float word_space;
    float scale;  // horizontal scaling, 1 = 100 %
    float leading;
    float rise;
};

struct TextProcessor {
    pdf_processor super;
    pdf_document* doc;
    fz_buffer* out;
    fz_buffer* piece;  // the piece being decoded
    TextGState* gstate;  // stack; gstate[top] is current
    int top;
    int cap;
    fz_matrix tm;
    fz_matrix tlm;
    int have_prev;
    fz_point prev_end;  // where the previous piece ended, in page space
    int prev_has_space;
};

TextGState& current(TextProcessor* p) { return p->gstate[p->top]; }

void tp_q(fz_context* ctx, pdf_processor* proc) {
    auto* p = reinterpret_cast<TextProcessor*>(proc);
    if (p->top + 1 >= p->cap) {
        int cap = p->cap * 2;
        p->gstate = static_cast<TextGState*>(fz_realloc(ctx, p->gstate, sizeof(TextGState) * cap));
        p->cap = cap;
    }
    p->gstate[p->top + 1] = p->gstate[p->top];
    ++p->top;
    pdf_keep_font(ctx, current(p).font);
}

void tp_Q(fz_context* ctx, pdf_processor* proc) {
    auto* p = reinterpret_cast<TextProcessor*>(proc);
    if (p->top == 0) return;
    pdf_drop_font(ctx, current(p).font);
    --p->top;
}

void tp_cm(fz_context*, pdf_processor* proc, float a, float b, float c, float d, float e, float f) {
    auto* p = reinterpret_cast<TextProcessor*>(proc);
    current(p).ctm = fz_concat(fz_make_matrix(a, b, c, d, e, f), current(p).ctm);
}

void tp_BT(fz_context*, pdf_processor* proc) {
    auto* p = reinterpret_cast<TextProcessor*>(proc);
    p->tm = fz_identity;
    p->tlm = fz_identity;
}

void tp_Tc(fz_context*, pdf_processor* proc, float v) { current(reinterpret_cast<TextProcessor*>(proc)).char_space = v; }
void tp_Tw(fz_context*, pdf_processor* proc, float v) { current(reinterpret_cast<TextProcessor*>(proc)).word_space = v; }
void tp_Tz(fz_context*, pdf_processor* proc, float v) { current(reinterpret_cast<TextProcessor*>(proc)).scale = v / 100; }
void tp_TL(fz_context*, pdf_processor* proc, float v) { current(reinterpret_cast<TextProcessor*>(proc)).leading = v; }
void tp_Ts(fz_context*, pdf_processor* proc, float v) { current(reinterpret_cast<TextProcessor*>(proc)).rise = v; }

void tp_Tf(fz_context* ctx, pdf_processor* proc, const char*, pdf_font_desc* font, float size) {
    auto* p = reinterpret_cast<TextProcessor*>(proc);
    pdf_drop_font(ctx, current(p).font);
    current(p).font = pdf_keep_font(ctx, font);
    current(p).size = size;
}

void tp_Td(fz_context*, pdf_processor* proc, float tx, float ty) {
    auto* p = reinterpret_cast<TextProcessor*>(proc);
    p->tlm = fz_pre_translate(p->tlm, tx, ty);
    p->tm = p->tlm;
}

void tp_TD(fz_context* ctx, pdf_processor* proc, float tx, float ty) {
    current(reinterpret_cast<TextProcessor*>(proc)).leading = -ty;
    tp_Td(ctx, proc, tx, ty);
}

void tp_Tm(fz_context*, pdf_processor* proc, float a, float b, float c, float d, float e, float f) {
    auto* p = reinterpret_cast<TextProcessor*>(proc);
    p->tm = p->tlm = fz_make_matrix(a, b, c, d, e, f);
}

void tp_Tstar(fz_context* ctx, pdf_processor* proc) {
    tp_Td(ctx, proc, 0, -current(reinterpret_cast<TextProcessor*>(proc)).leading);
}

// The pen position (the text origin raised by the rise) in page space.
fz_point pen(const TextProcessor* p, const TextGState& gs) {
    return fz_transform_point(fz_make_point(0, gs.rise), fz_concat(p->tm, gs.ctm));
}

// Appends the characters as UTF-8; answers whether one is white space.
int append_ucs(fz_context* ctx, fz_buffer* out, const int* ucs, int n) {
    int has_space = 0;
    for (int i = 0; i < n; ++i) {
        int c = ucs[i];
        if (c >= 0xD800 && c <= 0xDBFF && i + 1 < n && ucs[i + 1] >= 0xDC00 && ucs[i + 1] <= 0xDFFF) {
            c = 0x10000 + ((c - 0xD800) << 10) + (ucs[i + 1] - 0xDC00);
            ++i;
        } else if (c <= 0 || (c >= 0xD800 && c <= 0xDFFF) || c > 0x10FFFF) {
            c = 0xFFFD;
        } else if (is_blanked_control(char32_t(c))) {
            c = ' ';  // codes of fonts without a Unicode map, e.g. 12
        }
        has_space |= is_white_space(char32_t(c));
        fz_append_rune(ctx, out, c);
    }
    return has_space;
}

// Decodes one string operand into `out` and moves the pen past it. Answers
// whether the decoded text holds a white-space character.
int decode_piece(fz_context* ctx, TextProcessor* p, TextGState& gs, const unsigned char* buf, size_t len,
                 fz_buffer* out) {
    pdf_font_desc* font = gs.font;
    int has_space = 0;
    const unsigned char* s = buf;
    const unsigned char* end = buf + len;
    while (s < end) {
        unsigned int cpt = 0;
        int w = pdf_decode_cmap(font->encoding, const_cast<unsigned char*>(s), const_cast<unsigned char*>(end), &cpt);
        if (w <= 0) w = 1;
        s += w;
        int cid = pdf_lookup_cmap(font->encoding, cpt);
        if (cid < 0) cid = 0;

        int ucs[32];
        int n = 0;
        if (font->to_unicode) n = pdf_lookup_cmap_full(font->to_unicode, cid, ucs);
        if (n <= 0 && size_t(cid) < font->cid_to_ucs_len) {
            ucs[0] = font->cid_to_ucs[cid];
            n = 1;
        }
        if (n <= 0 || (n == 1 && ucs[0] == 0)) {
            ucs[0] = 0xFFFD;
            n = 1;
        }
        has_space |= append_ucs(ctx, out, ucs, n);

        // Advance the pen: glyph width, character spacing, and word spacing
        // for the single-byte code 32.
        float extra = gs.char_space + ((w == 1 && cpt == 32) ? gs.word_space : 0);
        if (font->wmode == 0) {
            float w0 = float(pdf_lookup_hmtx(ctx, font, cid).w) / 1000;
            p->tm = fz_pre_translate(p->tm, (w0 * gs.size + extra) * gs.scale, 0);
        } else {
            float w1 = float(pdf_lookup_vmtx(ctx, font, cid).w) / 1000;
            p->tm = fz_pre_translate(p->tm, 0, w1 * gs.size + extra);
        }
    }
    return has_space;
}

// One piece: a string operand drawn with the current font, preceded by a
// line break or a space when its position calls for one.
void show_piece(fz_context* ctx, TextProcessor* p, const unsigned char* buf, size_t len) {
    TextGState& gs = current(p);
    if (!gs.font || len == 0) return;

    fz_point start = pen(p, gs);
    fz_matrix m = fz_concat(p->tm, gs.ctm);
    double size = std::fabs(double(gs.size)) * std::hypot(double(m.c), double(m.d));
    fz_clear_buffer(ctx, p->piece);
    int has_space = decode_piece(ctx, p, gs, buf, len, p->piece);

    if (p->have_prev) {
        double dx = double(start.x) - double(p->prev_end.x);
        double dy = double(start.y) - double(p->prev_end.y);
        // Documents that draw no space characters separate words by position
        // alone, with gaps narrower than the space threshold.
        double threshold = (has_space || p->prev_has_space) ? kSpaceThreshold : kPositionedSpaceThreshold;
        if (std::fabs(dy) > kLineThreshold)
            fz_append_byte(ctx, p->out, '\n');
        else if (dx > threshold * size)
            fz_append_byte(ctx, p->out, ' ');
    }
    unsigned char* data = nullptr;
    size_t n = fz_buffer_storage(ctx, p->piece, &data);
    fz_append_data(ctx, p->out, data, n);
    p->prev_end = pen(p, gs);
    p->prev_has_space = has_space;
    p->have_prev = 1;
}

void tp_Tj(fz_context* ctx, pdf_processor* proc, char* str, size_t len) {
    show_piece(ctx, reinterpret_cast<TextProcessor*>(proc), reinterpret_cast<unsigned char*>(str), len);
}

void tp_TJ(fz_context* ctx, pdf_processor* proc, pdf_obj* array) {
    auto* p = reinterpret_cast<TextProcessor*>(proc);
    int n = pdf_array_len(ctx, array);
    for (int i = 0; i < n; ++i) {
        pdf_obj* item = pdf_array_get(ctx, array, i);
        if (pdf_is_string(ctx, item)) {
            show_piece(ctx, p, reinterpret_cast<unsigned char*>(pdf_to_str_buf(ctx, item)), pdf_to_str_len(ctx, item));
        } else if (pdf_is_number(ctx, item)) {
            TextGState& gs = current(p);
            float adj = -pdf_to_real(ctx, item) * gs.size / 1000;
            if (gs.font && gs.font->wmode == 1)
                p->tm = fz_pre_translate(p->tm, 0, adj);
            else
                p->tm = fz_pre_translate(p->tm, adj * gs.scale, 0);
        }
    }
}

void tp_squote(fz_context* ctx, pdf_processor* proc, char* str, size_t len) {
    tp_Tstar(ctx, proc);
    tp_Tj(ctx, proc, str, len);
}

void tp_dquote(fz_context* ctx, pdf_processor* proc, float aw, float ac, char* str, size_t len) {
    TextGState& gs = current(reinterpret_cast<TextProcessor*>(proc));
    gs.word_space = aw;
    gs.char_space = ac;
    tp_squote(ctx, proc, str, len);
}

void tp_Do_form(fz_context* ctx, pdf_processor* proc, const char*, pdf_obj* form, pdf_obj* page_resources) {
    auto* p = reinterpret_cast<TextProcessor*>(proc);
    if (pdf_mark_obj(ctx, form)) {
        fz_warn(ctx, "form XObject draws itself");
        return;
    }
    int depth = p->top;
    fz_try(ctx) {
        tp_q(ctx, proc);
        current(p).ctm = fz_concat(pdf_xobject_matrix(ctx, form), current(p).ctm);
        pdf_obj* resources = pdf_xobject_resources(ctx, form);
        pdf_process_contents(ctx, proc, p->doc, resources ? resources : page_resources, form, nullptr);
    }
    fz_always(ctx) {
        while (p->top > depth) tp_Q(ctx, proc);
        pdf_unmark_obj(ctx, form);
    }
    fz_catch(ctx) fz_rethrow(ctx);
}

void tp_drop(fz_context* ctx, pdf_processor* proc) {
    auto* p = reinterpret_cast<TextProcessor*>(proc);
    if (p->gstate) {
        for (int i = 0; i <= p->top; ++i) pdf_drop_font(ctx, p->gstate[i].font);
        fz_free(ctx, p->gstate);
        p->gstate = nullptr;
    }
    fz_drop_buffer(ctx, p->piece);
    p->piece = nullptr;
}

pdf_processor* new_text_processor(fz_context* ctx, pdf_document* doc, fz_buffer* out) {
    auto* p = static_cast<TextProcessor*>(pdf_new_processor(ctx, sizeof(TextProcessor)));
    p->super.drop_processor = tp_drop;
    p->super.op_q = tp_q;
    p->super.op_Q = tp_Q;
    p->super.op_cm = tp_cm;
    p->super.op_BT = tp_BT;
    p->super.op_Tc = tp_Tc;
    p->super.op_Tw = tp_Tw;
    p->super.op_Tz = tp_Tz;
    p->super.op_TL = tp_TL;
    p->super.op_Tf = tp_Tf;
    p->super.op_Ts = tp_Ts;
    p->super.op_Td = tp_Td;
    p->super.op_TD = tp_TD;
    p->super.op_Tm = tp_Tm;
    p->super.op_Tstar = tp_Tstar;
    p->super.op_TJ = tp_TJ;
    p->super.op_Tj = tp_Tj;
    p->super.op_squote = tp_squote;
    p->super.op_dquote = tp_dquote;
    p->super.op_Do_form = tp_Do_form;
    p->doc = doc;
    p->out = out;
    p->tm = p->tlm = fz_identity;
    fz_try(ctx) {
        p->cap = 8;
        p->gstate = static_cast<TextGState*>(fz_malloc(ctx, sizeof(TextGState) * p->cap));
        p->gstate[0] = TextGState{fz_identity, nullptr, -1, 0, 0, 1, 0, 0};
        p->piece = fz_new_buffer(ctx, 256);
    }
    fz_catch(ctx) {
        pdf_drop_processor(ctx, &p->super);
        fz_rethrow(ctx);
    }
    return &p->super;
}

// Reads the text of page `index` into `out` (cleared first).
int read_page_text(fz_context* ctx, pdf_document* doc, const PageTree& tree, int index, fz_buffer* out) {
    pdf_processor* volatile proc = nullptr;
    int ok = 1;
    fz_try(ctx) {
        fz_clear_buffer(ctx, out);
        pdf_obj* page = tree.page(index);
        if (!pdf_is_dict(ctx, page)) fz_throw(ctx, FZ_ERROR_GENERIC, "page %d is not a page object", index + 1);
        pdf_obj* contents = pdf_dict_get(ctx, page, PDF_NAME(Contents));
        proc = new_text_processor(ctx, doc, out);
        pdf_process_contents(ctx, proc, doc, tree.resources(index), contents, nullptr);
        pdf_close_processor(ctx, proc);
    }
    fz_always(ctx) pdf_drop_processor(ctx, proc);
    fz_catch(ctx) ok = 0;
    return ok;
}

Result<std::vector<std::string>> read_all_pages(fz_context* ctx, pdf_document* doc, const extract_mode::Native& mode,
                                                const ExtractCancel& cancel) {
    PageTree tree(ctx);
    fz_buffer* volatile out = nullptr;
    fz_try(ctx) {
        tree.load(doc);
        out = fz_new_buffer(ctx, 4096);
    }
    fz_catch(ctx) {
        fz_drop_buffer(ctx, out);
        return std::unexpected(caught_error(ctx));
    }
    // Dropped also when the page callback throws.
    auto drop = [ctx](fz_buffer* b) { fz_drop_buffer(ctx, b); };
    std::unique_ptr<fz_buffer, decltype(drop)> held(out, drop);
    const int count = tree.count();
    if (mode.on_open) mode.on_open(uint64_t(count));
    std::vector<std::string> texts;
    texts.reserve(size_t(count));
    Status status;
    for (int i = 0; i < count; ++i) {
        if (cancel && cancel->load()) return fail_cancelled();
        if (!read_page_text(ctx, doc, tree, i, out)) {
            status = std::unexpected(caught_error(ctx));
            break;
        }
        unsigned char* data = nullptr;
        size_t len = fz_buffer_storage(ctx, out, &data);
        texts.emplace_back(reinterpret_cast<const char*>(data), len);
        if (mode.on_page) mode.on_page(texts.back());
    }
    if (!status) return std::unexpected(status.error());
    return texts;
}

Result<std::vector<std::string>> extract_native(const std::filesystem::path& pdf, uint64_t page_total,
                                                const PageProgressFn& progress, const extract_mode::Native& mode,
                                                const ExtractCancel& cancel) {
    if (progress) (*progress)(0, page_total);
    MuContext mu;
    if (!mu.get()) return fail(fmt::format("Failed to open PDF: {}", pdf.string()), "cannot create MuPDF context");
    MuDocument doc(mu.get());
    if (auto opened = open_pdf(mu.get(), pdf, doc, cancel); !opened) {
        if (is_cancelled(opened.error())) return std::unexpected(opened.error());
        return fail(fmt::format("Failed to open PDF: {}", pdf.string()), opened.error());
    }
    auto texts = read_all_pages(mu.get(), doc.get(), mode, cancel);
    if (!texts && texts.error().kind == ErrorKind::Cancelled) return texts;
    if (!texts) return fail("MuPDF text extraction failed", texts.error());
    // Not a book without a text layer: there is nothing to read at all.
    if (texts->empty()) return fail(no_pages_text(pdf));
    if (progress) (*progress)(page_total, page_total);
    size_t words = 0;
    for (const auto& t : *texts) words += count_words(t);
    eprintln("[native] {} words from {} pages", words, texts->size());
    return texts;
}

}  // namespace

Result<uint64_t> count_pdf_pages(const std::filesystem::path& pdf, const ExtractCancel& cancel) {
    bool open_failed = false;
    return count_pdf_pages(pdf, open_failed, cancel);
}

Result<uint64_t> count_pdf_pages(const std::filesystem::path& pdf, bool& open_failed, const ExtractCancel& cancel) {
    open_failed = true;
    MuContext mu;
    if (!mu.get()) return fail("cannot create MuPDF context");
    MuDocument doc(mu.get());
    TOMEVA_TRY_VOID(open_pdf(mu.get(), pdf, doc, cancel));
    open_failed = false;
    fz_context* ctx = mu.get();
    PageTree tree(ctx);
    fz_try(ctx) tree.load(doc.get());
    fz_catch(ctx) return std::unexpected(caught_error(ctx));
    return uint64_t(tree.count());
}

Result<std::vector<std::string>> extract_pages(const ExtractMode& mode, const std::filesystem::path& pdf,
                                               uint64_t page_total, const PageProgressFn& progress,
                                               const ExtractCancel& cancel) {
    // The text reader blanks control characters as it decodes; the other
    // back ends' texts are blanked here.
    auto blanked = [](Result<std::vector<std::string>> texts) {
        if (texts)
            for (auto& t : *texts) blank_control_chars(t);
        return texts;
    };
    return std::visit(
        [&](const auto& m) -> Result<std::vector<std::string>> {
            using M = std::decay_t<decltype(m)>;
            if constexpr (std::is_same_v<M, extract_mode::Native>)
                return extract_native(pdf, page_total, progress, m, cancel);
            else if constexpr (std::is_same_v<M, extract_mode::Ocr>)
                return blanked(ocr_extract_pages(m.models_dir, pdf, page_total, progress, cancel));
            else if constexpr (std::is_same_v<M, extract_mode::Pdftotext>)
                return blanked(pdftotext_extract_pages(pdf, page_total, progress));
            else
                return blanked(tesseract_extract_pages(pdf, page_total, progress, cancel, m.abandon));
        },
        mode);
}

Result<bool> has_pdf_header(const std::filesystem::path& pdf) {
    constexpr size_t kHeaderWindow = 1024;
    Fd fd = TOMEVA_TRY(open_regular_file(pdf));
    std::string start(kHeaderWindow, '\0');
    size_t got = 0;
    while (got < start.size()) {
        ssize_t n = ::read(fd.get(), start.data() + got, start.size() - got);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return fail(os_error_text(errno));
        if (n == 0) break;
        got += size_t(n);
    }
    start.resize(got);
    return start.find("%PDF-") != std::string::npos;
}

std::string not_a_pdf_text(const std::filesystem::path& pdf) { return "Not a PDF file: " + pdf.string(); }

[[gnu::weak]] void before_title_read(const std::filesystem::path&) {}
[[gnu::weak]] void after_repair_check_block(const std::filesystem::path&, const ExtractCancel&) {}
[[gnu::weak]] void after_reader_block(int, const ExtractCancel&) {}

namespace {

// The most of a file the Title read takes. A sound PDF gives its Title from
// its end and a few objects; the repair of a damaged one reads the whole
// file, which must not hold the start of a job for a name.
constexpr uint64_t kTitleReadLimit = uint64_t(64) << 20;

}  // namespace

std::optional<std::string> read_pdf_title(const std::filesystem::path& pdf) {
    before_title_read(pdf);
    if (auto pdf_file = check_pdf_file(pdf); !pdf_file) return std::nullopt;
    auto fd = open_regular_file(pdf);
    if (!fd) return std::nullopt;
    MuContext mu;
    if (!mu.get()) return std::nullopt;
    fz_context* ctx = mu.get();
    MuDocument doc(ctx);
    auto opened = open_stream_document(ctx, std::move(*fd), kTitleReadLimit, nullptr);
    if (!opened) return std::nullopt;
    doc.reset(*opened);
    pdf_document* pdoc = *opened;
    const char* volatile bytes = nullptr;
    volatile size_t len = 0;
    fz_try(ctx) {
        // Without the password the string bytes cannot be decrypted.
        pdf_obj* info = pdf_needs_password(ctx, pdoc) ? nullptr : pdf_dict_get(ctx, pdf_trailer(ctx, pdoc), PDF_NAME(Info));
        if (pdf_is_indirect(ctx, info)) {
            pdf_obj* dict = pdf_resolve_indirect(ctx, info);
            pdf_obj* title = pdf_is_dict(ctx, dict) ? pdf_dict_get(ctx, dict, PDF_NAME(Title)) : nullptr;
            if (pdf_is_string(ctx, title)) {
                bytes = pdf_to_str_buf(ctx, title);
                len = pdf_to_str_len(ctx, title);
            }
        }
    }
    fz_catch(ctx) return std::nullopt;
    if (!bytes) return std::nullopt;
    std::string title(bytes, len);
    if (!is_valid_utf8(title)) return std::nullopt;
    return title;
}

}  // namespace tomeva
