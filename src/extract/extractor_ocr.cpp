/*
 * Turns the images of PDF pages into text with Tesseract and runs that over a whole document on
 * several workers. The two models are checked as containers, held in memory by one engine and
 * shared by the threads, while each thread keeps a recogniser of its own. For a page, a reader
 * opens the document once, lists the drawn images with their resolution and decodes them to RGB;
 * the engine makes them grey, scales up the coarse ones and returns the non-blank lines. A run
 * lets workers draw page numbers from a shared counter and stores each text under its page index,
 * so the result keeps page order. The cancel flag is read between pages, between images and during
 * recognition, and a run that stops for it answers once its workers have ended.
 */
#include "extract/extractor_ocr.hpp"

#include <chrono>
#include <cmath>
#include <cstring>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>

#include <leptonica/allheaders.h>
#include <omp.h>
#include <tesseract/baseapi.h>
#include <tesseract/ocrclass.h>

#include "extract/mupdf_context.hpp"
#include "extract/ocr_models.hpp"
#include "support/regular_file.hpp"
#include "support/log.hpp"
#include "support/tasks.hpp"
#include "support/words.hpp"

namespace tomeva {

namespace {

// ---------------------------------------------------------------------------
// Model containers: a count of components, then one 64-bit offset per
// component (-1 when absent), then the components.

enum ModelComponent : size_t {
    // The values are positions in ModelContainer::offsets, so they must follow the layout of the
    // model files and cannot be renumbered.
    kUnicharset = 1,
    kClassifierTemplates = 3,
    kFeatureTable = 4,
    kNormProtos = 5,
    kLstmNetwork = 17,
    kLstmUnicharset = 21,
    kLstmRecoder = 22,
};

// The table of a parsed container without its bytes: `size` is kept because the last present
// component ends where the file ends.
struct ModelContainer {
    std::vector<int64_t> offsets;
    size_t size = 0;
    // Present with at least one byte.
    bool has(size_t component) const {
        // A container with fewer components than the index asks for counts as lacking that
        // component, as does an offset of -1.
        if (component >= offsets.size() || offsets[component] < 0) return false;
        int64_t end = int64_t(size);
        // A component ends where the next present one begins. With offsets {-1, 20, -1, 50} and
        // size 80, component 1 covers bytes 20 to 50 and component 3 bytes 50 to 80; had both
        // offsets been 50, component 1 would be empty and reported as absent.
        for (size_t j = component + 1; j < offsets.size(); ++j)
            if (offsets[j] >= 0) {
                end = offsets[j];
                break;
            }
        return end > offsets[component];
    }
};

// Checks the table only, never the components' contents. Offsets that pass are -1 or lie between
// the end of the table and the end of the file in non-decreasing order, which ModelContainer::has
// relies on to find where a component ends.
std::expected<ModelContainer, std::string> parse_model_container(std::string_view bytes) {
    if (bytes.size() < 4) return std::unexpected("file too short for a model container");
    int32_t n = 0;
    std::memcpy(&n, bytes.data(), 4);
    // The count is bounded before it sizes anything. A container of 24 components needs 4 + 24 * 8
    // = 196 bytes for its table alone.
    if (n < 1 || n > 64 || 4 + size_t(n) * 8 > bytes.size())
        return std::unexpected(fmt::format("not a model container (component count {})", n));
    ModelContainer c;
    c.size = bytes.size();
    c.offsets.resize(size_t(n));
    std::memcpy(c.offsets.data(), bytes.data() + 4, size_t(n) * 8);
    // The first component cannot begin inside the table, so the lower bound starts at the table's
    // end: 196 for 24 components.
    int64_t last = 4 + int64_t(n) * 8;
    for (int64_t off : c.offsets) {
        if (off == -1) continue;
        if (off < last || off > int64_t(bytes.size()))
            return std::unexpected("not a model container (component offsets out of order)");
        last = off;
    }
    return c;
}

// ---------------------------------------------------------------------------
// Tesseract: one instance per worker thread, initialised from the bytes in
// memory; the orientation model is handed over through the file reader.

// The recogniser asks for the orientation model through its file reader when
// it first detects a page's orientation, on the thread that recognises.
thread_local const std::string* detection_model = nullptr;

// Answers from memory for the orientation model and refuses any other name. It has no parameter
// for the engine, so the bytes come through the thread's `detection_model`, which must point at a
// living engine's string whenever the recogniser may call this.
bool read_detection_model(const char* name, std::vector<char>* data) {
    if (!detection_model || !std::strstr(name, "osd.traineddata")) return false;
    data->assign(detection_model->begin(), detection_model->end());
    return true;
}

// Ids are not reused, whereas the address of a destroyed engine may be. A thread's old entry
// therefore cannot be mistaken for the recogniser of a newer engine.
std::atomic<uint64_t> next_engine_id{1};

// The engine's diagnostic messages go nowhere. Their destination is a
// process-wide parameter, which each recogniser's initialisation would write
// again on its worker while other workers read or write it: it is set once,
// before the first recogniser is made, and never by a recogniser.
void silence_engine_messages() {
    static std::once_flag once;
    std::call_once(once, [] {
        tesseract::TessBaseAPI api;
        api.SetVariable("debug_file", "/dev/null");
    });
}

// A failed initialisation is stored too, as a null `api`, so the thread does not repeat it for
// each image.
struct ThreadRecogniser {
    uint64_t engine_id;
    std::unique_ptr<tesseract::TessBaseAPI> api;  // null when initialisation failed
};
// Being per thread, the list needs no lock. Entries are added by TesseractEngine::recogniser and
// stay until the thread ends, even when their engine is gone.
thread_local std::vector<ThreadRecogniser> thread_recognisers;

// Can be used by several threads at once: the members are not changed after construction, and the
// mutable recogniser is looked up per thread under the engine's id.
class TesseractEngine final : public OcrEngine {
public:
    // The messages are silenced here because the constructor finishes before anyone can ask this
    // engine for a recogniser.
    TesseractEngine(std::string detection, std::string recognition)
        : detection_(std::move(detection)), recognition_(std::move(recognition)), id_(next_engine_id++) {
        silence_engine_messages();
    }

