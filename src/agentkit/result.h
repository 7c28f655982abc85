#pragma once

// Result<T>: a value or an Error, the return type of operations that produce
// something and may fail. No exceptions cross module boundaries.

#include <cassert>
#include <optional>
#include <utility>

#include "agentkit/errors.h"

namespace agentkit {

template <typename T>
class Result {
 public:
  Result(T value) : value_(std::move(value)) {}  // NOLINT(runtime/explicit)
  Result(Error error) : error_(std::move(error)) { assert(error_); }  // NOLINT(runtime/explicit)

  bool ok() const { return !error_; }
  explicit operator bool() const { return ok(); }

  const Error& error() const { return error_; }

  T& value() & { return *value_; }
  const T& value() const& { return *value_; }
  T&& value() && { return std::move(*value_); }

  T* operator->() { return &*value_; }
  const T* operator->() const { return &*value_; }
  T& operator*() & { return *value_; }
  const T& operator*() const& { return *value_; }

 private:
  std::optional<T> value_;
  Error error_;
};

}  // namespace agentkit
