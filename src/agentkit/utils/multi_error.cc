/*
 * Collects errors under a reader-writer lock: Append holds it exclusively, while Empty, Errors and
 * Error share it. Format builds the listing from any vector without locking, so Return first
 * copies the list through Errors and then formats that copy outside the lock, giving the aggregate
 * a message and members from the same snapshot.
 */
#include "agentkit/utils/multi_error.h"

#include <fmt/format.h>

#include <algorithm>
#include <mutex>

namespace agentkit {

// Skipping "no error" values keeps Empty() true until a real failure is added.
void MultiError::Append(const agentkit::Error& err) {
  if (!err) return;
  std::unique_lock lock(mtx_);
  errors_.push_back(err);
}

void MultiError::Append(std::initializer_list<agentkit::Error> errs) {
  std::unique_lock lock(mtx_);
  for (const auto& err : errs) {
    if (err) errors_.push_back(err);
  }
}

bool MultiError::Empty() const {
  std::shared_lock lock(mtx_);
  return errors_.empty();
}

std::vector<agentkit::Error> MultiError::Errors() const {
  std::shared_lock lock(mtx_);
  return errors_;
}

std::string MultiError::Format(const std::vector<agentkit::Error>& errs) {
  if (errs.empty()) return {};
  if (errs.size() == 1) return errs.front().Message();
  // Sort pointers to the messages, not the shared list: readers holding the
  // shared lock never see it reordered.
  std::vector<const std::string*> msgs;
  msgs.reserve(errs.size());
  for (const auto& err : errs) msgs.push_back(&err.Message());
  // Messages compare as std::string bytes, so "B" sorts before "a"; stable sorting keeps equal
  // messages in the order they were added.
  std::stable_sort(msgs.begin(), msgs.end(),
                   [](const std::string* a, const std::string* b) { return *a < *b; });
  std::string out = fmt::format("{} Errors:", errs.size());
  for (size_t i = 0; i < msgs.size(); ++i) {
    // With {:>2}, positions 1 to 9 get a leading space ("\n 1: a") and 10 onward fill both columns
    // ("\n10: ...").
    fmt::format_to(std::back_inserter(out), "\n{:>2}: {}", i + 1, *msgs[i]);
  }
  return out;
}

std::string MultiError::Error() const {
  std::shared_lock lock(mtx_);
  return Format(errors_);
}

agentkit::Error MultiError::Return() const {
  std::vector<agentkit::Error> copy = Errors();
  if (copy.empty()) return {};
  std::string message = Format(copy);
  return agentkit::Error::Aggregate(std::move(message), std::move(copy));
}

}  // namespace agentkit
