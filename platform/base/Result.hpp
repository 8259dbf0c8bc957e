#pragma once

#include <cerrno>
#include <cstring>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>

namespace tessary {

/// What kind of failure an operation met; callers branch on this, people read `message`.
enum class ErrorKind {
    Failure,           ///< anything not covered below
    InvalidArgument,   ///< the caller's input was refused
    NotFound,          ///< the file, key, peer or item does not exist
    PermissionDenied,  ///< the operating system or a policy refused access
    Timeout,           ///< a deadline passed before the operation finished
    Unavailable,       ///< the other side is not there (not listening, closed, not configured)
    TooLarge,          ///< input beyond a documented bound
};

/// One failure: its kind, a message for a person and the errno it came from (0 when none).
struct Error {
    ErrorKind kind = ErrorKind::Failure;
    std::string message;
    int sysErrno = 0;

    static Error fromErrno(std::string what, int err = errno) {
        ErrorKind kind = ErrorKind::Failure;
        switch (err) {
            case ENOENT:
                kind = ErrorKind::NotFound;
                break;
            case EACCES:
            case EPERM:
                kind = ErrorKind::PermissionDenied;
                break;
            case ETIMEDOUT:
            case EAGAIN:
                kind = ErrorKind::Timeout;
                break;
            case ECONNREFUSED:
            case ECONNRESET:
            case EPIPE:
                kind = ErrorKind::Unavailable;
                break;
            case EINVAL:
            case ENAMETOOLONG:
                kind = ErrorKind::InvalidArgument;
                break;
            default:
                break;
        }
        return Error{kind, std::move(what) + ": " + std::strerror(err), err};
    }
};

/// The one result type of operations that can fail: a value or an `Error`.
/// `std::optional` stays the type where absence is the only failure.
template <typename T>
class [[nodiscard]] Result {
public:
    Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}  // NOLINT: implicit on purpose
    Result(Error error) : v_(std::in_place_index<1>, std::move(error)) {}

    bool ok() const noexcept { return v_.index() == 0; }
    explicit operator bool() const noexcept { return ok(); }

    T& value() & { return std::get<0>(v_); }
    const T& value() const& { return std::get<0>(v_); }
    T&& value() && { return std::get<0>(std::move(v_)); }
    T* operator->() { return &value(); }
    const T* operator->() const { return &value(); }
    T& operator*() & { return value(); }
    const T& operator*() const& { return value(); }

    const Error& error() const& { return std::get<1>(v_); }
    Error&& error() && { return std::get<1>(std::move(v_)); }

    template <typename U>
    T valueOr(U&& fallback) const& {
        return ok() ? value() : static_cast<T>(std::forward<U>(fallback));
    }

private:
    std::variant<T, Error> v_;
};

/// Success with nothing to return, or an `Error`.
template <>
class [[nodiscard]] Result<void> {
public:
    Result() = default;
    Result(Error error) : error_(std::move(error)), ok_(false) {}

    bool ok() const noexcept { return ok_; }
    explicit operator bool() const noexcept { return ok_; }
    const Error& error() const& { return error_; }
    Error&& error() && { return std::move(error_); }

private:
    Error error_;
    bool ok_ = true;
};

using Status = Result<void>;

}  // namespace tessary
