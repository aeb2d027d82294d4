#include "jobs/index_start.hpp"

#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <future>
#include <system_error>

#include "extract/extractor.hpp"
#include "extract/ocr_models.hpp"
#include "library/data_gate.hpp"
#include "library/library_index.hpp"
#include "support/path_names.hpp"
#include "support/regular_file.hpp"
#include "support/hash.hpp"
#include "support/log.hpp"
#include "support/tasks.hpp"
#include "support/utf8.hpp"
#include "support/uuid.hpp"
#include "support/words.hpp"

namespace tomeva {

namespace fs = std::filesystem;
using json::Json;

json::Json serialize_index_book_result(const IndexBookResult& r) {
    Json j = Json::object();
    if (r.duplicate) {
        j["kind"] = "duplicate";
        j["existing_id"] = r.existing_id;
        j["existing_name"] = r.existing_name;
    } else {
        j["kind"] = "started";
        j["job_id"] = r.job_id;
    }
    return j;
}

Status check_book_id(const std::string& id) {
    if (!is_plain_file_name(id)) return fail("Invalid book id: " + id);
    return {};
}

namespace {

// Upper-cases the word's first character; the rest stays as it is.
std::string capitalise_first(std::string_view word) {
    size_t i = 0;
    next_code_point(word, i);
    return upper_case(word.substr(0, i)) + std::string(word.substr(i));
}

// The last component without its last extension; none when the path has no
// last component or the stem is not UTF-8.
std::optional<std::string> file_stem_text(const std::string& pdf_path) {
    fs::path p(pdf_path);
    std::string name = p.filename().string();
    if (name.empty()) return std::nullopt;
    std::string stem = name;
    if (name != "..") {
        size_t dot = name.rfind('.');
        if (dot != std::string::npos && dot > 0) stem = name.substr(0, dot);
    }
    if (!is_valid_utf8(stem)) return std::nullopt;
    return stem;
}

// The library book that already holds a PDF of this hash, if any. Every
// failure counts as no duplicate.
std::optional<BookEntry> find_duplicate(const ShellHandle& app, const fs::path& data_dir, const std::string& hash) {
    std::string book_id;
    {
        auto conn = open_library_index(data_dir);
        if (!conn) return std::nullopt;
        auto st = conn->prepare("SELECT book_id FROM book_hashes WHERE hash = ?1 LIMIT 1");
        if (!st) return std::nullopt;
        st->bind(1, hash);
        auto row = st->step();
        if (!row || !*row || sqlite3_column_type(st->handle(), 0) != SQLITE_TEXT) return std::nullopt;
        book_id = st->col_text(0);
    }
    auto books = library_load(app);
    if (!books) return std::nullopt;
    for (const auto& b : *books)
        if (b.id == book_id) return b;
    return std::nullopt;
}

}  // namespace

std::string book_name_for(const std::string& pdf_path, const std::optional<std::string>& title) {
    if (title) {
        std::string_view t = trim_white_space(*title);
        if (t.size() > 3) return std::string(t);
    }
    std::string text = file_stem_text(pdf_path).value_or("Unknown");
    for (char& c : text)
        if (c == '_') c = ' ';
    for (char& c : text)
        if (c == '-') c = ' ';
    std::string name;
    for (std::string_view w : split_words(text)) {
        if (!name.empty()) name += ' ';
        name += capitalise_first(w);
    }
    return name;
}

Result<IndexBookResult> start_index_job(const ShellHandle& app, const IndexStart& start) {
    if (start.existing_book_id) TOMEVA_TRY_VOID(check_book_id(*start.existing_book_id));
    if (!path_exists(start.pdf_path)) return fail("PDF not found: " + start.pdf_path);
    fs::path data_dir = TOMEVA_TRY(ensure_app_data_dir(app));

    // A file without a PDF header is refused before it is hashed whole;
    // what is no regular file, by the hash before it is opened for reading.
    if (auto header = has_pdf_header(start.pdf_path); header && !*header)
        return fail(not_a_pdf_text(start.pdf_path));
    auto hash = hash_file(start.pdf_path);
    if (!hash) return fail("Cannot hash PDF: " + hash.error().message);

    std::string book_name, book_id;
    auto new_book = [&] {
        book_name = book_name_for(start.pdf_path, read_pdf_title(start.pdf_path));
        book_id = start.existing_book_id ? *start.existing_book_id : uuid_v4();
        return HashedBook{book_id, book_name};
    };
    // Held by the job until its outcome is recorded: a start of the same PDF
    // meanwhile answers the duplicate of this job's book.
    HashClaim claim;
    if (start.duplicate_check) {
        auto registered = [&]() -> std::optional<HashedBook> {
            if (auto dup = find_duplicate(app, data_dir, *hash)) return HashedBook{dup->id, dup->name};
            return std::nullopt;
        };
        if (auto dup = claim_content_hash(*hash, registered, new_book, claim))
            return IndexBookResult{true, {}, dup->id, dup->name};
    } else {
        new_book();
    }

    fs::path store_dir = TOMEVA_TRY(ensure_app_data_dir(app)) / "indexes";
    std::error_code ec;
    fs::create_directories(store_dir, ec);
    if (ec && !fs::is_directory(store_dir)) return fail("Cannot create indexes dir: " + os_error_text(ec.value()));
    fs::path store_path = store_dir / (book_id + ".db");
    fs::path models_dir = TOMEVA_TRY(ocr_models_dir(app));

    const fs::path key = store_key(store_path);

    // The job writes the data folder until it ends: a restore waits for none.
    auto pass = std::make_shared<DataWritePass>(TOMEVA_TRY(admit_data_write(data_dir, DataWriter::Job)));
    auto mgr = app->state().jobs;
    std::pair<std::string, CancelFlag> reg;
    {
        std::lock_guard lk(mgr->mu);
        reg = mgr->register_job(start.pdf_path, book_name, start.kind);
        mgr->jobs[reg.first].store_path = key;
    }
    const auto& [job_id, cancel] = reg;

    // The task waits at the gate until `job_created` is out, so that no event
    // of the job comes before it; it is opened on every way out of here.
    std::promise<void> opened;
    std::shared_future<void> gate = opened.get_future().share();
    struct Open {
        std::promise<void>& opened;
        ~Open() { opened.set_value(); }
    };
    IndexJobInput in{app,        job_id,       start.pdf_path, store_path, start.ollama_url, start.embed_model,
                     models_dir, start.use_ocr, cancel,        book_id,    book_name,        data_dir,
                     *hash,      start.existing_book_id, std::move(claim)};
    try {
        tasks::spawn(
            [in = std::move(in), gate, pass]() mutable {
                gate.wait();
                run_index_job(std::move(in));
            },
            "index-job",
            [app, job_id, mgr, gate](std::string_view what) {
                gate.wait();
                bool failed = false;
                {
                    std::lock_guard lk(mgr->mu);
                    failed = mgr->fail_task(job_id, "Internal error: " + std::string(what));
                }
                if (failed) emit_event(app, "job_finished", job_id);
            });
    } catch (const std::exception& e) {
        // No task will ever run the job: it goes as if never registered.
        std::lock_guard lk(mgr->mu);
        mgr->jobs.erase(job_id);
        return fail("Cannot start the index job: " + std::string(e.what()));
    }
    Open at_end{opened};
    emit_event(app, "job_created", job_id);
    return IndexBookResult{false, job_id, {}, {}};
}

namespace {

Result<IndexBookResult> reindex(const ShellHandle& app, const BookEntry& entry, const std::string& ollama_url,
                                const std::string& embed_model, const std::string& llm_model,
                                const std::string& index_model, bool ocr) {
    TOMEVA_TRY_VOID(check_book_id(entry.id));
    if (!path_exists(entry.pdf_path)) return fail("PDF not found at " + entry.pdf_path);
    IndexStart s{entry.pdf_path, ollama_url,  embed_model, llm_model, index_model,
                 ocr,            ocr ? JobKind::IndexOcr : JobKind::Reindex, entry.id, false};
    return start_index_job(app, s);
}

}  // namespace

Result<IndexBookResult> start_reindex(const ShellHandle& app, const BookEntry& entry, const std::string& ollama_url,
                                      const std::string& embed_model, const std::string& llm_model,
                                      const std::string& index_model) {
    return reindex(app, entry, ollama_url, embed_model, llm_model, index_model, false);
}

Result<IndexBookResult> start_reindex_ocr(const ShellHandle& app, const BookEntry& entry,
                                          const std::string& ollama_url, const std::string& embed_model,
                                          const std::string& llm_model, const std::string& index_model) {
    return reindex(app, entry, ollama_url, embed_model, llm_model, index_model, true);
}

namespace {

// Only a `.db` file directly inside the data directory's `indexes` folder
// may be deleted, whatever path the caller names.
Status check_store_path(const fs::path& data_dir, const std::string& db_path) {
    auto refuse = [&] { return fail("Failed to delete index: " + db_path + " is not a book store in the indexes folder"); };
    if (db_path.find('\0') != std::string::npos) return refuse();
    fs::path p(db_path);
    if (!is_plain_file_name(p.filename().string()) || p.extension() != ".db") return refuse();
    std::error_code ec;
    fs::path parent = fs::weakly_canonical(fs::absolute(p, ec).parent_path(), ec);
    if (ec) return refuse();
    fs::path indexes = fs::weakly_canonical(data_dir / "indexes", ec);
    if (ec || parent != indexes) return refuse();
    return {};
}

bool has_entry(const std::string& path) {
    struct stat st;
    return ::lstat(path.c_str(), &st) == 0;
}

}  // namespace

Status delete_book(const ShellHandle& app, const std::optional<std::string>& book_id, const std::string& db_path) {
    auto data_dir = ensure_app_data_dir(app);
    if (!data_dir) return fail(data_dir.error().message);
    TOMEVA_TRY_VOID(check_store_path(*data_dir, db_path));
    // A running backup packs the stores it listed at its start together with
    // their entries and registry rows: the book goes once it has finished.
    TOMEVA_TRY_VOID(check_no_backup(*data_dir));
    // A running job of this book would put its store back when it ends: it
    // is cancelled, and the store stays while it has not stopped.
    if (!cancel_and_wait_for_store_jobs(*app->state().jobs, store_key(db_path), kDeleteWaitLimit))
        return fail(kStillIndexing);

    // Store and registry row go together under the folder's lock, so that a
    // backup's snapshot or a restore's commit never sees one without the other.
    auto lock = library_lock();
    auto data_lock = lock_data_folder(*data_dir);
    if (!data_lock) return fail(data_lock.error().message);
    TOMEVA_TRY_VOID(check_no_backup(*data_dir));
    // The page drops the book from its list even when the removal fails.
    note_book_deleted(*data_dir, book_id.value_or(fs::path(db_path).stem().string()));
    if (has_entry(db_path) && ::unlink(db_path.c_str()) != 0)
        return fail("Failed to delete index: " + os_error_text(errno));
    for (const char* suffix : {"-wal", "-shm", "-journal"}) {
        std::string companion = db_path + suffix;
        if (has_entry(companion)) ::unlink(companion.c_str());
    }

    if (!book_id) return {};
    auto conn = open_library_index(*data_dir);
    if (!conn) {
        eprintln("[delete] {}", conn.error().message);
        return {};
    }
    auto st = conn->prepare("DELETE FROM book_hashes WHERE book_id = ?1");
    bool ok = false;
    if (st) {
        st->bind(1, *book_id);
        ok = st->run().has_value();
    }
    if (!ok) eprintln("[delete] {}", "Cannot unregister book hash");
    return {};
}

}  // namespace tomeva
