#pragma once

// Error values of the agent framework.
//
// An Error is an immutable, cheaply copied value: a shared pointer to its
// message, an optional cause and, for aggregates, the collected errors. The
// default-constructed Error means "no error". Catalogue entries are created
// once and compared by identity, so `err == ErrNotFound` (or
// `err.Is(ErrNotFound)` to look through added context) tells the kind.

#include <fmt/format.h>

#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace agentkit {

class Error {
 public:
  Error() = default;

  // A new error with the given message.
  static Error New(std::string message);
  // A new error with `message` that keeps `cause` reachable through Is/Cause.
  static Error Wrap(std::string message, Error cause);
  // An aggregate error: its message is given, its members stay reachable.
  static Error Aggregate(std::string message, std::vector<Error> members);

  // True when this holds an error.
  explicit operator bool() const { return impl_ != nullptr; }
  bool ok() const { return impl_ == nullptr; }

  // The message; the empty text for "no error".
  const std::string& Message() const;
  // The cause added with Wrap; no error when there is none.
  Error Cause() const;
  // The members of an aggregate error (empty otherwise).
  const std::vector<Error>& Members() const;

  // True when this error or any error in its cause chain is `target`
  // (identity, not text).
  bool Is(const Error& target) const;

  // Identity comparison.
  friend bool operator==(const Error& a, const Error& b) { return a.impl_ == b.impl_; }

 private:
  struct Impl {
    std::string message;
    std::shared_ptr<const Impl> cause;
    std::vector<Error> members;
  };
  explicit Error(std::shared_ptr<const Impl> impl) : impl_(std::move(impl)) {}

  std::shared_ptr<const Impl> impl_;
};

// Formats a message; `{}` prints every value in its plain text form.
template <typename... Args>
Error Errorf(fmt::format_string<Args...> format, Args&&... args) {
  return Error::New(fmt::format(format, std::forward<Args>(args)...));
}

// Formats a message in front of a cause and keeps the cause reachable.
// The format must print the cause itself where it wants its text, e.g.
// WrapErrorf(err, "error loading config file: {}", err).
template <typename... Args>
Error WrapErrorf(Error cause, fmt::format_string<Args...> format, Args&&... args) {
  return Error::Wrap(fmt::format(format, std::forward<Args>(args)...), std::move(cause));
}

// The framework's catalogue of error values with fixed messages.
extern const Error ErrUnknownDataType;
extern const Error ErrNotFound;
extern const Error ErrInvalidMessage;
extern const Error ErrAlreadyExists;
extern const Error ErrWrongVersion;
extern const Error ErrNotSupported;
extern const Error ErrNotConfigured;
extern const Error ErrInvalidAddress;
extern const Error ErrInvalidValue;
extern const Error ErrTimedOut;
extern const Error ErrConfigNotFound;
extern const Error ErrConfigEmpty;
extern const Error ErrDeviceNotCreated;
extern const Error ErrDeviceNotConnected;
extern const Error ErrIdNotFound;
extern const Error ErrPropDoesNotExist;
extern const Error ErrPropDeleteNotAllowed;
extern const Error ErrCacheAlreadyInitialized;
extern const Error ErrMissingId;
extern const Error ErrMissingToken;
extern const Error ErrMissingType;
extern const Error ErrMissingGateway;
extern const Error ErrMissingCA;
extern const Error ErrInvalidCertificates;
extern const Error ErrAppendingCertificate;
extern const Error ErrMissingCommunicationStatus;

}  // namespace agentkit

// Lets fmt print an Error as its message, so `{}` works as the plain text form.
template <>
struct fmt::formatter<agentkit::Error> : fmt::formatter<std::string_view> {
  template <typename FormatContext>
  auto format(const agentkit::Error& err, FormatContext& ctx) const {
    return fmt::formatter<std::string_view>::format(err.Message(), ctx);
  }
};
