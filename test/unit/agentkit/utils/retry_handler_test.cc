/*
 * Drives the retry handler with an injected clock and waiter, so no test sleeps unless it means
 * to. Each Retry either refuses with ErrMaxRetries or grants a wait that doubles from the initial
 * interval up to the maximum. A quiet period longer than the last wait instead restarts at the
 * initial interval, with one retry counted. Update moves the reference point for that quiet
 * period, and Reset clears the count. Until runs the operation and, after each failure, calls
 * PreWait, Retry and the waiter, ending on success, on a refusal (after PreFail) or on a context
 * error.
 */
#include "agentkit/utils/retry_handler.h"

#include <gtest/gtest.h>

#include <chrono>
#include <vector>

namespace agentkit {
namespace {

using namespace std::chrono_literals;  // NOLINT(build/namespaces)
using Duration = RetryHandler::Duration;

// A clock that moves only when told to, shared by a handler and its test.
struct FakeClock {
  RetryHandler::TimePoint now = RetryHandler::TimePoint(std::chrono::hours(24 * 365 * 50));
  void Attach(RetryHandler& h) {
    // The lambda captures this, so the FakeClock must stay in place and outlive every handler
    // attached to it.
    h.SetClock([this] { return now; });
  }
};

RetryHandler RunnerHandler(FakeClock& clock) {
  // Allows 10 retries, with waits starting from 1 s and capped at 60 s.
  RetryHandler h = NewRetryHandler(10, 60s, 1s);
  clock.Attach(h);
  h.Reset();  // take lastEvent from the fake clock
  return h;
}

TEST(RetryHandlerTest, QuickFailuresEscalateThenRefuse) {
  FakeClock clock;
  RetryHandler h = RunnerHandler(clock);
  EXPECT_EQ(h.WaitTime(), Duration(1s));
  EXPECT_EQ(h.Retries(), 0u);
  // The first granted wait is already double the initial 1 s; 32 s doubled to 64 s is capped at 60
  // s and stays there.
  const std::vector<Duration> want = {2s, 4s, 8s, 16s, 32s, 60s, 60s, 60s, 60s, 60s};
  for (size_t i = 0; i < want.size(); ++i) {
    ASSERT_FALSE(h.Retry()) << "retry " << i + 1;
    EXPECT_EQ(h.WaitTime(), want[i]) << "retry " << i + 1;
    EXPECT_EQ(h.Retries(), i + 1);
    // The failure comes while the caller is still waiting.
    clock.now += h.WaitTime() / 2;
    // Update stamps a new reference time, so the next Retry sees no quiet period and keeps
    // escalating even though half the wait has passed.
    h.Update();
  }
  Error refused = h.Retry();
  EXPECT_EQ(refused, ErrMaxRetries);
  EXPECT_EQ(refused.Message(), "max retries reached");
  EXPECT_EQ(h.Retries(), 10u);
  EXPECT_EQ(h.WaitTime(), Duration(60s));  // a refusal changes nothing
}

TEST(RetryHandlerTest, ExhaustedStaysExhaustedUntilReset) {
  FakeClock clock;
  RetryHandler h = RunnerHandler(clock);
  // Ten quick retries use up the whole budget of 10.
  for (int i = 0; i < 10; ++i) ASSERT_FALSE(h.Retry());
  // However long the quiet period: the refusal comes first.
  for (auto quiet : {Duration(61s), Duration(24h)}) {
    clock.now += quiet;
    EXPECT_EQ(h.Retry(), ErrMaxRetries);
  }
  h.Reset();
  EXPECT_EQ(h.Retries(), 0u);
  // After Reset the first quick retry escalates again from 1 s to 2 s, as on a new handler.
  ASSERT_FALSE(h.Retry());
  EXPECT_EQ(h.WaitTime(), Duration(2s));
}

TEST(RetryHandlerTest, MaxZeroRefusesTheFirstRetry) {
  FakeClock clock;
  // With a maximum of 0, even the first Retry is refused and the count stays 0.
  RetryHandler h = NewRetryHandler(0, 60s, 1s);
  clock.Attach(h);
  EXPECT_EQ(h.Retry(), ErrMaxRetries);
  EXPECT_EQ(h.Retries(), 0u);
}

TEST(RetryHandlerTest, QuietPeriodLongerThanTheLastWaitStartsAfresh) {
  struct Case {
    const char* name;
    int escalations;     // quick retries before the measured one
    Duration quiet;      // time since the last event before the measured one
    Duration want_wait;  // wait granted by the measured retry
    uint64_t want_retries;
  };
  // Trace of the fourth case: 3 escalations grant 2, 4 and 8 s. A 9 s quiet period exceeds the 8 s
  // wait and restarts at 1 s with retries 1. An 8 s quiet period is not longer, so the wait
  // doubles to 16 s and retries becomes 4.
  const Case cases[] = {
      {"right after creation", 0, 0s, 2s, 1},
      {"1.5 s after creation", 0, 1500ms, 1s, 1},
      {"exactly the 1 s wait is not longer", 0, 1s, 2s, 1},
      {"after an 8 s wait, 9 s quiet", 3, 9s, 1s, 1},
      {"after an 8 s wait, 8 s quiet", 3, 8s, 16s, 4},
      {"after a 60 s wait, 61 s quiet", 6, 61s, 1s, 1},
  };
  // Each case gets its own clock and handler, so no state carries over between cases.
  for (const Case& c : cases) {
    FakeClock clock;
    RetryHandler h = RunnerHandler(clock);
    for (int i = 0; i < c.escalations; ++i) ASSERT_FALSE(h.Retry()) << c.name;
    clock.now += c.quiet;
    ASSERT_FALSE(h.Retry()) << c.name;
    EXPECT_EQ(h.WaitTime(), c.want_wait) << c.name;
    EXPECT_EQ(h.Retries(), c.want_retries) << c.name;
  }
}

TEST(RetryHandlerTest, AfterAFreshStartTheSequenceDoublesFromTheInitialInterval) {
  FakeClock clock;
  RetryHandler h = RunnerHandler(clock);
  for (int i = 0; i < 4; ++i) ASSERT_FALSE(h.Retry());  // 2, 4, 8, 16
  // 17 s of quiet exceeds the last 16 s wait, so the next Retry starts afresh at 1 s.
  clock.now += 17s;
  ASSERT_FALSE(h.Retry());
  EXPECT_EQ(h.WaitTime(), Duration(1s));
  ASSERT_FALSE(h.Retry());
  EXPECT_EQ(h.WaitTime(), Duration(2s));
  ASSERT_FALSE(h.Retry());
  EXPECT_EQ(h.WaitTime(), Duration(4s));
  // The fresh start counts 1, and the two escalations that follow make 3.
  EXPECT_EQ(h.Retries(), 3u);
}

TEST(RetryHandlerTest, UpdateMovesTheQuietPeriodReference) {
  FakeClock clock;
  RetryHandler h = RunnerHandler(clock);
  ASSERT_FALSE(h.Retry());  // 2 s
  clock.now += 10s;
  h.Update();  // activity: the next failure comes 1 s after it
  clock.now += 1s;
  ASSERT_FALSE(h.Retry());
  // Measured from the Update, only 1 s has passed, less than the 2 s wait, so the wait escalates
  // to 4 s; measured from the retry, 11 s would have restarted it at 1 s.
  EXPECT_EQ(h.WaitTime(), Duration(4s));
}

TEST(RetryHandlerTest, MaxIntervalBelowTwiceTheInitialCapsEveryWait) {
  FakeClock clock;
  // Doubling 1 s gives 2 s, already above the 1.5 s cap, so every granted wait equals the cap.
  RetryHandler h = NewRetryHandler(3, 1500ms, 1s);
  clock.Attach(h);
  h.Reset();
  for (int i = 0; i < 3; ++i) {
    ASSERT_FALSE(h.Retry());
    EXPECT_EQ(h.WaitTime(), Duration(1500ms));
  }
  EXPECT_EQ(h.Retry(), ErrMaxRetries);
}

TEST(RetryHandlerTest, HugeIntervalsDoNotOverflow) {
  FakeClock clock;
  // Doubling the initial max/3 goes past this cap, and doubling the cap itself would exceed
  // Duration::max(), so the waits must stay positive and no larger than the cap.
  const Duration max = Duration::max() / 2 + Duration(1);
  RetryHandler h = NewRetryHandler(3, max, Duration::max() / 3);
  clock.Attach(h);
  h.Reset();
  for (int i = 0; i < 3; ++i) {
    ASSERT_FALSE(h.Retry());
    EXPECT_GT(h.WaitTime(), Duration(0));
    EXPECT_LE(h.WaitTime(), max);
  }
}

// Until, with a fake clock and a waiter that records the waits and never
// sleeps.
struct UntilFixture {
  FakeClock clock;
  RetryHandler h;
  std::vector<Duration> waits;
  // Each PreWait call records the retry count passed to it together with the failure message.
  std::vector<std::pair<uint64_t, std::string>> pre_waits;
  std::vector<Error> pre_fails;
  int calls = 0;

