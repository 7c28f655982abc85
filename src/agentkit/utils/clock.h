#pragma once

// The framework's clock.
//
// Every point in time the framework reads (retry handler, runner) and every
// timestamp the agent sends comes from Now(). It defaults to the system clock;
// tests swap it for a fake one with SetNow so that time-dependent logic runs
// without sleeping.

#include <chrono>
#include <cstdint>

namespace agentkit {

using NowFunc = std::chrono::system_clock::time_point (*)();

// The current time as read from the installed clock.
std::chrono::system_clock::time_point Now();

// Installs `fn` as the clock and returns the previous one; nullptr restores
// the system clock. A plain function pointer (stored atomically) keeps Now()
// cheap on the hot path and safe to swap while other threads read it; a fake
// clock keeps its state in a static or global variable.
NowFunc SetNow(NowFunc fn);

// Now, in milliseconds since the Unix epoch, truncated toward zero.
int64_t UnixMilli();

// Converts a point in time into milliseconds since the Unix epoch, truncated
// toward zero (also for points before the epoch).
int64_t ToUnixMilli(std::chrono::system_clock::time_point t);

}  // namespace agentkit
