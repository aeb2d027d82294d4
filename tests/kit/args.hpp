// The command line of a benchmark program: "--help" or "-h" prints its usage
// line and ends with status 0; an argument it cannot read (not a number, an
// unknown option, a missing value) prints what is wrong and the usage line
// on standard error and ends with status 2.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace tomeva::testkit {

class Args {
public:
    // argv[1..]; a "--help" or "-h" among them is answered here.
    Args(int argc, char** argv, std::string usage);

    bool done() const { return at_ == args_.size(); }
    // The next argument, taken.
    std::string next();
    // The next argument, taken, which is no option (a path, a number);
    // one that begins with '-' is an unknown option.
    std::string operand();
    // The value of `option`, just taken: the next argument.
    std::string value(std::string_view option);
    // Ends the reading: an argument left over is a failure.
    void end();

    // A whole number of decimal digits, nothing else.
    uint64_t count(std::string_view text, std::string_view what) const;
    // A decimal number of at least 0.
    double number(std::string_view text, std::string_view what) const;
    // Whole numbers separated by commas ("1,5,10").
    std::vector<uint64_t> counts(std::string_view list, std::string_view what) const;

    [[noreturn]] void fail(std::string_view what) const;

private:
    std::vector<std::string> args_;
    size_t at_ = 0;
    std::string usage_;
};

}  // namespace tomeva::testkit
