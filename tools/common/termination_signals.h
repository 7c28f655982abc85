#pragma once

// Termination signals for the simulators: blocked in every thread at start,
// then awaited by the main thread with sigwait, so that shutdown runs as
// ordinary code instead of inside a signal handler.

#include <chrono>

namespace simtools {

// Call before any thread is created.
void BlockTerminationSignals();
// Waits for SIGINT, SIGTERM, SIGHUP or SIGQUIT and returns its number.
int WaitForTerminationSignal();
// The same, but gives up after `timeout` and returns 0.
int WaitForTerminationSignal(std::chrono::milliseconds timeout);

}  // namespace simtools
