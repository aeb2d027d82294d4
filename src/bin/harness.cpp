/*
 * Gives the command-line harnesses direct output, an exit path, number parsing and text measuring.
 * Both output functions share one write loop that ends the process itself on failure, so callers
 * have no write status to check. entry turns a Status into the exit code, and option_number puts
 * the option's name on top of the cause from parse_u64. Padding and cutting both count code
 * points, so their widths agree.
 */
#include "bin/harness.hpp"

#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>

#include <fmt/format.h>

#include "bin/console.hpp"
#include "support/utf8.hpp"

namespace tomeva::harness {

namespace {

void write_all(int fd, std::string_view text) {
    while (!text.empty()) {
        ssize_t n = ::write(fd, text.data(), text.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) std::_Exit(kExitWriteFailed);
        // write may take only part of the text; the loop goes on with the rest.
        text.remove_prefix(size_t(n));
    }
}

}  // namespace

void out(std::string_view text) { write_all(STDOUT_FILENO, text); }
void err(std::string_view text) { write_all(STDERR_FILENO, text); }

void exit_with_usage(std::string_view usage, int status) {
    err(usage);
    std::_Exit(status);
}

int entry(const std::function<Status()>& run) {
    // With the signal ignored, a closed pipe comes back from write as an error, and write_all ends
    // the run with its own status.
    std::signal(SIGPIPE, SIG_IGN);
    auto outcome = run();
    if (outcome) return 0;
    err(console::error_report(outcome.error()));
    return 1;
}

Result<uint64_t> parse_u64(std::string_view text) {
    std::string_view digits = text;
    if (digits.starts_with('+')) digits.remove_prefix(1);
    // Tests text rather than digits, so an empty argument and a lone "+" get different causes.
    if (text.empty()) return fail("cannot parse integer from empty string");
    if (digits.empty()) return fail("invalid digit found in string");
    uint64_t value = 0;
    for (char c : digits) {
        if (c < '0' || c > '9') return fail("invalid digit found in string");
        const uint64_t d = uint64_t(c - '0');
        // Tested before multiplying, so value * 10 + d cannot wrap: at 1844674407370955161 a digit
        // 5 still passes and a digit 6 fails.
        if (value > (UINT64_MAX - d) / 10) return fail("number too large to fit in target type");
        value = value * 10 + d;
    }
    return value;
}

Result<uint64_t> option_number(std::string_view option, std::string_view value, std::string_view unit) {
    auto n = parse_u64(value);
    if (!n) return fail(fmt::format("{} must be an integer{}", option, unit), n.error());
    return *n;
}

Status take_pdf_path(const std::string& arg, std::string& pdf_path, bool& have_path) {
    if (arg.starts_with("--") || have_path) return fail(fmt::format("Unknown argument: {}", arg));
    pdf_path = arg;
    have_path = true;
    return {};
}

size_t char_count(std::string_view text) {
    size_t n = 0;
    for (size_t i = 0; i < text.size(); ++n) next_code_point(text, i);
    return n;
}

std::string_view first_chars(std::string_view text, size_t n) {
    size_t i = 0;
    for (size_t k = 0; k < n && i < text.size(); ++k) next_code_point(text, i);
    return text.substr(0, i);
}

std::string pad_right(std::string_view text, size_t width) {
    std::string s(text);
    const size_t n = char_count(text);
    if (n < width) s.append(width - n, ' ');
    return s;
}

std::string repeat(std::string_view piece, size_t n) {
    std::string s;
    s.reserve(piece.size() * n);
    for (size_t i = 0; i < n; ++i) s += piece;
    return s;
}

}  // namespace tomeva::harness
