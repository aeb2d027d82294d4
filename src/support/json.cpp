/*
 * Reads JSON text into a tree of Values that remember their byte offsets, then checks that tree
 * against the types a caller wants and converts it to and from nlohmann Json. parse_document keeps
 * the part of an array or object read before a syntax error and marks it incomplete. The typed
 * readers go through that part first and raise the stored error on reaching the break, so an
 * earlier type error is reported ahead of a later syntax error. For this, text_read_begin has to
 * run before the typed reading and text_read_end after it. Failures travel as exceptions:
 * ParseFailure inside the parser, ReadError from the typed readers.
 */
#include "support/json.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>

#include "support/utf8.hpp"

namespace tomeva::json {

// ---- positions ------------------------------------------------------------

namespace {

// Lines count from 1. The column is the number of bytes between the last newline and the offset,
// so it is 0 directly after a newline.
struct LineCol {
    size_t line, column;
};

LineCol position_of(std::string_view text, size_t offset) {
    // An offset past the end, SIZE_MAX included, is clamped so the loop cannot read beyond the
    // text.
    offset = std::min(offset, text.size());
    LineCol p{1, 0};
    for (size_t i = 0; i < offset; ++i) {
        if (text[i] == '\n') {
            ++p.line;
            p.column = 0;
        } else {
            ++p.column;
        }
    }
    return p;
}

}  // namespace

std::string position_suffix(std::string_view text, size_t offset) {
    auto p = position_of(text, offset);
    return " at line " + std::to_string(p.line) + " column " + std::to_string(p.column);
}

// Returns the last member with this key, so a repeated key resolves as it does in to_json. Null
// means the key is absent; a member holding JSON null gives a non-null pointer. The pointer refers
// into `members` and is lost when that vector changes.
const Value* Value::find(std::string_view key) const {
    const Value* found = nullptr;
    for (const auto& m : members)
        if (m.key == key) found = &m.value;
    return found;
}

// ---- parser ---------------------------------------------------------------

namespace {

// Limits the recursion of value(), array() and object(), and so the stack used by nested input.
// The root is read at depth 0, so 128 nested containers are accepted and the 129th fails.
constexpr int kMaxDepth = 128;

bool is_container(Kind k) { return k == Kind::Array || k == Kind::Object; }

// Thrown within the parser and turned into a SyntaxError by make_syntax. The offset is the number
// of bytes that count as read, which position_of turns into a column.
struct ParseFailure {
    std::string message;
    size_t offset;
};

// Recursive descent over one text with a single cursor, i_. Each reading method starts at the
// cursor and leaves it just past what it consumed; an instance serves for one document.
class Parser {
public:
    explicit Parser(std::string_view t) : s_(t) {}

    // Parses one value into `out`. On failure throws ParseFailure after
    // leaving containers marked incomplete.
    void value(Value& out, int depth) {
        skip_ws();
        // Set after the white space, so begin is the offset of the value's first byte. The
        // matching `end`, one past the last byte, is set below only when the value was read
        // completely.
        out.begin = i_;
        if (i_ >= s_.size()) throw error_here("EOF while parsing a value");
        char c = s_[i_];
        switch (c) {
            case 'n':
                ++i_;
                ident("ull");
                out.kind = Kind::Null;
                break;
            case 't':
                ++i_;
                ident("rue");
                out.kind = Kind::Bool;
                out.boolean = true;
                break;
            case 'f':
                ++i_;
                ident("alse");
                out.kind = Kind::Bool;
                out.boolean = false;
                break;
            case '"':
                ++i_;
                out.kind = Kind::String;
                string(out.text);
                break;
            case '[':
                ++i_;
                // Checked before `kind` is set and without marking the value incomplete, so the
                // enclosing container drops this element instead of keeping an empty one.
                if (depth >= kMaxDepth) throw error_here("recursion limit exceeded");
                out.kind = Kind::Array;
                array(out, depth + 1);
                break;
            case '{':
                ++i_;
                if (depth >= kMaxDepth) throw error_here("recursion limit exceeded");
                out.kind = Kind::Object;
                object(out, depth + 1);
                break;
            default:
                if (c == '-' || (c >= '0' && c <= '9')) {
                    number(out);
                } else {
                    throw error_peek("expected value");
                }
        }
        out.end = i_;
    }

