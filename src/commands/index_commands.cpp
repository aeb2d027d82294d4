// The index commands: index, OCR, forced and re-index jobs, and book
// deletion, read from their arguments.
#include "commands/dispatch.hpp"
#include "jobs/index_start.hpp"
#include "library/library.hpp"

namespace tomeva {

using json::Json;

namespace {

// The four model settings shared by the index and reindex commands. All are strings and are passed
// on by position, so two swapped by mistake would still compile.
struct ModelArgs {
    std::string ollama_url, embed_model, llm_model, index_model;
};

// All four keys are required. They are read in this order, and the first one missing or of the
// wrong type is the one reported.
ModelArgs read_model_args(const Args& args) {
    ModelArgs m;
    m.ollama_url = args.string("ollamaUrl");
    m.embed_model = args.string("embedModel");
    m.llm_model = args.string("llmModel");
    m.index_model = args.string("indexModel");
    return m;
}

// Turns the outcome of starting a job into a command's answer, passing a start error through
// unchanged.
Result<Json> answer(Result<IndexBookResult> r) {
    if (!r) return std::unexpected(std::move(r).error());
    return serialize_index_book_result(*r);
}

// The ocr flag is passed on twice, as the flag itself and as the job kind: true gives
// JobKind::IndexOcr, false gives JobKind::Index. No existing book id goes along, unlike in the
// forced variant.
Result<Json> index_book_cmd(const ShellHandle& app, const Args& args, bool ocr) {
    std::string pdf = args.string("pdfPath");
    ModelArgs m = read_model_args(args);
    return answer(start_index_job(app, IndexStart{pdf, m.ollama_url, m.embed_model, m.llm_model, m.index_model, ocr,
                                                  ocr ? JobKind::IndexOcr : JobKind::Index, std::nullopt, true}));
}

// Runs as a Reindex job against the caller's existingBookId, without OCR. The PDF path still comes
// from the arguments, not from a library entry.
Result<Json> index_book_force_cmd(const ShellHandle& app, const Args& args) {
    std::string pdf = args.string("pdfPath");
    ModelArgs m = read_model_args(args);
    std::string existing = args.string("existingBookId");
    return answer(start_index_job(app, IndexStart{pdf, m.ollama_url, m.embed_model, m.llm_model, m.index_model,
                                                  false, JobKind::Reindex, existing, false}));
}

// Works from a whole book entry sent by the caller instead of a PDF path; an entry that does not
// read throws before any job is started.
Result<Json> reindex_book_cmd(const ShellHandle& app, const Args& args, bool ocr) {
    BookEntry entry = args.record("entry", read_book_entry_node);
    ModelArgs m = read_model_args(args);
    return answer(ocr ? start_reindex_ocr(app, entry, m.ollama_url, m.embed_model, m.llm_model, m.index_model)
                      : start_reindex(app, entry, m.ollama_url, m.embed_model, m.llm_model, m.index_model));
}

Result<Json> delete_book_cmd(const ShellHandle& app, const Args& args) {
    // The id may be absent or null, and delete_book then receives nullopt, but dbPath is always
    // required.
    auto book_id = args.optional_string("bookId");
    std::string db_path = args.string("dbPath");
    TOMEVA_TRY_VOID(delete_book(app, book_id, db_path));
    return nullptr;
}

}  // namespace

// The lambdas fix the ocr argument, so each plain and OCR pair shares one handler. The names
// registered here also appear in the data writers' table and must stay in step with it.
void register_index_commands(Dispatcher& d) {
    d.add("index_book", RunMode::Sync, [](const ShellHandle& a, const Args& g) { return index_book_cmd(a, g, false); });
    d.add("index_book_ocr", RunMode::Sync,
          [](const ShellHandle& a, const Args& g) { return index_book_cmd(a, g, true); });
    d.add("index_book_force", RunMode::Sync, index_book_force_cmd);
    d.add("reindex_book", RunMode::Sync,
          [](const ShellHandle& a, const Args& g) { return reindex_book_cmd(a, g, false); });
    d.add("reindex_book_ocr", RunMode::Sync,
          [](const ShellHandle& a, const Args& g) { return reindex_book_cmd(a, g, true); });
    d.add("delete_book", RunMode::Sync, delete_book_cmd);
}

}  // namespace tomeva
