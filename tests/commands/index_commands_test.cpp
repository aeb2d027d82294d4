/*
 * Exercises, in process, the commands that start index jobs and delete a book's store, and the
 * rule that names a book. Apart from the naming table, each test builds its own InProcessApp, sets
 * up files and hash rows in that app's data folder, sends commands through app.call and reads "ok"
 * or "err" from the JSON reply. It then checks what the command left behind: jobs, events, files
 * and rows of the library index. Refused starts must leave no job and no event, and refused
 * deletions must leave both files and rows as they were.
 */
#include <gtest/gtest.h>

#include "jobs/index_start.hpp"
#include "kit/in_process.hpp"
#include "kit/kit.hpp"
#include "kit/pdf_fixture.hpp"
#include "library/library_index.hpp"
#include "support/tasks.hpp"

using namespace tomeva;
using testkit::index_args;
using testkit::InProcessApp;
using testkit::read_all;
using testkit::reindex_args;
using testkit::TempDir;
using testkit::write_all;
using OJ = nlohmann::ordered_json;
namespace fs = std::filesystem;

namespace {

// The name and path disagree with what the id and the PDF's file name would give, so a re-index
// that took either from the entry fails the checks on store path and book name.
OJ entry(const std::string& id, const std::string& pdf) {
    return OJ{{"id", id}, {"name", "Renamed"}, {"path", "/elsewhere/x.db"}, {"pdf_path", pdf}, {"chunks", 4},
              {"indexed", true}};
}

fs::path text_pdf(const fs::path& path) {
    testkit::PdfDoc doc;
    doc.pages.push_back(testkit::text_page({"A page of words"}));
    testkit::write_pdf(path, doc);
    return path;
}

// Returns void because ASSERT_TRUE needs that; a failed assert leaves this helper only, not the
// test that called it.
void add_hash(const fs::path& data_dir, const std::string& hash, const std::string& book_id) {
    auto conn = open_library_index(data_dir);
    auto st = conn->prepare("INSERT INTO book_hashes VALUES (?1, ?2, '/p.pdf', 1)");
    st->bind(1, hash).bind(2, book_id);
    ASSERT_TRUE(st->run());
}

// Gives each row as "hash=book", for example "h3=b2". The order by hash lets a test compare the
// whole table with one fixed list.
std::vector<std::string> hashes_of(const fs::path& data_dir) {
    auto conn = open_library_index(data_dir);
    auto st = conn->prepare("SELECT hash || '=' || book_id FROM book_hashes ORDER BY hash");
    std::vector<std::string> out;
    while (*st->step()) out.push_back(st->col_text(0));
    return out;
}

}  // namespace

// A title that is not blank wins and is only trimmed: "my_book--draft" keeps its marks. Otherwise
// the file name loses its last extension, runs of spaces, "_" and "-" become one space, and each
// word's first letter is raised while the rest stays, so "LORD" survives. A dot starts no new word
// ("Archive.tar"). A stem of separators alone gives an empty name, while a path without a file
// name, or with one that is not valid UTF-8, gives "Unknown".
TEST(BookName, FromTitleOrCleanedFileStem) {
    struct Case {
        std::optional<std::string> title;
        std::string path;
        std::string name;
    } cases[] = {
        {"  The Lost Mine  ", "/b/x.pdf", "The Lost Mine"},
        {"my_book--draft", "/b/x.pdf", "my_book--draft"},
        {"Été", "/b/x.pdf", "Été"},
        {"Abc", "/b/dragon_hunters-guide.pdf", "Dragon Hunters Guide"},
        {" \t ", "/b/x.pdf", "X"},
        {std::nullopt, "/b/the  LORD_of--rings.pdf", "The LORD Of Rings"},
        {std::nullopt, "/b/ßeta.pdf", "SSeta"},
        {std::nullopt, "/b/élan vital.pdf", "Élan Vital"},
        {std::nullopt, "/b/archive.tar.pdf", "Archive.tar"},
        {std::nullopt, "/b/.pdf", ".pdf"},
        {std::nullopt, "/b/noext", "Noext"},
        {std::nullopt, "/b/___.pdf", ""},
        {std::nullopt, "/b/", "Unknown"},
        {std::nullopt, "/b/\xff\xfe.pdf", "Unknown"},
    };
    for (const auto& c : cases) EXPECT_EQ(book_name_for(c.path, c.title), c.name) << c.path;
}

