/*
 * Checks the replaceable clock: SetNow installs a time source and returns the previous one,
 * nullptr brings back the system clock, and UnixMilli and ToUnixMilli turn time points into whole
 * milliseconds since the epoch, cutting off any fraction toward zero.
 */
#include "agentkit/utils/clock.h"

#include <gtest/gtest.h>

#include <chrono>

namespace agentkit {
namespace {

using std::chrono::system_clock;

system_clock::time_point FixedNow() {
  return system_clock::time_point(std::chrono::nanoseconds(1'614'935'223'042'999'999));
}

TEST(ClockTest, UnixMilliReadsTheInstalledClockAndTruncates) {
  NowFunc previous = SetNow(&FixedNow);
  EXPECT_EQ(Now(), FixedNow());
  EXPECT_EQ(UnixMilli(), 1'614'935'223'042);  // .042999999 s → 42 ms, not 43
  // Puts back the clock found at the start so later tests read whatever was installed before.
  SetNow(previous);
}

TEST(ClockTest, SetNowNullRestoresTheSystemClock) {
  SetNow(&FixedNow);
  SetNow(nullptr);
  // The system clock is read before and after UnixMilli, so once the fake is gone the result must
  // fall between the two readings.
  const int64_t before = ToUnixMilli(system_clock::now());
  const int64_t now = UnixMilli();
  const int64_t after = ToUnixMilli(system_clock::now());
  EXPECT_LE(before, now);
  EXPECT_LE(now, after);
}

TEST(ClockTest, ToUnixMilliTruncatesTowardZero) {
  struct Case {
    int64_t nanos;
    int64_t millis;
  };
  // Negative instants truncate toward zero too: -1,500,000 ns gives -1, not -2.
  for (const Case& c : {Case{0, 0}, Case{999'999, 0}, Case{1'000'000, 1}, Case{-1, 0},
                        Case{-1'500'000, -1}, Case{-2'000'000, -2}}) {
    EXPECT_EQ(ToUnixMilli(system_clock::time_point(std::chrono::nanoseconds(c.nanos))), c.millis)
        << c.nanos;
  }
}

}  // namespace
}  // namespace agentkit
