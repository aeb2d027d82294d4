// Every writer of the data folder, the notes folder and the user's files,
// killed at random moments: the next start of the command runner leaves no
// temporary behind, beside the data or beside the user's files.
#include <gtest/gtest.h>

#include <random>

#include <fmt/format.h>

#include "kit/fake_ollama.hpp"
#include "kit/kit.hpp"
#include "kit/pdf_fixture.hpp"
#include "support/sqlite.hpp"
#include "userdata/notes.hpp"

using namespace tomeva;
using testkit::cmd_line;
using testkit::read_all;
using testkit::TempDir;
using testkit::write_all;
using OJ = nlohmann::ordered_json;
namespace fs = std::filesystem;

namespace {

// The folders of one trial: the data folder, a notes folder of the user's,
// the export folder and the sources (never listed).
struct Place {
    fs::path root, data, notes, exports, sources;
    std::string url = testkit::kNoServer;
    std::shared_ptr<testkit::SmallDisk> notes_disk;  // the notes folder on a file system of its own
    std::shared_ptr<testkit::SmallDisk> data_disk;   // the same for the data folder
    std::vector<std::pair<std::string, std::string>> env;  // set for the program
};

OJ settings_record(const Place& p, const std::string& directive = "") {
    OJ s{{"ollama_url", p.url}, {"llm_model", "l"}, {"embed_model", "nomic-embed-text"},
         {"scratchpad_dir", p.notes.string()}};
    if (!directive.empty()) s["template_directives"] = {{"npc", {{"full", directive}, {"light", "x"}}}};
    return s;
}

bool ends_with_any(const std::string& name, std::initializer_list<const char*> ends) {
    for (const char* e : ends)
        if (name.ends_with(e)) return true;
    return false;
}

// Every note of a trial ends with the footer.
bool whole_note(const fs::path& file) { return read_all(file).ends_with("\n" + std::string(kNoteFooter) + "\n"); }

// What the folders hold that is neither the user's data nor a lock file:
// temporaries, staging folders, notes of where temporaries are, notes cut
// short, and cached campaign texts that campaigns.json does not list.
std::vector<std::string> debris(const Place& p) {
    std::set<std::string> listed;
    OJ campaigns = OJ::parse(fs::exists(p.data / "campaigns.json") ? read_all(p.data / "campaigns.json") : "{}", nullptr, false);
    if (campaigns.is_object() && campaigns.contains("campaigns") && campaigns["campaigns"].is_array())
        for (const auto& c : campaigns["campaigns"])
            for (const auto& f : c.value("files", OJ::array()))
                if (f.is_object() && f.value("id", OJ()).is_string()) listed.insert(f["id"].get<std::string>() + ".txt");
    std::vector<std::string> out;
    for (const fs::path& top : {p.data, p.notes, p.exports}) {
        std::error_code ec;
        for (auto it = fs::recursive_directory_iterator(top, ec); !ec && it != fs::recursive_directory_iterator();
             it.increment(ec)) {
            const std::string name = it->path().filename().string();
            const fs::path folder = it->path().parent_path();
            bool kept = false;
            if (it->is_directory(ec)) {
                kept = (folder == p.data && (name == "indexes" || name == "campaign_files" || name == "scratchpad" ||
                                             name == "models")) ||
                       (folder == p.data / "models" && name == "ocr");
            } else if (folder == p.data) {
                kept = name == "settings.json" || name == "library.json" || name == "campaigns.json" ||
                       name == "data.lock" || name == "instance.lock" || name == ".filler" ||
                       (name.starts_with("library_index.db") && ends_with_any(name, {".db", "-wal", "-shm", "-journal"}));
            } else if (folder == p.data / "indexes") {
                kept = ends_with_any(name, {".db", ".db-wal", ".db-shm", ".db-journal"}) && name.find(".db.") == std::string::npos;
            } else if (folder == p.data / "campaign_files") {
                kept = listed.count(name) > 0;
            } else if (folder == p.notes || folder == p.data / "scratchpad") {
                kept = !name.starts_with(".") && name.ends_with(".md") && whole_note(it->path());
            } else if (folder == p.exports) {
                kept = !name.starts_with(".") && (name.ends_with(".pdf") || name.ends_with(".zip"));
            }
            if (!kept) out.push_back(it->path().lexically_relative(p.root).string());
        }
    }
    std::sort(out.begin(), out.end());
    return out;
}

// One writer: how its folders are prepared, the input that keeps it writing,
// the file whose appearance tells that it writes (below the trial's folder;
// none: the start of the program), and how long it runs from then on before
// the kill at most.
struct Writer {
    std::string name;
    std::function<void(Place&)> prepare;
    std::function<std::string(const Place&)> input;
    std::string appears;
    int max_ms;
    // When a temporary of the writer exists (by default: when the folders hold debris).
    std::function<bool(const Place&)> writing = {};
    // How long it runs from then on before the kill at most.
    int max_write_us = 500;
    // The runner's input closes once written: a writer that may never make
    // a temporary ends on its own instead of being waited for.
    bool input_ends = false;
};

std::string lines(size_t n, const std::function<std::string(size_t)>& line) {
    std::string out;
    for (size_t i = 0; i < n; ++i) out += line(i) + "\n";
    return out;
}

std::string book_line(const Place& p, size_t i) {
    return fmt::format(R"({{"id":"b{}","name":"Book {}","path":"{}","pdf_path":"/books/{}.pdf","chunks":1,"indexed":true}})", i,
                       i, (p.data / "indexes" / fmt::format("b{}.db", i)).string(), i);
}

fs::path word_pdf(const fs::path& path, int pages, int words) {
    auto text = testkit::word_lines(size_t(pages), size_t(words), 10,
                                    [](size_t pg, size_t w) { return fmt::format("word{}x{}", pg, w); });
    testkit::write_pdf(path, testkit::text_doc(text, 10));
    return path;
}

testkit::FakeOllama& slow_server() {
    static testkit::FakeOllama server;
    static bool set = [] {
        server.set_embed_width(8);
        server.on("/api/embed", [](const testkit::Recorded& r) {
            auto body = nlohmann::json::parse(r.body);
            nlohmann::json vecs = nlohmann::json::array();
            for (const auto& t : body["input"]) vecs.push_back(testkit::FakeOllama::embed(t.get<std::string>(), 8));
            testkit::Reply rep;
            rep.body = nlohmann::json{{"embeddings", vecs}}.dump();
            rep.delay = std::chrono::milliseconds(40);
            return rep;
        });
        return true;
    }();
    (void)set;
    return server;
}

// A data folder of two books with their stores, the settings naming the
// user's notes folder, and `notes` notes there; `tag` marks each file.
void write_state(const Place& p, const std::string& tag, int notes) {
    std::string books;
    for (int i = 0; i < 2; ++i) {
        const fs::path store = p.data / "indexes" / fmt::format("{}{}.db", tag, i);
        fs::create_directories(store.parent_path());
        auto db = db::open(store);
        ASSERT_TRUE(db && db->exec("CREATE TABLE t(x BLOB); BEGIN"));
        for (int k = 0; k < 250; ++k) ASSERT_TRUE(db->exec("INSERT INTO t VALUES (randomblob(8000))"));
        ASSERT_TRUE(db->exec("COMMIT"));
        books += fmt::format(R"({}{{"id":"{}{}","name":"B","path":"{}","pdf_path":"/b.pdf","chunks":1,"indexed":true}})",
                             i ? "," : "", tag, i, store.string());
    }
    write_all(p.data / "library.json", R"({"books":[)" + books + "]}");
    write_all(p.data / "campaigns.json", R"({"campaigns":[]})");
    write_all(p.data / "settings.json", settings_record(p).dump());
    fs::create_directories(p.notes);
    for (int i = 0; i < notes; ++i)
        write_all(p.notes / fmt::format("{}-{}.md", tag, i),
                  "<!---\nquery: " + tag + "\n--->\n" + std::string(40000, 'n') + "\n" + std::string(kNoteFooter) + "\n");
}

// One archive of a data folder with 24 notes, for every restore trial.
const fs::path& restore_archive() {
    static TempDir d;
    static const fs::path archive = [] {
        Place p{d.path(), d / "data", d / "notes", d / "exports", d / "sources"};
        write_state(p, "new", 24);
        auto made = testkit::run_cmd(p.data, {cmd_line("backup_create", {{"destPath", (d / "b.tomevabak").string()}})});
        EXPECT_TRUE(made.answers().at(0).contains("ok")) << made.answers()[0].dump();
        return d / "b.tomevabak";
    }();
    return archive;
}

// A book indexed once, whole, for the re-index kills.
OJ indexed_book(Place& p) {
    auto pdf = word_pdf(p.sources / "long.pdf", 40, 30);
    auto run = testkit::run_cmd(p.data, {cmd_line("index_book", testkit::index_args(pdf, p.url)), R"({"wait":true})",
                                         cmd_line("job_get", {{"jobId", "$0.job_id"}})});
    return run.answers().at(1)["ok"]["result"];
}

// A temporary in the folder: of a note, a note copied beside its target, or
// a backup's archive or snapshot.
bool hidden_file_in(const fs::path& dir) {
    std::error_code ec;
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec))
        if (it->path().filename().string().starts_with(".")) return true;
    return false;
}
bool hidden_file_in_notes(const Place& p) { return hidden_file_in(p.notes); }

