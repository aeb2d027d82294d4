/*
 * Checks the text form of the library file, the reading of a single book entry and the library's
 * lock. Reading is tested through exact error sentences, writing through exact bytes followed by a
 * read back. A single entry comes from an already parsed JSON value, where duplicate members are
 * treated differently from those in the file.
 */
#include <gtest/gtest.h>

#include "library/library.hpp"

using namespace tomeva;

namespace {

// Lacks `indexed`, so that a case can add it or leave it out. With the 11 characters before it, it
// ends at column 82, which puts the missing field at the closing brace, 83.
const char* kBook = R"("id":"b1","name":"N","path":"/s/b1.db","pdf_path":"/p/b.pdf","chunks":4)";

std::string library_error(const std::string& text) {
    auto r = read_library(text);
    return r ? "ok" : r.error().message;
}

}  // namespace

// An entry may also be an array of its six values in member order; with five, the error comes at
// the closing bracket, column 29. A repeated member is refused at the end of its second key: 82 +
// 15 + 7 gives 104.
TEST(LibraryFile, ReadingRules) {
    struct Case {
        std::string text;
        std::string message;
    } cases[] = {
        {std::string(R"({"books":[{)") + kBook + R"(,"indexed":true,"extra":[1]}],"x":2})", "ok"},
        {R"({"books":[["i","n","p","q",0,false]]})", "ok"},
        {R"({"books":[["i","n","p","q",0]]})", "invalid length 5, expected struct BookEntry with 6 elements at line 1 column 29"},
        {std::string(R"({"books":[{)") + kBook + "}]}", "missing field `indexed` at line 1 column 83"},
        {std::string(R"({"books":[{)") + kBook + R"(,"indexed":true,"name":"again"}]})", "duplicate field `name` at line 1 column 104"},
        {R"({"books":[{"id":"i","name":"n","path":"p","pdf_path":"q","chunks":-1,"indexed":true}]})",
         "invalid value: integer `-1`, expected u64 at line 1 column 68"},
        {R"({"books":[{"id":"i","name":"n","path":"p","pdf_path":"q","chunks":2.5,"indexed":true}]})",
         "invalid type: floating point `2.5`, expected u64 at line 1 column 69"},
        {R"({"books":[{"id":null,"name":"n","path":"p","pdf_path":"q","chunks":2,"indexed":true}]})",
         "invalid type: null, expected a string at line 1 column 20"},
        {R"({})", "missing field `books` at line 1 column 2"},
        {"", "EOF while parsing a value at line 1 column 0"},
        {"\xEF\xBB\xBF{\"books\":[]}", "expected value at line 1 column 1"},
        {R"({"books":[]} [])", "trailing characters at line 1 column 14"},
    };
    for (const auto& c : cases) EXPECT_EQ(library_error(c.text), c.message) << c.text;
}

TEST(LibraryFile, WrittenFormAndCompactForm) {
    EXPECT_EQ(*write_library(std::vector<BookEntry>{}), "{\n  \"books\": []\n}");
    // The chunk count is the largest 64-bit unsigned value. Going through a double would round it
    // to 18446744073709551616, so it must be handled as an integer in both directions. Quotes are
    // escaped, while "é" is written as it is.
    BookEntry e{"id-1", "Grimoire \"é\"", "/s/id-1.db", "/p/g.pdf", 18446744073709551615ull, true};
    EXPECT_EQ(*write_library(std::vector<BookEntry>{e}),
              "{\n  \"books\": [\n    {\n      \"id\": \"id-1\",\n      \"name\": \"Grimoire \\\"é\\\"\",\n"
              "      \"path\": \"/s/id-1.db\",\n      \"pdf_path\": \"/p/g.pdf\",\n"
              "      \"chunks\": 18446744073709551615,\n      \"indexed\": true\n    }\n  ]\n}");
    EXPECT_EQ(json::to_compact(serialize_book_entry(e)),
              R"({"id":"id-1","name":"Grimoire \"é\"","path":"/s/id-1.db","pdf_path":"/p/g.pdf","chunks":18446744073709551615,"indexed":true})");
    auto back = read_library(*write_library(std::vector<BookEntry>{e}));
    ASSERT_TRUE(back);
    EXPECT_EQ(back->books, std::vector<BookEntry>{e});
}

// Parsing keeps the last of two equal members, so the entry's id is "b", whereas read_library
// refuses such text. The error for a missing member has no line or column here, as a parsed value
// has no position.
TEST(LibraryFile, BookEntryArgumentKeepsLastDuplicate) {
    auto v = json::parse(R"({"id":"a","id":"b","name":"n","path":"p","pdf_path":"q","chunks":1,"indexed":false})");
    auto e = read_book_entry(*v);
    ASSERT_TRUE(e);
    EXPECT_EQ(e->id, "b");
    auto bad = json::parse(R"({"id":"a","name":"n","path":"p","pdf_path":"q","chunks":1})");
    EXPECT_EQ(read_book_entry(*bad).error().message, "missing field `indexed`");
}

TEST(LibraryLock, ReleasedByReleaseAndByScope) {
    {
        auto lock = library_lock();
        EXPECT_TRUE(lock.owns_lock());
        release_library_lock(lock);
        EXPECT_FALSE(lock.owns_lock());
        release_library_lock(lock);  // a second release is harmless
    }
    { auto again = library_lock(); }
    // Taken for the third time on this thread: the first lock was let go by hand, the second by
    // the end of its braces.
    auto last = library_lock();
    EXPECT_TRUE(last.owns_lock());
}
