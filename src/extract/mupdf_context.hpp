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

// The leaves of the page tree below `node`; a node met again on its own path
// (a cycle) and nodes deeper than 32 levels count nothing. Throws MuPDF's
// error.
inline int count_page_leaves(fz_context* ctx, pdf_obj* node, int depth) {
    if (!node || depth > 32 || pdf_mark_obj(ctx, node)) return 0;
    volatile int n = 0;
    fz_try(ctx) {
        pdf_obj* kids = pdf_dict_get(ctx, node, PDF_NAME(Kids));
        if (!pdf_is_array(ctx, kids)) {
            n = 1;
        } else {
            const int len = pdf_array_len(ctx, kids);
            for (int k = 0; k < len; ++k) n = n + count_page_leaves(ctx, pdf_array_get(ctx, kids, k), depth + 1);
        }
    }
    fz_always(ctx) pdf_unmark_obj(ctx, node);
    fz_catch(ctx) fz_rethrow(ctx);
    return n;
}

// The pages the file holds: its declared /Count, but never more than the
// leaves of its page tree, so that no reader sizes its memory by a number the
// file merely states. Throws MuPDF's error.
inline int page_count(fz_context* ctx, pdf_document* doc) {
    const int declared = pdf_count_pages(ctx, doc);
    if (declared <= 0) return declared;
    const int leaves = count_page_leaves(ctx, pdf_dict_getp(ctx, pdf_trailer(ctx, doc), "Root/Pages"), 0);
    return declared < leaves ? declared : leaves;
}

}  // namespace tomeva::mupdf
