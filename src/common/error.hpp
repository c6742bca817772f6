#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <utility>

namespace kelposmgr {

// What kind of failure an Error carries, for the few callers that branch on it.
enum class ErrorKind {
    Generic,
    NotFound,  // a file or directory that does not exist
    Syntax,    // text that is not valid JSON/YAML/INI
    Type,      // valid text with a value of the wrong type
    Dial,      // no connection could be opened
    Timeout,
    Clock,  // a certificate refused because the device's clock lies outside its validity
    Refused,  // the peer answered and will not take it: the same request again cannot help
};

// Result of an operation: empty on success, a message otherwise.
class [[nodiscard]] Error {
  public:
    Error() = default;
    explicit Error(std::string message, ErrorKind kind = ErrorKind::Generic, int errnum = 0)
        : message_(std::move(message)), kind_(kind), errnum_(errnum), failed_(true) {}

    explicit operator bool() const { return failed_; }
    const std::string& message() const { return message_; }
    ErrorKind kind() const { return kind_; }
    // The system error number behind the failure, 0 when there is none.
    int errnum() const { return errnum_; }

  private:
    std::string message_;
    ErrorKind kind_ = ErrorKind::Generic;
    int errnum_ = 0;
    bool failed_ = false;
};

// Marks a step whose failure is deliberately not acted on; `why` says why that is safe. Does
// nothing: every other ignored Error is a compile error.
inline void BestEffort(const Error& /*result*/, std::string_view /*why*/) {}

template <class T>
using Expected = std::expected<T, Error>;

inline std::unexpected<Error> Fail(std::string message, ErrorKind kind = ErrorKind::Generic,
                                   int errnum = 0) {
    return std::unexpected<Error>(Error(std::move(message), kind, errnum));
}

inline std::unexpected<Error> Fail(Error error) {
    return std::unexpected<Error>(std::move(error));
}

// An error for a failed system call on a path, worded like "open /x: no such file or directory".
Error PathError(std::string_view op, std::string_view path, int errnum);
// The lower-case text of a system error number.
std::string ErrnoText(int errnum);

}  // namespace kelposmgr