TEST(IndexStart, FailuresStartNoJob) {
    InProcessApp app;
    OJ missing = app.call("index_book", index_args((app.data_dir() / "missing.pdf").string()));
    EXPECT_EQ(missing["err"], "PDF not found: " + (app.data_dir() / "missing.pdf").string());
    // The PDF is looked for before the indexes folder is made, so a wrong path leaves nothing on
    // disk.
    EXPECT_FALSE(fs::exists(app.data_dir() / "indexes"));

    // A folder passes the check for existence and fails only when it is hashed, hence the
    // different error.
    fs::create_directory(app.data_dir() / "folder.pdf");
    OJ folder = app.call("index_book", index_args((app.data_dir() / "folder.pdf").string()));
    // rfind with position 0 can match only at the start, which makes this a prefix test; the cause
    // after the prefix is left open.
    EXPECT_EQ(folder["err"].get<std::string>().rfind("Cannot hash PDF: ", 0), 0u) << folder.dump();

    // The models folder is prepared for plain jobs too, after the indexes folder.
    auto pdf = text_pdf(app.data_dir() / "a.pdf");
    // A plain file that already has the folder's name makes creating the folder fail.
    write_all(app.data_dir() / "models", "not a folder");
    OJ models = app.call("index_book", index_args(pdf.string()));
    EXPECT_EQ(models["err"].get<std::string>().rfind("Cannot create models dir: ", 0), 0u) << models.dump();
    EXPECT_TRUE(fs::is_directory(app.data_dir() / "indexes"));

    EXPECT_TRUE(app.jobs().jobs.empty());
    EXPECT_TRUE(app.event_names().empty());
}

// The PDF exists, so the id is the only reason to refuse. index_book_force takes the id from
// existingBookId, the two re-index commands from the entry.
TEST(IndexStart, BookIdsThatAreNotOnePlainFileNameAreRefused) {
    InProcessApp app;
    auto pdf = text_pdf(app.data_dir() / "a.pdf").string();
    // The last id needs its explicit length: without it the string would end at the NUL and become
    // the valid id "a".
    const std::vector<std::string> hostile = {"../escape", "a/b", "/abs", "a\\b", "..", ".", "", std::string("a\0b", 3)};
    for (const auto& id : hostile) {
        SCOPED_TRACE(id);
        OJ force = index_args(pdf);
        force["existingBookId"] = id;
        EXPECT_EQ(app.call("index_book_force", force)["err"], "Invalid book id: " + id);
        EXPECT_EQ(app.call("reindex_book", reindex_args(entry(id, pdf)))["err"], "Invalid book id: " + id);
        EXPECT_EQ(app.call("reindex_book_ocr", reindex_args(entry(id, pdf)))["err"], "Invalid book id: " + id);
    }
    EXPECT_TRUE(app.jobs().jobs.empty());
    EXPECT_TRUE(app.event_names().empty());
    // The id is checked before the indexes folder is made.
    EXPECT_FALSE(fs::exists(app.data_dir() / "indexes"));
}

TEST(IndexStart, ReindexUsesTheEntryIdAndNamesTheBookFromThePdf) {
    InProcessApp app;
    // What one pipeline call was given: the store path and whether OCR was asked for.
    struct Seen {
        std::string store;
        bool ocr = false;
    };
    std::vector<Seen> seen;
    // Jobs use seen and mu by reference, and both are destroyed before app, so every started job
    // must have ended before the test returns; the wait_idle calls see to that.
    std::mutex mu;
    // Replaces the real pipeline: it records the call and reports success without writing a store
    // or calling its CommitStore. The jobs therefore end with a result while library.json is never
    // made.
    app.jobs().pipeline = [&](const ShellHandle&, const std::string&, const std::string&, const std::string& store,
                              const std::string&, const std::string&, const fs::path&, bool ocr,
                              const CancelFlag&, const CommitStore&) -> std::expected<uint64_t, PipelineError> {
        std::lock_guard lk(mu);
        seen.push_back({store, ocr});
        return 1;
    };
    auto pdf = text_pdf(app.data_dir() / "dragon_hunters-guide.pdf").string();

    OJ plain = app.call("reindex_book", reindex_args(entry("b7", pdf)));
    // Waiting here fixes the order of the records: seen[0] is the plain run, seen[1] the OCR run.
    tasks::wait_idle();
    OJ ocr = app.call("reindex_book_ocr", reindex_args(entry("b7", pdf)));
    tasks::wait_idle();
    ASSERT_EQ(seen.size(), 2u);
    // The path is built from the data folder and the entry's id; the entry's own "/elsewhere/x.db"
    // is ignored.
    for (const auto& s : seen) EXPECT_EQ(s.store, (app.data_dir() / "indexes" / "b7.db").string());
    EXPECT_FALSE(seen[0].ocr);
    EXPECT_TRUE(seen[1].ocr);

    OJ plain_job = app.call("job_get", {{"jobId", plain["ok"]["job_id"]}})["ok"];
    OJ ocr_job = app.call("job_get", {{"jobId", ocr["ok"]["job_id"]}})["ok"];
    EXPECT_EQ(plain_job["kind"], "reindex");
    EXPECT_EQ(ocr_job["kind"], "indexocr");
    // Comes from dragon_hunters-guide.pdf, not from the entry's "Renamed".
    EXPECT_EQ(ocr_job["book_name"], "Dragon Hunters Guide");
    EXPECT_EQ(ocr_job["result"]["id"], "b7");
    EXPECT_FALSE(fs::exists(app.data_dir() / "library.json"));

    // Drops the events of the two finished jobs, so that the last check sees only those of the
    // refused call.
    app.clear_events();
    OJ moved = app.call("reindex_book", reindex_args(entry("b7", "/gone/a.pdf")));
    EXPECT_EQ(moved["err"], "PDF not found at /gone/a.pdf");
    EXPECT_TRUE(app.event_names().empty());
}

