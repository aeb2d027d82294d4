// Error values: a context sentence with an ordered chain of causes.
#pragma once

#include <expected>
#include <string>
#include <utility>
#include <vector>

namespace tomeva {

// What a caller may act on beyond the text: a stop the user asked for, a
// book without a usable text layer, or a server that answered with what
// cannot be used (it was reached).
enum class ErrorKind { Generic, Cancelled, Scanned, BadReply };

struct Error {
    std::string message;              // the outermost context sentence
    std::vector<std::string> causes;  // underlying causes, nearest first
    ErrorKind kind = ErrorKind::Generic;
    int os_error = 0;                 // the system's error number behind it, if any

    Error() = default;
    explicit Error(std::string msg, ErrorKind k = ErrorKind::Generic) : message(std::move(msg)), kind(k) {}
    Error(std::string msg, std::vector<std::string> chain)
        : message(std::move(msg)), causes(std::move(chain)) {}

    // A new (generic) error whose cause is this one (its message and chain).
    [[nodiscard]] Error wrap(std::string outer) const;
    // "message: cause: cause"
    [[nodiscard]] std::string full() const;
    bool operator==(const Error&) const = default;
};

template <class T>
using Result = std::expected<T, Error>;
using Status = std::expected<void, Error>;

inline std::unexpected<Error> fail(std::string msg) {
    return std::unexpected<Error>(Error(std::move(msg)));
}
inline std::unexpected<Error> fail(std::string msg, const Error& cause) {
    return std::unexpected<Error>(cause.wrap(std::move(msg)));
}
inline std::unexpected<Error> fail(std::string msg, std::string cause) {
    return std::unexpected<Error>(Error(std::move(msg), {std::move(cause)}));
}
inline std::unexpected<Error> fail(Error e) { return std::unexpected<Error>(std::move(e)); }

// The bare "Cancelled" of a stop the user asked for.
inline Error cancelled_error() { return Error("Cancelled", ErrorKind::Cancelled); }
inline std::unexpected<Error> fail_cancelled() { return std::unexpected<Error>(cancelled_error()); }
inline bool is_cancelled(const Error& e) { return e.kind == ErrorKind::Cancelled; }

// Text of the current errno, as strerror gives it plus " (os error N)".
std::string os_error_text(int err);
// An error whose message is os_error_text(err), carrying the number.
Error os_failure(int err);
inline std::unexpected<Error> fail_os(int err) { return std::unexpected<Error>(os_failure(err)); }

}  // namespace tomeva

// Propagate the error of an expression yielding Result/Status, else bind its value.
#define TOMEVA_TRY_CAT2(a, b) a##b
#define TOMEVA_TRY_CAT(a, b) TOMEVA_TRY_CAT2(a, b)
#define TOMEVA_TRY(expr)                                                        \
    ({                                                                          \
        auto&& TOMEVA_TRY_CAT(_r, __LINE__) = (expr);                           \
        if (!TOMEVA_TRY_CAT(_r, __LINE__))                                      \
            return std::unexpected(std::move(TOMEVA_TRY_CAT(_r, __LINE__)).error()); \
        std::move(TOMEVA_TRY_CAT(_r, __LINE__)).value();                        \
    })
#define TOMEVA_TRY_VOID(expr)                                                   \
    do {                                                                        \
        auto&& TOMEVA_TRY_CAT(_r, __LINE__) = (expr);                           \
        if (!TOMEVA_TRY_CAT(_r, __LINE__))                                      \
            return std::unexpected(std::move(TOMEVA_TRY_CAT(_r, __LINE__)).error()); \
    } while (0)
