#pragma once
// Errors are values across module boundaries.
#include <expected>
#include <string>
#include <utility>

namespace korvana {

// What the caller does next, not which line failed.
enum class ErrorCode {
    invalid_argument,  // the input is wrong; do not retry as is
    not_found,         // the thing asked for is not there
    unavailable,       // try again later (no bus, no network, service down)
    denied,            // refused by the system or a peer
    internal,          // a fault of ours or of a library
};

struct Error {
    ErrorCode code = ErrorCode::internal;
    std::string message;  // for the log and the page; never a secret
};

template <typename T>
using Result = std::expected<T, Error>;

inline std::unexpected<Error> make_error(ErrorCode code, std::string message) {
    return std::unexpected(Error{code, std::move(message)});
}

}  // namespace korvana

// Propagate an error or yield the value (GNU statement expression; g++ 12's std::expected
// has no and_then). Not for use on references.
#define TRY(expr)                                                              \
    __extension__({                                                            \
        auto&& try_result_ = (expr);                                           \
        if (!try_result_) [[unlikely]]                                         \
            return std::unexpected(std::move(try_result_).error());            \
        std::move(try_result_).value();                                        \
    })
