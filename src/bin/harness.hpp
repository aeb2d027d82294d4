// Shared pieces of the two diagnostic harnesses: checked writes to the
// standard streams, the process entry, integer arguments and text fitting
// measured in characters.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "support/error.hpp"

namespace tomeva::harness {

inline constexpr int kExitWriteFailed = 101;

// Writes the whole text to standard output / error; a failed write ends the
// process with status 101.
void out(std::string_view text);
void err(std::string_view text);

// Writes the usage text to standard error and ends the process with `status`.
[[noreturn]] void exit_with_usage(std::string_view usage, int status);

// Ignores SIGPIPE, runs `run` and answers the exit status: 0 on success, 1
// after writing "Error: " with the error and its causes to standard error.
int entry(const std::function<Status()>& run);

// An optional "+" and one or more decimal digits, nothing else.
// Causes: "cannot parse integer from empty string", "invalid digit found in
// string", "number too large to fit in target type".
Result<uint64_t> parse_u64(std::string_view text);
// The value of an integer option; "<option> must be an integer<unit>" when
// it is not one.
Result<uint64_t> option_number(std::string_view option, std::string_view value, std::string_view unit);

// A positional argument: the PDF path, once. An unknown option or a second
// path answers "Unknown argument: <arg>".
Status take_pdf_path(const std::string& arg, std::string& pdf_path, bool& have_path);

// Characters (code points; an invalid byte counts as one).
size_t char_count(std::string_view text);
// The first n characters.
std::string_view first_chars(std::string_view text, size_t n);
// The text with blanks added on the right up to `width` characters.
std::string pad_right(std::string_view text, size_t width);
std::string repeat(std::string_view piece, size_t n);

}  // namespace tomeva::harness
