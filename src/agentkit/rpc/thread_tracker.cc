#include "agentkit/rpc/thread_tracker.h"

#include <system_error>
#include <thread>
#include <utility>

namespace agentkit {

bool ThreadTracker::Spawn(std::function<void()> fn) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    ++running_;
  }
  try {
    std::thread([self = shared_from_this(), fn = std::move(fn)]() mutable {
      fn();
      // Release what the function captured before the thread counts as ended,
      // so that a waiter sees its resources gone too.
      fn = nullptr;
      {
        std::lock_guard<std::mutex> lock(self->mu_);
        --self->running_;
      }
      self->cv_.notify_all();
    }).detach();
  } catch (const std::system_error&) {
    {
      std::lock_guard<std::mutex> lock(mu_);
      --running_;
    }
    cv_.notify_all();
    return false;
  }
  return true;
}

size_t ThreadTracker::Running() const {
  std::lock_guard<std::mutex> lock(mu_);
  return running_;
}

bool ThreadTracker::WaitIdle(std::chrono::milliseconds timeout) const {
  std::unique_lock<std::mutex> lock(mu_);
  return cv_.wait_for(lock, timeout, [this] { return running_ == 0; });
}

}  // namespace agentkit
