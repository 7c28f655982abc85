/*
 * Blocks SIGINT, SIGTERM, SIGHUP and SIGQUIT in the calling thread's mask, which threads created
 * later inherit. A thread can then take one of these signals synchronously, either without limit
 * or until a deadline.
 */
#include "termination_signals.h"

#include <pthread.h>
#include <signal.h>

namespace simtools {

namespace {

sigset_t TerminationSet() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGHUP);
  sigaddset(&set, SIGQUIT);
  return set;
}

}  // namespace

void BlockTerminationSignals() {
  sigset_t set = TerminationSet();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

int WaitForTerminationSignal() {
  sigset_t set = TerminationSet();
  int signal = 0;
  // sigwait reports errors by its return value; the loop retries until a signal arrives.
  while (sigwait(&set, &signal) != 0) {
  }
  return signal;
}

int WaitForTerminationSignal(std::chrono::milliseconds timeout) {
  sigset_t set = TerminationSet();
  // The remaining time is recomputed on each pass, so interruptions never stretch the deadline.
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (true) {
    const auto left = deadline - std::chrono::steady_clock::now();
    if (left <= std::chrono::nanoseconds::zero()) return 0;
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(left).count();
    timespec ts{static_cast<time_t>(ns / 1000000000), static_cast<long>(ns % 1000000000)};
    const int signal = sigtimedwait(&set, nullptr, &ts);
    if (signal > 0) return signal;
    // EINTR (another signal) or EAGAIN (time-out): the loop decides.
  }
}

}  // namespace simtools
