#pragma once

// RetryHandler: exponential back-off with a bound on the wait and on the
// number of consecutive retries.
//
// Each Retry grants the next attempt and a wait (WaitTime) or refuses with
// ErrMaxRetries. A failure that comes sooner after the last reported activity
// (Update) than the last granted wait doubles the wait, up to the maximum
// interval; a later one starts afresh at the initial interval. Once
// exhausted, the handler refuses until Reset (or Until) resets it.
//
// With 10 retries, 1 s initial and 60 s maximum, failures in quick succession
// are granted 2, 4, 8, 16, 32, 60, 60, 60, 60, 60 s and then refused.
//
// A handler is used by one thread at a time; it has no lock.

#include <chrono>
#include <cstdint>
#include <functional>

#include "agentkit/context.h"
#include "agentkit/errors.h"

namespace agentkit {

// The handler's refusal: "max retries reached".
extern const Error ErrMaxRetries;

// An operation for RetryHandler::Until.
struct Retry {
  // The operation; given the token, returns no error on success.
  std::function<Error(const ContextPtr&)> Execute;
  // Cancels the loop (also while waiting). No token means "never cancelled".
  ContextPtr Context;
  // Optional: called with the retries granted so far and the error, before
  // each retry decision.
  std::function<void(uint64_t retries, const Error& err)> PreWait;
  // Optional: called with the refusal when the handler gives up.
  std::function<void(const Error& err)> PreFail;
};

class RetryHandler {
 public:
  using Duration = std::chrono::nanoseconds;
  using TimePoint = std::chrono::system_clock::time_point;
  // Reads the current time; defaults to the framework clock agentkit::Now().
  using NowFn = std::function<TimePoint()>;
  // Waits `wait` or until `ctx` is done; returns ctx's error when it ended
  // the wait, no error otherwise. Defaults to Context::WaitFor.
  using WaitFn = std::function<Error(const ContextPtr& ctx, Duration wait)>;

  // Note the order: the maximum interval comes before the initial one.
  RetryHandler(uint64_t max_retries, Duration max_interval, Duration initial_interval);

  // Replace the clock and the wait of Until (tests run without sleeping).
  // nullptr restores the default.
  void SetClock(NowFn now);
  void SetWaiter(WaitFn wait);

  // Grants the next attempt (the caller then waits WaitTime()) or refuses
  // with ErrMaxRetries, changing nothing.
  Error Retry();
  // The wait granted by the last Retry.
  Duration WaitTime() const { return wait_time_; }
  // Retries granted since the last reset.
  uint64_t Retries() const { return retries_; }
  // Records now as the last activity.
  void Update();
  // Returns to the initial state.
  void Reset();

  // Resets the handler, then runs retry.Execute until it succeeds (no error),
  // the handler refuses (ErrMaxRetries, after PreFail) or the token is
  // cancelled while waiting (the token's error).
  Error Until(const agentkit::Retry& retry);

 private:
  TimePoint ReadNow() const;
  Duration CalculateNext(Duration from) const;

  uint64_t retries_ = 0;
  uint64_t max_retries_;
  Duration initial_interval_;
  Duration wait_time_;
  Duration next_wait_time_;
  Duration max_interval_;
  TimePoint last_event_;

  NowFn now_;
  WaitFn wait_;
};

// A handler in its initial state (see RetryHandler's constructor).
inline RetryHandler NewRetryHandler(uint64_t max_retries, RetryHandler::Duration max_interval,
                                    RetryHandler::Duration initial_interval) {
  return RetryHandler(max_retries, max_interval, initial_interval);
}

}  // namespace agentkit
