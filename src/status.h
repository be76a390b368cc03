// Status and Result: how failures travel between modules.
//
// A Status is either OK or carries the message text that the caller logs
// (the system's own texts where they are fixed). A Result<T> holds a value or
// a non-OK Status, never both. Neither throws.
#ifndef KESTREL_STATUS_H_
#define KESTREL_STATUS_H_

#include <fmt/format.h>

#include <cassert>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

namespace kestrel {

class [[nodiscard]] Status {
 public:
  // Coarse kinds; they carry retry and skip decisions as data.
  enum class Code { kOk, kError, kNotFound, kUnavailable };

  Status() = default;
  static Status OK() { return Status(); }
  static Status Error(std::string message) { return Status(Code::kError, std::move(message)); }
  // The thing asked for does not exist (missing file, 404).
  static Status NotFound(std::string message) {
    return Status(Code::kNotFound, std::move(message));
  }
  // A transient failure that may succeed when tried again.
  static Status Unavailable(std::string message) {
    return Status(Code::kUnavailable, std::move(message));
  }

  bool ok() const { return code_ == Code::kOk; }
  Code code() const { return code_; }
  bool IsNotFound() const { return code_ == Code::kNotFound; }
  bool IsUnavailable() const { return code_ == Code::kUnavailable; }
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
  T& value() & { return *value_; }
  const T& value() const& { return *value_; }
  T&& value() && { return std::move(*value_); }
  T* operator->() { return &*value_; }
  const T* operator->() const { return &*value_; }
  T& operator*() & { return *value_; }
  const T& operator*() const& { return *value_; }

 private:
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

#endif  // KESTREL_STATUS_H_
