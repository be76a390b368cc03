// Status and Result: how failures travel between modules.
//
// A Status is either OK or carries the message text that the caller logs
// (the system's own texts where they are fixed). A Result<T> holds a value or
// a non-OK Status, never both. Neither throws: reading the value of a failed
// Result is a bug of the caller, and ends the process with the failure's text
// in every build rather than reading what is not there.
#ifndef KESTREL_BASE_STATUS_H_
#define KESTREL_BASE_STATUS_H_

#include <fmt/format.h>

#include <cassert>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

namespace kestrel {

class [[nodiscard]] Status {
 public:
  // What the caller does with a failure is decided where it is seen and
  // carried as data:
  //   kError        stop; repeating the same request now would not help (a
  //                 bad setting, rejected credentials, a certificate that
  //                 does not verify). A pass ends and the next one tries again.
  //   kNotFound     the thing asked for does not exist (a missing file, 404).
  //   kUnavailable  transient: may succeed when tried again (transport
  //                 failures, time-outs, 408/429/5xx, a receiver that is down).
  //   kPermanent    this one object can never be forwarded (content that does
  //                 not decode, a 4xx about that object); a pass logs it,
  //                 counts it as done and goes on.
  //   kRefused      the host of a datagram receiver refused a datagram
  //                 (nothing listens there).
  enum class Code { kOk, kError, kNotFound, kUnavailable, kPermanent, kRefused };

  Status() = default;
  static Status OK() { return Status(); }
  static Status Error(std::string message) { return Status(Code::kError, std::move(message)); }
  static Status NotFound(std::string message) {
    return Status(Code::kNotFound, std::move(message));
  }
  static Status Unavailable(std::string message) {
    return Status(Code::kUnavailable, std::move(message));
  }
  static Status Permanent(std::string message) {
    return Status(Code::kPermanent, std::move(message));
  }
  static Status Refused(std::string message) { return Status(Code::kRefused, std::move(message)); }
  // The same kind of failure with another text, e.g. with context in front.
  static Status WithCode(Code code, std::string message) {
    return Status(code, std::move(message));
  }

  bool ok() const { return code_ == Code::kOk; }
  Code code() const { return code_; }
  bool IsNotFound() const { return code_ == Code::kNotFound; }
  bool IsUnavailable() const { return code_ == Code::kUnavailable; }
  bool IsPermanent() const { return code_ == Code::kPermanent; }
  bool IsRefused() const { return code_ == Code::kRefused; }
  // The message text; empty for OK.
  const std::string& message() const { return message_; }
  std::string ToString() const { return ok() ? std::string("OK") : message_; }

 private:
  Status(Code code, std::string message) : code_(code), message_(std::move(message)) {}

  Code code_ = Code::kOk;
  std::string message_;
};

template <typename T>
class [[nodiscard]] Result {
 public:
  Result(T value) : value_(std::move(value)) {}         // NOLINT: implicit by design
  Result(Status status) : status_(std::move(status)) {  // NOLINT: implicit by design
    assert(!status_.ok());
    if (status_.ok()) status_ = Status::Error("Result constructed from OK status");
  }

  bool ok() const { return value_.has_value(); }
  const Status& status() const { return status_; }
  // REQUIRES: ok(). Checked in every build: a failed Result ends the process.
  T& value() & { return Checked(); }
  const T& value() const& { return Checked(); }
  T&& value() && { return std::move(Checked()); }
  T* operator->() { return &Checked(); }
  const T* operator->() const { return &Checked(); }
  T& operator*() & { return Checked(); }
  const T& operator*() const& { return Checked(); }

 private:
  T& Checked() {
    if (!value_.has_value()) ValueOfFailure(status_);
    return *value_;
  }
  const T& Checked() const {
    if (!value_.has_value()) ValueOfFailure(status_);
    return *value_;
  }
  [[noreturn]] static void ValueOfFailure(const Status& status) {
    std::fprintf(stderr, "Result::value() on a failure: %s\n", status.message().c_str());
    std::abort();
  }

  std::optional<T> value_;
  Status status_;
};

}  // namespace kestrel

// Lets messages say fmt::format("...: {}", status) and print the error's text.
template <>
struct fmt::formatter<kestrel::Status> : fmt::formatter<std::string_view> {
  auto format(const kestrel::Status& s, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(s.message(), ctx);
  }
};

#endif  // KESTREL_BASE_STATUS_H_