    void skip_ws() {
        while (i_ < s_.size() && (s_[i_] == ' ' || s_[i_] == '\t' || s_[i_] == '\n' || s_[i_] == '\r'))
            ++i_;
    }
    bool at_end() const { return i_ >= s_.size(); }
    // Blames the byte consumed last: with i_ bytes read, the column is that byte's 1-based
    // position.
    ParseFailure error_here(std::string m) const { return {std::move(m), i_}; }
    // Blames the byte at the cursor, which is not consumed yet, hence the + 1. In "[1 x]" the
    // cursor is at offset 3 when `x` is met, and the error says column 4. At the end of the text
    // the offset stays at the text size.
    ParseFailure error_peek(std::string m) const { return {std::move(m), std::min(s_.size(), i_ + 1)}; }

private:
    void ident(std::string_view rest) {
        for (char want : rest) {
            if (i_ >= s_.size()) throw error_here("EOF while parsing a value");
            // The byte is consumed before it is compared, so the error points at the wrong letter
            // itself: "nulx" fails at column 4.
            char got = s_[i_++];
            if (got != want) throw error_here("expected ident");
        }
    }

    // Entered just past the `[`. Any failure marks this array incomplete before it throws, and the
    // elements read so far stay in `items`.
    void array(Value& out, int depth) {
        skip_ws();
        if (i_ >= s_.size()) {
            out.incomplete = true;
            throw error_here("EOF while parsing a list");
        }
        if (s_[i_] == ']') {
            ++i_;
            return;
        }
        // Packed arrays fill `bytes` and leave `items` empty. They are accepted only up to their
        // closing bracket, so a packed array is not incomplete.
        if (byte_array(out)) return;
        for (;;) {
            // The element is created first and parsed in place, so that a container broken off
            // halfway is already attached to its parent.
            out.items.emplace_back();
            try {
                value(out.items.back(), depth);
            } catch (ParseFailure&) {
                // A broken container is kept, since its leading elements are usable; a broken
                // scalar has no usable value and is removed. "[[1,2],[3,tru" keeps [1,2] and an
                // incomplete [3].
                if (!out.items.back().incomplete) out.items.pop_back();
                out.incomplete = true;
                throw;
            }
            skip_ws();
            if (i_ >= s_.size()) {
                out.incomplete = true;
                throw error_here("EOF while parsing a list");
            }
            char c = s_[i_];
            if (c == ']') {
                ++i_;
                return;
            }
            if (c != ',') {
                out.incomplete = true;
                throw error_peek("expected `,` or `]`");
            }
            ++i_;
            skip_ws();
            // Looked for here because value() would otherwise meet the `]` and report "expected
            // value".
            if (i_ < s_.size() && s_[i_] == ']') {
                out.incomplete = true;
                throw error_peek("trailing comma");
            }
        }
    }

    static bool is_digit(char c) { return c >= '0' && c <= '9'; }

    // An array of integers 0-255 written as plain digits, read straight into
    // bytes (a file's worth of them would cost one Value per number). Any
    // other element, or a syntax error, leaves the position unchanged for the
    // general reading.
    bool byte_array(Value& out) {
        const size_t start = i_;
        skip_ws();
        // Arrays that start with anything but a digit leave here, before the searches for the
        // bracket and the commas below.
        const bool digit_first = i_ < s_.size() && is_digit(s_[i_]);
        i_ = start;
        if (!digit_first) return false;
        // The first `]` is the right one for a flat list of numbers. If it belongs to a nested
        // array or lies inside a string, the loop meets a byte that fits no number and gives up
        // first.
        const size_t close = s_.find(']', i_);
        if (close == std::string_view::npos) return false;
        std::vector<uint8_t> bytes;
        // One more element than commas, so the vector is allocated once.
        bytes.reserve(size_t(std::count(s_.begin() + ptrdiff_t(i_), s_.begin() + ptrdiff_t(close), ',')) + 1);
        for (;;) {
            skip_ws();
            const size_t first = i_;
            unsigned v = 0;
            while (i_ < close && is_digit(s_[i_]) && i_ - first < 4) v = v * 10 + unsigned(s_[i_++] - '0');
            const size_t digits = i_ - first;
            // Turns down an empty element, a value above 255, a leading zero as in "01", and a
            // number that goes on as a fraction or exponent. The digit loop stops after four
            // digits, so v stays at or below 9999 and cannot overflow. For "[1,256]" the cursor
            // goes back and both numbers become ordinary items.
            if (digits == 0 || digits > 3 || v > 255 || (digits > 1 && s_[first] == '0') ||
                (i_ < close && (is_digit(s_[i_]) || s_[i_] == '.' || s_[i_] == 'e' || s_[i_] == 'E'))) {
                i_ = start;
                return false;
            }
            bytes.push_back(uint8_t(v));
            skip_ws();
            if (i_ == close) {
                ++i_;
                out.bytes = std::move(bytes);
                return true;
            }
            if (i_ > close || s_[i_] != ',') {
                i_ = start;
                return false;
            }
            ++i_;
        }
    }