void prepare_notes(Place& p) {
    fs::create_directories(p.data);
    write_all(p.data / "settings.json", settings_record(p).dump());
}

// `n` saves of notes of `bytes` bytes, of 60 names at most.
std::string note_saves(const Place& p, size_t n, size_t bytes) {
    return lines(n, [&](size_t i) {
        return cmd_line("scratchpad_save", {{"settings", settings_record(p)},
                                            {"query", "Who guards the gate?"},
                                            {"output", std::string(bytes, 'a')},
                                            {"sources", "Rules"},
                                            {"template", "npc"},
                                            {"savedAt", fmt::format("2024-05-01T12:{:02}:00Z", i % 60)}});
    });
}

const std::vector<Writer>& writers() {
    static const std::vector<Writer> table = {
        {"settings", [](Place&) {},
         [](const Place& p) {
             return lines(150, [&](size_t i) {
                 return cmd_line("settings_save", {{"settings", settings_record(p, std::string(60000 + i, 'd'))}});
             });
         },
         "data/settings.json", 300},
        {"library", [](Place&) {},
         [](const Place& p) {
             std::string books;
             for (size_t i = 0; i < 1500; ++i) books += (i ? "," : "") + book_line(p, i);
             const std::string save = R"({"cmd":"library_save","args":{"books":[)" + books + "]}}";
             return lines(100, [&](size_t) { return save; });
         },
         "data/library.json", 300},
        {"campaigns",
         [](Place& p) { write_all(p.sources / "lore.md", std::string(4000, 'w') + " the lore of the old keep"); },
         [](const Place& p) {
             // Each import is listed by the save that follows it.
             std::string out, files;
             for (size_t i = 0; i < 80; ++i) {
                 out += cmd_line("campaign_import_file",
                                 {{"path", (p.sources / "lore.md").string()}, {"ollamaUrl", p.url}, {"model", "m"}}) + "\n";
                 const std::string ref = "$" + std::to_string(2 * i) + ".";
                 files += std::string(i ? "," : "") +
                          OJ{{"id", ref + "id"}, {"name", ref + "name"}, {"kind", ref + "kind"},
                             {"source_path", ref + "source_path"}, {"enabled", true}, {"word_count", ref + "word_count"},
                             {"summarized", false}, {"content_hash", ref + "content_hash"}}.dump();
                 out += R"({"cmd":"campaigns_save","args":{"campaigns":[{"id":"c","name":"Keep","files":[)" + files + "]}]}}\n";
             }
             return out;
         },
         "data/campaign_files", 300},
        {"notes", prepare_notes, [](const Place& p) { return note_saves(p, 150, 60000); }, "notes", 300},
        // Notes on a share without links: large ones, so that kills land
        // while one goes in.
        {"notes without links",
         [](Place& p) {
             prepare_notes(p);
             p.notes_disk = std::make_shared<testkit::SmallDisk>(p.notes, 128u << 20);
             p.env = {{"TOMEVA_TEST_NO_LINKS", p.notes.string()}};
         },
         [](const Place& p) { return note_saves(p, 12, 4u << 20); }, "notes", 300, hidden_file_in_notes, 3000},
        // The data folder's disk full: no record of a temporary can be
        // written there, so none is made beside the notes.
        {"notes with the data folder full",
         [](Place& p) {
             p.data_disk = std::make_shared<testkit::SmallDisk>(p.data, 1u << 20);
             prepare_notes(p);
             p.data_disk->fill();
         },
         [](const Place& p) { return note_saves(p, 150, 60000); }, "", 300, hidden_file_in_notes, 500, true},
        // A data folder whose file system has no locks (NFS without its lock
        // service): the backup's record is made all the same, unlocked.
        {"backup without locks",
         [](Place& p) {
             write_state(p, "b", 4);
             fs::create_directories(p.exports);
             p.env = {{"LD_PRELOAD", (testkit::bin_dir() / "libno_locks_preload.so").string()},
                      {"TOMEVA_TEST_NO_LOCKS_DIR", p.data.string()}};
         },
         [](const Place& p) {
             return lines(20, [&](size_t) { return cmd_line("backup_create", {{"destPath", (p.exports / "b.zip").string()}}); });
         },
         "", 300, [](const Place& p) { return hidden_file_in(p.exports); }},
        {"PDF export", [](Place& p) { fs::create_directories(p.exports); },
         [](const Place& p) {
             const std::string save = cmd_line("write_pdf_export", {{"path", (p.exports / "report.pdf").string()},
                                                                    {"data", OJ(std::vector<int>(60000, 37))}});
             return lines(100, [&](size_t) { return save; });
         },
         "exports/report.pdf", 300},
        {"index",
         [](Place& p) {
             p.url = slow_server().url();
             word_pdf(p.sources / "long.pdf", 40, 30);
         },
         [](const Place& p) {
             return cmd_line("index_book", testkit::index_args(p.sources / "long.pdf", p.url)) + "\n" +
                    R"({"wait":true})" + "\n";
         },
         "data/indexes", 900},
        {"re-index",
         [](Place& p) {
             p.url = slow_server().url();
             fs::create_directories(p.data);
             write_all(p.sources / "entry.json", indexed_book(p).dump());
         },
         [](const Place& p) {
             OJ entry = OJ::parse(read_all(p.sources / "entry.json"));
             return cmd_line("reindex_book", testkit::reindex_args(entry, p.url)) + "\n" + R"({"wait":true})" + "\n";
         },
         "", 900},
        {"restore",
         [](Place& p) {
             p.notes_disk = std::make_shared<testkit::SmallDisk>(p.notes, 64u << 20);
             write_state(p, "old", 2);
         },
         [](const Place&) { return cmd_line("backup_restore", {{"srcPath", restore_archive().string()}}) + "\n"; },
         "", 400, hidden_file_in_notes},
    };
    return table;
}

