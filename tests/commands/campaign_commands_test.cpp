/*
 * Runs the campaign commands end to end on a temporary data folder and compares the answers, the
 * files left on disk and the requests that reached a fake model server. Env holds the folder and
 * its runs share it, so a later run begins with what an earlier one left, less the unlisted texts
 * removed at its start. Imports and refreshes run as tasks, so a wait line stands between them
 * where a test relies on the order of the answers. The helpers build arguments, read back the
 * cached text of a record and recover the document from a recorded prompt.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <functional>
#include <set>

#include "extract/extractor.hpp"
#include "kit/fake_ollama.hpp"
#include "kit/kit.hpp"
#include "kit/pdf_fixture.hpp"
#include "support/hash.hpp"
#include "support/words.hpp"

using namespace tomeva;
using testkit::cmd_line;
using testkit::ok;
using testkit::err;
using testkit::FakeOllama;
using testkit::read_all;
using testkit::TempDir;
using testkit::write_all;
using OJ = nlohmann::ordered_json;

namespace {

// n words "w0 w1 ...", ten to a line.
std::string words(size_t n) {
    std::string s;
    for (size_t i = 0; i < n; ++i) {
        s += "w" + std::to_string(i);
        // Words 9, 19 and so on end their line. The last word keeps its separator too, so
        // words(2001) ends in "w2000 ", and an exact comparison shows whether line breaks and
        // trailing space survived.
        s += (i % 10 == 9) ? "\n" : " ";
    }
    return s;
}

// The same words joined by single spaces with nothing after the last: one_line(3) is "w0 w1 w2".
// This is the expected form of a text that was cut to its first n words, while words(n) is the
// form of one kept whole.
std::string one_line(size_t n) {
    std::string s;
    for (size_t i = 0; i < n; ++i) s += (i ? " w" : "w") + std::to_string(i);
    return s;
}

OJ import_args(const std::filesystem::path& p, const std::string& url) {
    return OJ{{"path", p.string()}, {"ollamaUrl", url}, {"model", "qwen3:4b"}};
}

// Takes the record of a successful import or refresh: its id, with ".txt" added, is the name of
// the file in campaign_files.
std::string cached(const std::filesystem::path& data, const OJ& rec) {
    return read_all(data / "campaign_files" / (rec["id"].get<std::string>() + ".txt"));
}

// The model input inside a condensing prompt.
std::string prompt_input(const std::string& body) {
    // The body must contain both markers. The 10 skips "DOCUMENT:\n" itself, nine characters and a
    // line break. The end marker is searched from the back, so the same words inside a document
    // would not cut it short.
    std::string prompt = OJ::parse(body)["prompt"];
    size_t a = prompt.find("DOCUMENT:\n") + 10;
    size_t b = prompt.rfind("\n\nCONDENSED VERSION:");
    return prompt.substr(a, b - a);
}

// The order of the members matters: data is built from dir, so dir has to be declared first. Env
// only forms the path of data and does not create the folder, so a test that puts files there
// before the first run creates it.
struct Env {
    TempDir dir;
    std::filesystem::path data = dir / "data";
    testkit::CmdRun run(const std::vector<std::string>& lines) { return testkit::run_cmd(data, lines); }
};

}  // namespace

TEST(CampaignCommands, ListLoadSaveAndUnreadableFileMovedAside) {
    Env e;
    OJ file{{"id", "f1"},       {"name", "Notes"},   {"kind", "text"},         {"source_path", "/c/notes.md"},
            {"enabled", false}, {"word_count", 12}, {"summarized", true}, {"content_hash", std::string(64, 'a')}};
    // The list covers the less usual values that a save must carry through: characters outside
    // ASCII, the same file twice in one campaign, an empty name and an empty list of files.
    OJ list = OJ::array({OJ{{"id", "c1"}, {"name", "Ash Road — ☂"}, {"files", {file, file}}},
                         OJ{{"id", "c2"}, {"name", ""}, {"files", OJ::array()}}});
    // The first load finds no campaigns.json and must answer an empty list. The last save lacks
    // files in its campaign and is refused as an argument error.
    auto r = e.run({cmd_line("campaigns_load"), cmd_line("campaigns_save", {{"campaigns", list}}),
                    cmd_line("campaigns_load"),
                    cmd_line("campaigns_save", {{"campaigns", {{{"id", "c"}, {"name", "n"}}}}})});
    auto a = r.answers();
    EXPECT_EQ(ok(a.at(0)), OJ::array());
    EXPECT_EQ(ok(a.at(1)), OJ(nullptr));
    // An ordered_json object compares as a sequence, so the loaded list must have its keys in the
    // saved order as well as the same values.
    EXPECT_EQ(ok(a.at(2)), list);
    EXPECT_EQ(err(a.at(3)), "invalid args `campaigns` for command `campaigns_save`: missing field `files`");

    // This is well-formed JSON, but its file record has nothing except an id. A record without its
    // required fields counts as unparsable, just as broken syntax would.
    const std::string broken = R"({"campaigns":[{"id":"c","name":"n","files":[{"id":"x"}]}]})";
    write_all(e.data / "campaigns.json", broken);
    a = e.run({cmd_line("campaigns_load"), cmd_line("campaigns_save", {{"campaigns", OJ::array()}}),
               cmd_line("campaigns_load")})
            .answers();
    EXPECT_EQ(err(a.at(0)), "Cannot parse campaigns.json");
    EXPECT_EQ(ok(a.at(1)), OJ(nullptr));
    EXPECT_EQ(ok(a.at(2)), OJ::array());
    std::vector<std::string> aside;
    for (const auto& f : std::filesystem::directory_iterator(e.data))
        if (f.path().filename().string().rfind("campaigns.json.unreadable-", 0) == 0) aside.push_back(read_all(f.path()));
    // Exactly one file was set aside and it holds the old bytes unchanged, so the save that
    // succeeded after the failed load did not cost the user the earlier contents.
    EXPECT_EQ(aside, std::vector<std::string>{broken});

    // The byte 0xff cannot occur in UTF-8. The file therefore fails as text, with "Cannot read",
    // before its JSON is looked at, which would give "Cannot parse".
    write_all(e.data / "campaigns.json", "{\"campaigns\":[]}\xff");
    EXPECT_EQ(err(e.run({cmd_line("campaigns_load")}).answers().at(0)), "Cannot read campaigns.json");
}

TEST(CampaignCommands, DeleteCachedText) {
    Env e;
    std::filesystem::create_directories(e.data);
    // From data/campaign_files the id "../../victim" with ".txt" added leads to this very file, so
    // its survival shows that the id was refused before it was used as a path.
    write_all(e.dir / "victim.txt", "keep");
    auto a = e.run({cmd_line("campaign_delete_file", {{"fileId", "nothing-here"}})}).answers();
    // Deleting an id that has no cached text is a success, so a delete can be repeated.
    EXPECT_EQ(ok(a.at(0)), OJ(nullptr));
    // is_empty throws on a missing folder, so this line also requires that the run has created
    // campaign_files.
    EXPECT_TRUE(std::filesystem::is_empty(e.data / "campaign_files"));

    write_all(e.data / "campaign_files" / "f1.txt", "text");
    // A folder with something in it cannot be removed the way a file is, which brings about the
    // failure expected for the id "dir".
    std::filesystem::create_directories(e.data / "campaign_files" / "dir.txt" / "x");
    a = e.run({cmd_line("campaign_delete_file", {{"fileId", "f1"}}),
               cmd_line("campaign_delete_file", {{"fileId", "../../victim"}}),
               cmd_line("campaign_delete_file", {{"fileId", "dir"}})})
            .answers();
    EXPECT_EQ(ok(a.at(0)), OJ(nullptr));
    EXPECT_FALSE(std::filesystem::exists(e.data / "campaign_files" / "f1.txt"));
    EXPECT_EQ(err(a.at(1)), "Invalid campaign file id");
    EXPECT_EQ(read_all(e.dir / "victim.txt"), "keep");
    EXPECT_EQ(err(a.at(2)), "Cannot delete cached campaign file");
}

TEST(CampaignImport, ShortTextsAreCachedWholeWithoutAModelCall) {
    Env e;
    FakeOllama fake;
    // A UTF-8 byte order mark, two spaces and Windows line ends. The mark is not white space and
    // stands apart from "Bom", so it counts as a word: mark, "Bom" and "notes" make the 3 expected
    // below.
    const std::string bom_text = "\xEF\xBB\xBF  Bom notes\r\n\r\n";
    // 2000 words is the longest text kept whole; the next test sends 2001 to the model.
    write_all(e.dir / "notes_chapter-1.v2.md", words(2000));
    write_all(e.dir / "_bom", bom_text);
    auto r = e.run({cmd_line("campaign_import_file", import_args(e.dir / "notes_chapter-1.v2.md", fake.url())),
                    cmd_line("campaign_import_file", import_args(e.dir / "_bom", fake.url()))});
    auto a = r.answers();
    ASSERT_EQ(a.size(), 2u);
    // both tasks answer; their order may vary
    OJ md = ok(a[0]), bom = ok(a[1]);
    // No wait line separates the two imports, so the records are told apart by name and swapped if
    // the second one answered first.
    if (md.value("name", "") != "notes chapter 1.v2") std::swap(md, bom);
    ASSERT_TRUE(md.is_object()) << md.dump();
    // The name comes from the file name: the last extension goes, underscores and hyphens become
    // spaces, and the inner dot of "1.v2" stays.
    EXPECT_EQ(md["name"], "notes chapter 1.v2");
    EXPECT_EQ(md["kind"], "text");
    EXPECT_EQ(md["source_path"], (e.dir / "notes_chapter-1.v2.md").string());
    EXPECT_EQ(md["enabled"], true);
    EXPECT_EQ(md["word_count"], 2000);
    EXPECT_EQ(md["summarized"], false);
    EXPECT_EQ(md["content_hash"], *hash_file(e.dir / "notes_chapter-1.v2.md"));
    // 36 characters is the length of a UUID written with its hyphens. The clean-up at the start
    // goes by such names, as the tests of unlisted texts show.
    EXPECT_EQ(md["id"].get<std::string>().size(), 36u);
    EXPECT_EQ(cached(e.data, md), words(2000));
    std::vector<std::string> keys;
    for (const auto& [k, _] : md.items()) keys.push_back(k);
    // ordered_json keeps the keys as they came, so this fixes their order in the answer as well as
    // the set of fields.
    EXPECT_EQ(keys, (std::vector<std::string>{"id", "name", "kind", "source_path", "enabled", "word_count",
                                               "summarized", "content_hash"}));

    // The leading underscore becomes a space that is not trimmed, and a name without an extension
    // is kept to its end.
    EXPECT_EQ(bom["name"], " bom");
    EXPECT_EQ(bom["word_count"], 3);
    // The byte order mark and the line ends are cached as they were read; a text that is kept
    // whole is not normalised.
    EXPECT_EQ(cached(e.data, bom), bom_text);
    EXPECT_EQ(fake.count("/api/generate"), 0u);
    // only the two cached texts, no temporary files
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(e.data / "campaign_files"), {}), 2);
}

TEST(CampaignImport, LongTextsAreCondensedByTheModel) {
    Env e;
    FakeOllama fake;
    // The white space around the reply must be gone from the cached text, and the word count is
    // that of the condensation: 3, not the 2001 or 6001 of the source.
    fake.set_reply_text("\n\n  The condensed campaign.\n \n");
    write_all(e.dir / "a.txt", words(2001));
    // One word past the 6000 that are sent to the model, so that the cut shows in the prompt.
    write_all(e.dir / "b.txt", words(6001));
    // The wait line lets the first import finish before the second begins, so reqs[0] belongs to
    // a.txt and reqs[1] to b.txt.
    auto a = e.run({cmd_line("campaign_import_file", import_args(e.dir / "a.txt", fake.url())), R"({"wait":true})",
                    cmd_line("campaign_import_file", import_args(e.dir / "b.txt", fake.url()))})
                 .answers();
    auto reqs = fake.requests("/api/generate");
    ASSERT_EQ(reqs.size(), 2u);
    EXPECT_EQ(reqs[0].content_type, "application/json");
    OJ body = OJ::parse(reqs[0].body);
    std::vector<std::string> keys;
    for (const auto& [k, _] : body.items()) keys.push_back(k);
    EXPECT_EQ(keys, (std::vector<std::string>{"model", "options", "prompt", "stream", "think"}));
    // Compared as raw text, since parsing would hide a change in the spelling of the numbers or in
    // the order of the nested options.
    EXPECT_EQ(reqs[0].body.rfind(R"({"model":"qwen3:4b","options":{"num_ctx":16384,"temperature":0.2},"prompt":)", 0),
              0u);
    // 2001 words are within the 6000, so the model gets the text with its line breaks and its
    // trailing space. The 6001 words of b.txt are cut, which joins the remaining ones by single
    // spaces.
    EXPECT_EQ(prompt_input(reqs[0].body), words(2001));
    EXPECT_EQ(prompt_input(reqs[1].body), one_line(6000));

    for (const auto& ans : a) {
        OJ rec = ok(ans);
        EXPECT_EQ(rec["summarized"], true) << rec.dump();
        EXPECT_EQ(rec["word_count"], 3);
        EXPECT_EQ(cached(e.data, rec), "The condensed campaign.");
    }
}

TEST(CampaignImport, CondensingFailuresFallBackToTruncation) {
    Env e;
    // Both texts are long enough for the model, but they lie on either side of the 2500 words that
    // the fallback keeps: 2400 stay whole with their line breaks, 3000 are cut and rejoined with
    // single spaces.
    write_all(e.dir / "mid.txt", words(2400));
    write_all(e.dir / "long.txt", words(3000));
    // unreachable server
    std::string dead = "http://127.0.0.1:" + std::to_string(testkit::unused_port());
    auto r = e.run({cmd_line("campaign_import_file", import_args(e.dir / "mid.txt", dead)), R"({"wait":true})",
                    cmd_line("campaign_import_file", import_args(e.dir / "long.txt", dead))});
    auto a = r.answers();
    OJ mid = ok(a.at(0)), lng = ok(a.at(1));
    // A failed condensation does not fail the import. The record answers as usual, and summarized
    // tells that the text is the source's own.
    EXPECT_EQ(mid["summarized"], false);
    EXPECT_EQ(mid["word_count"], 2400);
    EXPECT_EQ(cached(e.data, mid), words(2400));
    EXPECT_EQ(lng["word_count"], 2500);
    EXPECT_EQ(cached(e.data, lng), one_line(2500));
    const std::string line = "[campaigns] summarisation failed (Summariser request failed); falling back to truncation\n";
    // One line for each import, including that of mid.txt, which lost nothing to the cut.
    EXPECT_EQ(r.stderr_text, line + line);

    // replies that do not give a condensation
    struct Case {
        // What the fake server sends back, and the cause that must be logged for it.
        int status;
        std::string body, logged;
    } cases[] = {
        {404, R"({"error":"model 'qwen3:4b' not found"})", "Summariser returned empty output"},
        {200, R"({"response":"  \n\n \t"})", "Summariser returned empty output"},
        {200, R"({"response":17})", "Summariser returned empty output"},
        {200, R"(["response"])", "Summariser returned empty output"},
        {200, "<html>busy</html>", "Summariser returned invalid JSON"},
        {200, "", "Summariser returned invalid JSON"},
    };
    // The cause depends on the body: JSON without a usable "response" string counts as empty
    // output, even with status 404 or when the top level is an array, while a body that does not
    // parse, the empty one included, counts as invalid JSON.
    for (const auto& c : cases) {
        FakeOllama fake;
        fake.on("/api/generate", [&](const testkit::Recorded&) {
            testkit::Reply rep;
            rep.status = c.status;
            rep.body = c.body;
            return rep;
        });
        auto run = e.run({cmd_line("campaign_import_file", import_args(e.dir / "long.txt", fake.url()))});
        OJ rec = ok(run.answers().at(0));
        EXPECT_EQ(rec["summarized"], false) << c.body;
        // The text has to be read before the next pass: no list names it, so the start of the next
        // run would remove it.
        EXPECT_EQ(cached(e.data, rec), one_line(2500)) << c.body;
        EXPECT_EQ(run.stderr_text, "[campaigns] summarisation failed (" + c.logged + "); falling back to truncation\n")
            << c.body;
    }
}

TEST(CampaignImport, UnreadableSourcesFail) {
    Env e;
    FakeOllama fake;
    // The explicit length carries the zero byte along, at which a plain C string would end. The
    // bytes 0xff and 0xfe keep the content from being valid UTF-8.
    write_all(e.dir / "doc.docx", std::string("PK\x03\x04\xff\xfe\x00\x01 binary", 14));
    // The extension picks the reader, whatever its case: gone.PDF fails in the page count, while
    // the .docx file is tried as text. The last import lacks model and is refused for its
    // arguments, so its path does not matter.
    auto a = e.run({cmd_line("campaign_import_file", import_args(e.dir / "gone.md", fake.url())),
                    R"({"wait":true})",
                    cmd_line("campaign_import_file", import_args(e.dir / "gone.PDF", fake.url())),
                    R"({"wait":true})",
                    cmd_line("campaign_import_file", import_args(e.dir / "doc.docx", fake.url())),
                    R"({"wait":true})",
                    cmd_line("campaign_import_file", import_args(e.dir.path(), fake.url())),
                    R"({"wait":true})",
                    cmd_line("campaign_import_file", {{"path", "/x.md"}, {"ollamaUrl", fake.url()}})})
                 .answers();
    EXPECT_EQ(err(a.at(0)), "Cannot read text file");
    EXPECT_EQ(err(a.at(1)), "Cannot read PDF page count");
    EXPECT_EQ(err(a.at(2)), "Cannot read text file");
    EXPECT_EQ(err(a.at(3)), "Cannot read text file: " + e.dir.path().string() + " is not a regular file (a folder)");
    EXPECT_EQ(err(a.at(4)), "invalid args `model` for command `campaign_import_file`: command campaign_import_file "
                            "missing required key model");
    // Either the folder was not made or it is empty: no failed import may leave a text or a
    // temporary file. The exists test comes first because is_empty throws on a missing folder.
    EXPECT_FALSE(std::filesystem::exists(e.data / "campaign_files") &&
                 !std::filesystem::is_empty(e.data / "campaign_files"));
}

// What is no regular file is refused before it is read, naming it (a named
// pipe would wait for a writer forever, /dev/zero fill the memory), and a
// text over the size limit is refused naming the limit; a text at the limit
// is read.
TEST(CampaignImport, FilesThatCannotBeReadWithinBoundsAreRefused) {
    Env e;
    FakeOllama fake;
    const auto fifo = e.dir / "notes.md", fifo_pdf = e.dir / "map.pdf", big = e.dir / "big.md",
               at_limit = e.dir / "limit.md";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    ASSERT_EQ(mkfifo(fifo_pdf.c_str(), 0600), 0);
    write_all(big, "");
    // Growing an empty file fills it with zero bytes, so these two sizes, 33554433 and 33554432
    // bytes, lie one byte over the limit and exactly at it.
    std::filesystem::resize_file(big, (uint64_t(32) << 20) + 1);
    write_all(at_limit, "");
    std::filesystem::resize_file(at_limit, uint64_t(32) << 20);
    // The wait lines fix the order of the answers: named pipe, device, large file, refresh from
    // the large file, file at the limit, and the named pipe with a PDF name. The refresh is there
    // because it has to keep to the same limit as the import.
    auto a = e.run({cmd_line("campaign_import_file", import_args(fifo, fake.url())), R"({"wait":true})",
                    cmd_line("campaign_import_file", import_args("/dev/zero", fake.url())), R"({"wait":true})",
                    cmd_line("campaign_import_file", import_args(big, fake.url())), R"({"wait":true})",
                    cmd_line("campaign_refresh_file", {{"fileId", "f1"}, {"sourcePath", big.string()},
                                                       {"ollamaUrl", fake.url()}, {"model", "m"}}),
                    R"({"wait":true})", cmd_line("campaign_import_file", import_args(at_limit, fake.url())),
                    R"({"wait":true})", cmd_line("campaign_import_file", import_args(fifo_pdf, fake.url()))})
                 .answers();
    // The checks below index without a bounds check, so a missing answer has to end the test here.
    ASSERT_EQ(a.size(), 6u);
    EXPECT_EQ(err(a[0]), "Cannot read text file: " + fifo.string() + " is not a regular file (a named pipe)");
    EXPECT_EQ(err(a[1]), "Cannot read text file: /dev/zero is not a regular file (a device)");
    EXPECT_EQ(err(a[5]), "Cannot read PDF page count: " + fifo_pdf.string() + " is not a regular file (a named pipe)");
    const std::string too_large = "Cannot read text file: " + big.string() + " is larger than the limit of 32 MiB";
    EXPECT_EQ(err(a[2]), too_large);
    EXPECT_EQ(err(a[3]), too_large);
    // 32 MiB of zero bytes hold no white space and count as a single word. The text therefore
    // stays under the 2000 words and needs no model call, however large the file is.
    EXPECT_EQ(ok(a[4])["word_count"], 1);
    EXPECT_EQ(fake.count("/api/generate"), 0u);
}

TEST(CampaignRefresh, ReplacesTheCachedTextUnderTheSameId) {
    Env e;
    FakeOllama fake;
    write_all(e.dir / "notes.md", "first version");
    auto first = ok(e.run({cmd_line("campaign_import_file", import_args(e.dir / "notes.md", fake.url()))}).answers().at(0));
    // Each run is a new start of the program, and a start removes imported texts that no list
    // names. The id therefore has to be in campaigns.json before the next run.
    std::string id = first["id"];
    // Listed, as the page lists every file it imports.
    write_all(e.data / "campaigns.json", OJ{{"campaigns", {{{"id", "c"}, {"name", "C"}, {"files", {first}}}}}}.dump());

    write_all(e.dir / "Renamed_file.txt", "second version, longer now");
    // The source is passed separately from the id, so a refresh can point an existing record at
    // another file. The texts here are too short for the model, so "m" is not asked for anything.
    auto refresh = [&](const std::string& file_id, const std::filesystem::path& src) {
        return cmd_line("campaign_refresh_file",
                        {{"fileId", file_id}, {"sourcePath", src.string()}, {"ollamaUrl", fake.url()}, {"model", "m"}});
    };
    // The good refresh comes first, so the two refused ones have a known text that they must leave
    // alone.
    auto a = e.run({refresh(id, e.dir / "Renamed_file.txt"), R"({"wait":true})", refresh(id, e.dir / "vanished.md"),
                    R"({"wait":true})", refresh("../../escape", e.dir / "Renamed_file.txt")})
                 .answers();
    OJ rec = ok(a.at(0));
    EXPECT_EQ(rec["id"], id);
    // The name follows the new source file, while the id stays.
    EXPECT_EQ(rec["name"], "Renamed file");
    EXPECT_EQ(rec["enabled"], true);
    EXPECT_EQ(rec["word_count"], 4);
    EXPECT_EQ(rec["content_hash"], *hash_file(e.dir / "Renamed_file.txt"));
    EXPECT_NE(rec["content_hash"], first["content_hash"]);
    EXPECT_EQ(cached(e.data, rec), "second version, longer now");

    // A refresh reports a missing source in words of its own, with the path; an import of a
    // missing file says "Cannot read text file".
    EXPECT_EQ(err(a.at(1)), "Source file no longer exists: " + (e.dir / "vanished.md").string());
    // The failed refresh must leave the text of the last good one in place.
    EXPECT_EQ(cached(e.data, rec), "second version, longer now");
    EXPECT_EQ(err(a.at(2)), "Invalid campaign file id");
    // Taken as a path, "../../escape" would have put the text here, two levels above
    // campaign_files.
    EXPECT_FALSE(std::filesystem::exists(e.dir / "escape.txt"));
    EXPECT_EQ(fake.count("/api/generate"), 0u);
    // Still one file: the refresh replaced the text under its old name and left neither a second
    // copy nor a temporary.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(e.data / "campaign_files"), {}), 1);

    // the cached text cannot be replaced (a folder stands in its place): no temporary is left behind
    std::filesystem::create_directories(e.data / "campaign_files" / "blocked.txt" / "x");
    a = e.run({refresh("blocked", e.dir / "Renamed_file.txt")}).answers();
    EXPECT_EQ(err(a.at(0)), "Cannot cache campaign file text: Cannot finalise " +
                                (e.data / "campaign_files" / "blocked.txt").string() + ": Is a directory (os error 21)");
    // The two entries are the listed text and the folder blocked.txt. A third would be the
    // temporary that could not be moved into place.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(e.data / "campaign_files"), {}), 2);
}

namespace {

// Gives the text that an import of this PDF should work from, taken with the program's own
// extractor. The tests thereby check how pages are joined, cut and cached, not how well they are
// extracted. On failure it records the error and returns an empty string instead of dereferencing
// a missing result.
std::string joined_pages(const std::filesystem::path& pdf) {
    auto n = count_pdf_pages(pdf);
    EXPECT_TRUE(n);
    auto pages = extract_pages(extract_mode::Native{}, pdf, n ? *n : 0);
    EXPECT_TRUE(pages);
    std::string out;
    // A blank line goes between pages but not before the first or after the last.
    for (size_t i = 0; pages && i < pages->size(); ++i) out += (i ? "\n\n" : "") + (*pages)[i];
    return out;
}

}  // namespace

TEST(CampaignImport, PdfNeedsATextLayerOfFiftyWords) {
    Env e;
    FakeOllama fake;
    using testkit::text_page;
    // 30 + 19 = 49 words, one short of the 50 a text layer needs. The next file has 30 + 20 = 50
    // and passes, which shows that the words of all pages are added up and that the limit itself
    // is enough.
    testkit::write_pdf(e.dir / "scan.pdf", {{text_page({one_line(30)}, 6), text_page({one_line(19)}, 6)}});
    testkit::write_pdf(e.dir / "Handout_map.PDF", {{text_page({one_line(30)}, 6), text_page({one_line(20)}, 6)}});
    // The first page alone has 60 words, so the PDF would pass the word limit. The damaged second
    // page must still fail the import, rather than have part of the document cached without
    // notice.
    testkit::PdfDoc damaged{{text_page({one_line(60)}, 6), text_page({"x"})}};
    damaged.pages[1].damaged = true;
    testkit::write_pdf(e.dir / "damaged.pdf", damaged);
    // A page with a picture and no words gives the same message as a text layer that is too thin.
    testkit::write_pdf(e.dir / "image.pdf", {{testkit::PdfPage{.image = testkit::grey_image(200, 300)}}});
    auto import = [&](const char* name) {
        return cmd_line("campaign_import_file", import_args(e.dir / name, fake.url()));
    };
    auto a = e.run({import("scan.pdf"), R"({"wait":true})", import("Handout_map.PDF"), R"({"wait":true})",
                    import("damaged.pdf"), R"({"wait":true})", import("image.pdf")})
                 .answers();
    const std::string scanned =
        "This PDF has no selectable text layer (scanned image). Convert it to a text file or use a text-layer PDF.";
    EXPECT_EQ(err(a.at(0)), scanned);
    OJ rec = ok(a.at(1));
    EXPECT_EQ(rec["kind"], "pdf");
    EXPECT_EQ(rec["name"], "Handout map");
    EXPECT_EQ(rec["word_count"], 50);
    EXPECT_EQ(rec["summarized"], false);
    EXPECT_EQ(cached(e.data, rec), joined_pages(e.dir / "Handout_map.PDF"));
    EXPECT_EQ(err(a.at(2)), "PDF text extraction failed");
    EXPECT_EQ(err(a.at(3)), scanned);
    // Of the four imports, Handout_map.PDF alone may leave a text.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(e.data / "campaign_files"), {}), 1);
    EXPECT_EQ(fake.count("/api/generate"), 0u);
}

TEST(CampaignImport, RulebookPdfIsCondensedFromItsFirst6000Words) {
    Env e;
    FakeOllama fake;
    auto pdf = testkit::fixture_dir() / "srd-sample.pdf";
    auto a = e.run({cmd_line("campaign_import_file", import_args(pdf, fake.url()))}).answers();
    OJ rec = ok(a.at(0));
    EXPECT_EQ(rec["kind"], "pdf");
    EXPECT_EQ(rec["name"], "srd sample");
    EXPECT_EQ(rec["summarized"], true);
    EXPECT_EQ(rec["content_hash"], *hash_file(pdf));
    // No reply was set in this test, so this is the answer the fake server gives by default.
    EXPECT_EQ(cached(e.data, rec), "A short answer from the fake model.");
    auto reqs = fake.requests("/api/generate");
    // A long document goes out as one request with its beginning, not piece by piece.
    ASSERT_EQ(reqs.size(), 1u);
    std::string input = prompt_input(reqs[0].body);
    EXPECT_EQ(count_words(input), 6000u);
    EXPECT_EQ(input, first_words(joined_pages(pdf), 6000));
}

// A cached text that no saved list names (the program ended between the
// import and the save) goes at the next start, unless the import that wrote
// it lives on in another program on the folder; a text of a name no import
// makes stays.
TEST(CampaignImport, UnlistedCachedTextsGoAtTheNextStart) {
    Env e;
    // Short enough to be cached without the model, so the imports below need no server.
    write_all(e.dir / "lore.md", "A short note about the keep.");
    std::filesystem::create_directories(e.data / "campaign_files");
    write_all(e.data / "campaign_files" / "f1.txt", "not an import's");
    // Builds a list entry whose values refer to an earlier answer: file_of(0) has "$0.id" as its
    // id. The command program puts the real value in, so the saved list names an id that did not
    // exist when the input was written.
    auto file_of = [](size_t n) {
        const std::string ref = "$" + std::to_string(n) + ".";
        return OJ{{"id", ref + "id"},
                  {"name", ref + "name"},
                  {"kind", ref + "kind"},
                  {"source_path", ref + "source_path"},
                  {"enabled", true},
                  {"word_count", ref + "word_count"},
                  {"summarized", false},
                  {"content_hash", ref + "content_hash"}};
    };
    // The first program imports two files, saves a list of the first and
    // lives on; another starts meanwhile, then the first is killed.
    const std::string input =
        cmd_line("campaign_import_file", import_args(e.dir / "lore.md", testkit::kNoServer)) + "\n" +
        cmd_line("campaign_import_file", import_args(e.dir / "lore.md", testkit::kNoServer)) + "\n" +
        cmd_line("campaigns_save", {{"campaigns", {{{"id", "c"}, {"name", "Keep"}, {"files", {file_of(0)}}}}}}) + "\n";
    // Started directly and not through Env::run, because this program has to stay alive while
    // others start on the same folder.
    testkit::LiveProgram first({(testkit::bin_dir() / "tomeva_cmd").string(), "--data-dir", e.data.string()}, input);
    // The answers of both imports (which run beside the other commands) and of the save.
    for (const char* answered : {R"("n":0})", R"("n":1})", R"("n":2})"})
        ASSERT_TRUE(first.wait_for_out(answered)) << first.out() << first.err();
    auto texts = [&] { return std::distance(std::filesystem::directory_iterator(e.data / "campaign_files"), {}); };
    // Two imported texts and f1.txt.
    ASSERT_EQ(texts(), 3);
    ASSERT_TRUE(std::filesystem::exists(e.data / "campaigns.json"));
    // Without commands, the run consists of its start and the clean-up that belongs to it.
    e.run({});
    // The second import is in no list, but the program that wrote it is still running and could
    // yet save it, so its text must stay.
    EXPECT_EQ(texts(), 3);
    // Killed, the program gets no chance to tidy up; the next start has to find out for itself
    // that the writer is gone.
    EXPECT_TRUE(first.kill());
    e.run({});
    const OJ list = OJ::parse(read_all(e.data / "campaigns.json"));
    const std::string listed = list["campaigns"][0]["files"][0]["id"].get<std::string>() + ".txt";
    std::set<std::string> left;
    for (const auto& f : std::filesystem::directory_iterator(e.data / "campaign_files"))
        left.insert(f.path().filename());
    // The unlisted import is gone. f1.txt is not listed either, but its name is not one that an
    // import makes.
    EXPECT_EQ(left, (std::set<std::string>{listed, "f1.txt"}));
}

// Unlisted texts go only once campaigns.json has been read whole: a file that
// is there but cannot be followed, read or parsed keeps every text, and the
// start says why.
TEST(CampaignImport, CachedTextsStayWhileCampaignsJsonDoesNotRead) {
    // Both ids have the form that an import gives. With a name such as f1 the text would stay in
    // every case, and the test would show nothing.
    const std::string listed = "0f8fad5b-d9cb-469f-a165-70867728950e", unlisted = "7c9e6679-7425-40de-944b-e07fc1f90ae7";
    // The list names one of the two ids. Its record has no summarized and no content_hash and must
    // still be read.
    const std::string list =
        OJ{{"campaigns", {{{"id", "c"}, {"name", "Keep"},
                           {"files", {{{"id", listed}, {"name", "Lore"}, {"kind", "text"}, {"source_path", "/x/lore.md"},
                                       {"enabled", true}, {"word_count", 2}}}}}}}}
            .dump(2);
    struct Case {
        std::string label;
        // Puts campaigns.json, or nothing, into the fresh data folder before the program starts.
        std::function<void(const std::filesystem::path& data)> make;
        std::string logged;  // empty: the unlisted text goes
    };
    // A missing campaigns.json counts as an empty list and lets both texts go; a link whose target
    // is missing counts as a file that is there but cannot be read, and keeps both. The link to
    // /proc/self/mem opens, but reading from its beginning fails, which gives an error in the
    // middle of a read.
    const std::vector<Case> cases = {
        {"no campaigns.json", [](const std::filesystem::path&) {}, ""},
        {"a list of one", [&](const std::filesystem::path& data) { write_all(data / "campaigns.json", list); }, ""},
        {"a link to a drive not mounted",
         [](const std::filesystem::path& data) {
             // The target lies beside the data folder, in a folder that is not created.
             std::filesystem::create_symlink(data.parent_path() / "unmounted" / "campaigns.json", data / "campaigns.json");
         },
         "Cannot read campaigns.json: No such file or directory (os error 2)"},
        {"a link that cannot be followed",
         [](const std::filesystem::path& data) { std::filesystem::create_symlink("campaigns.json", data / "campaigns.json"); },
         "Cannot read campaigns.json: Too many levels of symbolic links (os error 40)"},
        {"a link to a device",
         [](const std::filesystem::path& data) { std::filesystem::create_symlink("/dev/null", data / "campaigns.json"); },
         "Cannot read campaigns.json: not a regular file (a device)"},
        {"a read that fails",
         [](const std::filesystem::path& data) { std::filesystem::create_symlink("/proc/self/mem", data / "campaigns.json"); },
         "Cannot read campaigns.json: Input/output error (os error 5)"},
        {"cut short",
         [&](const std::filesystem::path& data) { write_all(data / "campaigns.json", list.substr(0, list.size() / 2)); },
         "Cannot parse campaigns.json: "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        // A new folder for each case, since a start may remove the very texts the next case needs.
        Env e;
        std::filesystem::create_directories(e.data / "campaign_files");
        for (const auto& id : {listed, unlisted}) write_all(e.data / "campaign_files" / (id + ".txt"), "cached");
        c.make(e.data);
        auto run = e.run({});
        std::set<std::string> left;
        for (const auto& f : std::filesystem::directory_iterator(e.data / "campaign_files"))
            left.insert(f.path().filename());
        if (c.logged.empty()) {
            EXPECT_EQ(left.count(unlisted + ".txt"), 0u);
            // With a list of one, the listed text stays. Without a campaigns.json it goes as well,
            // because nothing names it.
            EXPECT_EQ(left.count(listed + ".txt"), c.label == "a list of one" ? 1u : 0u);
            EXPECT_EQ(run.stderr_text.find("[campaigns]"), std::string::npos) << run.stderr_text;
            continue;
        }
        EXPECT_EQ(left, (std::set<std::string>{listed + ".txt", unlisted + ".txt"}));
        // Searched for as a part of the output, because the parse case gives only the beginning of
        // its message; what follows the colon is left open.
        EXPECT_NE(run.stderr_text.find("[campaigns] no cached text removed: " + c.logged), std::string::npos)
            << run.stderr_text;
    }
}

// A campaigns.json that is a link leading nowhere (to a drive not mounted)
// does not load as an empty list, and a save keeps the link: otherwise the
// new list would part the data folder from its campaigns, and the next start
// would remove their cached texts as unlisted.
TEST(CampaignImport, ALinkThatLeadsNowhereIsNeitherLoadedAsEmptyNorWrittenOver) {
    // In the form of an import's id, so that the clean-up at the start would remove this text if
    // it took the list for empty.
    const std::string cached_id = "0f8fad5b-d9cb-469f-a165-70867728950e";
    struct Case {
        std::string label, link_to, cause;
    };
    // A relative target is resolved from the folder of the link. "campaigns.json" therefore points
    // to itself and makes the loop, and "unmounted" is looked for inside the data folder, where it
    // does not exist.
    for (const auto& c : std::vector<Case>{{"a drive not mounted", "unmounted/campaigns.json", "No such file or directory (os error 2)"},
                                           {"a loop", "campaigns.json", "Too many levels of symbolic links (os error 40)"}}) {
        SCOPED_TRACE(c.label);
        Env e;
        std::filesystem::create_directories(e.data / "campaign_files");
        write_all(e.data / "campaign_files" / (cached_id + ".txt"), "cached");
        std::filesystem::create_symlink(c.link_to, e.data / "campaigns.json");
        // The save follows the failed load in the same run, as when a user goes on working after
        // the error.
        auto a = e.run({cmd_line("campaigns_load"),
                        cmd_line("campaigns_save", {{"campaigns", {{{"id", "new"}, {"name", "New"}, {"files", OJ::array()}}}}})})
                     .answers();
        ASSERT_EQ(a.size(), 2u);
        EXPECT_EQ(err(a[0]), "Cannot read campaigns.json");
        EXPECT_EQ(err(a[1]), "Cannot write campaigns.json: it is a link that cannot be followed (" + c.cause + ")");
        // is_symlink looks at the link itself; exists would follow it and say false for both
        // cases.
        EXPECT_TRUE(std::filesystem::is_symlink(e.data / "campaigns.json"));
        // One more start, so that a clean-up working from a wrongly emptied list would show in the
        // next check.
        e.run({});
        EXPECT_TRUE(std::filesystem::exists(e.data / "campaign_files" / (cached_id + ".txt")));
    }
}
