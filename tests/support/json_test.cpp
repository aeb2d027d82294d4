/*
 * Pins down how tomeva::json reads and writes, down to the exact text of its error messages. Most
 * reader cases turn a small Entry into either "ok" or a message, along two paths: read_text works
 * straight from the text and reports a line and column, while read_value works on an already
 * parsed value and has no position to give. The remaining cases look at the parsed value itself,
 * including arrays packed as bytes, and at the compact and pretty writers.
 */
#include <gtest/gtest.h>

#include "support/json.hpp"

using namespace tomeva;
using namespace tomeva::json;

namespace {

// Its four members cover the three rules for a missing field: id and chunks must be present,
// indexed falls back to false, and note may stay empty.
struct Entry {
    std::string id;
    uint64_t chunks = 0;
    bool indexed = false;
    std::optional<std::string> note;
};

Entry read_entry(Node n) {
    Entry e;
    // The order of this table matters beyond looks: when the input is an array, elements are
    // matched to the fields by position, so ["a",1,true,null] fills id, chunks, indexed and note.
    read_struct(n, "Entry",
                {{"id", Missing::Required, [&](Node v) { e.id = v.as_string(); }},
                 {"chunks", Missing::Required, [&](Node v) { e.chunks = v.as_u64(); }},
                 {"indexed", Missing::Default, [&](Node v) { e.indexed = v.as_bool(); }},
                 {"note", Missing::Optional, [&](Node v) {
                      // A null note leaves the optional empty, the same result as leaving the key
                      // out. The field indexed has no such check, so a null there is a type error.
                      if (!v.is_null()) e.note = v.as_string();
                  }}});
    return e;
}

// Syntax errors and type errors come back through the same Result here, so a case can tell which
// of the two the reader met first.
std::string text_error(std::string_view text) {
    auto r = read_text(text, read_entry);
    return r ? "ok" : r.error().message;
}

// The "parse: " prefix keeps a failure to parse apart from a failure to read the parsed value, so
// the expectations below also prove that parsing succeeded.
std::string value_error(std::string_view text) {
    auto v = parse(text);
    if (!v) return "parse: " + v.error().message;
    auto r = read_value(*v, read_entry);
    return r ? "ok" : r.error().message;
}

}  // namespace

TEST(JsonReader, TextModeMessages) {
    // Columns count from 1 and mostly name the last character consumed: in {"id":"a","chunks":-1}
    // the number fills columns 20 and 21, so the error is at 21. A sequence of the wrong type is
    // reported before its bracket is consumed, hence column 19 for a bracket at 20.
    struct Case {
        const char* text;
        const char* message;
    } cases[] = {
        {R"({"id":"a","chunks":3})", "ok"},
        {R"({"id":"a","chunks":3,"extra":[1,{"x":null}]})", "ok"},
        {R"({})", "missing field `id` at line 1 column 2"},
        {R"({"id":"a"})", "missing field `chunks` at line 1 column 10"},
        {R"({"id":"a","id":"b","chunks":1})", "duplicate field `id` at line 1 column 14"},
        {R"({"id":5,"chunks":1})", "invalid type: integer `5`, expected a string at line 1 column 7"},
        {R"({"id":"a","chunks":-1})", "invalid value: integer `-1`, expected u64 at line 1 column 21"},
        {R"({"id":"a","chunks":1.5})", "invalid type: floating point `1.5`, expected u64 at line 1 column 22"},
        {R"({"id":"a","chunks":"7"})", "invalid type: string \"7\", expected u64 at line 1 column 22"},
        {R"({"id":"a","chunks":[1]})", "invalid type: sequence, expected u64 at line 1 column 19"},
        {R"({"id":"a","chunks":1,"indexed":null})", "invalid type: null, expected a boolean at line 1 column 35"},
        {"\"x\"", "invalid type: string \"x\", expected struct Entry at line 1 column 3"},
        {"[\"a\"]", "invalid length 1, expected struct Entry with 4 elements at line 1 column 5"},
        {"[\"a\",1,true,null,5]", "trailing characters at line 1 column 18"},
        {"{\"id\":\"a\",\"chunks\":1} x", "trailing characters at line 1 column 23"},
        {"", "EOF while parsing a value at line 1 column 0"},
        {"{\"id\":\"a\",", "EOF while parsing a value at line 1 column 10"},
        {"{\"id\" 1}", "expected `:` at line 1 column 7"},
        {"{\"id\":\"a\" \"chunks\":1}", "expected `,` or `}` at line 1 column 11"},
        {"{\"id\":\"a\",}", "trailing comma at line 1 column 11"},
        {"{\"id\":tru}", "expected ident at line 1 column 10"},
        {"{id:1}", "key must be a string at line 1 column 2"},
        {"{\"id\":\"a\\q\"}", "invalid escape at line 1 column 10"},
        {"{\n  \"id\": 5\n}", "invalid type: integer `5`, expected a string at line 2 column 9"},
        // a type error before a syntax error wins, as a streaming reader meets it first
        {"{\"id\":5,", "invalid type: integer `5`, expected a string at line 1 column 7"},
        {"[1, 2,3,4]", "invalid type: integer `1`, expected a string at line 1 column 2"},
    };
    for (const auto& c : cases) EXPECT_EQ(text_error(c.text), c.message) << c.text;
}