    // Entered just past the `{`. As in array(), the members read before a failure stay and the
    // object is marked incomplete. Repeated keys are all stored, in the order of the text; the
    // readers decide what to do with them.
    void object(Value& out, int depth) {
        skip_ws();
        if (i_ < s_.size() && s_[i_] == '}') {
            ++i_;
            return;
        }
        for (;;) {
            skip_ws();
            if (i_ >= s_.size()) {
                out.incomplete = true;
                throw error_here("EOF while parsing an object");
            }
            if (s_[i_] != '"') {
                out.incomplete = true;
                throw error_peek("key must be a string");
            }
            ++i_;
            Member m;
            try {
                string(m.key);
            } catch (ParseFailure&) {
                out.incomplete = true;
                throw;
            }
            skip_ws();
            // Taken after the white space behind the key, so this is the offset of the colon.
            // read_struct reports a duplicate field here.
            m.key_end = i_;
            if (i_ >= s_.size()) {
                out.incomplete = true;
                throw error_here("EOF while parsing an object");
            }
            if (s_[i_] != ':') {
                out.incomplete = true;
                throw error_peek("expected `:`");
            }
            ++i_;
            out.members.push_back(std::move(m));
            try {
                value(out.members.back().value, depth);
            } catch (ParseFailure&) {
                // Same rule as for array elements: the member survives only if its value is a
                // partly read container.
                if (!out.members.back().value.incomplete) out.members.pop_back();
                out.incomplete = true;
                throw;
            }
            skip_ws();
            if (i_ >= s_.size()) {
                out.incomplete = true;
                throw error_here("EOF while parsing an object");
            }
            char c = s_[i_];
            if (c == '}') {
                ++i_;
                return;
            }
            if (c != ',') {
                out.incomplete = true;
                throw error_peek("expected `,` or `}`");
            }
            ++i_;
            skip_ws();
            // Text that ends right after a comma gets the message for a missing value, unlike the
            // other end-of-text cases in this method.
            if (i_ >= s_.size()) {
                out.incomplete = true;
                throw error_here("EOF while parsing a value");
            }
            if (s_[i_] == '}') {
                out.incomplete = true;
                throw error_peek("trailing comma");
            }
        }
    }

    static int hexval(char c) {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    }

    uint32_t hex4() {
        uint32_t n = 0;
        for (int k = 0; k < 4; ++k) {
            if (i_ >= s_.size()) throw error_here("EOF while parsing a string");
            int h = hexval(s_[i_++]);
            if (h < 0) throw error_here("invalid escape");
            n = n * 16 + h;
        }
        return n;
    }

    // Encodes a code point in one to four bytes: the lead byte carries the length and the top
    // bits, each following byte six more. U+00E9 becomes C3 A9. The caller must have joined
    // surrogate pairs already, since a lone surrogate would be encoded as three bytes.
    static void put_utf8(std::string& out, uint32_t cp) {
        if (cp < 0x80) {
            out += char(cp);
        } else if (cp < 0x800) {
            out += char(0xC0 | (cp >> 6));
            out += char(0x80 | (cp & 0x3F));
        } else if (cp < 0x10000) {
            out += char(0xE0 | (cp >> 12));
            out += char(0x80 | ((cp >> 6) & 0x3F));
            out += char(0x80 | (cp & 0x3F));
        } else {
            out += char(0xF0 | (cp >> 18));
            out += char(0x80 | ((cp >> 12) & 0x3F));
            out += char(0x80 | ((cp >> 6) & 0x3F));
            out += char(0x80 | (cp & 0x3F));
        }
    }