// Each case spoils one argument of an otherwise valid call. A missing top-level key, a missing
// field inside the entry and a wrong type have different messages, and a null existingBookId
// counts as a wrong type, not as left out.
TEST(IndexStart, ArgumentErrors) {
    InProcessApp app;
    auto pdf = text_pdf(app.data_dir() / "a.pdf").string();
    OJ no_index_model = index_args(pdf);
    no_index_model.erase("indexModel");
    OJ no_chunks = entry("b1", pdf);
    no_chunks.erase("chunks");
    OJ text_indexed = entry("b1", pdf);
    text_indexed["indexed"] = "yes";
    OJ null_id = index_args(pdf);
    null_id["existingBookId"] = nullptr;

    EXPECT_EQ(app.call("index_book", no_index_model)["err"],
              "invalid args `indexModel` for command `index_book`: command index_book missing required key indexModel");
    EXPECT_EQ(app.call("reindex_book", reindex_args(no_chunks))["err"],
              "invalid args `entry` for command `reindex_book`: missing field `chunks`");
    EXPECT_EQ(app.call("reindex_book", reindex_args(text_indexed))["err"],
              "invalid args `entry` for command `reindex_book`: invalid type: string \"yes\", expected a boolean");
    EXPECT_EQ(app.call("index_book_force", null_id)["err"],
              "invalid args `existingBookId` for command `index_book_force`: invalid type: null, expected a string");
    EXPECT_TRUE(app.jobs().jobs.empty());
}

TEST(DeleteBook, RemovesTheStoreWithItsCompanionsAndForgetsTheHashes) {
    InProcessApp app;
    auto indexes = app.data_dir() / "indexes";
    fs::create_directories(indexes);
    auto store = indexes / "b1.db";
    // SQLite keeps these companions beside the database file; any left over would sit next to a
    // later store of the same name.
    for (const char* suffix : {"", "-wal", "-shm", "-journal"}) write_all(store.string() + suffix, "x");
    write_all(indexes / "b2.db", "x");
    // Two hashes belong to b1 and both must go; h3 belongs to b2 and shows that other books keep
    // theirs.
    add_hash(app.data_dir(), "h1", "b1");
    add_hash(app.data_dir(), "h2", "b1");
    add_hash(app.data_dir(), "h3", "b2");

    EXPECT_EQ(app.call("delete_book", {{"bookId", "b1"}, {"dbPath", store.string()}})["ok"], nullptr);
    for (const char* suffix : {"", "-wal", "-shm", "-journal"}) EXPECT_FALSE(fs::exists(store.string() + suffix));
    EXPECT_EQ(hashes_of(app.data_dir()), (std::vector<std::string>{"h3=b2"}));

    // Without a book id only the file goes; without a file only the rows.
    EXPECT_EQ(app.call("delete_book", {{"bookId", nullptr}, {"dbPath", (indexes / "b2.db").string()}})["ok"], nullptr);
    EXPECT_FALSE(fs::exists(indexes / "b2.db"));
    EXPECT_EQ(hashes_of(app.data_dir()), (std::vector<std::string>{"h3=b2"}));
    // The file is already gone by now; a missing store is no error, and the rows are still
    // removed.
    EXPECT_EQ(app.call("delete_book", {{"bookId", "b2"}, {"dbPath", (indexes / "b2.db").string()}})["ok"], nullptr);
    EXPECT_TRUE(hashes_of(app.data_dir()).empty());
}

