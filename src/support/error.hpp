// Error values: a context sentence with an ordered chain of causes.
#pragma once

#include <expected>
#include <string>
#include <utility>
#include <vector>

namespace tomeva {

struct Error {
    std::string message;              // the outermost context sentence
    std::vector<std::string> causes;  // underlying causes, nearest first

    Error() = default;
    explicit Error(std::string msg) : message(std::move(msg)) {}
    Error(std::string msg, std::vector<std::string> chain)
        : message(std::move(msg)), causes(std::move(chain)) {}

    // A new error whose cause is this one (its message and its chain).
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

// Text of the current errno, as strerror gives it plus " (os error N)".
std::string os_error_text(int err);

}  // namespace tomeva

// Propagate the error of an expression yielding Result/Status, else bind its value.
#define TOMEVA_TRY_CAT2(a, b) a##b
#define TOMEVA_TRY_CAT(a, b) TOMEVA_TRY_CAT2(a, b)
#define TRY(expr)                                                      \
    ({                                                                 \
        auto&& TOMEVA_TRY_CAT(_r, __LINE__) = (expr);                  \
        if (!TOMEVA_TRY_CAT(_r, __LINE__))                             \
            return std::unexpected(std::move(TOMEVA_TRY_CAT(_r, __LINE__)).error()); \
        std::move(TOMEVA_TRY_CAT(_r, __LINE__)).value();               \
    })
#define TRY_VOID(expr)                                                 \
    do {                                                               \
        auto&& TOMEVA_TRY_CAT(_r, __LINE__) = (expr);                  \
        if (!TOMEVA_TRY_CAT(_r, __LINE__))                             \
            return std::unexpected(std::move(TOMEVA_TRY_CAT(_r, __LINE__)).error()); \
    } while (0)