    // This thread's instance, created on first use.
    tesseract::TessBaseAPI* recogniser() const {
        for (auto& r : thread_recognisers)
            if (r.engine_id == id_) return r.api.get();
        // Parallelism comes from the page workers: the engine's own
        // parallel regions would oversubscribe the processors. The limit
        // holds for the calling thread only.
        omp_set_max_active_levels(0);
        auto api = std::make_unique<tesseract::TessBaseAPI>();
        // Set before Init, which is given the file reader and may call it on this thread.
        detection_model = &detection_;
        int rc = api->Init(recognition_.data(), int(recognition_.size()), "eng", tesseract::OEM_LSTM_ONLY, nullptr,
                           0, nullptr, nullptr, false, read_detection_model);
        if (rc != 0) {
            api.reset();
        } else {
            // Automatic layout with orientation and script detection; this mode is what makes the
            // recogniser ask for the detection model.
            api->SetPageSegMode(tesseract::PSM_AUTO_OSD);
        }
        // Stored whether or not initialisation succeeded. The pointer returned belongs to this
        // list and must stay on this thread.
        thread_recognisers.push_back({id_, std::move(api)});
        return thread_recognisers.back().api.get();
    }

    // Takes the image by value so its pixels can be freed as soon as the grey copy exists. After
    // the recogniser has been given an image, each way out calls Clear, since the same instance
    // serves the thread's next image.
    Result<std::string> recognise(RgbImage image, const OcrImageInfo& info) const override {
        const uint64_t expected = uint64_t(image.width) * image.height * 3;
        // Leptonica takes signed sizes. With both sides at most 2147483647, width * height * 3
        // stays below 2^64, so the byte count compared next has not wrapped.
        if (image.width == 0 || image.height == 0 || image.width > INT32_MAX || image.height > INT32_MAX)
            return fail(fmt::format("pixCreate: cannot build a {}x{} image", image.width, image.height));
        if (image.rgb.size() != expected)
            return fail(fmt::format("pixCreate: {} bytes do not fit a {}x{} RGB image", image.rgb.size(), image.width,
                                    image.height));
        tesseract::TessBaseAPI* api = recogniser();
        if (!api) return fail("get_text: the recogniser could not be initialised on this thread");
        // Set again for each image: another engine used on this thread in the meantime would have
        // left the pointer at its own model, and orientation is first detected during recognition,
        // not in Init.
        detection_model = &detection_;
        // The recogniser reads grey levels: the luminance is built here, a
        // quarter of the size of a colour copy.
        Pix* pix = pixCreate(int(image.width), int(image.height), 8);
        if (!pix) return fail("pixCreate: out of memory");
        l_uint32* data = pixGetData(pix);
        // Rows are padded to whole 32-bit words, so the step from row to row is counted in words
        // and not in pixels.
        const int wpl = pixGetWpl(pix);
        const uint8_t* s = image.rgb.data();
        for (uint32_t y = 0; y < image.height; ++y) {
            l_uint32* row = data + size_t(y) * size_t(wpl);
            // The weights add up to 256 and the 128 rounds, so the shift divides exactly: white
            // gives (255 * 256 + 128) >> 8 = 255, pure red (77 * 255 + 128) >> 8 = 77.
            // SET_DATA_BYTE takes care of the byte order within each word.
            for (uint32_t x = 0; x < image.width; ++x, s += 3)
                SET_DATA_BYTE(row, int(x), (77 * s[0] + 150 * s[1] + 29 * s[2] + 128) >> 8);
        }
        // Swapping with an empty vector gives the memory back before the long recognition; clear()
        // would keep the capacity.
        std::vector<uint8_t>().swap(image.rgb);
        // Scans under 300 dpi lose characters in thin strokes and small
        // digits: they are scaled up first (350 dpi measured best on 200 dpi
        // rulebook scans). The recogniser is told the resolution it reads.
        int resolution = int(kOcrScaleBelowDpi);
        // The factor 0.97 leaves images just under the limit alone: with a limit of 300 the bound
        // is 291, so 295 dpi is read as it is, while 200 dpi with a target of 350 is enlarged 1.75
        // times.
        if (info.dpi > 0 && info.dpi < kOcrScaleBelowDpi * 0.97) {
            const float factor = float(kOcrTargetDpi / info.dpi);
            // A null result is no error: the unscaled picture is then recognised with the default
            // resolution set above.
            if (Pix* scaled = pixScaleGrayLI(pix, factor, factor)) {
                pixDestroy(&pix);
                pix = scaled;
                resolution = int(kOcrTargetDpi);
            }
        } else if (info.dpi > 0) {
            // Rounded to the nearest whole number and capped: 299.6 becomes 300 and 5000 becomes
            // 2400. A dpi of 0, meaning unknown, skips both branches and keeps the default.
            resolution = int(std::min(info.dpi, 2400.0) + 0.5);
        }
        api->SetImage(pix);  // takes a copy of its own
        pixDestroy(&pix);
        api->SetSourceResolution(resolution);
        tesseract::ETEXT_DESC monitor;
        // Called by the recogniser while it works; returning true ends the recognition early. The
        // raw pointer in `cancel_this` holds because `info` keeps the flag alive for the whole
        // call.
        monitor.cancel = [](void* flag, int) { return static_cast<const std::atomic<bool>*>(flag)->load(); };
        monitor.cancel_this = info.cancel.get();
        // Without a flag the callback must go, since it would dereference a null pointer.
        if (!info.cancel) monitor.cancel = nullptr;
        const int recognised = api->Recognize(&monitor);
        // The flag is read besides the return code, so text from a run that was cancelled on the
        // way is not handed out as complete. A negative code counts as a recognition failure only
        // when no cancel is set.
        if (recognised < 0 || (info.cancel && info.cancel->load())) {
            api->Clear();
            return fail(recognised < 0 && !(info.cancel && info.cancel->load()) ? "get_text: recognition failed"
                                                                                  : "get_text: cancelled");
        }
        // The text must be fetched before Clear discards the results. The array belongs to the
        // caller and was made with new[], hence the delete[] below.
        char* raw = api->GetUTF8Text();
        api->Clear();
        if (!raw) return fail("get_text: recognition failed");
        std::string all(raw);
        delete[] raw;
        // Lines that yield text, joined by single newlines.
        std::string out;
        size_t start = 0;
        // For "A\n \nB\n" the pieces are "A", " ", "B" and an empty one after the last newline;
        // the blank ones are dropped and "A\nB" remains. Kept lines retain their own leading and
        // trailing spaces.
        while (start <= all.size()) {
            size_t end = all.find('\n', start);
            if (end == std::string::npos) end = all.size();
            std::string_view line(all.data() + start, end - start);
            if (!trim_white_space(line).empty()) {
                if (!out.empty()) out += '\n';
                out += line;
            }
            start = end + 1;
        }
        return out;
    }

private:
    // Both models stay in memory for the engine's lifetime: a thread that first recognises late
    // still initialises from them, and `detection_model` points at this string.
    std::string detection_;
    std::string recognition_;
    uint64_t id_;
};

// ---------------------------------------------------------------------------
// Images of one page, in drawing order, each with the transformation it is
// drawn with (for its resolution). The reader keeps the document open while
// the images are decoded one after the other.

struct DrawnImage {
    // A counted reference taken by append_image; PageReader::drop_images gives it back.
    fz_image* image;
    double dpi;
};

// A MuPDF processor that follows only the operators affecting the matrix or drawing an image.
// `super` must stay the first member, because the callbacks receive a pdf_processor pointer and
// cast it back to this type.
struct ImageProcessor {
    pdf_processor super;
    pdf_document* doc;
    fz_matrix* ctm;  // stack; ctm[top] is current
    int top;
    int cap;
    DrawnImage* images;
    int count;
    int images_cap;
};

// Saves the graphics state by duplicating the current matrix. The stack starts with 8 entries and
// doubles when full, so the push at top 7 grows it to 16; `cap` changes only after fz_realloc has
// succeeded, as that call throws on failure.
void ip_q(fz_context* ctx, pdf_processor* proc) {
    auto* p = reinterpret_cast<ImageProcessor*>(proc);
    if (p->top + 1 >= p->cap) {
        p->ctm = static_cast<fz_matrix*>(fz_realloc(ctx, p->ctm, sizeof(fz_matrix) * size_t(p->cap) * 2));
        p->cap *= 2;
    }
    p->ctm[p->top + 1] = p->ctm[p->top];
    ++p->top;
}

// A surplus Q in a page's content is ignored, so the bottom entry always remains and `top` never
// goes negative.
void ip_Q(fz_context*, pdf_processor* proc) {
    auto* p = reinterpret_cast<ImageProcessor*>(proc);
    if (p->top > 0) --p->top;
}

void ip_cm(fz_context*, pdf_processor* proc, float a, float b, float c, float d, float e, float f) {
    auto* p = reinterpret_cast<ImageProcessor*>(proc);
    // The new matrix goes first in the product: it applies to coordinates before the
    // transformation already in force, as PDF defines cm.
    p->ctm[p->top] = fz_concat(fz_make_matrix(a, b, c, d, e, f), p->ctm[p->top]);
}

// Pixels per inch along both image axes as drawn (the unit square mapped by
// the CTM, in points); 0 when the image is drawn without extent.
double drawn_dpi(const fz_image* image, fz_matrix m) {
    // The length of each mapped unit vector, divided by 72 points to the inch, is the drawn side
    // in inches whatever the rotation. An image of 1700 x 2200 pixels drawn at 612 x 792 points
    // measures 8.5 x 11 inches, which gives 200 dpi.
    double along_w = std::hypot(double(m.a), double(m.b)) / 72;
    double along_h = std::hypot(double(m.c), double(m.d)) / 72;
    if (along_w <= 0 || along_h <= 0) return 0;
    // The geometric mean of the two axes: 100 dpi across and 400 dpi down give 200.
    return std::sqrt(double(image->w) / along_w * (double(image->h) / along_h));
}

// The array starts at 4 entries and doubles. The image is kept because the interpreter's own
// reference may end with the operator, whereas decoding comes after the whole page has been
// walked.
void append_image(fz_context* ctx, ImageProcessor* p, fz_image* image) {
    if (p->count == p->images_cap) {
        int cap = p->images_cap ? p->images_cap * 2 : 4;
        p->images = static_cast<DrawnImage*>(fz_realloc(ctx, p->images, sizeof(DrawnImage) * size_t(cap)));
        p->images_cap = cap;
    }
    p->images[p->count++] = DrawnImage{fz_keep_image(ctx, image), drawn_dpi(image, p->ctm[p->top])};
}

void ip_Do_image(fz_context* ctx, pdf_processor* proc, const char*, fz_image* image) {
    append_image(ctx, reinterpret_cast<ImageProcessor*>(proc), image);
}

// Inline images join the same list as named ones, so drawing order holds across both kinds.
void ip_BI(fz_context* ctx, pdf_processor* proc, fz_image* image, const char*) {
    append_image(ctx, reinterpret_cast<ImageProcessor*>(proc), image);
}

// Walks a form's content with the same processor, so images nested in forms are listed with the
// product of all matrices around them.
void ip_Do_form(fz_context* ctx, pdf_processor* proc, const char*, pdf_obj* form, pdf_obj* page_resources) {
    auto* p = reinterpret_cast<ImageProcessor*>(proc);
    // The mark is already set when the form is being walked further up, so a form that draws
    // itself, directly or through another, ends here instead of recursing without end.
    if (pdf_mark_obj(ctx, form)) return;
    int depth = p->top;
    fz_try(ctx) {
        ip_q(ctx, proc);
        p->ctm[p->top] = fz_concat(pdf_xobject_matrix(ctx, form), p->ctm[p->top]);
        pdf_obj* resources = pdf_xobject_resources(ctx, form);
        // A form without resources of its own looks its names up in those of the page.
        pdf_process_contents(ctx, proc, p->doc, resources ? resources : page_resources, form, nullptr);
    }
    fz_always(ctx) {
        // Runs after success and error alike: the stack height returns to its value before the
        // form even if the content left a q unclosed, and the mark is removed so that a later
        // drawing of the same form is walked again.
        p->top = depth;
        pdf_unmark_obj(ctx, form);
    }
    fz_catch(ctx) fz_rethrow(ctx);
}

// Opens the document and walks its page tree: 0, or with the error caught 1
// when the file does not open, 2 when its page tree cannot be read.
int open_document(fz_context* ctx, const char* path, pdf_document** doc_out, mupdf::PageTree& tree) {
    // MuPDF reports errors by longjmp; locals changed inside fz_try keep their value afterwards
    // only when volatile.
    pdf_document* volatile doc = nullptr;
    volatile int stage = 1;
    fz_try(ctx) {
        doc = pdf_open_document(ctx, path);
        // Thrown while `stage` is still 1, so a document that needs a password counts as one that
        // does not open.
        if (pdf_needs_password(ctx, doc)) fz_throw(ctx, FZ_ERROR_GENERIC, "PDF is encrypted and needs a password");
        stage = 2;
        tree.load(doc);
        stage = 0;
    }
    // A document that failed is dropped with its reader, after the error was read.
    fz_catch(ctx) {}
    *doc_out = doc;
    return stage;
}

// Fills the image list of page `index`; 0 with the error caught.
int collect_page_images(fz_context* ctx, pdf_document* doc, const mupdf::PageTree& tree, int index,
                        DrawnImage** images, int* count) {
    // Volatile so that the cleanup sees the processor even when an error jumps out of the block.
    ImageProcessor* volatile p = nullptr;
    int ok = 1;
    fz_try(ctx) {
        const int pages = tree.count();
        if (index >= pages)
            fz_throw(ctx, FZ_ERROR_GENERIC, "page %d is beyond the document's %d pages", index + 1, pages);
        pdf_obj* page = tree.page(index);
        if (!pdf_is_dict(ctx, page)) fz_throw(ctx, FZ_ERROR_GENERIC, "page %d is not a page object", index + 1);
        pdf_obj* contents = pdf_dict_get(ctx, page, PDF_NAME(Contents));
        // The memory comes zeroed, so `top`, `count`, `images` and `images_cap` need no setting
        // here.
        p = static_cast<ImageProcessor*>(pdf_new_processor(ctx, sizeof(ImageProcessor)));
        p->super.op_q = ip_q;
        p->super.op_Q = ip_Q;
        p->super.op_cm = ip_cm;
        p->super.op_Do_image = ip_Do_image;
        p->super.op_BI = ip_BI;
        p->super.op_Do_form = ip_Do_form;
        p->doc = doc;
        p->cap = 8;
        p->ctm = static_cast<fz_matrix*>(fz_malloc(ctx, sizeof(fz_matrix) * size_t(p->cap)));
        p->ctm[0] = fz_identity;
        pdf_process_contents(ctx, &p->super, doc, tree.resources(index), contents, nullptr);
        pdf_close_processor(ctx, &p->super);
    }
    // The image list passes to the caller even after an error, so the references gathered up to
    // then are released by PageReader::drop_images. When the failure came before the processor
    // existed, the outputs are left untouched.
    fz_always(ctx) {
        if (p) {
            *images = p->images;
            *count = p->count;
            fz_free(ctx, p->ctm);
            pdf_drop_processor(ctx, &p->super);
        }
    }
    fz_catch(ctx) ok = 0;
    return ok;
}

// Renders the image to 8-bit RGB without alpha; 0 with the error caught.
// An image mask (no colour space) comes back as its coverage, grey.
int decode_with_reader(fz_context* ctx, fz_image* image, fz_pixmap** out) {
    fz_pixmap* volatile pix = nullptr;
    fz_pixmap* volatile rgb = nullptr;
    int ok = 1;
    fz_try(ctx) {
        // Only pixmaps with a colour space are converted, and of those only the ones not already
        // plain device RGB; the last argument 0 drops the alpha channel. A mask keeps its single
        // channel for PageReader::decode to turn into grey.
        pix = fz_get_pixmap_from_image(ctx, image, nullptr, nullptr, nullptr, nullptr);
        if (fz_pixmap_colorspace(ctx, pix) && (fz_pixmap_colorspace(ctx, pix) != fz_device_rgb(ctx) ||
                                               fz_pixmap_alpha(ctx, pix)))
            rgb = fz_convert_pixmap(ctx, pix, fz_device_rgb(ctx), nullptr, nullptr, fz_default_color_params, 0);
    }
    fz_catch(ctx) ok = 0;
    // Conversion is the last step that can throw, so on failure there is at most `pix` to drop,
    // and dropping null is allowed.
    if (!ok) {
        fz_drop_pixmap(ctx, pix);
        return 0;
    }
    if (rgb) {
        fz_drop_pixmap(ctx, pix);
        *out = rgb;
    } else {
        *out = pix;
    }
    return 1;
}

}  // namespace

// One document opened for reading images: the file is opened and its page
// tree walked once, then the images of one page after another are listed.
// The reader's cache is emptied between pages, so a worker holds only the
// document's parsed objects from one page to the next.
class PageReader {
public:
    // Images and page tree go before the document they came from, and all of them before the
    // context, which as the first member is destroyed last. Without a context nothing can have
    // been opened.
    ~PageReader() {
        if (!mu_.get()) return;
        drop_images();
        tree_.clear();
        if (doc_) pdf_drop_document(mu_.get(), doc_);
    }

