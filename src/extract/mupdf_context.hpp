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

}  // namespace tomeva::mupdf