TEST(DeleteBook, TouchesNothingOutsideTheIndexesFolder) {
    InProcessApp app;
    TempDir other;
    auto indexes = app.data_dir() / "indexes";
    fs::create_directories(indexes / "sub");
    // This folder has the right name under the wrong parent, so matching on "indexes" alone would
    // not be enough.
    fs::create_directories(other / "indexes");
    std::vector<fs::path> victims = {app.data_dir() / "x.db",          indexes / "sub" / "x.db",
                                     indexes / "notes.txt",            other / "indexes" / "x.db",
                                     app.data_dir() / "library.json"};
    for (const auto& v : victims) write_all(v, "keep");
    add_hash(app.data_dir(), "h1", "b1");

    // One path for each way to miss the folder: beside it, out through "..", below it, a wrong
    // extension, another data folder, the library file, an embedded NUL and a bare relative name.
    // The length 12 keeps the NUL and the text after it; a C file call would stop at "b1.db".
    std::vector<std::string> paths = {(app.data_dir() / "x.db").string(),
                                      (indexes / ".." / "x.db").string(),
                                      (indexes / "sub" / "x.db").string(),
                                      (indexes / "notes.txt").string(),
                                      (other / "indexes" / "x.db").string(),
                                      (app.data_dir() / "library.json").string(),
                                      (indexes / "b1.db").string() + std::string("\0/../../x.db", 12),
                                      "x.db"};
    for (const auto& p : paths) {
        SCOPED_TRACE(p);
        OJ a = app.call("delete_book", {{"bookId", "b1"}, {"dbPath", p}});
        EXPECT_EQ(a["err"], "Failed to delete index: " + p + " is not a book store in the indexes folder");
    }
    for (const auto& v : victims) EXPECT_EQ(read_all(v), "keep") << v;
    // The refused calls all named b1, yet its row is still there: a refused path stops the command
    // before it reaches the registry.
    EXPECT_EQ(hashes_of(app.data_dir()), (std::vector<std::string>{"h1=b1"}));

    // A link in the folder goes, the file it points to stays.
    fs::create_symlink(other / "indexes" / "x.db", indexes / "link.db");
    EXPECT_EQ(app.call("delete_book", {{"dbPath", (indexes / "link.db").string()}})["ok"], nullptr);
    // is_symlink looks at the link itself, whereas exists would follow it to its target.
    EXPECT_FALSE(fs::is_symlink(indexes / "link.db"));
    EXPECT_EQ(read_all(other / "indexes" / "x.db"), "keep");
}

TEST(DeleteBook, FailuresOfTheFileAndOfTheRegistry) {
    InProcessApp app;
    auto indexes = app.data_dir() / "indexes";
    // The folder's name passes as a store's, so the failure comes from the removal itself; 21 is
    // Linux's EISDIR.
    fs::create_directories(indexes / "dir.db" / "inner");
    add_hash(app.data_dir(), "h1", "b1");
    OJ a = app.call("delete_book", {{"bookId", "b1"}, {"dbPath", (indexes / "dir.db").string()}});
    EXPECT_EQ(a["err"], "Failed to delete index: Is a directory (os error 21)");
    // The file goes first and the rows only after it, so a failed removal keeps the book
    // registered.
    EXPECT_EQ(hashes_of(app.data_dir()), (std::vector<std::string>{"h1=b1"}));

    // "x" would be refused as a path too, so this error shows that argument types are checked
    // first.
    EXPECT_EQ(app.call("delete_book", {{"bookId", 3}, {"dbPath", "x"}})["err"],
              "invalid args `bookId` for command `delete_book`: invalid type: integer `3`, expected a string");
    EXPECT_EQ(app.call("delete_book", {{"bookId", "b1"}})["err"],
              "invalid args `dbPath` for command `delete_book`: command delete_book missing required key dbPath");

    // A folder in place of the database file makes opening the library index fail. That failure is
    // only logged, since the store has been dealt with by then.
    fs::remove(app.data_dir() / "library_index.db");
    fs::create_directories(app.data_dir() / "library_index.db" / "inner");
    testing::internal::CaptureStderr();
    OJ logged = app.call("delete_book", {{"bookId", "b1"}, {"dbPath", (indexes / "none.db").string()}});
    std::string log = testing::internal::GetCapturedStderr();
    EXPECT_EQ(logged["ok"], nullptr);
    EXPECT_EQ(log, "[delete] Cannot open library index: " + (app.data_dir() / "library_index.db").string() + "\n");
}