    // Entered just past the opening quote; appends the decoded text to `out` and consumes the
    // closing quote. On failure `out` holds the part decoded so far.
    void string(std::string& out) {
        for (;;) {
            size_t start = i_;
            // Runs of plain ASCII are copied in one piece; the loop stops at bytes that need a
            // decision: quote, backslash, control characters and non-ASCII.
            while (i_ < s_.size()) {
                unsigned char c = s_[i_];
                if (c == '"' || c == '\\' || c < 0x20 || c >= 0x80) break;
                ++i_;
            }
            out.append(s_.substr(start, i_ - start));
            if (i_ >= s_.size()) throw error_here("EOF while parsing a string");
            unsigned char c = s_[i_];
            if (c == '"') {
                ++i_;
                return;
            }
            if (c < 0x20) {
                ++i_;
                throw error_here("control character (\\u0000-\\u001F) found while parsing a string");
            }
            if (c >= 0x80) {
                // The result is used as the byte length of the sequence at the cursor; zero or
                // less is treated as malformed UTF-8.
                int n = utf8_sequence(s_, i_);
                if (n <= 0) {
                    ++i_;
                    throw error_here("invalid unicode code point");
                }
                out.append(s_.substr(i_, size_t(n)));
                i_ += size_t(n);
                continue;
            }
            // escape
            ++i_;
            if (i_ >= s_.size()) throw error_here("EOF while parsing a string");
            char e = s_[i_++];
            switch (e) {
                case '"': out += '"'; break;
                case '\\': out += '\\'; break;
                case '/': out += '/'; break;
                case 'b': out += '\b'; break;
                case 'f': out += '\f'; break;
                case 'n': out += '\n'; break;
                case 'r': out += '\r'; break;
                case 't': out += '\t'; break;
                case 'u': {
                    uint32_t n = hex4();
                    // The second half of a surrogate pair cannot stand first.
                    if (n >= 0xDC00 && n <= 0xDFFF) throw error_here("lone leading surrogate in hex escape");
                    if (n >= 0xD800 && n <= 0xDBFF) {
                        if (i_ + 1 >= s_.size() || s_[i_] != '\\' || s_[i_ + 1] != 'u') {
                            if (i_ >= s_.size()) throw error_here("EOF while parsing a string");
                            throw error_here("unexpected end of hex escape");
                        }
                        i_ += 2;
                        uint32_t lo = hex4();
                        if (lo < 0xDC00 || lo > 0xDFFF) throw error_here("lone leading surrogate in hex escape");
                        n = 0x10000 + ((n - 0xD800) << 10) + (lo - 0xDC00);
                    }
                    put_utf8(out, n);
                    break;
                }
                default:
                    throw error_here("invalid escape");
            }
        }
    }

    // Checks the JSON grammar by hand, then converts the literal. Literals without fraction or
    // exponent become UInt, or Int when negative; everything else becomes Float.
    void number(Value& out) {
        size_t start = i_;
        bool neg = false;
        if (s_[i_] == '-') {
            neg = true;
            ++i_;
        }
        if (i_ >= s_.size()) throw error_here("EOF while parsing a value");
        char c = s_[i_];
        if (c == '0') {
            ++i_;
            // JSON allows no leading zeros, so "01" fails on its second digit.
            if (i_ < s_.size() && s_[i_] >= '0' && s_[i_] <= '9') throw error_peek("invalid number");
        } else if (c >= '1' && c <= '9') {
            while (i_ < s_.size() && s_[i_] >= '0' && s_[i_] <= '9') ++i_;
        } else {
            throw error_peek("invalid number");
        }
        bool is_float = false;
        if (i_ < s_.size() && s_[i_] == '.') {
            is_float = true;
            ++i_;
            if (i_ >= s_.size()) throw error_here("EOF while parsing a value");
            if (!(s_[i_] >= '0' && s_[i_] <= '9')) throw error_peek("invalid number");
            while (i_ < s_.size() && s_[i_] >= '0' && s_[i_] <= '9') ++i_;
        }
        if (i_ < s_.size() && (s_[i_] == 'e' || s_[i_] == 'E')) {
            is_float = true;
            ++i_;
            if (i_ < s_.size() && (s_[i_] == '+' || s_[i_] == '-')) ++i_;
            if (i_ >= s_.size()) throw error_here("EOF while parsing a value");
            if (!(s_[i_] >= '0' && s_[i_] <= '9')) throw error_peek("invalid number");
            while (i_ < s_.size() && s_[i_] >= '0' && s_[i_] <= '9') ++i_;
        }
        std::string_view lit = s_.substr(start, i_ - start);
        // An integer that does not fit 64 bits falls through to the floating-point conversion and
        // loses precision: 18446744073709551616, one above the uint64_t maximum, becomes a Float.
        if (!is_float) {
            if (!neg) {
                uint64_t u;
                auto r = std::from_chars(lit.data(), lit.data() + lit.size(), u);
                if (r.ec == std::errc() && r.ptr == lit.data() + lit.size()) {
                    out.kind = Kind::UInt;
                    out.uint = u;
                    return;
                }
            } else {
                int64_t v;
                auto r = std::from_chars(lit.data(), lit.data() + lit.size(), v);
                if (r.ec == std::errc() && r.ptr == lit.data() + lit.size()) {
                    if (v == 0) {
                        // -0 reads as a float, as the JSON value model has no negative zero integer
                        out.kind = Kind::Float;
                        out.real = -0.0;
                        return;
                    }
                    out.kind = Kind::Int;
                    out.sint = v;
                    return;
                }
            }
        }
        double d = 0;
        auto r = std::from_chars(lit.data(), lit.data() + lit.size(), d);
        // std::from_chars gives the same error code for overflow and underflow, so strtod tells
        // them apart: it returns infinity for 1e999 but not for 1e-999. The literal is copied
        // because strtod needs a terminating null.
        if (r.ec == std::errc::result_out_of_range) {
            // underflow reads as zero; overflow is an error
            if (std::isinf(std::strtod(std::string(lit).c_str(), nullptr)))
                throw ParseFailure{"number out of range", i_};
            d = neg ? -0.0 : 0.0;
        }
        out.kind = Kind::Float;
        out.real = d;
    }

