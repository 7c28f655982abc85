#pragma once

// ThreadTracker counts the short-lived threads of the gateway link (command
// stream threads, action replay workers) that are not joined by their
// starter, so that the runner can wait for them before it returns.
//
// Those threads are detached on purpose: a connection ends while an agent
// handler may still run on its stream thread, and the runner must go on
// (close the agent, reconnect) without waiting for that handler. Everything
// such a thread uses is owned by shared pointers it holds itself.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>

namespace agentkit {

class ThreadTracker : public std::enable_shared_from_this<ThreadTracker> {
 public:
  static std::shared_ptr<ThreadTracker> New() {
    return std::shared_ptr<ThreadTracker>(new ThreadTracker());
  }

  // Runs `fn` on a new detached thread, counted until `fn` returns. False
  // (and `fn` not run) when the system refuses another thread.
  bool Spawn(std::function<void()> fn);

  // Threads started by Spawn that have not finished yet.
  size_t Running() const;

  // Waits until no tracked thread runs; false when `timeout` passed first.
  bool WaitIdle(std::chrono::milliseconds timeout) const;

 private:
  ThreadTracker() = default;

  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  size_t running_ = 0;
};

using ThreadTrackerPtr = std::shared_ptr<ThreadTracker>;

}  // namespace agentkit
