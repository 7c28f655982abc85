#include "agentkit/rpc/signal_watcher.h"

#include <cerrno>

namespace agentkit::rpc {

namespace {

sigset_t TerminationSet() {
  sigset_t set;
  sigemptyset(&set);
  for (int sig : TerminationSignals()) sigaddset(&set, sig);
  return set;
}

}  // namespace

const std::vector<int>& TerminationSignals() {
  static const std::vector<int> signals = {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGABRT};
  return signals;
}

void BlockTerminationSignals() {
  sigset_t set = TerminationSet();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

int SigwaitSignalSource::Wait() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (stopped_) return 0;
    waiting_ = true;
    waiter_ = pthread_self();
  }
  const sigset_t set = TerminationSet();
  for (;;) {
    int sig = 0;
    const int rc = sigwait(&set, &sig);
    std::lock_guard<std::mutex> lock(mu_);
    if (stopped_) {
      // Woken by Stop (or a signal that came with it: the runner is ending
      // anyway).
      waiting_ = false;
      return 0;
    }
    if (rc == 0) {
      waiting_ = false;
      return sig;
    }
    // EINTR and friends: wait again.
  }
}

void SigwaitSignalSource::Stop() {
  std::lock_guard<std::mutex> lock(mu_);
  if (stopped_) return;
  stopped_ = true;
  // sigwait cannot be interrupted otherwise: a signal of the set sent to the
  // waiting thread alone wakes it, and the flag tells it apart from a real
  // one. It never reaches another thread.
  if (waiting_) pthread_kill(waiter_, SIGTERM);
}

}  // namespace agentkit::rpc
