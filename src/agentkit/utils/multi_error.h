#pragma once

// MultiError collects the failures of a batch into one error.
//
// Its message is empty without errors, the one error's message for a single
// error, and otherwise a listing sorted by message:
//   "2 Errors:\n 1: a\n 2: b"
// (positions right-aligned in two columns, no line feed at the end).
// It may be filled and read from several threads at once.

#include <initializer_list>
#include <shared_mutex>
#include <string>
#include <vector>

#include "agentkit/errors.h"

namespace agentkit {

class MultiError {
 public:
  MultiError() = default;
  MultiError(const MultiError&) = delete;
  MultiError& operator=(const MultiError&) = delete;

  // Adds each given error that is present; "no error" values are skipped.
  void Append(const agentkit::Error& err);
  void Append(std::initializer_list<agentkit::Error> errs);
  template <typename... Errs>
  void Append(const agentkit::Error& first, const agentkit::Error& second, const Errs&... rest) {
    Append({first, second, rest...});
  }

  // True when no error has been added.
  bool Empty() const;

  // No error when none has been added; otherwise a new aggregate Error whose
  // message is the listing and whose Members() are the errors collected so far
  // in the order they were added. Later additions do not change it.
  agentkit::Error Return() const;

  // The listing described above.
  std::string Error() const;

  // A copy of the errors collected so far, in the order they were added.
  std::vector<agentkit::Error> Errors() const;

  // The listing for the given errors (exposed for the aggregate's message).
  static std::string Format(const std::vector<agentkit::Error>& errs);

 private:
  mutable std::shared_mutex mtx_;
  std::vector<agentkit::Error> errors_;
};

}  // namespace agentkit