    // A view, so the text must outlive the parser.
    std::string_view s_;
    size_t i_ = 0;
};

SyntaxError make_syntax(std::string_view text, const ParseFailure& f) {
    auto p = position_of(text, f.offset);
    return {f.message, p.line, p.column};
}

}  // namespace

// Does not let a ParseFailure out; the outcome is in the Document. At most one of `syntax` and
// `trailing` is set, as trailing text is looked for only after the root was read completely.
Document parse_document(std::string_view text) {
    Document doc;
    doc.text = text;
    Parser p(text);
    try {
        p.value(doc.root, 0);
        p.skip_ws();
        if (!p.at_end()) doc.trailing = make_syntax(text, p.error_peek("trailing characters"));
    } catch (const ParseFailure& f) {
        doc.syntax = make_syntax(text, f);
        // A broken root container is kept for the typed readers. A scalar is reset, because an
        // unterminated string, for one, already has its kind and some of its text.
        if (doc.root.kind != Kind::Array && doc.root.kind != Kind::Object) {
            doc.root = Value{};
            doc.root.incomplete = true;  // nothing usable at the top
        }
    }
    return doc;
}

// The strict form: any syntax error or trailing text fails the whole call, and a partly read tree
// is dropped.
Result<Value> parse(std::string_view text) {
    Document doc = parse_document(text);
    const auto& e = doc.syntax ? doc.syntax : doc.trailing;
    if (e) return fail(e->message + " at line " + std::to_string(e->line) + " column " + std::to_string(e->column));
    return std::move(doc.root);
}

// A broken scalar root offers nothing to read, so its syntax error is raised before a reader can
// complain about the type. Containers wait until their elements have been read.
void text_read_begin(const Document& doc, const Context& ctx) {
    if (doc.syntax && !is_container(doc.root.kind)) ctx.check_incomplete(doc.root);
}

// Catches a broken root whose reader did not reach the break itself, then reports text after the
// root. Trailing text comes last, so type errors inside the value take precedence.
void text_read_end(const Document& doc, const Context& ctx) {
    if (doc.syntax) ctx.check_incomplete(doc.root);
    if (doc.trailing)
        throw ReadError{doc.trailing->message + " at line " + std::to_string(doc.trailing->line) + " column " +
                            std::to_string(doc.trailing->column),
                        SIZE_MAX, true};
}

// Adds the line and column for errors that carry a byte offset. Errors built from a SyntaxError
// already have the position in their message, and SIZE_MAX stands for no offset.
Error text_read_error(const ReadError& e, std::string_view text) {
    if (e.positioned || e.offset == SIZE_MAX) return Error(e.message);
    return Error(e.message + position_suffix(text, e.offset));
}

// Raises the document's syntax error if the container was cut short by it. Does nothing for a
// complete container or a context without a document, so readers can call it unconditionally after
// their last element.
void Context::check_incomplete(const Value& container) const {
    if (!container.incomplete || !doc || !doc->syntax) return;
    const auto& s = *doc->syntax;
    throw ReadError{s.message + " at line " + std::to_string(s.line) + " column " + std::to_string(s.column),
                    SIZE_MAX, true};
}

// ---- nlohmann conversion --------------------------------------------------

Json to_json(const Value& v) {
    switch (v.kind) {
        case Kind::Null: return nullptr;
        case Kind::Bool: return v.boolean;
        case Kind::UInt: return v.uint;
        case Kind::Int: return v.sint;
        case Kind::Float: return f64(v.real);
        case Kind::String: return v.text;
        case Kind::Array: {
            Json a = Json::array();
            for (const auto& i : v.items) a.push_back(to_json(i));
            // A parsed array has either items or packed bytes, so the order of the two loops does
            // not matter.
            for (uint8_t b : v.bytes) a.push_back(b);
            return a;
        }
        case Kind::Object: {
            Json o = Json::object();
            // Assignment by key makes the last of several equal keys win.
            for (const auto& m : v.members) o[m.key] = to_json(m.value);
            return o;
        }
    }
    return nullptr;
}

// The tree has no source text, so key_end is 0. Arrays are stored as items here, not packed into
// bytes.
Value from_json(const Json& j) {
    Value v;
    switch (j.type()) {
        case Json::value_t::null: v.kind = Kind::Null; break;
        case Json::value_t::boolean: v.kind = Kind::Bool; v.boolean = j.get<bool>(); break;
        case Json::value_t::number_unsigned: v.kind = Kind::UInt; v.uint = j.get<uint64_t>(); break;
        case Json::value_t::number_integer: {
            int64_t n = j.get<int64_t>();
            // Non-negative numbers are stored as UInt, as the parser does. as_u64 relies on this,
            // since it rejects Int as out of range.
            if (n >= 0) {
                v.kind = Kind::UInt;
                v.uint = uint64_t(n);
            } else {
                v.kind = Kind::Int;
                v.sint = n;
            }
            break;
        }
        case Json::value_t::number_float: v.kind = Kind::Float; v.real = j.get<double>(); break;
        case Json::value_t::string: v.kind = Kind::String; v.text = j.get<std::string>(); break;
        case Json::value_t::array:
            v.kind = Kind::Array;
            for (const auto& e : j) v.items.push_back(from_json(e));
            break;
        case Json::value_t::object:
            v.kind = Kind::Object;
            for (auto it = j.begin(); it != j.end(); ++it) v.members.push_back({it.key(), 0, from_json(it.value())});
            break;
        default: break;
    }
    return v;
}

// ---- typed reading --------------------------------------------------------

namespace {

// Text for error messages, without an exponent and with a decimal point, so that 3.0 reads "3.0"
// and cannot be taken for an integer. The buffer holds the longest fixed form of a double, which
// is well under 400 characters.
std::string float_text(double d) {
    if (!std::isfinite(d)) return std::isnan(d) ? "NaN" : (d > 0 ? "inf" : "-inf");
    char buf[400];
    auto r = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::fixed);
    std::string s(buf, r.ptr);
    if (s.find('.') == std::string::npos) s += ".0";
    return s;
}

// Object members as the mode presents them.
std::vector<const Member*> ordered_members(const Value& v, Mode mode) {
    // The pointers lead into v.members, so the result must not outlive `v`.
    std::vector<const Member*> out;
    out.reserve(v.members.size());
    for (const auto& m : v.members) out.push_back(&m);
    if (mode == Mode::Value) {
        // ascending key order, the last of repeated keys kept
        std::stable_sort(out.begin(), out.end(), [](const Member* a, const Member* b) { return a->key < b->key; });
        // The stable sort leaves equal keys in their original order, so overwriting the back entry
        // ends with the last one. Outside Mode::Value repeats are kept, which lets read_struct
        // report duplicates.
        std::vector<const Member*> dedup;
        for (const auto* m : out) {
            if (!dedup.empty() && dedup.back()->key == m->key)
                dedup.back() = m;
            else
                dedup.push_back(m);
        }
        out.swap(dedup);
    }
    return out;
}

// The elements of a packed array as values, with their offsets in `text`
// when it holds the array.
std::vector<Value> unpack(const Value& v, std::string_view text) {
    std::vector<Value> out(v.bytes.size());
    // Without matching text the values are still right, but their offsets stay at the defaults.
    const bool located = v.end <= text.size() && v.begin < v.end;
    auto ws = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
    // Starts behind the `[` and steps over digits, commas and white space in the same order as
    // byte_array. In "[7, 42]" the 7 gets offsets 1 to 2 and the 42 gets 4 to 6.
    size_t i = v.begin + 1;
    for (size_t k = 0; k < v.bytes.size(); ++k) {
        Value& e = out[k];
        e.kind = Kind::UInt;
        e.uint = v.bytes[k];
        if (!located) continue;
        while (i < v.end && ws(text[i])) ++i;
        e.begin = i;
        while (i < v.end && text[i] >= '0' && text[i] <= '9') ++i;
        e.end = i;
        while (i < v.end && (ws(text[i]) || text[i] == ',')) ++i;
    }
    return out;
}

// Walks a value to find a syntax error inside (what skipping it would hit).
void skip_value(const Value& v, const Context& c) {
    for (const auto& i : v.items) skip_value(i, c);
    for (const auto& m : v.members) skip_value(m.value, c);
    c.check_incomplete(v);
}

}  // namespace

