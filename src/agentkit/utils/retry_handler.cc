/*
 * Tracks a back-off wait that doubles on failures in quick succession and returns to the initial
 * interval after a quiet period longer than the last granted wait. Retry makes that decision,
 * Update and Reset stamp the last activity through an optional injected clock, and Until drives an
 * operation through Execute, Retry and a cancellable wait.
 */
#include "agentkit/utils/retry_handler.h"

#include <algorithm>
#include <utility>

#include "agentkit/utils/clock.h"

namespace agentkit {

const Error ErrMaxRetries = Error::New("max retries reached");

RetryHandler::RetryHandler(uint64_t max_retries, Duration max_interval, Duration initial_interval)
    : max_retries_(max_retries),
      initial_interval_(initial_interval),
      wait_time_(initial_interval),
      next_wait_time_(initial_interval),
      max_interval_(max_interval) {
  Reset();
}

void RetryHandler::SetClock(NowFn now) { now_ = std::move(now); }

void RetryHandler::SetWaiter(WaitFn wait) { wait_ = std::move(wait); }

RetryHandler::TimePoint RetryHandler::ReadNow() const { return now_ ? now_() : Now(); }

// With a 60 s maximum, 40 s exceeds 30 s and yields 60 s at once, while 16 s doubles to 32 s.
RetryHandler::Duration RetryHandler::CalculateNext(Duration from) const {
  // Doubling is capped before it happens so that huge intervals cannot
  // overflow the tick count.
  if (from > max_interval_ / 2) return max_interval_;
  return std::min(from * 2, max_interval_);
}

void RetryHandler::Reset() {
  retries_ = 0;
  wait_time_ = initial_interval_;
  next_wait_time_ = CalculateNext(initial_interval_);
  last_event_ = ReadNow();
}

void RetryHandler::Update() { last_event_ = ReadNow(); }

Error RetryHandler::Retry() {
  // The refusal comes before the quiet-period rule: an exhausted handler
  // stays exhausted until it is reset explicitly.
  if (retries_ >= max_retries_) return ErrMaxRetries;
  // Starting afresh zeroes the count before the increment below, so this grant counts as the first
  // and uses the initial interval.
  if (ReadNow() - last_event_ > wait_time_) {
    Reset();
  } else {
    wait_time_ = next_wait_time_;
  }
  ++retries_;
  next_wait_time_ = CalculateNext(wait_time_);
  return {};
}

Error RetryHandler::Until(const agentkit::Retry& retry) {
  if (!retry.Execute) return Errorf("retry: no operation to run");
  ContextPtr ctx = retry.Context ? retry.Context : Context::Background();
  Reset();
  Error refusal;
  for (;;) {
    // Stamping before each attempt measures the quiet period from the attempt's start, so an
    // attempt that runs longer than the current wait restarts the back-off at the initial
    // interval.
    Update();
    Error err = retry.Execute(ctx);
    if (!err) return {};
    if (retry.PreWait) retry.PreWait(retries_, err);
    refusal = Retry();
    if (refusal) break;
    Error cancelled;
    if (wait_) {
      // A true result from WaitFor is taken as the token ending the wait; its Err() is returned
      // without calling PreFail.
      cancelled = wait_(ctx, wait_time_);
    } else if (ctx->WaitFor(wait_time_)) {
      cancelled = ctx->Err();
    }
    if (cancelled) return cancelled;
  }
  if (retry.PreFail) retry.PreFail(refusal);
  return refusal;
}

}  // namespace agentkit
