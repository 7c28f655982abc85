#pragma once

// Cancellation tokens.
//
// Tokens nest: cancelling a token cancels every token derived from it. A token
// may carry a deadline, after which it cancels itself with
// ErrDeadlineExceeded. Waiting on a token is bounded or unbounded; callbacks
// registered with OnDone run once, on the cancelling thread (or at once when
// the token is already done), and must not block.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "agentkit/errors.h"

namespace agentkit {

extern const Error ErrCanceled;          // "context canceled"
extern const Error ErrDeadlineExceeded;  // "context deadline exceeded"

class Context;
using ContextPtr = std::shared_ptr<Context>;

class Context : public std::enable_shared_from_this<Context> {
 public:
  using Clock = std::chrono::steady_clock;

  // A root token that is never cancelled by itself.
  static ContextPtr Background();
  // A child of `parent` that can be cancelled on its own.
  static ContextPtr WithCancel(const ContextPtr& parent);
  // A child that cancels itself after `timeout` (or earlier with its parent).
  static ContextPtr WithTimeout(const ContextPtr& parent, Clock::duration timeout);
  static ContextPtr WithDeadline(const ContextPtr& parent, Clock::time_point deadline);

  ~Context();
  Context(const Context&) = delete;
  Context& operator=(const Context&) = delete;

  // Cancels this token and its children with ErrCanceled. Idempotent.
  void Cancel();

  bool Done() const;
  // ErrCanceled or ErrDeadlineExceeded once done; no error before.
  Error Err() const;
  std::optional<Clock::time_point> Deadline() const;

  // Blocks until the token is done.
  void Wait() const;
  // Blocks until the token is done or `timeout` passed; true when done.
  bool WaitFor(Clock::duration timeout) const;

  // Runs `fn` once when the token is done (at once if it already is).
  // Returns an id for RemoveOnDone; 0 when `fn` already ran.
  uint64_t OnDone(std::function<void()> fn);
  void RemoveOnDone(uint64_t id);

 private:
  Context() = default;
  static ContextPtr MakeChild(const ContextPtr& parent);
  void CancelWith(const Error& err);

  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  Error err_;
  std::optional<Clock::time_point> deadline_;
  std::vector<std::weak_ptr<Context>> children_;
  std::map<uint64_t, std::function<void()>> callbacks_;
  uint64_t next_callback_id_ = 1;
  // Parent link: kept so a child can unregister its callback from the parent.
  std::weak_ptr<Context> parent_;
  uint64_t parent_callback_id_ = 0;
  uint64_t timer_id_ = 0;
};

}  // namespace agentkit