std::string Node::unexpected() const {
    const Value& v = *v_;
    switch (v.kind) {
        case Kind::Null: return "null";
        case Kind::Bool: return v.boolean ? "boolean `true`" : "boolean `false`";
        case Kind::UInt: return "integer `" + std::to_string(v.uint) + "`";
        case Kind::Int: return "integer `" + std::to_string(v.sint) + "`";
        case Kind::Float: return "floating point `" + float_text(v.real) + "`";
        case Kind::String: return "string " + quote(v.text);
        case Kind::Array: return "sequence";
        case Kind::Object: return "map";
    }
    return "value";
}

// Throws, and the checks in the other methods rely on that: they have no return after it. The
// offset is kept in Mode::Text alone, so errors from other modes get no line and column.
void Node::custom(std::string message, size_t offset) const {
    throw ReadError{std::move(message), c_->mode == Mode::Text ? offset : SIZE_MAX};
}

void Node::invalid_type(std::string_view expected) const {
    // Containers are reported where they open, scalars where they end.
    size_t off = is_container(v_->kind) ? v_->begin : v_->end;
    custom("invalid type: " + unexpected() + ", expected " + std::string(expected), off);
}

void Node::invalid_value(std::string_view expected) const {
    custom("invalid value: " + unexpected() + ", expected " + std::string(expected), v_->end);
}

