// MuPDF context and document owners shared by the PDF readers. MuPDF reports
// failures with setjmp/longjmp (fz_try): code inside fz_try bodies holds no
// C++ object with a destructor.
#pragma once

#include <mupdf/fitz.h>
#include <mupdf/pdf.h>

#include "support/error.hpp"
#include "support/log.hpp"

namespace tomeva::mupdf {

inline void on_warning(void*, const char* message) {
    try {
        log::debug("tomeva_lib::extractor", "mupdf warning: {}", message);
    } catch (...) {
    }
}

inline void on_error(void*, const char* message) {
    try {
        log::debug("tomeva_lib::extractor", "mupdf error: {}", message);
    } catch (...) {
    }
}

// One MuPDF context per call, so each thread has its own.
class MuContext {
public:
    MuContext() : ctx_(fz_new_context(nullptr, nullptr, FZ_STORE_DEFAULT)) {
        if (!ctx_) return;
        fz_set_warning_callback(ctx_, on_warning, nullptr);
        fz_set_error_callback(ctx_, on_error, nullptr);
    }
    ~MuContext() {
        if (ctx_) fz_drop_context(ctx_);
    }
    MuContext(const MuContext&) = delete;
    MuContext& operator=(const MuContext&) = delete;
    fz_context* get() const { return ctx_; }

private:
    fz_context* ctx_;
};

class MuDocument {
public:
    explicit MuDocument(fz_context* ctx) : ctx_(ctx) {}
    ~MuDocument() {
        if (doc_) pdf_drop_document(ctx_, doc_);
    }
    MuDocument(const MuDocument&) = delete;
    MuDocument& operator=(const MuDocument&) = delete;
    pdf_document* get() const { return doc_; }
    void reset(pdf_document* doc) { doc_ = doc; }

private:
    fz_context* ctx_;
    pdf_document* doc_ = nullptr;
};

inline Error caught_error(fz_context* ctx) { return Error(fz_caught_message(ctx)); }

// The pages of a document in page-tree order, each with the Resources it
// inherits along its path. Every node is visited at most once: a node met
// again (a child listed twice, a shared Kids array, a cycle) is skipped. The
// walk keeps its path on a stack of its own, so a tree of any depth is read
// whole, and it ends once it has found one page more than the root's /Count:
// its time is linear in the tree.
class PageTree {
public:
    explicit PageTree(fz_context* ctx) : ctx_(ctx) {}
    ~PageTree() { clear(); }
    PageTree(const PageTree&) = delete;
    PageTree& operator=(const PageTree&) = delete;

    // Walks the document's page tree. Throws MuPDF's error.
    void load(pdf_document* doc);
    // Drops the page list; called before the document is dropped.
    void clear();

    // The root's /Count, but never more than the pages the tree holds, so
    // that no reader sizes its memory by a number the file merely states.
    int count() const { return count_; }
    pdf_obj* page(int i) const { return pages_[i].page; }
    pdf_obj* resources(int i) const { return pages_[i].resources; }

private:
    struct Entry {
        pdf_obj* page;
        pdf_obj* resources;
    };
    struct Frame {
        pdf_obj* kids;
        int next;
        int len;
        pdf_obj* resources;
    };
    struct Walk {
        unsigned char* seen;  // by object number: indirect objects met so far
        int objects;
        Frame* stack;
        int depth;
        int cap;
    };
    bool met(Walk& w, pdf_obj* obj);
    void visit(Walk& w, pdf_obj* node, pdf_obj* inherited);

    fz_context* ctx_;
    Entry* pages_ = nullptr;
    int len_ = 0;
    int cap_ = 0;
    int count_ = 0;
};

inline void PageTree::clear() {
    for (int i = 0; i < len_; ++i) {
        pdf_drop_obj(ctx_, pages_[i].page);
        pdf_drop_obj(ctx_, pages_[i].resources);
    }
    fz_free(ctx_, pages_);
    pages_ = nullptr;
    len_ = cap_ = count_ = 0;
}

// Marks an indirect object as met; answers whether it was met before.
// Direct objects sit inside one container each, met once with it.
inline bool PageTree::met(Walk& w, pdf_obj* obj) {
    if (!pdf_is_indirect(ctx_, obj)) return false;
    const int num = pdf_to_num(ctx_, obj);
    if (num <= 0 || num >= w.objects) return false;
    if (w.seen[num]) return true;
    w.seen[num] = 1;
    return false;
}

// A node with a Kids array goes on the stack; any other node is a page.
inline void PageTree::visit(Walk& w, pdf_obj* node, pdf_obj* inherited) {
    if (!node || met(w, node)) return;
    pdf_obj* resources = pdf_dict_get(ctx_, node, PDF_NAME(Resources));
    if (!resources) resources = inherited;
    pdf_obj* kids = pdf_dict_get(ctx_, node, PDF_NAME(Kids));
    if (pdf_is_array(ctx_, kids)) {
        if (met(w, kids)) return;
        if (w.depth == w.cap) {
            const int cap = w.cap ? w.cap * 2 : 16;
            w.stack = static_cast<Frame*>(fz_realloc(ctx_, w.stack, sizeof(Frame) * size_t(cap)));
            w.cap = cap;
        }
        w.stack[w.depth++] = Frame{kids, 0, pdf_array_len(ctx_, kids), resources};
        return;
    }
    if (len_ == cap_) {
        const int cap = cap_ ? cap_ * 2 : 64;
        pages_ = static_cast<Entry*>(fz_realloc(ctx_, pages_, sizeof(Entry) * size_t(cap)));
        cap_ = cap;
    }
    pages_[len_++] = Entry{pdf_keep_obj(ctx_, node), pdf_keep_obj(ctx_, resources)};
}

inline void PageTree::load(pdf_document* doc) {
    clear();
    const int declared = pdf_count_pages(ctx_, doc);
    if (declared <= 0) return;
    Walk w{nullptr, pdf_xref_len(ctx_, doc), nullptr, 0, 0};
    Walk* volatile walk = &w;
    fz_try(ctx_) {
        w.seen = static_cast<unsigned char*>(fz_calloc(ctx_, size_t(w.objects > 0 ? w.objects : 1), 1));
        visit(w, pdf_dict_getp(ctx_, pdf_trailer(ctx_, doc), "Root/Pages"), nullptr);
        while (w.depth > 0 && len_ <= declared) {
            Frame& f = w.stack[w.depth - 1];
            if (f.next >= f.len) {
                --w.depth;
                continue;
            }
            pdf_obj* kid = pdf_array_get(ctx_, f.kids, f.next++);
            visit(w, kid, f.resources);
        }
    }
    fz_always(ctx_) {
        fz_free(ctx_, walk->seen);
        fz_free(ctx_, walk->stack);
    }
    fz_catch(ctx_) fz_rethrow(ctx_);
    count_ = declared < len_ ? declared : len_;
}

}  // namespace tomeva::mupdf
