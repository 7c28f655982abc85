#include "agentkit/utils/clock.h"

#include <atomic>

namespace agentkit {

namespace {

std::chrono::system_clock::time_point SystemNow() { return std::chrono::system_clock::now(); }

std::atomic<NowFunc> current_now{&SystemNow};

}  // namespace

std::chrono::system_clock::time_point Now() {
  return current_now.load(std::memory_order_acquire)();
}

NowFunc SetNow(NowFunc fn) {
  return current_now.exchange(fn != nullptr ? fn : &SystemNow, std::memory_order_acq_rel);
}

int64_t ToUnixMilli(std::chrono::system_clock::time_point t) {
  // duration_cast truncates toward zero, as integer division of the
  // nanosecond count by one million does.
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch());
  return static_cast<int64_t>(ns.count() / 1'000'000);
}

int64_t UnixMilli() { return ToUnixMilli(Now()); }

}  // namespace agentkit
