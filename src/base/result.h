// Error values and Result<T>: every fallible function returns one, nothing throws across units.
#pragma once

#include <cassert>
#include <string>
#include <utility>
#include <variant>

namespace tessary {

// What kind of failure an error is; survives wrapping so callers can test it.
enum class ErrorKind {
    Other,
    NotFound,          // a file or object that does not exist
    Canceled,          // "context canceled"
    DeadlineExceeded,  // "context deadline exceeded"
};

class Error {
public:
    Error() = default;
    explicit Error(std::string message, ErrorKind kind = ErrorKind::Other)
        : message_(std::move(message)), kind_(kind) {}

    const std::string& message() const { return message_; }
    ErrorKind kind() const { return kind_; }
    bool is(ErrorKind k) const { return kind_ == k; }

    // "outer: inner", keeping the inner kind.
    Error wrap(const std::string& outer) const { return Error(outer + ": " + message_, kind_); }

private:
    std::string message_;
    ErrorKind kind_ = ErrorKind::Other;
};

template <class T>
class [[nodiscard]] Result {
public:
    Result(T value) : v_(std::move(value)) {}  // NOLINT(google-explicit-constructor)
    Result(Error error) : v_(std::move(error)) {}  // NOLINT(google-explicit-constructor)

    bool ok() const { return v_.index() == 0; }
    explicit operator bool() const { return ok(); }

    T& value() & { assert(ok()); return std::get<0>(v_); }
    const T& value() const& { assert(ok()); return std::get<0>(v_); }
    T&& value() && { assert(ok()); return std::get<0>(std::move(v_)); }
    T& operator*() & { return value(); }
    const T& operator*() const& { return value(); }
    T&& operator*() && { return std::move(*this).value(); }
    T* operator->() { return &value(); }
    const T* operator->() const { return &value(); }

    const Error& error() const { assert(!ok()); return std::get<1>(v_); }

private:
    std::variant<T, Error> v_;
};

template <>
class [[nodiscard]] Result<void> {
public:
    Result() = default;
    Result(Error error) : error_(std::move(error)), failed_(true) {}  // NOLINT(google-explicit-constructor)

    bool ok() const { return !failed_; }
    explicit operator bool() const { return ok(); }
    const Error& error() const { assert(failed_); return error_; }

private:
    Error error_;
    bool failed_ = false;
};

using Status = Result<void>;

}  // namespace tessary
