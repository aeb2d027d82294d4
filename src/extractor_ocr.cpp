/*
 * Turns a PDF into one text per page by recognising the images embedded in it. ocr_extract_pages
 * obtains the process-wide engine, run_ocr_with_engine starts run_ocr_task on another thread and
 * polls for cancellation, and that task hands batches of pages to parallel workers. For each page
 * ocr_page collects the images through a MuPDF content-stream processor, decodes them and passes
 * them to Tesseract. The workers share one engine object, but each thread keeps its own Tesseract
 * instance in thread-local storage. MuPDF errors leave by longjmp, so they are caught and turned
 * into Result values within page_images.
 */
#include "extractor_ocr.hpp"

#include <chrono>
#include <cstring>
#include <exception>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>

#include <leptonica/allheaders.h>
#include <omp.h>
#include <tesseract/baseapi.h>

#include "mupdf_context.hpp"
#include "ocr_models.hpp"
#include "support/files.hpp"
#include "support/log.hpp"
#include "support/tasks.hpp"
#include "support/words.hpp"

namespace tomeva {

namespace {

// ---------------------------------------------------------------------------
// Model containers: a count of components, then one 64-bit offset per
// component (-1 when absent), then the components.

enum ModelComponent : size_t {
    // The values are positions in the container's offset table, so they must follow the file
    // format and cannot be renumbered.
    kUnicharset = 1,
    kClassifierTemplates = 3,
    kFeatureTable = 4,
    kNormProtos = 5,
    kLstmNetwork = 17,
    kLstmUnicharset = 21,
    kLstmRecoder = 22,
};

// Holds only the offset table and the total size, no view of the bytes, so the model string may be
// moved after parsing.
struct ModelContainer {
    std::vector<int64_t> offsets;
    size_t size = 0;
    // Present with at least one byte.
    bool has(size_t component) const {
        // A component ends where the next present one starts, or at the end of the file. With
        // offsets {-1, 28, 40} and size 40, component 1 has 12 bytes, component 2 has none and
        // component 0 is absent, so only component 1 answers true.
        if (component >= offsets.size() || offsets[component] < 0) return false;
        int64_t end = int64_t(size);
        for (size_t j = component + 1; j < offsets.size(); ++j)
            if (offsets[j] >= 0) {
                end = offsets[j];
                break;
            }
        return end > offsets[component];
    }
};

std::expected<ModelContainer, std::string> parse_model_container(std::string_view bytes) {
    if (bytes.size() < 4) return std::unexpected("file too short for a model container");
    int32_t n = 0;
    // Copied with memcpy because the bytes have no guaranteed alignment; the count is read in the
    // machine's own byte order.
    std::memcpy(&n, bytes.data(), 4);
    // The range test comes first, so a negative count is refused before it is converted to size_t.
    // At the upper limit of 64 the table ends at byte 4 + 64 * 8 = 516.
    if (n < 1 || n > 64 || 4 + size_t(n) * 8 > bytes.size())
        return std::unexpected(fmt::format("not a model container (component count {})", n));
    ModelContainer c;
    c.size = bytes.size();
    c.offsets.resize(size_t(n));
    std::memcpy(c.offsets.data(), bytes.data() + 4, size_t(n) * 8);
    // Offsets may not point into the table or run backwards. With two components the table ends at
    // 20: offsets 20 and 20 pass, the first component being empty, while 16 is refused.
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

// Handed to Tesseract as its file reader. It answers only for the orientation model, matched by a
// part of the requested name, and copies the bytes; other requests are declined.
bool read_detection_model(const char* name, std::vector<char>* data) {
    if (!detection_model || !std::strstr(name, "osd.traineddata")) return false;
    data->assign(detection_model->begin(), detection_model->end());
    return true;
}

// Identifies engines in the per-thread lists. An address could be used again after an engine is
// destroyed, and a stale entry would then be taken for the new engine's.
std::atomic<uint64_t> next_engine_id{1};

struct ThreadRecogniser {
    uint64_t engine_id;
    std::unique_ptr<tesseract::TessBaseAPI> api;  // null when initialisation failed
};
// Thread-local, so lookups and insertions need no lock.
thread_local std::vector<ThreadRecogniser> thread_recognisers;

class TesseractEngine final : public OcrEngine {
public:
    TesseractEngine(std::string detection, std::string recognition)
        : detection_(std::move(detection)), recognition_(std::move(recognition)), id_(next_engine_id++) {}

    // This thread's instance, created on first use.
    tesseract::TessBaseAPI* recogniser() const {
        // A null entry is returned as well: a failed initialisation is remembered and not tried
        // again on this thread.
        for (auto& r : thread_recognisers)
            if (r.engine_id == id_) return r.api.get();
        // Parallelism comes from the page workers: the engine's own
        // parallel regions would oversubscribe the processors.
        omp_set_max_active_levels(0);
        auto api = std::make_unique<tesseract::TessBaseAPI>();
        // Sends Tesseract's debug output to nowhere. The false argument of Init matters here,
        // since true would leave debug parameters such as this one unset.
        std::vector<std::string> names{"debug_file"}, values{"/dev/null"};
        detection_model = &detection_;
        int rc = api->Init(recognition_.data(), int(recognition_.size()), "eng", tesseract::OEM_LSTM_ONLY, nullptr,
                           0, &names, &values, false, read_detection_model);
        if (rc != 0) {
            api.reset();
        } else {
            // This mode detects orientation and script before segmenting the page, which is what
            // needs the detection model.
            api->SetPageSegMode(tesseract::PSM_AUTO_OSD);
        }
        thread_recognisers.push_back({id_, std::move(api)});
        return thread_recognisers.back().api.get();
    }

    Result<std::string> recognise(RgbImage image) const override {
        // Computed in 64 bits because 70000 x 70000 x 3 already exceeds 32. With both sides within
        // INT32_MAX the product stays below 3 * 2^62 and cannot wrap; larger sides are refused
        // next.
        const uint64_t expected = uint64_t(image.width) * image.height * 3;
        if (image.width == 0 || image.height == 0 || image.width > INT32_MAX || image.height > INT32_MAX)
            return fail(fmt::format("pixCreate: cannot build a {}x{} image", image.width, image.height));
        if (image.rgb.size() != expected)
            return fail(fmt::format("pixCreate: {} bytes do not fit a {}x{} RGB image", image.rgb.size(), image.width,
                                    image.height));
        tesseract::TessBaseAPI* api = recogniser();
        if (!api) return fail("get_text: the recogniser could not be initialised on this thread");
        // Set again for each image, because a cached instance returns early from recogniser() and
        // this thread may last have served another engine.
        detection_model = &detection_;
        // The recogniser reads grey levels: the luminance is built here, a
        // quarter of the size of a colour copy.
        Pix* pix = pixCreate(int(image.width), int(image.height), 8);
        if (!pix) return fail("pixCreate: out of memory");
        l_uint32* data = pixGetData(pix);
        // Rows are padded to whole 32-bit words, so the row step is not the width: 5 grey pixels
        // take 2 words.
        const int wpl = pixGetWpl(pix);
        const uint8_t* s = image.rgb.data();
        for (uint32_t y = 0; y < image.height; ++y) {
            l_uint32* row = data + size_t(y) * size_t(wpl);
            // The weights add up to 256, so the shift by 8 divides by their sum and 128 rounds.
            // White gives (65280 + 128) >> 8 = 255, pure red 77. The source has no row padding, so
            // s runs on across rows.
            for (uint32_t x = 0; x < image.width; ++x, s += 3)
                SET_DATA_BYTE(row, int(x), (77 * s[0] + 150 * s[1] + 29 * s[2] + 128) >> 8);
        }
        // Swapping with an empty vector gives the memory back now, where clear() would keep the
        // capacity during recognition.
        std::vector<uint8_t>().swap(image.rgb);
        api->SetImage(pix);  // takes a copy of its own
        pixDestroy(&pix);
        api->SetSourceResolution(300);
        // Recognition runs inside this call. The text belongs to the caller and stays valid after
        // Clear, which drops the image and results but keeps the loaded model.
        char* raw = api->GetUTF8Text();
        api->Clear();
        if (!raw) return fail("get_text: recognition failed");
        std::string all(raw);
        delete[] raw;
        // Lines that yield text, joined by single newlines.
        std::string out;
        size_t start = 0;
        // With <= the piece after the last newline is visited too. "ab\n\ncd" gives "ab", an empty
        // line and "cd", then start is 7, past the size of 6; the output is "ab\ncd". Trimming is
        // only a test: kept lines retain their own spaces.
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
    std::string detection_;
    std::string recognition_;
    uint64_t id_;
};

// ---------------------------------------------------------------------------
// Embedded images of one page, collected by a content-stream processor into
// a buffer of records: kind byte (0 raw, 1 encoded), 8-byte length, bytes.

struct ImageProcessor {
    // Must stay the first member: MuPDF passes a pdf_processor pointer to the callbacks, which
    // cast it back to ImageProcessor.
    pdf_processor super;
    pdf_document* doc;
    fz_buffer* out;
};

// Writes one record for each image, so numbering follows the drawing order. Anything but JPEG or
// JPEG 2000 gets kind 0 and length 0, a record of 9 bytes; a 1000-byte JPEG makes 1009. The length
// is in native byte order, as page_images reads it back in the same process.
void append_image(fz_context* ctx, ImageProcessor* p, fz_image* image) {
    fz_compressed_buffer* cb = fz_compressed_image_buffer(ctx, image);
    int encoded = cb && cb->buffer && (cb->params.type == FZ_IMAGE_JPEG || cb->params.type == FZ_IMAGE_JPX);
    unsigned char* data = nullptr;
    uint64_t len = encoded ? fz_buffer_storage(ctx, cb->buffer, &data) : 0;
    fz_append_byte(ctx, p->out, encoded);
    fz_append_data(ctx, p->out, &len, sizeof len);
    if (len) fz_append_data(ctx, p->out, data, size_t(len));
}

void ip_Do_image(fz_context* ctx, pdf_processor* proc, const char*, fz_image* image) {
    append_image(ctx, reinterpret_cast<ImageProcessor*>(proc), image);
}

// Inline images arrive here, image objects drawn by name in ip_Do_image; both end up as the same
// kind of record.
void ip_BI(fz_context* ctx, pdf_processor* proc, fz_image* image, const char*) {
    append_image(ctx, reinterpret_cast<ImageProcessor*>(proc), image);
}

void ip_Do_form(fz_context* ctx, pdf_processor* proc, const char*, pdf_obj* form, pdf_obj* page_resources) {
    auto* p = reinterpret_cast<ImageProcessor*>(proc);
    // A mark already set means this form is being processed further up, so a form that draws
    // itself, directly or through others, ends here instead of recursing forever.
    if (pdf_mark_obj(ctx, form)) return;
    fz_try(ctx) {
        // A form without resources of its own looks names up in those of the page.
        pdf_obj* resources = pdf_xobject_resources(ctx, form);
        pdf_process_contents(ctx, proc, p->doc, resources ? resources : page_resources, form, nullptr);
    }
    // Cleared on errors as well, otherwise a later drawing of the same form would be taken for
    // recursion and skipped.
    fz_always(ctx) pdf_unmark_obj(ctx, form);
    fz_catch(ctx) fz_rethrow(ctx);
}

// Fills `out` with the page's image records; 0 with the error caught.
int collect_page_images(fz_context* ctx, const char* path, int index, fz_buffer* out, int* open_failed) {
    // Volatile because these change inside fz_try and are read after a possible longjmp. Keep to
    // plain types in this function: a longjmp does not run C++ destructors.
    pdf_document* volatile doc = nullptr;
    pdf_processor* volatile proc = nullptr;
    volatile int stage = 0;
    int ok = 1;
    fz_try(ctx) {
        doc = pdf_open_document(ctx, path);
        // Thrown while stage is still 0, so an encrypted document counts as one that cannot be
        // opened.
        if (pdf_needs_password(ctx, doc)) fz_throw(ctx, FZ_ERROR_GENERIC, "PDF is encrypted and needs a password");
        stage = 1;
        if (index >= pdf_count_pages(ctx, doc))
            fz_throw(ctx, FZ_ERROR_GENERIC, "page %d is beyond the document's %d pages", index + 1,
                     pdf_count_pages(ctx, doc));
        pdf_obj* page = pdf_lookup_page_obj(ctx, doc, index);
        if (!pdf_is_dict(ctx, page)) fz_throw(ctx, FZ_ERROR_GENERIC, "page %d is not a page object", index + 1);
        // Resources may be inherited from a parent node of the page tree; Contents belongs to the
        // page itself.
        pdf_obj* resources = pdf_dict_get_inheritable(ctx, page, PDF_NAME(Resources));
        pdf_obj* contents = pdf_dict_get(ctx, page, PDF_NAME(Contents));
        auto* p = static_cast<ImageProcessor*>(pdf_new_processor(ctx, sizeof(ImageProcessor)));
        // Stored before the next call that may throw, so that the cleanup below can drop the
        // processor. Operators without a callback are skipped by the interpreter.
        proc = &p->super;
        p->super.op_Do_image = ip_Do_image;
        p->super.op_BI = ip_BI;
        p->super.op_Do_form = ip_Do_form;
        p->doc = doc;
        p->out = out;
        pdf_process_contents(ctx, proc, doc, resources, contents, nullptr);
        pdf_close_processor(ctx, proc);
    }
    fz_always(ctx) {
        // Both drops accept null, so this also serves a failure before either object existed.
        pdf_drop_processor(ctx, proc);
        pdf_drop_document(ctx, doc);
    }
    fz_catch(ctx) {
        // The error is not rethrown; page_images takes its text from the context.
        ok = 0;
        *open_failed = stage == 0;
    }
    return ok;
}

// Reads the page's images; `open_failed` tells a document that cannot be
// opened from a page that cannot be read.
Result<std::vector<PageImage>> page_images(const std::filesystem::path& pdf, uint64_t index, bool& open_failed) {
    open_failed = false;
    mupdf::MuContext mu;
    if (!mu.get()) {
        open_failed = true;
        return fail("cannot create MuPDF context");
    }
    fz_context* ctx = mu.get();
    // Checked before the conversion to int below, which would otherwise change a larger index.
    if (index > uint64_t(INT32_MAX)) return fail(fmt::format("page {} is beyond the reader's range", index + 1));
    fz_buffer* volatile made = nullptr;
    fz_try(ctx) made = fz_new_buffer(ctx, 1024);
    fz_catch(ctx) return std::unexpected(mupdf::caught_error(ctx));
    fz_buffer* out = made;
    int failed_open = 0;
    int ok = collect_page_images(ctx, pdf.c_str(), int(index), out, &failed_open);
    if (!ok) {
        open_failed = failed_open;
        // Taken before the buffer is dropped, while the context still holds the error of the
        // failed read.
        Error e = mupdf::caught_error(ctx);
        fz_drop_buffer(ctx, out);
        return std::unexpected(e);
    }
    unsigned char* data = nullptr;
    size_t n = fz_buffer_storage(ctx, out, &data);
    std::vector<PageImage> images;
    // Walks the records written by append_image. A raw image followed by a 1000-byte JPEG gives n
    // = 1018, and pos goes from 0 to 9 to 1018. The bytes are copied, since the buffer is dropped
    // afterwards.
    for (size_t pos = 0; pos + 9 <= n;) {
        PageImage img;
        img.raw = data[pos] == 0;
        uint64_t len = 0;
        std::memcpy(&len, data + pos + 1, sizeof len);
        pos += 9;
        img.bytes.assign(reinterpret_cast<const char*>(data + pos), size_t(len));
        pos += size_t(len);
        images.push_back(std::move(img));
    }
    fz_drop_buffer(ctx, out);
    return images;
}

// An empty handle means that the run cannot be cancelled.
bool is_set(const ExtractCancel& cancel) { return cancel && cancel->load(); }

}  // namespace

// ---------------------------------------------------------------------------

Result<std::string> load_ocr_model_file(const std::filesystem::path& path, std::string_view role) {
    const std::string context = fmt::format("Loading {} model from {}", role, path.string());
    auto bytes = read_file(path);
    if (!bytes) return fail(context, bytes.error());
    // Checks the offset table only, while the path is at hand for the message; create_ocr_engine
    // looks at the components.
    if (auto c = parse_model_container(*bytes); !c) return fail(context, c.error());
    return std::move(*bytes);
}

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
    // A trial initialisation on the calling thread, so unusable models are refused here and not on
    // the first page.
    if (!engine->recogniser()) return refuse("the recogniser could not be initialised from the models");
    return OcrEnginePtr(std::move(engine));
}

std::expected<OcrEnginePtr, std::string> load_ocr_engine(const std::filesystem::path& models_dir) {
    // An exception escaping from here would leave call_once in ocr_engine unfinished, and the next
    // caller would load everything again.
    try {
        std::error_code ec;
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

const std::expected<OcrEnginePtr, std::string>& ocr_engine(const std::filesystem::path& models_dir) {
    struct Slot {
        std::filesystem::path dir;
        std::expected<OcrEnginePtr, std::string> outcome;
    };
    static std::once_flag once;
    static std::optional<Slot> slot;
    // A failure is stored like a success, so it is not tried again while the process runs. The
    // slot is not changed afterwards, which keeps the returned reference valid.
    std::call_once(once, [&] { slot = Slot{models_dir, load_ocr_engine(models_dir)}; });
    return slot->outcome;
}

Result<std::vector<PageImage>> read_page_images(const std::filesystem::path& pdf, uint64_t page_index) {
    bool open_failed = false;
    return page_images(pdf, page_index, open_failed);
}

Result<OcrPageResult> ocr_page(uint64_t index, const OcrPageContext& ctx) {
    if (is_set(ctx.cancel)) return fail_cancelled();
    const uint64_t number = index + 1;
    // Each page opens the file afresh; the reader loads only what the page
    // needs instead of holding the whole book in memory per worker.
    bool open_failed = false;
    auto images = page_images(ctx.pdf, index, open_failed);
    // A document that cannot be opened gives an empty page, while a page that cannot be read fails
    // the whole run.
    if (open_failed) {
        eprintln("[ocr-engine] page {} open failed: {} — emitting empty", number, images.error().message);
        return OcrPageResult{index, ""};
    }
    if (!images) return fail(fmt::format("extract_images failed on page {}", number), images.error());

    std::string text;
    uint64_t image_number = 0;
    for (const PageImage& image : *images) {
        // Counted before the skips below, so the number in the log is the image's place in drawing
        // order.
        ++image_number;
        if (is_set(ctx.cancel)) return fail_cancelled();
        if (image.raw) {
            eprintln("[ocr-engine]   page {} img {}: {} — skipping", number, image_number,
                     "Raw pixel image not yet supported; common in some flatbed scans only");
            continue;
        }
        // The lambda gives TRY a function to return from: a decoding error lands in image_text
        // beside recognition errors, and either one costs only this image's text.
        Result<std::string> image_text = [&]() -> Result<std::string> {
            auto rgb = TRY(decode_image_rgb(image.bytes));
            return ctx.engine->recognise(std::move(rgb));
        }();
        if (!image_text) {
            eprintln("[ocr-engine]   page {} img {}: OCR err: {}", number, image_number, image_text.error().message);
            continue;
        }
        if (trim_white_space(*image_text).empty()) continue;
        if (!text.empty()) text += '\n';
        text += *image_text;
    }

    // Counts finished pages, not page numbers: if page 7 finishes first it reports 1. Workers call
    // the progress function from their own threads, possibly at the same time.
    const uint64_t d = ctx.done ? ctx.done->fetch_add(1) + 1 : 0;
    if (ctx.progress) (*ctx.progress)(d, ctx.total);
    if (!trim_white_space(text).empty())
        eprintln("[ocr-engine] page {}/{}: {} words (done {}/{})", number, ctx.total, count_words(text), d,
                 ctx.total);
    return OcrPageResult{index, std::move(text)};
}

Result<std::vector<std::string>> run_ocr_task(const OcrRunInputs& in) {
    OcrPageContext ctx{in.cancel, in.pdf, in.engine, std::make_shared<std::atomic<uint64_t>>(0), in.progress,
                       in.total};
    // A step of 0 would keep the loop below from advancing.
    const uint64_t b = std::max<uint64_t>(1, in.batch_size);
    std::vector<OcrPageResult> results;
    results.reserve(size_t(in.total));
    for (uint64_t s = 0; s < in.total; s += b) {
        if (is_set(in.cancel)) {
            eprintln("[ocr-engine-parallel] cancel flag set at batch start {}", s);
            return fail("OCR cancelled by user");
        }
        // The last batch may be shorter: 10 pages in batches of 4 give 1–4, 5–8 and 9–10.
        const uint64_t e = std::min(s + b, in.total);
        eprintln("[ocr-engine-parallel] batch {}–{}", s + 1, e);
        // Each call writes only its own slot, so the slots need no lock; the mutex guards
        // first_error.
        std::vector<std::optional<OcrPageResult>> batch(size_t(e - s));
        std::mutex mu;
        std::optional<Error> first_error;
        std::atomic<bool> stop{false};
        tasks::parallel_for(size_t(e - s), [&](size_t k) {
            // After a failure, pages not yet begun are passed over, while those already running
            // finish.
            if (stop.load()) return;
            auto r = ocr_page(s + k, ctx);
            if (r) {
                batch[k] = std::move(*r);
                return;
            }
            std::lock_guard lk(mu);
            // Keeps the error that came first in time, which need not belong to the lowest page.
            if (!first_error) first_error = r.error();
            stop = true;
        });
        if (first_error) {
            if (is_cancelled(*first_error)) return fail("OCR cancelled by user");
            return fail(*first_error);
        }
        // With no error recorded stop was not set, so each slot holds a result and can be
        // dereferenced.
        for (auto& r : batch) results.push_back(std::move(*r));
    }
    std::sort(results.begin(), results.end(), [](const auto& a, const auto& z) { return a.index < z.index; });
    std::vector<std::string> texts;
    texts.reserve(results.size());
    for (auto& r : results) texts.push_back(std::move(r.text));
    return texts;
}

Result<std::vector<std::string>> run_ocr_with_engine(const std::expected<OcrEnginePtr, std::string>& engine,
                                                     const std::filesystem::path& pdf, uint64_t page_total,
                                                     uint64_t batch_size, const PageProgressFn& progress,
                                                     const ExtractCancel& cancel) {
    if (!engine) return fail(fmt::format("OCR engine init failed: {}", engine.error()));
    if (is_set(cancel)) return fail("OCR cancelled before start");
    const uint64_t b = std::max<uint64_t>(1, batch_size);
    eprintln("[ocr-engine-parallel] batch_size={} total={}", b, page_total);
    // Captured by copy in the task, because on cancellation this function can return while the
    // task is still running.
    OcrRunInputs inputs{pdf, page_total, b, progress, cancel, *engine};
    auto task = tasks::spawn_blocking([inputs] { return run_ocr_task(inputs); });
    for (;;) {
        if (task.wait_for(std::chrono::milliseconds(100)) == std::future_status::ready) {
            // An exception thrown in the task comes out of get() and is turned into an error here.
            try {
                return task.get();
            } catch (const std::exception& e) {
                return fail(fmt::format("OCR task panicked: {}", e.what()));
            } catch (...) {
                return fail("OCR task panicked: unknown exception");
            }
        }
        // Looked at only after the wait, so a result that is ready is returned even if the flag
        // was set meanwhile. The task reads the same flag between batches, pages and images.
        if (is_set(cancel)) {
            eprintln("[ocr-engine] cancel watcher fired; abandoning the wait for the worker pool");
            return fail("OCR cancelled by user");
        }
    }
}

// hardware_concurrency may answer 0 when the number is unknown.
uint64_t ocr_batch_size() { return std::max(1u, std::thread::hardware_concurrency()); }

Result<std::vector<std::string>> ocr_extract_pages(const std::filesystem::path& models_dir,
                                                   const std::filesystem::path& pdf, uint64_t page_total,
                                                   const PageProgressFn& progress, const ExtractCancel& cancel) {
    // Reported before the engine is asked for, since the first call may have to download the
    // models.
    if (progress) (*progress)(0, page_total);
    return run_ocr_with_engine(ocr_engine(models_dir), pdf, page_total, ocr_batch_size(), progress, cancel);
}

}  // namespace tomeva