class KilledWriter : public testing::TestWithParam<size_t> {};

}  // namespace

TEST_P(KilledWriter, TheNextStartLeavesNoTemporary) {
    const Writer& w = writers()[GetParam()];
    const auto seed = testkit::kill_seed();
    std::mt19937 rng(seed);
    std::uniform_int_distribution<int> when(0, w.max_ms);
    const int rounds = testkit::kill_rounds(8);
    int with_debris = 0;
    size_t files = 0;
    std::set<std::string> seen;
    std::uniform_int_distribution<int> into_write_us(0, w.max_write_us);
    // Half the kills fall anywhere in the run, half while a temporary exists.
    for (int round = 0; round < rounds; ++round) {
        const bool in_write = round % 2 == 1;
        const int after = in_write ? into_write_us(rng) : when(rng);
        SCOPED_TRACE(in_write ? fmt::format("{} killed {} us into a write (TOMEVA_KILL_SEED={})", w.name, after, seed)
                              : fmt::format("{} killed after {} ms (TOMEVA_KILL_SEED={})", w.name, after, seed));
        TempDir d;
        Place p{d.path(), d / "data", d / "notes", d / "exports", d / "sources"};
        fs::create_directories(p.sources);
        w.prepare(p);
        const std::vector<std::string> argv = {(testkit::bin_dir() / "tomeva_cmd").string(), "--data-dir", p.data.string()};
        if (in_write) {
            auto writing = w.writing ? w.writing : [](const Place& q) { return !debris(q).empty(); };
            testkit::kill_program_when(argv, [&] { return writing(p); }, std::chrono::microseconds(after), w.input(p), p.env,
                                       w.input_ends);
        } else {
            const fs::path appears = w.appears.empty() ? fs::path() : p.root / w.appears;
            testkit::kill_program_when(argv, appears.empty() ? std::function<bool()>() : [&] { return fs::exists(appears); },
                                       std::chrono::milliseconds(after), w.input(p), p.env);
        }
        auto start = testkit::run_cmd(p.data, {}, p.env);
        EXPECT_EQ(start.status, 0) << start.stderr_text;
        const auto left = debris(p);
        if (!left.empty()) ++with_debris;
        files += left.size();
        for (const auto& f : left) {
            std::string shape = f;
            for (char& c : shape)
                if (std::isdigit(static_cast<unsigned char>(c))) c = '#';
            seen.insert(shape);
        }
        EXPECT_EQ(left, std::vector<std::string>{});
    }
    std::string shapes;
    for (const auto& s : seen) shapes += " " + s;
    std::printf("%s: %d of %d killed runs left debris after the next start (%zu files)%s\n", w.name.c_str(),
                with_debris, rounds, files, shapes.c_str());
}

INSTANTIATE_TEST_SUITE_P(Writers, KilledWriter, testing::Range(size_t(0), writers().size()),
                         [](const testing::TestParamInfo<size_t>& i) {
                             std::string n = writers()[i.param].name;
                             for (char& c : n)
                                 if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
                             return n;
                         });