    // Opens the file; once only, a failure is kept. `open_failed` tells a
    // file that does not open from a page tree that cannot be read.
    Status open(const std::filesystem::path& pdf, bool& open_failed) {
        // The outcome is remembered, failure included, so a worker that calls this for each page
        // does not open a broken file again and again.
        if (!opened_) {
            fz_context* ctx = mu_.get();
            // A missing context is treated like a file that does not open, so `open_failed` is
            // true for it as well.
            const int stage = ctx ? open_document(ctx, pdf.c_str(), &doc_, tree_) : 1;
            open_failed_ = stage == 1;
            if (!ctx)
                opened_ = fail("cannot create MuPDF context");
            else if (stage != 0)
                opened_ = std::unexpected(mupdf::caught_error(ctx));
            else
                opened_ = Status{};
        }
        open_failed = open_failed_;
        return *opened_;
    }

    // Lists the images of page `index`, in place of the previous page's.
    Status load_page(uint64_t index) {
        // Needs a successful open() before it. The old images are dropped first because the store
        // can free only what nobody else still holds; after this call indexes from the previous
        // page no longer apply.
        fz_context* ctx = mu_.get();
        drop_images();
        fz_empty_store(ctx);
        if (index > uint64_t(INT32_MAX)) return fail(fmt::format("page {} is beyond the reader's range", index + 1));
        if (!collect_page_images(ctx, doc_, tree_, int(index), &images_, &count_))
            return std::unexpected(mupdf::caught_error(ctx));
        return {};
    }

