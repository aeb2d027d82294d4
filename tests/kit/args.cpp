/*
 * Holds the arguments in a vector with a read position that next, operand and value each move on
 * by one. count, number and counts turn text already taken into numbers and leave the position
 * alone. Each refusal goes through fail, which ends the program, so no caller handles an error.
 */
#include "kit/args.hpp"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>

#include <fmt/format.h>

namespace tomeva::testkit {

// All arguments are searched before any is read, so "-h" wins even in the place of an option's
// value.
Args::Args(int argc, char** argv, std::string usage) : args_(argv + 1, argv + argc), usage_(std::move(usage)) {
    for (const auto& a : args_)
        if (a == "--help" || a == "-h") {
            fmt::print("{}\n", usage_);
            std::fflush(stdout);
            std::exit(0);
        }
}

std::string Args::next() {
    if (done()) fail("an argument is missing");
    return args_[at_++];
}

std::string Args::operand() {
    std::string a = next();
    if (a.starts_with('-')) fail(fmt::format("unknown option {}", a));
    return a;
}

std::string Args::value(std::string_view option) {
    if (done()) fail(fmt::format("{} needs a value", option));
    return args_[at_++];
}

void Args::end() {
    if (!done()) fail(fmt::format("unexpected argument {}", args_[at_]));
}

uint64_t Args::count(std::string_view text, std::string_view what) const {
    uint64_t n = 0;
    const char* end = text.data() + text.size();
    auto [at, ec] = std::from_chars(text.data(), end, n);
    // from_chars stops at the first character it cannot use, so "12x" leaves at short of end; a
    // number too large sets ec.
    if (text.empty() || ec != std::errc() || at != end)
        fail(fmt::format("{} must be a whole number, not \"{}\"", what, text));
    return n;
}

double Args::number(std::string_view text, std::string_view what) const {
    double n = 0;
    const char* end = text.data() + text.size();
    // The fixed format stops at the "e" of "1e3", which is then refused; "inf" and "nan" do parse,
    // hence isfinite.
    auto [at, ec] = std::from_chars(text.data(), end, n, std::chars_format::fixed);
    if (text.empty() || ec != std::errc() || at != end || !std::isfinite(n) || n < 0)
        fail(fmt::format("{} must be a number of at least 0, not \"{}\"", what, text));
    return n;
}

std::vector<uint64_t> Args::counts(std::string_view list, std::string_view what) const {
    std::vector<uint64_t> out;
    for (size_t start = 0;;) {
        const size_t comma = list.find(',', start);
        // Without a further comma the length exceeds the rest and substr cuts it there. "1,,5"
        // yields an empty piece, which count refuses.
        out.push_back(count(list.substr(start, comma - start), what));
        if (comma == std::string_view::npos) return out;
        start = comma + 1;
    }
}

void Args::fail(std::string_view what) const {
    fmt::print(stderr, "{}\n{}\n", what, usage_);
    std::exit(2);
}

}  // namespace tomeva::testkit