TEST(JsonReader, ValueModeSortsKeysKeepsLastAndHasNoPosition) {
    EXPECT_EQ(value_error(R"({"id":"a","id":"b","chunks":1})"), "ok");
    // keys are read in ascending order: "chunks" fails before "id"
    EXPECT_EQ(value_error(R"({"id":5,"chunks":"x"})"), "invalid type: string \"x\", expected u64");
    EXPECT_EQ(value_error(R"({})"), "missing field `id`");
    // The same text gives "trailing characters" in text mode, where the reader stops at the fifth
    // element. Here the whole array is already known, so its full length is reported.
    EXPECT_EQ(value_error(R"(["a",1,true,null,5])"), "invalid length 5, expected fewer elements in array");
    EXPECT_EQ(value_error(R"(["a"])"), "invalid length 1, expected struct Entry with 4 elements");
    // Slots 0 and 1 are given and slot 2, indexed, takes its default; slot 3, note, has nothing to
    // fall back on, which is why the length reads 3 and not 2.
    EXPECT_EQ(value_error(R"(["a",2])"), "invalid length 3, expected struct Entry with 4 elements");  // Optional has no array default
    auto v = parse(R"({"id":"b","id":"c","chunks":2})");
    auto e = read_value(*v, read_entry);
    ASSERT_TRUE(e);
    EXPECT_EQ(e->id, "c");
}

// Arrays of integers 0-255 are kept as bytes; they read, write and fail as
// any other array does.
TEST(JsonReader, ByteArraysAreReadStraightIntoBytes) {
    struct Case {
        const char* text;
        // True only for a non-empty array whose elements are all written as integers from 0 to
        // 255. 2e1 equals 20 but is a float by its spelling, so it prevents packing.
        bool packed;
    } cases[] = {
        {"[0,1,255]", true},     {"[ 7 ,\n 8 ]", true}, {"[37]", true},      {"[1,256]", false},
        {"[1,2.5]", false},      {"[1,-2]", false},     {"[1,2e1]", false},  {"[1,[2]]", false},
        {"[[1,2],[3]]", false},  {"[\"a\",1]", false},  {"[]", false},
    };
    for (const auto& c : cases) {
        auto v = parse(c.text);
        ASSERT_TRUE(v) << c.text;
        EXPECT_EQ(v->is_packed(), c.packed) << c.text;
        // Packing must not show from outside: the converted value has to equal what the Json
        // library makes of the same text.
        EXPECT_EQ(to_json(*v), Json::parse(c.text)) << c.text;
        // Packing is decided for each array on its own, so [1,2] is packed although the array
        // around it is not.
        if (c.text == std::string("[[1,2],[3]]")) EXPECT_TRUE(v->items[0].is_packed());
    }
    auto bytes = parse("[0,1,255]");
    EXPECT_EQ(bytes->bytes, (std::vector<uint8_t>{0, 1, 255}));

    // Broken arrays fail as before.
    for (const char* text : {"[1,]", "[1 2]", "[01]", "[1,2", "[1,2}"}) {
        auto general = parse(text);
        EXPECT_FALSE(general) << text;
    }
    EXPECT_EQ(parse("[1,]").error().message, "trailing comma at line 1 column 4");
    EXPECT_EQ(parse("[1 2]").error().message, "expected `,` or `]` at line 1 column 4");

    // Elements keep their positions for the reader's messages.
    auto r = read_text("[1,\n  22, 3]", [](Node n) {
        // On the second line two spaces come first, so 22 fills columns 3 and 4 and the message
        // names column 4.
        return n.as_seq<uint64_t>([](Node e) {
            if (e.as_u64() == 22) e.invalid_value("a small number");
            return e.as_u64();
        });
    });
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "invalid value: integer `22`, expected a small number at line 2 column 4");
    auto ok = read_text("[4, 5 ,6]", [](Node n) { return n.as_seq<uint64_t>([](Node e) { return e.as_u64(); }); });
    ASSERT_TRUE(ok);
    EXPECT_EQ(*ok, (std::vector<uint64_t>{4, 5, 6}));
}