    // Indexes passed to dpi, stored_jpeg and decode must be below this value; they are not checked
    // there.
    size_t size() const { return size_t(count_); }
    double dpi(size_t i) const { return images_[i].dpi; }

    // The stored bytes of a JPEG image (empty for any other kind).
    std::string stored_jpeg(size_t i) const {
        // Returns a copy, so the bytes outlive the image, which goes with the next load_page.
        fz_compressed_buffer* cb = fz_compressed_image_buffer(mu_.get(), images_[i].image);
        if (!cb || !cb->buffer || cb->params.type != FZ_IMAGE_JPEG) return {};
        return std::string(reinterpret_cast<const char*>(cb->buffer->data), cb->buffer->len);
    }

    // Judges the size from the declared dimensions before anything is decoded, so an oversized
    // image is refused without allocating its pixels.
    Result<RgbImage> decode(size_t i) const {
        fz_context* ctx = mu_.get();
        fz_image* image = images_[i].image;
        const uint64_t w = uint64_t(std::max(image->w, 0)), h = uint64_t(std::max(image->h, 0));
        if (w == 0 || h == 0) return fail("Image decode failed", fmt::format("image has no pixels ({}x{})", w, h));
        // Four bytes per pixel are assumed. Both sides come from non-negative ints, so even the
        // largest product, below 2^62, still fits in 64 bits after the multiplication by 4.
        if (w * h * 4 > kImageDecodeLimit)
            return fail("Image decode failed",
                        fmt::format("a {}x{} image would need more than {} bytes", w, h, kImageDecodeLimit));
        fz_pixmap* pix = nullptr;
        if (!decode_with_reader(ctx, image, &pix)) return fail("Image decode failed", mupdf::caught_error(ctx));
        // Dropped also when the copy below throws.
        auto drop = [ctx](fz_pixmap* p) { fz_drop_pixmap(ctx, p); };
        std::unique_ptr<fz_pixmap, decltype(drop)> held(pix, drop);
        RgbImage out;
        out.width = uint32_t(fz_pixmap_width(ctx, pix));
        out.height = uint32_t(fz_pixmap_height(ctx, pix));
        const int n = fz_pixmap_components(ctx, pix);
        const bool mask = !fz_pixmap_colorspace(ctx, pix);
        const ptrdiff_t stride = fz_pixmap_stride(ctx, pix);
        const unsigned char* samples = fz_pixmap_samples(ctx, pix);
        out.rgb.resize(size_t(out.width) * out.height * 3);
        uint8_t* d = out.rgb.data();
        for (uint32_t y = 0; y < out.height; ++y) {
            const unsigned char* row = samples + ptrdiff_t(y) * stride;
            if (mask) {
                // Coverage is inverted so that painted areas turn dark: 255, fully painted,
                // becomes black and 0 becomes white, which is how the recogniser expects text on
                // paper.
                for (uint32_t x = 0; x < out.width; ++x, d += 3) d[0] = d[1] = d[2] = uint8_t(255 - row[size_t(x) * n]);
            } else {
                // Here the pixmap is RGB without alpha, so a row's first width * 3 bytes are its
                // pixels. Rows are copied one by one because the stride may be longer than that.
                std::memcpy(d, row, size_t(out.width) * 3);
                d += size_t(out.width) * 3;
            }
        }
        return out;
    }

private:
    // Leaves an empty list behind, so it can be called again, as load_page and the destructor do.
    void drop_images() {
        for (int i = 0; i < count_; ++i) fz_drop_image(mu_.get(), images_[i].image);
        fz_free(mu_.get(), images_);
        images_ = nullptr;
        count_ = 0;
    }