std::string Node::as_string() const {
    if (v_->kind != Kind::String) invalid_type("a string");
    return v_->text;
}

bool Node::as_bool() const {
    if (v_->kind != Kind::Bool) invalid_type("a boolean");
    return v_->boolean;
}

uint64_t Node::as_u64(std::string_view type_name) const {
    if (v_->kind == Kind::UInt) return v_->uint;
    // Int holds negative numbers only, so this is a number out of range, not a wrong type.
    if (v_->kind == Kind::Int) invalid_value(type_name);
    invalid_type(type_name);
}

uint32_t Node::as_u32() const {
    // Passes "u32" on so that the messages for negative numbers and wrong types name the narrower
    // type too.
    uint64_t u = as_u64("u32");
    if (u > std::numeric_limits<uint32_t>::max()) invalid_value("u32");
    return uint32_t(u);
}

// Accepts integers as well; large ones are rounded to the nearest float the type can hold.
float Node::as_f32() const {
    switch (v_->kind) {
        case Kind::UInt: return float(v_->uint);
        case Kind::Int: return float(v_->sint);
        case Kind::Float: return float(v_->real);
        default: invalid_type("f32");
    }
}

void Node::each_item(const std::function<void(Node)>& fn) const {
    if (v_->kind != Kind::Array) invalid_type("a sequence");
    if (v_->is_packed()) {
        // The unpacked Values live only as long as this loop. No check for a syntax error is
        // needed afterwards, since a packed array was read to its end.
        for (const auto& i : unpack(*v_, c_->text)) fn(Node(i, *c_));
        return;
    }
    for (const auto& i : v_->items) fn(Node(i, *c_));
    // Comes after the elements, so an error thrown by `fn` for an element before the break is
    // reported first.
    c_->check_incomplete(*v_);
}

