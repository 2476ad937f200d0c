// Error values: failures are returned, never thrown across module boundaries.
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <utility>

namespace torvi {

// What kind of failure an error is, for callers that must tell some apart
// (end of a replay, a cancelled or expired context). Wrapping keeps the kind.
// kRejected: the server understood the request and refused it (an exception
// it sent); sending the same again would fail the same way.
// kCertificate: a TLS peer's certificate failed a check (its chain, name or
// dates); trying again changes nothing until the configuration does.
enum class ErrorKind {
  kOther,
  kEndOfStream,
  kCanceled,
  kDeadlineExceeded,
  kRejected,
  kCertificate
};

// An error's text names the failed step, then ": " and the cause's text.
// A server's answer may carry its numeric error code, which callers test
// rather than the text (a name in the text could hold anything).
// Value type; thread-compatible.
class Error {
 public:
  Error() = default;
  explicit Error(std::string message, ErrorKind kind = ErrorKind::kOther, int code = 0)
      : message_(std::move(message)), kind_(kind), code_(code) {}

  const std::string& Message() const { return message_; }
  ErrorKind Kind() const { return kind_; }
  bool Is(ErrorKind kind) const { return kind_ == kind; }
  // The server's error code (ClickHouse's: 60 is UNKNOWN_TABLE); 0: none.
  int Code() const { return code_; }
  // The same error as another kind (a refusal that is worth another try).
  Error As(ErrorKind kind) const { return Error(message_, kind, code_); }

  // "step: cause", keeping the cause's kind and code.
  static Error Wrap(std::string_view step, const Error& cause) {
    std::string text;
    text.reserve(step.size() + 2 + cause.message_.size());
    text.append(step).append(": ").append(cause.message_);
    return Error(std::move(text), cause.kind_, cause.code_);
  }

  static Error EndOfStream() { return Error("EOF", ErrorKind::kEndOfStream); }

  friend bool operator==(const Error&, const Error&) = default;

 private:
  std::string message_;
  ErrorKind kind_ = ErrorKind::kOther;
  int code_ = 0;
};

template <class T>
using Result = std::expected<T, Error>;
using Status = std::expected<void, Error>;

inline std::unexpected<Error> Fail(std::string message) {
  return std::unexpected<Error>(Error(std::move(message)));
}
inline std::unexpected<Error> Fail(Error error) { return std::unexpected<Error>(std::move(error)); }
inline std::unexpected<Error> Fail(std::string_view step, const Error& cause) {
  return std::unexpected<Error>(Error::Wrap(step, cause));
}

}  // namespace torvi
