#pragma once

// BoundedQueue: a small thread-safe FIFO with a fixed capacity whose blocking
// operations also end when a cancellation token is done. The runner's
// runtime-error queue (capacity 1) and each connection's status queue
// (capacity 3) are instances.

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "agentkit/context.h"

namespace agentkit {

template <typename T>
class BoundedQueue : public std::enable_shared_from_this<BoundedQueue<T>> {
 public:
  static std::shared_ptr<BoundedQueue> New(size_t capacity) {
    return std::shared_ptr<BoundedQueue>(new BoundedQueue(capacity));
  }

  // Adds `value` when there is room; never blocks. False when full.
  bool TryPut(T value) {
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (items_.size() >= capacity_) return false;
      items_.push_back(std::move(value));
    }
    cv_.notify_all();
    return true;
  }

  // Adds `value`, waiting for room. False when `cancel` is done first.
  bool Put(T value, const ContextPtr& cancel) {
    {
      Waker waker(this, cancel);
      std::unique_lock<std::mutex> lock(mu_);
      cv_.wait(lock, [&] { return items_.size() < capacity_ || (cancel && cancel->Done()); });
      if (items_.size() >= capacity_) return false;
      items_.push_back(std::move(value));
    }
    cv_.notify_all();
    return true;
  }

  // Takes the oldest item, waiting for one. Items already queued are handed
  // out even when `cancel` is done; nothing once it is done and the queue is
  // empty.
  std::optional<T> Take(const ContextPtr& cancel) {
    std::optional<T> out;
    {
      Waker waker(this, cancel);
      std::unique_lock<std::mutex> lock(mu_);
      cv_.wait(lock, [&] { return !items_.empty() || (cancel && cancel->Done()); });
      if (items_.empty()) return std::nullopt;
      out.emplace(std::move(items_.front()));
      items_.pop_front();
    }
    cv_.notify_all();
    return out;
  }

  std::optional<T> TryTake() {
    std::optional<T> out;
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (items_.empty()) return std::nullopt;
      out.emplace(std::move(items_.front()));
      items_.pop_front();
    }
    cv_.notify_all();
    return out;
  }

  size_t Size() const {
    std::lock_guard<std::mutex> lock(mu_);
    return items_.size();
  }
  size_t Capacity() const { return capacity_; }

 private:
  explicit BoundedQueue(size_t capacity) : capacity_(capacity) {}

  // Wakes the waiters when the token is done, for as long as a wait lasts.
  // Created before mu_ is taken (the callback runs at once, on this thread,
  // when the token is already done). The callback notifies under mu_, so a
  // cancellation between the waiter's predicate check and its sleep cannot be
  // missed.
  class Waker {
   public:
    Waker(BoundedQueue* q, const ContextPtr& ctx) : ctx_(ctx) {
      if (!ctx_) return;
      std::weak_ptr<BoundedQueue> weak = q->weak_from_this();
      id_ = ctx_->OnDone([weak] {
        if (auto self = weak.lock()) {
          std::lock_guard<std::mutex> lock(self->mu_);
          self->cv_.notify_all();
        }
      });
    }
    ~Waker() {
      if (ctx_ && id_ != 0) ctx_->RemoveOnDone(id_);
    }
    Waker(const Waker&) = delete;
    Waker& operator=(const Waker&) = delete;

   private:
    ContextPtr ctx_;
    uint64_t id_ = 0;
  };

  const size_t capacity_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<T> items_;
};

}  // namespace agentkit
