// Result of an operation that can fail with a message meant for the client.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <variant>

namespace utils {

// What went wrong, for callers that act on it; the message says it to people.
enum class ErrorKind {
    kOther,
    kNotFound,     // the file, object or upload is not there
    kConflict,     // the thing changed under us
    kUnavailable,  // a store that did not answer, or answered that it cannot now
    kInvalid,      // a request the other side refused as malformed
    kRefused,      // a rate limiter refused the sender
};

struct Error {
    std::string message;  // shown to the client as is
    ErrorKind kind = ErrorKind::kOther;
    // Our text first, the cause after: "<what failed>: <why>". The kind stays the cause's.
    Error Wrap(std::string_view context) const {
        return {std::string(context) + ": " + message, kind};
    }
    bool Is(ErrorKind k) const { return kind == k; }
};

// Named like std::expected, so moving to C++23 takes one alias.
template <typename T>
class [[nodiscard]] Result {
public:
    Result(T value) : v_(std::move(value)) {}
    Result(Error error) : v_(std::move(error)) {}
    explicit operator bool() const { return v_.index() == 0; }
    const T& operator*() const { return std::get<0>(v_); }
    T& operator*() { return std::get<0>(v_); }
    const T* operator->() const { return &std::get<0>(v_); }
    T* operator->() { return &std::get<0>(v_); }
    const Error& error() const { return std::get<1>(v_); }

private:
    std::variant<T, Error> v_;
};

}  // namespace utils
