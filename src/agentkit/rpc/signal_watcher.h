#pragma once

// Termination signals (SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGABRT).
//
// They are blocked in every thread and taken by one thread with sigwait, so
// a signal is handled as an ordinary event (the runner cancels its main
// token) instead of interrupting whatever thread the kernel picks. Blocking
// only works for threads created after the mask was set: the process entry
// calls BlockTerminationSignals() before anything starts a thread, and the
// runner calls it again on its own thread. SIGKILL cannot be caught or
// blocked and is not part of the set.

#include <pthread.h>
#include <signal.h>

#include <memory>
#include <mutex>
#include <vector>

namespace agentkit::rpc {

// The signals, in the order they are subscribed.
const std::vector<int>& TerminationSignals();

// Blocks the termination signals in the calling thread (and so in every
// thread it creates afterwards).
void BlockTerminationSignals();

// Where the runner's signal thread waits for a termination signal.
class SignalSource {
 public:
  virtual ~SignalSource() = default;
  // Blocks until a termination signal arrives (returns its number) or Stop
  // is called (returns 0).
  virtual int Wait() = 0;
  // Ends a Wait in progress, and every later one, with 0.
  virtual void Stop() = 0;
};

// The process's termination signals, taken with sigwait. The signals must be
// blocked in every thread (BlockTerminationSignals).
class SigwaitSignalSource : public SignalSource {
 public:
  int Wait() override;
  void Stop() override;

 private:
  std::mutex mu_;
  bool stopped_ = false;
  bool waiting_ = false;
  pthread_t waiter_{};
};

}  // namespace agentkit::rpc