    // Must stay the first member: `tree_` is initialised from it, and the destructor needs it to
    // outlive everything made with it.
    mupdf::MuContext mu_;
    mupdf::PageTree tree_{mu_.get()};
    pdf_document* doc_ = nullptr;
    std::optional<Status> opened_;
    bool open_failed_ = false;
    DrawnImage* images_ = nullptr;
    int count_ = 0;
};

namespace {

// A null flag means that the work cannot be cancelled.
bool is_set(const ExtractCancel& cancel) { return cancel && cancel->load(); }

}  // namespace

// ---------------------------------------------------------------------------

Result<std::string> load_ocr_model_file(const std::filesystem::path& path, std::string_view role) {
    const std::string context = fmt::format("Loading {} model from {}", role, path.string());
    auto bytes = read_regular_file(path);
    if (!bytes) return fail(context, bytes.error());
    // The parsed table is used for the check alone; the caller gets the raw bytes, which
    // create_ocr_engine parses again for the components it needs.
    if (auto c = parse_model_container(*bytes); !c) return fail(context, c.error());
    return std::move(*bytes);
}

// Looks for the needed components before Tesseract sees the models, so an unsuitable file is
// refused with the reason and not just a failed initialisation.
Result<OcrEnginePtr> create_ocr_engine(std::string detection, std::string recognition) {
    auto refuse = [](std::string_view reason) { return fail(fmt::format("OCR engine initialisation failed: {}", reason)); };
    auto det = parse_model_container(detection);
    if (!det) return refuse("detection model: " + det.error());
    if (!det->has(kUnicharset) || !det->has(kClassifierTemplates))
        return refuse("detection model declares no orientation classifier");
    if (!det->has(kFeatureTable) || !det->has(kNormProtos))
        return refuse("detection model's classifier has no feature shape");
    auto rec = parse_model_container(recognition);
    if (!rec) return refuse("recognition model: " + rec.error());
    if (!rec->has(kLstmNetwork)) return refuse("recognition model declares no LSTM network");
    if (!rec->has(kLstmUnicharset) || !rec->has(kLstmRecoder))
        return refuse("recognition model declares no output character set");
    auto engine = std::make_shared<TesseractEngine>(std::move(detection), std::move(recognition));
    // Initialising one recogniser now, on the calling thread, shows whether the models work at
    // all. Worker threads still create theirs on first use, and a failure there appears as an
    // error of the single image.
    if (!engine->recogniser()) return refuse("the recogniser could not be initialised from the models");
    return OcrEnginePtr(std::move(engine));
}

std::expected<OcrEnginePtr, std::string> load_ocr_engine(const std::filesystem::path& models_dir) {
    try {
        std::error_code ec;
        // A directory that already exists is no error. Both model files are then secured before
        // either is read into memory.
        std::filesystem::create_directories(models_dir, ec);
        if (ec) return std::unexpected(fmt::format("Cannot create models dir: {}", models_dir.string()));
        auto det_src = detection_model_source();
        auto det = ensure_ocr_model(models_dir, kDetectionModelFile, det_src.url, det_src.blake3);
        if (!det) return std::unexpected(det.error().message);
        auto rec_src = recognition_model_source();
        auto rec = ensure_ocr_model(models_dir, kRecognitionModelFile, rec_src.url, rec_src.blake3);
        if (!rec) return std::unexpected(rec.error().message);
        eprintln("[ocr-engine] loading detection model");
        auto det_bytes = load_ocr_model_file(*det, "detection");
        if (!det_bytes) return std::unexpected(det_bytes.error().message);
        eprintln("[ocr-engine] loading recognition model");
        auto rec_bytes = load_ocr_model_file(*rec, "recognition");
        if (!rec_bytes) return std::unexpected(rec_bytes.error().message);
        eprintln("[ocr-engine] initialising engine");
        auto engine = create_ocr_engine(std::move(*det_bytes), std::move(*rec_bytes));
        if (!engine) return std::unexpected(engine.error().message);
        return *engine;
    } catch (const std::exception& e) {
        return std::unexpected(fmt::format("OCR engine load failed: {}", e.what()));
    }
}

// One engine for the process. The lock is held while loading, so callers arriving together wait
// and share the result. After a success `models_dir` no longer matters; a failure is not kept, so
// the next call tries again.
std::expected<OcrEnginePtr, std::string> ocr_engine(const std::filesystem::path& models_dir) {
    static std::mutex mu;
    static OcrEnginePtr loaded;
    std::lock_guard lk(mu);
    if (loaded) return loaded;
    auto outcome = load_ocr_engine(models_dir);
    if (outcome) loaded = *outcome;
    return outcome;
}

namespace {

// Failing to open the file or list the page fails the whole call, whereas a failed decode stays
// with its own image and the others are still returned.
Result<std::vector<PageImage>> page_images(PageReader& reader, const std::filesystem::path& pdf, uint64_t index) {
    bool open_failed = false;
    TOMEVA_TRY_VOID(reader.open(pdf, open_failed));
    TOMEVA_TRY_VOID(reader.load_page(index));
    std::vector<PageImage> images;
    for (size_t i = 0; i < reader.size(); ++i)
        images.push_back(PageImage{reader.decode(i), reader.dpi(i), reader.stored_jpeg(i)});
    return images;
}

// Recognises page `index` from the reader's document (opened on first use).
Result<OcrPageResult> recognise_page(uint64_t index, const OcrPageContext& ctx, PageReader& reader) {
    if (is_set(ctx.cancel)) return fail_cancelled();
    const uint64_t number = index + 1;
    // Counts finished pages, including those that failed or did not open, but not cancelled ones.
    // The atomic add gives each worker its own number; the progress function is called on the
    // worker's thread, so calls may overlap.
    auto count_done = [&] {
        const uint64_t d = ctx.done ? ctx.done->fetch_add(1) + 1 : 0;
        if (ctx.progress) (*ctx.progress)(d, ctx.total);
        return d;
    };
    bool open_failed = false;
    auto opened = reader.open(ctx.pdf, open_failed);
    // A file that does not open yields an empty text and no error, so the run goes on. An
    // unreadable page tree or page, handled next, is an error and stops it.
    if (open_failed) {
        eprintln("[ocr-engine] page {} open failed: {} — emitting empty", number, opened.error().message);
        count_done();
        return OcrPageResult{index, ""};
    }
    if (opened) opened = reader.load_page(index);
    if (!opened) {
        count_done();
        return fail(fmt::format("extract_images failed on page {}", number), opened.error());
    }
    std::string text;
    for (size_t k = 0; k < reader.size(); ++k) {
        const size_t image_number = k + 1;
        if (is_set(ctx.cancel)) return fail_cancelled();
        // The lambda confines the early return of TOMEVA_TRY to this image; without it a failed
        // decode would end the whole page.
        Result<std::string> image_text = [&]() -> Result<std::string> {
            auto rgb = TOMEVA_TRY(reader.decode(k));
            return ctx.engine->recognise(std::move(rgb), OcrImageInfo{reader.dpi(k), ctx.cancel});
        }();
        // An image that fails is logged and left out, so the page keeps the text of its other
        // images. After a cancel the same failure ends the page, since recognition then stops with
        // an error of its own.
        if (!image_text) {
            if (is_set(ctx.cancel)) return fail_cancelled();
            eprintln("[ocr-engine]   page {} img {}: OCR err: {}", number, image_number, image_text.error().message);
            continue;
        }
        // Skipped before the separator is added, so blank images leave no empty lines between the
        // texts.
        if (trim_white_space(*image_text).empty()) continue;
        if (!text.empty()) text += '\n';
        text += *image_text;
    }

    const uint64_t d = count_done();
    if (!trim_white_space(text).empty())
        eprintln("[ocr-engine] page {}/{}: {} words (done {}/{})", number, ctx.total, count_words(text), d,
                 ctx.total);
    return OcrPageResult{index, std::move(text)};
}

}  // namespace

PageImageReader::PageImageReader(std::filesystem::path pdf)
    : pdf_(std::move(pdf)), reader_(std::make_unique<PageReader>()) {}
// Defined here, where PageReader is complete, as the unique_ptr needs that to destroy it.
PageImageReader::~PageImageReader() = default;

// The document stays open between calls, so reading several pages through one object opens the
// file and walks its tree once.
Result<std::vector<PageImage>> PageImageReader::read(uint64_t page_index) {
    return page_images(*reader_, pdf_, page_index);
}

// Opens the file anew on each call; for several pages a PageImageReader avoids that.
Result<std::vector<PageImage>> read_page_images(const std::filesystem::path& pdf, uint64_t page_index) {
    return PageImageReader(pdf).read(page_index);
}

Result<OcrPageResult> ocr_page(uint64_t index, const OcrPageContext& ctx) {
    PageReader reader;
    return recognise_page(index, ctx, reader);
}

// The first error in time ends the run: `stop` keeps workers from taking further pages, while
// pages already begun run to their end or until they see the cancel flag. Either all texts are
// returned or none.
Result<std::vector<std::string>> run_ocr_task(const OcrRunInputs& in) {
    OcrPageContext ctx{in.cancel, in.pdf, in.engine, std::make_shared<std::atomic<uint64_t>>(0), in.progress,
                       in.total};
    // One queue of pages: each worker takes the next page as soon as it is
    // free, so no worker waits for the slowest page of a group.
    std::vector<std::string> texts(size_t(in.total));
    std::atomic<uint64_t> next{0};
    std::atomic<bool> stop{false};
    std::mutex mu;
    std::optional<Error> first_error;
    bool cancel_seen = false;
    // No more workers than pages: 8 workers for 3 pages become 3, and a request for 0 becomes 1.
    // With no pages the count is 0 and the result is an empty list.
    const uint64_t workers = std::min(std::max<uint64_t>(1, in.workers), in.total);
    tasks::parallel_for(size_t(workers), [&](size_t) {
        // Each worker opens the file and walks its page tree once.
        PageReader reader;
        while (!stop.load()) {
            // The atomic add hands out each page exactly once. It may run past the total, which
            // tells a worker that the queue is empty.
            const uint64_t i = next.fetch_add(1);
            if (i >= in.total) return;
            if (is_set(in.cancel)) {
                std::lock_guard lk(mu);
                if (!cancel_seen && !first_error)
                    eprintln("[ocr-engine-parallel] cancel flag set at page start {}", i);
                cancel_seen = true;
                stop = true;
                return;
            }
            auto r = recognise_page(i, ctx, reader);
            if (r) {
                // Needs no lock: the vector is never resized here, and each element is written by
                // the one worker that drew its index.
                texts[size_t(i)] = std::move(r->text);
                continue;
            }
            std::lock_guard lk(mu);
            if (!first_error) first_error = r.error();
            stop = true;
        }
    });
    if (first_error) {
        // A cancel noticed inside a page arrives as an error, one noticed between pages through
        // `cancel_seen`; both end in the same message. A real error recorded first takes
        // precedence over a later cancel.
        if (is_cancelled(*first_error)) return fail("OCR cancelled by user");
        return fail(*first_error);
    }
    if (cancel_seen) return fail("OCR cancelled by user");
    return texts;
}

Result<std::vector<std::string>> run_ocr_with_engine(const std::expected<OcrEnginePtr, std::string>& engine,
                                                     const std::filesystem::path& pdf, uint64_t page_total,
                                                     uint64_t workers, const PageProgressFn& progress,
                                                     const ExtractCancel& cancel) {
    if (!engine) return fail(fmt::format("OCR engine init failed: {}", engine.error()));
    if (is_set(cancel)) return fail("OCR cancelled before start");
    const uint64_t w = std::max<uint64_t>(1, workers);
    eprintln("[ocr-engine-parallel] batch_size={} total={}", w, page_total);
    // Holds copies of the path, flag and engine handle, and the task captures it by value in turn.
    OcrRunInputs inputs{pdf, page_total, w, progress, cancel, *engine};
    auto task = tasks::spawn_blocking([inputs] { return run_ocr_task(inputs); });
    auto outcome = [&]() -> Result<std::vector<std::string>> {
        try {
            // An exception thrown in the task is rethrown by get(); the handlers turn it into an
            // ordinary error, so none escapes to the caller from here.
            return task.get();
        } catch (const std::exception& e) {
            return fail(fmt::format("OCR task panicked: {}", e.what()));
        } catch (...) {
            return fail("OCR task panicked: unknown exception");
        }
    };
    for (;;) {
        // Readiness is checked before the flag, so a run that has finished returns its own outcome
        // even if a cancel arrives at the same moment. Otherwise a cancel is noticed here within
        // about 100 milliseconds.
        if (task.wait_for(std::chrono::milliseconds(100)) == std::future_status::ready) return outcome();
        if (is_set(cancel)) {
            // The pages in flight see the flag in their recognition and end
            // at once; the run answers only when none is left.
            eprintln("[ocr-engine] cancel watcher fired; waiting for the pages in flight to stop");
            // After the wait the outcome is fetched and discarded, so the answer is a cancellation
            // even when the last pages were completed meanwhile.
            task.wait();
            outcome();
            return fail("OCR cancelled by user");
        }
    }
}

// hardware_concurrency() may return 0 when the number is unknown; one worker is used then.
uint64_t ocr_worker_count() { return std::max(1u, std::thread::hardware_concurrency()); }

Result<std::vector<std::string>> ocr_extract_pages(const std::filesystem::path& models_dir,
                                                   const std::filesystem::path& pdf, uint64_t page_total,
                                                   const PageProgressFn& progress, const ExtractCancel& cancel) {
    // Reported before the engine is loaded, so the caller learns the total without waiting for the
    // models.
    if (progress) (*progress)(0, page_total);
    return run_ocr_with_engine(ocr_engine(models_dir), pdf, page_total, ocr_worker_count(), progress, cancel);
}

}  // namespace tomeva
