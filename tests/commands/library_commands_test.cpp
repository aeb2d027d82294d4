/*
 * Runs the library, path, hash and relink commands end to end and compares their JSON answers with
 * exact values and error texts. Most tests build a temporary data directory, pass a batch of
 * command lines to `answers` and read result i for command i, with `ok` or `err` taking the
 * expected half out of it. State between commands lives on disk, in library.json and the library
 * index, so later commands in a batch see what earlier ones wrote. The last test goes through the
 * dispatcher directly, because it needs commands that overlap.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <future>
#include <thread>

#include "commands/dispatch.hpp"
#include "jobs/app_state.hpp"
#include "kit/kit.hpp"
#include "library/library.hpp"
#include "library/library_index.hpp"
#include "support/hash.hpp"

using namespace tomeva;
using testkit::cmd_line;
using testkit::answers;
using testkit::ok;
using testkit::err;
using testkit::read_all;
using testkit::TempDir;
using testkit::write_all;
using OJ = nlohmann::ordered_json;

namespace {

// Builds a complete book record whose paths follow from the id: "a" gives /s/a.db and /p/a.pdf.
// Chunks and the indexed flag are fixed, so books made here differ only by id and name.
OJ book(const std::string& id, const std::string& name) {
    return OJ{{"id", id}, {"name", name}, {"path", "/s/" + id + ".db"}, {"pdf_path", "/p/" + id + ".pdf"},
              {"chunks", 12}, {"indexed", true}};
}

// `rfind(prefix, 0)` can match only at position 0, so this is a starts-with test. A plain
// library.json is not counted when the prefix is "library.json.unreadable-".
std::vector<std::filesystem::path> moved_aside(const std::filesystem::path& dir, const std::string& prefix) {
    std::vector<std::filesystem::path> out;
    for (const auto& e : std::filesystem::directory_iterator(dir))
        if (e.path().filename().string().rfind(prefix, 0) == 0) out.push_back(e.path());
    return out;
}

}  // namespace

// A missing file counts as an empty library for loading but as an error for renaming, and neither
// command may create the file.
TEST(LibraryCommands, NoLibraryFile) {
    TempDir d;
    auto a = answers(d.path(), {cmd_line("library_load"), cmd_line("rename_book", {{"bookId", "x"}, {"newName", "y"}})});
    ASSERT_EQ(a.size(), 2u);
    EXPECT_EQ(ok(a[0]), OJ::array());
    EXPECT_EQ(err(a[1]), "Library not found");
    EXPECT_FALSE(std::filesystem::exists(d / "library.json"));
}

TEST(LibraryCommands, SaveThenLoadRoundTripsByteForByte) {
    TempDir d;
    // The text holds what a careless round trip would lose: escaped quotes, a newline, non-ASCII
    // letters, empty strings, and 18446744073709551615, the largest unsigned 64-bit value, which
    // neither a signed integer nor a double can hold exactly.
    const std::string file =
        "{\n  \"books\": [\n    {\n      \"id\": \"0b7c\",\n      \"name\": \"Tome of \\\"Ash\\\" — Vol. Ⅱ\\n\",\n"
        "      \"path\": \"/data/indexes/0b7c.db\",\n      \"pdf_path\": \"/books/ash.pdf\",\n"
        "      \"chunks\": 18446744073709551615,\n      \"indexed\": false\n    },\n    {\n"
        "      \"id\": \"\",\n      \"name\": \"\",\n      \"path\": \"\",\n      \"pdf_path\": \"\",\n"
        "      \"chunks\": 0,\n      \"indexed\": true\n    }\n  ]\n}";
    write_all(d / "library.json", file);
    auto first = answers(d.path(), {cmd_line("library_load")});
    ASSERT_TRUE(first.at(0).contains("ok")) << first.at(0).dump();
    // Comparing the dumped text also pins the key order, which `ordered_json` keeps as inserted.
    EXPECT_EQ(first[0]["ok"][0].dump(),
              R"({"id":"0b7c","name":"Tome of \"Ash\" — Vol. Ⅱ\n","path":"/data/indexes/0b7c.db","pdf_path":"/books/ash.pdf","chunks":18446744073709551615,"indexed":false})");
    // With the old file gone, the bytes compared below can only come from the save.
    std::filesystem::remove(d / "library.json");
    auto second = answers(d.path(), {cmd_line("library_save", {{"books", first[0]["ok"]}})});
    EXPECT_EQ(ok(second.at(0)), OJ(nullptr));
    EXPECT_EQ(read_all(d / "library.json"), file);
    EXPECT_EQ(testkit::files_starting_with(d.path(), "library.tmp"), 0u);

    answers(d.path(), {cmd_line("library_save", {{"books", OJ::array()}})});
    EXPECT_EQ(read_all(d / "library.json"), "{\n  \"books\": []\n}");
}

TEST(LibraryCommands, UnreadableFileIsReportedAndSurvivesASaveMovedAside) {
    TempDir d;
    const std::string broken = "{\"books\": [\n  {\"id\": \"a\",}\n]}";
    write_all(d / "library.json", broken);
    auto a = answers(d.path(), {cmd_line("library_load"), cmd_line("rename_book", {{"bookId", "a"}, {"newName", "b"}})});
    // Column 14 of the second line is the closing brace, the first character that shows the comma
    // before it to be trailing.
    EXPECT_EQ(err(a.at(0)), "trailing comma at line 2 column 14");
    EXPECT_EQ(err(a.at(1)), "trailing comma at line 2 column 14");
    // Loading and renaming leave the broken file as it was; only a save moves it aside.
    EXPECT_EQ(read_all(d / "library.json"), broken);

    auto s = answers(d.path(), {cmd_line("library_save", {{"books", OJ::array({book("n", "New")})}}),
                                cmd_line("library_load")});
    EXPECT_EQ(ok(s.at(0)), OJ(nullptr));
    EXPECT_EQ(ok(s.at(1)), OJ::array({book("n", "New")}));
    auto aside = moved_aside(d.path(), "library.json.unreadable-");
    ASSERT_EQ(aside.size(), 1u);
    EXPECT_EQ(read_all(aside[0]), broken);

    // a readable file is replaced without a copy; an unreadable one again gets its own
    answers(d.path(), {cmd_line("library_save", {{"books", OJ::array()}})});
    EXPECT_EQ(moved_aside(d.path(), "library.json.unreadable-").size(), 1u);
    // These bytes are not valid UTF-8, so the load fails on the encoding and not on JSON syntax.
    // The second copy needs a name of its own, or it would replace the first and the count would
    // stay at 1.
    write_all(d / "library.json", "\xff\xfe not text");
    auto r = answers(d.path(), {cmd_line("library_load"), cmd_line("library_save", {{"books", OJ::array()}})});
    EXPECT_EQ(err(r.at(0)), "stream did not contain valid UTF-8");
    EXPECT_EQ(ok(r.at(1)), OJ(nullptr));
    EXPECT_EQ(moved_aside(d.path(), "library.json.unreadable-").size(), 2u);
}

// An empty file is an error, unlike a missing one, and a byte order mark is not skipped. In the
// last case column 68 is the brace that closes the book, where it becomes certain that `indexed`
// is absent.
TEST(LibraryCommands, LoadRefusesIllFormedBooks) {
    TempDir d;
    struct Case {
        std::string text, message;
    } cases[] = {
        {"", "EOF while parsing a value at line 1 column 0"},
        {"\xEF\xBB\xBF{\"books\":[]}", "expected value at line 1 column 1"},
        {R"({"books":[{"id":"i","name":"n","path":"p","pdf_path":"q","chunks":1}]})",
         "missing field `indexed` at line 1 column 68"},
    };
    for (const auto& c : cases) {
        write_all(d / "library.json", c.text);
        EXPECT_EQ(err(answers(d.path(), {cmd_line("library_load")}).at(0)), c.message) << c.text;
    }
}

TEST(LibraryCommands, RenameChangesOnlyTheFirstMatchingName) {
    TempDir d;
    OJ extra = book("a", "First");
    // A key outside the book's known fields: it is absent from the loaded books and gone from the
    // file once a rename has rewritten it.
    extra["shelf"] = 3;
    write_all(d / "library.json", OJ{{"books", {extra, book("a", "Twin"), book("c", "Other")}}}.dump(2));
    // Two books share the id "a", and only the first takes the new name. The spaces around the
    // name must survive untrimmed.
    auto a = answers(d.path(), {cmd_line("rename_book", {{"bookId", "a"}, {"newName", "  Spaced  "}}),
                                cmd_line("library_load")});
    EXPECT_EQ(ok(a.at(0)), OJ(nullptr));
    EXPECT_EQ(ok(a.at(1)), OJ::array({book("a", "  Spaced  "), book("a", "Twin"), book("c", "Other")}));
    EXPECT_EQ(read_all(d / "library.json").find("shelf"), std::string::npos);

    const std::string before = read_all(d / "library.json");
    // An empty name is accepted, while a missing one is refused as a bad argument. The middle
    // command is the only one that changes the file.
    auto b = answers(d.path(), {cmd_line("rename_book", {{"bookId", "zz"}, {"newName", "x"}}),
                                cmd_line("rename_book", {{"bookId", "c"}, {"newName", ""}}),
                                cmd_line("rename_book", {{"bookId", "c"}})});
    EXPECT_EQ(err(b.at(0)), "Book zz not found");
    EXPECT_EQ(ok(b.at(1)), OJ(nullptr));
    EXPECT_EQ(err(b.at(2)),
              "invalid args `newName` for command `rename_book`: command rename_book missing required key newName");
    auto after = answers(d.path(), {cmd_line("library_load")});
    EXPECT_EQ(after.at(0)["ok"][2]["name"], "");
    EXPECT_NE(before, read_all(d / "library.json"));
}

TEST(LibraryCommands, SaveRefusesIllFormedArguments) {
    TempDir d;
    // Starting from a valid book and spoiling one field ties each error to that field. Arguments
    // are checked before anything is written, so no library.json appears.
    OJ no_flag = book("a", "A");
    no_flag.erase("indexed");
    OJ negative = book("a", "A");
    negative["chunks"] = -1;
    auto a = answers(d.path(), {cmd_line("library_save", {{"books", OJ::array({no_flag})}}),
                                cmd_line("library_save", {{"books", OJ::array({negative})}}),
                                cmd_line("library_save")});
    EXPECT_EQ(err(a.at(0)), "invalid args `books` for command `library_save`: missing field `indexed`");
    EXPECT_EQ(err(a.at(1)), "invalid args `books` for command `library_save`: invalid value: integer `-1`, expected u64");
    EXPECT_EQ(err(a.at(2)),
              "invalid args `books` for command `library_save`: command library_save missing required key books");
    EXPECT_FALSE(std::filesystem::exists(d / "library.json"));
}

TEST(LibraryCommands, CheckPathsAndHashSourceFile) {
    TempDir d;
    write_all(d / "f.txt", "abc");
    std::string missing = (d / "nope.pdf").string();
    auto a = answers(d.path(), {cmd_line("check_paths", {{"paths", OJ::array()}}),
                                cmd_line("check_paths", {{"paths", {(d / "f.txt").string(), d.path().string(), missing, ""}}}),
                                cmd_line("hash_source_file", {{"path", (d / "f.txt").string()}}),
                                cmd_line("hash_source_file", {{"path", missing}}),
                                cmd_line("hash_source_file", {{"path", d.path().string()}})});
    EXPECT_EQ(ok(a.at(0)), OJ::array());
    EXPECT_EQ(ok(a.at(1)), OJ::array({true, true, false, false}));
    EXPECT_EQ(ok(a.at(2)), OJ(blake3_hex("abc")));
    EXPECT_EQ(err(a.at(3)), "File not found: " + missing);
    EXPECT_EQ(err(a.at(4)), "Cannot open for hashing: " + d.path().string());
}

TEST(LibraryCommands, RelinkComparesWithTheRegisteredHashAndAlwaysRecordsThePath) {
    TempDir d;
    // The index lives in its own subdirectory, apart from the PDFs being relinked.
    auto data = d / "data";
    std::filesystem::create_directories(data);
    write_all(d / "orig.pdf", "%PDF-1.4 original bytes");
    write_all(d / "copy.pdf", "%PDF-1.4 original bytes");
    write_all(d / "other.pdf", "%PDF-1.4 other bytes");
    // Not hashed whole: a file without a PDF header, and what is no regular file.
    write_all(d / "notes.pdf", "Notes of the last game, not a PDF.");
    // Opening a pipe for reading normally blocks until a writer appears, so a command that simply
    // opened it would hang this test.
    ASSERT_EQ(mkfifo((d / "pipe.pdf").c_str(), 0600), 0);
    {
        // The inner block ends the lifetime of the statement and the connection before the command
        // under test uses the index.
        auto conn = open_library_index(data);
        ASSERT_TRUE(conn);
        auto st = conn->prepare("INSERT INTO book_hashes VALUES (?1, 'b1', ?2, 1)");
        st->bind(1, *hash_file(d / "orig.pdf")).bind(2, (d / "orig.pdf").string());
        ASSERT_TRUE(st->run());
    }
    // Opens a new connection on every call, so it sees what the commands stored and not a state
    // held by the test.
    auto registered_path = [&] {
        auto conn = open_library_index(data);
        auto st = conn->prepare("SELECT pdf_path FROM book_hashes WHERE book_id = 'b1'");
        EXPECT_TRUE(*st->step());
        return st->col_text(0);
    };
    auto relink = [](const std::string& id, const std::filesystem::path& p) {
        return cmd_line("relink_book", {{"bookId", id}, {"newPath", p.string()}});
    };
    auto a = answers(data, {relink("b1", d / "copy.pdf")});
    EXPECT_EQ(ok(a.at(0)), OJ(true));
    EXPECT_EQ(registered_path(), (d / "copy.pdf").string());

    // The order matters: other.pdf differs in content, so the answer is false, yet its path is
    // recorded. The unknown id and the four refused files follow, and finding other.pdf registered
    // afterwards shows that none of them touched the row.
    a = answers(data, {relink("b1", d / "other.pdf"), relink("ghost", d / "copy.pdf"),
                       relink("b1", d / "gone.pdf"), relink("b1", d.path()), relink("b1", d / "notes.pdf"),
                       relink("b1", d / "pipe.pdf")});
    EXPECT_EQ(ok(a.at(0)), OJ(false));
    EXPECT_EQ(ok(a.at(1)), OJ(false));
    EXPECT_EQ(err(a.at(2)), "File not found: " + (d / "gone.pdf").string());
    EXPECT_EQ(err(a.at(3)), "Cannot open for hashing: " + d.path().string());
    EXPECT_EQ(err(a.at(4)), "Not a PDF file: " + (d / "notes.pdf").string());
    EXPECT_EQ(err(a.at(5)), "Cannot open for hashing: " + (d / "pipe.pdf").string());
    EXPECT_EQ(registered_path(), (d / "other.pdf").string());

    // Overwrites the index with 2048 bytes that are no database, so the failure surfaces when the
    // schema is set up.
    write_all(data / "library_index.db", std::string(2048, 'z'));
    a = answers(data, {relink("b1", d / "copy.pdf")});
    EXPECT_EQ(err(a.at(0)), "Cannot initialise library_index schema");

    // The check compares like relink_book and records nothing.
    auto check = [](const std::string& id, const std::filesystem::path& p) {
        return cmd_line("relink_book_check", {{"bookId", id}, {"newPath", p.string()}});
    };
    // The junk must go before a fresh index can be created. The new row starts at orig.pdf, so a
    // path recorded by any check, matching or not, would show at the end.
    std::filesystem::remove(data / "library_index.db");
    {
        auto conn = open_library_index(data);
        auto st = conn->prepare("INSERT INTO book_hashes VALUES (?1, 'b1', ?2, 1)");
        st->bind(1, *hash_file(d / "orig.pdf")).bind(2, (d / "orig.pdf").string());
        ASSERT_TRUE(st->run());
    }
    a = answers(data, {check("b1", d / "copy.pdf"), check("b1", d / "other.pdf"), check("b1", d / "gone.pdf"),
                       check("b1", d / "notes.pdf")});
    EXPECT_EQ(ok(a.at(0)), OJ(true));
    EXPECT_EQ(ok(a.at(1)), OJ(false));
    EXPECT_EQ(err(a.at(2)), "File not found: " + (d / "gone.pdf").string());
    EXPECT_EQ(err(a.at(3)), "Not a PDF file: " + (d / "notes.pdf").string());
    EXPECT_EQ(registered_path(), (d / "orig.pdf").string());
}

TEST(LibraryCommands, AppDataDirIsCreatedAndAnswered) {
    TempDir d;
    // Two missing levels, so the command has to create parents as well.
    auto data = d / "deep" / "app";
    auto a = answers(data, {cmd_line("get_app_data_dir")});
    EXPECT_EQ(ok(a.at(0)), OJ(data.string()));
    EXPECT_TRUE(std::filesystem::is_directory(data));
}

// Writers overlapping in time each leave one complete version behind.
TEST(LibraryCommands, ConcurrentSavesAndRenamesNeverInterleave) {
    TempDir d;
    ShellHandle shell = std::make_shared<HeadlessShell>(d.path());
    const Dispatcher& table = command_table();
    // Turns the callback of `dispatch` into a blocking call: the callback fulfils the promise and
    // `get()` waits for it. Commands within one thread therefore run in sequence while the six
    // threads overlap. A command that never answered would block here forever.
    auto call = [&](const std::string& name, const OJ& args) {
        std::promise<Answer> p;
        auto v = json::parse(args.dump());
        table.dispatch(shell, name, *v, [&](Answer a) { p.set_value(std::move(a)); });
        return p.get_future().get();
    };
    std::vector<std::thread> threads;
    std::atomic<int> failures{0};
    for (int t = 0; t < 6; ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; i < 15; ++i) {
                OJ books = OJ::array();
                // Thread t writes t + 1 books, so thread 2 saves three, named with 200 times a, b
                // and c. Versions of different length make a mixture of two writes likely to show
                // up as broken JSON.
                for (int k = 0; k <= t; ++k) books.push_back(book("t" + std::to_string(t), std::string(200, char('a' + k))));
                if (!call("library_save", {{"books", books}})) ++failures;
                auto r = call("rename_book", {{"bookId", "t" + std::to_string(t)}, {"newName", "R"}});
                // Another thread may have saved its own books since this thread's save, so "Book
                // t2 not found" is a legitimate outcome. Any other error counts as a failure.
                if (!r && r.error().rfind("Book ", 0) != 0) ++failures;
                if (!call("library_load", OJ::object())) ++failures;
            }
        });
    for (auto& th : threads) th.join();
    EXPECT_EQ(failures.load(), 0);
    auto final_text = read_all(d / "library.json");
    EXPECT_TRUE(read_library(final_text)) << final_text;
    // A save that had met a half-written library.json would have moved it aside, so the absence of
    // such copies covers the whole run and not just the final state.
    EXPECT_TRUE(moved_aside(d.path(), "library.json.unreadable-").empty());
    EXPECT_EQ(testkit::files_starting_with(d.path(), "library.tmp"), 0u);
}