TEST(JsonReader, ScalarsAndStrings) {
    // The column is the end of 1e400, so the largest u64 and the smallest i64 before it were
    // accepted; only the value beyond the range of a double is refused.
    auto v = parse(R"(["\u00e9\ud83d\ude00", 18446744073709551615, -9223372036854775808, 1e400])");
    EXPECT_FALSE(v);
    EXPECT_EQ(v.error().message, "number out of range at line 1 column 72");
    v = parse(R"(["\u00e9\ud83d\ude00\n", 18446744073709551615, -5, 0.25, 1E2])");
    ASSERT_TRUE(v) << v.error().message;
    EXPECT_EQ(v->items[0].text, "\xc3\xa9\xf0\x9f\x98\x80\n");
    EXPECT_EQ(v->items[1].uint, 18446744073709551615ull);
    EXPECT_EQ(v->items[2].sint, -5);
    EXPECT_EQ(v->items[3].real, 0.25);
    EXPECT_EQ(v->items[4].kind, Kind::Float);
    EXPECT_FALSE(parse("\"a\x01\""));
    EXPECT_EQ(parse("\"a\x01\"").error().message,
              "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3");
    EXPECT_EQ(parse("01").error().message, "invalid number at line 1 column 2");
    EXPECT_EQ(parse("x").error().message, "expected value at line 1 column 1");
    EXPECT_EQ(parse("[1,]").error().message, "trailing comma at line 1 column 4");
    // A low surrogate with no high one before it cannot form a character; column 7 is the last hex
    // digit of the escape.
    EXPECT_EQ(parse("\"\\udc00\"").error().message, "lone leading surrogate in hex escape at line 1 column 7");
}

TEST(JsonWriter, FloatsAndLayout) {
    // As a double, 0.35f is about 0.34999999404, so the writer must pick digits by float precision
    // to give 0.35.
    EXPECT_EQ(to_compact(f32(0.35f)), "0.35");
    EXPECT_EQ(to_compact(f32(1.0f)), "1.0");
    EXPECT_EQ(to_compact(f32(0.3f)), "0.3");
    // JSON has no spelling for infinity, so null stands in for it.
    EXPECT_EQ(to_compact(f32(std::numeric_limits<float>::infinity())), "null");
    EXPECT_EQ(to_compact(f64(0.2)), "0.2");
    // The keys are deliberately out of alphabetical order: both layouts must keep the order of
    // insertion. They also leave é as raw UTF-8, escape the newline, and pretty printing keeps the
    // empty array on one line.
    Json j{{"b", 1}, {"a", Json::array()}, {"c", {{"x", "é\n"}}}};
    EXPECT_EQ(to_compact(j), R"({"b":1,"a":[],"c":{"x":"é\n"}})");
    EXPECT_EQ(to_pretty(j), "{\n  \"b\": 1,\n  \"a\": [],\n  \"c\": {\n    \"x\": \"é\\n\"\n  }\n}");
}