std::vector<std::string> Node::as_string_seq() const {
    return as_seq<std::string>([](Node n) { return n.as_string(); });
}

// In Mode::Value the members arrive sorted and without repeats; otherwise they come in stored
// order, repeats included.
void Node::each_member(const std::function<void(std::string_view, Node)>& fn) const {
    if (v_->kind != Kind::Object) invalid_type("a map");
    for (const Member* m : ordered_members(*v_, c_->mode)) fn(m->key, Node(m->value, *c_));
    c_->check_incomplete(*v_);
}

// Fills a struct either from an object, matched by name, or from an array, matched by the order of
// `fields`. Each field's `read` runs as its value is reached, so some may have run before an error
// is thrown.
void read_struct(Node n, std::string_view struct_name, std::span<const Field> fields) {
    const Value& v = n.value();
    const Context& c = n.context();
    std::string expected_struct = "struct " + std::string(struct_name);
    if (v.kind == Kind::Object) {
        std::vector<bool> seen(fields.size(), false);
        for (const Member* m : ordered_members(v, c.mode)) {
            size_t k = 0;
            while (k < fields.size() && fields[k].name != m->key) ++k;
            if (k == fields.size()) {
                skip_value(m->value, c);
                continue;
            }
            // Cannot happen in Mode::Value, where ordered_members has already removed the repeats.
            if (seen[k]) n.custom("duplicate field `" + m->key + "`", m->key_end);
            seen[k] = true;
            fields[k].read(Node(m->value, c));
        }
        // Must come before the search for missing fields: in text that was cut off, a field may be
        // missing merely because of the break.
        c.check_incomplete(v);
        for (size_t k = 0; k < fields.size(); ++k)
            if (!seen[k] && fields[k].missing == Missing::Required)
                n.custom("missing field `" + std::string(fields[k].name) + "`", v.end);
        return;
    }
    if (v.kind == Kind::Array) {
        // Named here because `items` may refer to it and must stay valid through the loops below.
        const std::vector<Value> unpacked = v.is_packed() ? unpack(v, c.text) : std::vector<Value>();
        const std::vector<Value>& items = v.is_packed() ? unpacked : v.items;
        size_t k = 0;
        for (; k < fields.size(); ++k) {
            if (k < items.size()) {
                fields[k].read(Node(items[k], c));
                continue;
            }
            // The array ran out. A syntax error explains that better than a wrong length, so it
            // goes first.
            c.check_incomplete(v);
            // Stricter than the object form, where just Missing::Required is an error. With three
            // fields and one element, the second field fails with "invalid length 1, expected
            // struct ... with 3 elements" unless it is Missing::Default.
            if (fields[k].missing != Missing::Default)
                n.custom("invalid length " + std::to_string(k) + ", expected " + expected_struct + " with " +
                             std::to_string(fields.size()) + " elements",
                         v.end);
        }
        if (items.size() > fields.size()) {
            // The offset of the first surplus element plus one, which makes the column point at
            // its first byte.
            if (c.mode == Mode::Text) n.custom("trailing characters", items[fields.size()].begin + 1);
            n.custom("invalid length " + std::to_string(items.size()) + ", expected fewer elements in array",
                     v.end);
        }
        c.check_incomplete(v);
        return;
    }
    n.invalid_type(expected_struct);
}

// ---- writing --------------------------------------------------------------

std::string to_compact(const Json& j) {
    return j.dump(-1, ' ', false, Json::error_handler_t::replace);
}

std::string to_pretty(const Json& j) {
    return j.dump(2, ' ', false, Json::error_handler_t::replace);
}

// Goes through the shortest decimal text of the float, so 0.1f is stored as the double 0.1 and
// printed that way; a direct conversion would print 0.10000000149011612. Infinity and NaN have no
// JSON form and become null.
Json f32(float v) {
    if (!std::isfinite(v)) return nullptr;
    char buf[64];
    auto r = std::to_chars(buf, buf + sizeof buf, v);
    double d = 0;
    std::from_chars(buf, r.ptr, d);
    return d;
}

Json f64(double v) {
    if (!std::isfinite(v)) return nullptr;
    return v;
}

// Gives the text as a JSON string literal with quotes and escapes, which keeps control characters
// out of messages such as those of Node::unexpected.
std::string quote(std::string_view s) {
    return Json(std::string(s)).dump(-1, ' ', false, Json::error_handler_t::replace);
}

}  // namespace tomeva::json
