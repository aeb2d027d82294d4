// JSON: a strict reader for typed records and writers over nlohmann::ordered_json.
//
// The reader parses into a tree that keeps every object member (duplicates
// included) with its byte offsets, then typed readers walk the tree. Two
// modes mirror how records arrive:
//  - Text: a stored file or a reply body. Members are seen in document
//    order, a repeated struct field fails with "duplicate field `x`", and
//    every message gets " at line L column C".
//  - Value: a command argument already held as a value. Object members are
//    seen in ascending key order with the last of repeated keys kept, and
//    messages carry no position.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "support/error.hpp"

namespace tomeva::json {

using Json = nlohmann::ordered_json;

// ---- value tree -----------------------------------------------------------

struct Value;
struct Member;

enum class Kind { Null, Bool, UInt, Int, Float, String, Array, Object };

struct Value {
    Kind kind = Kind::Null;
    bool boolean = false;
    uint64_t uint = 0;   // Kind::UInt
    int64_t sint = 0;    // Kind::Int (negative values only)
    double real = 0;     // Kind::Float
    std::string text;    // Kind::String
    std::vector<Value> items;      // Kind::Array
    // Kind::Array read from text whose elements are all integers 0-255: the
    // elements are kept here, one byte each, and `items` stays empty.
    std::vector<uint8_t> bytes;
    std::vector<Member> members;   // Kind::Object, document order
    size_t begin = 0;    // offset of the first byte
    size_t end = 0;      // offset after the last byte
    // A container cut short by a syntax error: after its last item the
    // reader reports the stored error.
    bool incomplete = false;

    bool is_null() const { return kind == Kind::Null; }
    bool is_packed() const { return kind == Kind::Array && !bytes.empty(); }
    const Value* find(std::string_view key) const;  // last member with that key
};

struct Member {
    std::string key;
    size_t key_end = 0;  // offset after the key and the white space behind it
    Value value;
};

// A syntax error with its offset; message without position.
struct SyntaxError {
    std::string message;
    size_t line = 0, column = 0;
};

struct Document {
    std::string_view text;  // must outlive the document
    Value root;
    std::optional<SyntaxError> syntax;    // error that cut the tree short
    std::optional<SyntaxError> trailing;  // text after the value
};

// Parses as far as the text is well formed; never throws.
Document parse_document(std::string_view text);

// Whole parse: a syntax or trailing error fails with its positioned message.
Result<Value> parse(std::string_view text);

// Converts between the tree and nlohmann values (writer side).
Json to_json(const Value& v);
Value from_json(const Json& j);

// ---- typed reading --------------------------------------------------------

enum class Mode { Text, Value };

// Thrown inside typed readers; caught by read_text/read_value.
struct ReadError {
    std::string message;
    size_t offset = SIZE_MAX;  // SIZE_MAX: no position
    bool positioned = false;   // already carries its own line/column
};

struct Context;

// A cursor on one value of the tree.
class Node {
public:
    Node(const Value& v, const Context& c) : v_(&v), c_(&c) {}
    const Value& value() const { return *v_; }
    Kind kind() const { return v_->kind; }
    bool is_null() const { return v_->kind == Kind::Null; }
    const Context& context() const { return *c_; }

    // Failure helpers: throw ReadError with the position the mode gives.
    [[noreturn]] void invalid_type(std::string_view expected) const;
    [[noreturn]] void invalid_value(std::string_view expected) const;
    [[noreturn]] void custom(std::string message, size_t offset) const;
    // "string \"x\"", "integer `5`", "map", ...
    std::string unexpected() const;

    // Primitive readers with serde-style expectations.
    std::string as_string() const;           // "a string"
    bool as_bool() const;                    // "a boolean"
    uint64_t as_u64(std::string_view type_name = "u64") const;
    uint32_t as_u32() const;
    float as_f32() const;

    // Arrays: each element; expects "a sequence".
    void each_item(const std::function<void(Node)>& fn) const;
    template <class T, class F>
    std::vector<T> as_seq(F read) const {
        std::vector<T> out;
        each_item([&](Node n) { out.push_back(read(n)); });
        return out;
    }
    std::vector<std::string> as_string_seq() const;

    // Maps: each member in the mode's order; later duplicates replace earlier
    // ones in the caller's container. Expects "a map".
    void each_member(const std::function<void(std::string_view, Node)>& fn) const;

private:
    const Value* v_;
    const Context* c_;
};

// One field of a struct reader.
enum class Missing {
    Required,  // object: "missing field `x`"; array: invalid length
    Default,   // object and array: keep the default
    Optional,  // object: none (keep default); array: invalid length
};

struct Field {
    std::string_view name;
    Missing missing;
    std::function<void(Node)> read;
};

// Reads a struct from an object (fields by name, others skipped) or from an
// array (fields by position). Any other value: invalid type "struct <name>".
void read_struct(Node n, std::string_view struct_name, std::span<const Field> fields);
inline void read_struct(Node n, std::string_view struct_name,
                        std::initializer_list<Field> fields) {
    read_struct(n, struct_name, std::span<const Field>(fields.begin(), fields.size()));
}

struct Context {
    Mode mode;
    std::string_view text;  // Text mode: the source, for positions
    const Document* doc = nullptr;
    void check_incomplete(const Value& container) const;  // throws stored syntax error
};

// Parses text and reads it with `fn` (Node → T). Errors: the reader's message
// with " at line L column C".
template <class F>
auto read_text(std::string_view text, F&& fn) -> Result<decltype(fn(std::declval<Node>()))>;

// Reads an in-memory value with `fn`; messages without position.
template <class F>
auto read_value(const Value& v, F&& fn) -> Result<decltype(fn(std::declval<Node>()))>;

std::string position_suffix(std::string_view text, size_t offset);

// ---- writing --------------------------------------------------------------

std::string to_compact(const Json& j);
std::string to_pretty(const Json& j);  // two-space indentation
// A 32-bit float as its shortest decimal (0.35, not 0.3499999940395355);
// non-finite values become null.
Json f32(float v);
// A 64-bit float, null when not finite.
Json f64(double v);
// Escapes a text as a JSON string literal (with quotes).
std::string quote(std::string_view s);

// ---- template definitions -------------------------------------------------

// Steps of a text read around the caller's reader (throw ReadError).
void text_read_begin(const Document& doc, const Context& ctx);
void text_read_end(const Document& doc, const Context& ctx);
Error text_read_error(const ReadError& e, std::string_view text);

template <class F>
auto read_text(std::string_view text, F&& fn) -> Result<decltype(fn(std::declval<Node>()))> {
    using T = decltype(fn(std::declval<Node>()));
    Document doc = parse_document(text);
    Context ctx{Mode::Text, text, &doc};
    try {
        text_read_begin(doc, ctx);
        if constexpr (std::is_void_v<T>) {
            fn(Node(doc.root, ctx));
            text_read_end(doc, ctx);
            return {};
        } else {
            T out = fn(Node(doc.root, ctx));
            text_read_end(doc, ctx);
            return out;
        }
    } catch (const ReadError& e) {
        return std::unexpected(text_read_error(e, text));
    }
}

template <class F>
auto read_value(const Value& v, F&& fn) -> Result<decltype(fn(std::declval<Node>()))> {
    using T = decltype(fn(std::declval<Node>()));
    Context ctx{Mode::Value, {}, nullptr};
    try {
        if constexpr (std::is_void_v<T>) {
            fn(Node(v, ctx));
            return {};
        } else {
            return fn(Node(v, ctx));
        }
    } catch (const ReadError& e) {
        return fail(e.message);
    }
}

}  // namespace tomeva::json