  UntilFixture(uint64_t max_retries) : h(NewRetryHandler(max_retries, 60s, 1s)) {
    clock.Attach(h);
    // The waiter records the requested wait and returns at once with the context's error; a
    // background context has none, so the loop carries on.
    h.SetWaiter([this](const ContextPtr& ctx, Duration wait) {
      waits.push_back(wait);
      return ctx->Err();
    });
  }

  Retry Make(int failures, ContextPtr ctx = Context::Background()) {
    Retry r;
    r.Context = ctx;
    r.Execute = [this, failures](const ContextPtr&) {
      ++calls;
      // Calls up to failures fail with a numbered message, and every later call succeeds.
      return calls <= failures ? Errorf("failure {}", calls) : Error();
    };
    r.PreWait = [this](uint64_t retries, const Error& err) {
      pre_waits.emplace_back(retries, err.Message());
    };
    r.PreFail = [this](const Error& err) { pre_fails.push_back(err); };
    return r;
  }
};

TEST(RetryHandlerUntilTest, ImmediateSuccessCallsNoHook) {
  UntilFixture f(10);
  EXPECT_FALSE(f.h.Until(f.Make(0)));
  EXPECT_EQ(f.calls, 1);
  EXPECT_TRUE(f.pre_waits.empty());
  EXPECT_TRUE(f.pre_fails.empty());
  EXPECT_TRUE(f.waits.empty());
}

TEST(RetryHandlerUntilTest, RetriesUntilSuccess) {
  UntilFixture f(10);
  EXPECT_FALSE(f.h.Until(f.Make(2)));
  EXPECT_EQ(f.calls, 3);
  // Two failures give two escalating waits, and PreWait sees the retry count as it stood before
  // each Retry, 0 and then 1.
  EXPECT_EQ(f.waits, (std::vector<Duration>{2s, 4s}));
  ASSERT_EQ(f.pre_waits.size(), 2u);
  EXPECT_EQ(f.pre_waits[0], std::make_pair(uint64_t{0}, std::string("failure 1")));
  EXPECT_EQ(f.pre_waits[1], std::make_pair(uint64_t{1}, std::string("failure 2")));
  EXPECT_TRUE(f.pre_fails.empty());
}

TEST(RetryHandlerUntilTest, GivesUpWithMaxRetriesAfterPreFail) {
  UntilFixture f(3);
  // An exhausted handler is reset by Until.
  for (int i = 0; i < 3; ++i) ASSERT_FALSE(f.h.Retry());
  // The handler is already exhausted before Until starts.
  ASSERT_TRUE(f.h.Retry());

  Error err = f.h.Until(f.Make(100));
  EXPECT_EQ(err, ErrMaxRetries);
  // Three granted retries allow four calls. The fourth failure gets PreWait with 3, then Retry
  // refuses, PreFail receives ErrMaxRetries, and Until returns it without waiting.
  EXPECT_EQ(f.calls, 4);
  EXPECT_EQ(f.waits, (std::vector<Duration>{2s, 4s, 8s}));
  ASSERT_EQ(f.pre_waits.size(), 4u);
  EXPECT_EQ(f.pre_waits.back().first, 3u);
  ASSERT_EQ(f.pre_fails.size(), 1u);
  EXPECT_EQ(f.pre_fails[0], ErrMaxRetries);
}

TEST(RetryHandlerUntilTest, SlowFailuresNeverExhaustTheHandler) {
  UntilFixture f(2);
  Retry r = f.Make(5);
  auto execute = r.Execute;
  // Each attempt takes longer than the wait before it: every retry is a
  // fresh retry 1 of 1 s.
  r.Execute = [&](const ContextPtr& ctx) {
    // 90 s exceeds even the 60 s cap, so every Retry sees a quiet period longer than its last
    // wait.
    f.clock.now += 90s;
    return execute(ctx);
  };
  EXPECT_FALSE(f.h.Until(r));
  // Five failures against a limit of 2 still end in success on the sixth call, because the retry
  // count never passes 1.
  EXPECT_EQ(f.calls, 6);
  EXPECT_EQ(f.waits, (std::vector<Duration>(5, Duration(1s))));
}

TEST(RetryHandlerUntilTest, CancellationDuringTheWaitEndsTheLoop) {
  // The real waiter: the token is cancelled by the operation itself, so the
  // hour-long wait ends at once.
  RetryHandler h = NewRetryHandler(10, 2h, 1h);
  ContextPtr ctx = Context::WithCancel(Context::Background());
  int calls = 0;
  bool pre_fail = false;
  Retry r;
  r.Context = ctx;
  r.Execute = [&](const ContextPtr& given) {
    EXPECT_EQ(given, ctx);
    ++calls;
    // Cancelling before returning the failure makes the real waiter's first wait, 2 h after
    // doubling 1 h, end with ErrCanceled.
    ctx->Cancel();
    return Error::New("down");
  };
  r.PreFail = [&](const Error&) { pre_fail = true; };
  EXPECT_EQ(h.Until(r), ErrCanceled);
  EXPECT_EQ(calls, 1);
  // A context error ends Until without PreFail, which only follows a refusal.
  EXPECT_FALSE(pre_fail);
}

TEST(RetryHandlerUntilTest, DeadlineDuringTheWaitEndsTheLoop) {
  RetryHandler h = NewRetryHandler(10, 2h, 1h);
  Retry r;
  // The 5 ms deadline runs out long before the first granted wait of 2 h, so the real waiter
  // returns ErrDeadlineExceeded.
  r.Context = Context::WithTimeout(Context::Background(), 5ms);
  r.Execute = [](const ContextPtr&) { return Error::New("down"); };
  EXPECT_EQ(h.Until(r), ErrDeadlineExceeded);
}

TEST(RetryHandlerUntilTest, RealWaitsWithShortIntervals) {
  RetryHandler h = NewRetryHandler(3, 4ms, 1ms);
  int calls = 0;
  Retry r;  // no token: never cancelled
  r.Execute = [&](const ContextPtr& ctx) {
    // Until hands the operation a context even when the Retry has none.
    EXPECT_TRUE(ctx);
    return ++calls < 3 ? Error::New("down") : Error();
  };
  EXPECT_FALSE(h.Until(r));
  EXPECT_EQ(calls, 3);
}

TEST(RetryHandlerUntilTest, MissingOperationIsAnError) {
  RetryHandler h = NewRetryHandler(3, 4ms, 1ms);
  // A Retry with no Execute yields an error instead of running anything.
  EXPECT_TRUE(h.Until(Retry{}));
}

}  // namespace
}  // namespace agentkit
