/*
 * Runs queued tasks on a fixed set of threads. The constructor binds each thread to a lane. Submit
 * counts a task as outstanding and then queues it, Run takes tasks off its lane and counts each
 * one done, and Shutdown stops the lanes, drops what is queued and joins. The outstanding count,
 * kept under idle_mu_, is what WaitIdle waits on.
 */
#include "agent/worker_pool.h"

#include <exception>

#include "agentkit/logger.h"

namespace agent {

WorkerPool::WorkerPool(std::string name, size_t workers, size_t capacity, Mode mode)
    : name_(std::move(name)), capacity_(capacity == 0 ? 1 : capacity) {
  if (workers == 0) workers = 1;
  // A shared pool has one lane that every thread waits on; a keyed pool pairs each thread with a
  // lane of its own.
  size_t lanes = mode == Mode::kKeyed ? workers : 1;
  for (size_t i = 0; i < lanes; ++i) lanes_.push_back(std::make_unique<Lane>());
  for (size_t i = 0; i < workers; ++i) {
    Lane& lane = *lanes_[mode == Mode::kKeyed ? i : 0];
    threads_.emplace_back([this, &lane] { Run(lane); });
  }
}

WorkerPool::~WorkerPool() { Shutdown(); }

bool WorkerPool::Submit(uint64_t key, Task task) {
  Lane& lane = *lanes_[key % lanes_.size()];
  {
    std::lock_guard idle(idle_mu_);
    if (shut_down_) return false;
    // Counted before queueing so that WaitIdle never sees zero while a task sits in a queue; a
    // refused task is uncounted again just below.
    ++outstanding_;
  }
  {
    std::lock_guard lock(lane.mu);
    if (!lane.stopped && lane.tasks.size() < capacity_) {
      lane.tasks.push_back(std::move(task));
      lane.cv.notify_one();
      return true;
    }
  }
  Finished(1);
  return false;
}

bool WorkerPool::Submit(Task task) {
  uint64_t key;
  {
    std::lock_guard lock(spread_mu_);
    // Round robin over the lanes: with four lanes, unkeyed tasks go to lanes 0, 1, 2, 3, 0, and so
    // on.
    key = next_spread_++;
  }
  return Submit(key, std::move(task));
}

void WorkerPool::Run(Lane& lane) {
  for (;;) {
    Task task;
    {
      std::unique_lock lock(lane.mu);
      lane.cv.wait(lock, [&] { return lane.stopped || !lane.tasks.empty(); });
      // Shutdown sets stopped and empties the deque under this same lock, so a stopped lane has
      // nothing left to run.
      if (lane.stopped) return;
      task = std::move(lane.tasks.front());
      lane.tasks.pop_front();
    }
    try {
      task();
    } catch (const std::exception& e) {
      agentkit::Log().Error("Task failed", {{"name", name_}, {"err", e.what()}});
    } catch (...) {
      agentkit::Log().Error("Task failed", {{"name", name_}, {"err", "unknown exception"}});
    }
    task = nullptr;  // release what the task captured before counting it done
    Finished(1);
  }
}

void WorkerPool::Finished(size_t n) {
  std::lock_guard lock(idle_mu_);
  outstanding_ -= n;
  if (outstanding_ == 0) idle_cv_.notify_all();
}

void WorkerPool::Shutdown() {
  {
    std::lock_guard idle(idle_mu_);
    if (shut_down_) return;
    shut_down_ = true;
  }
  size_t dropped = 0;
  for (auto& lane : lanes_) {
    std::deque<Task> left;
    {
      std::lock_guard lock(lane->mu);
      lane->stopped = true;
      left.swap(lane->tasks);
      lane->cv.notify_all();
    }
    dropped += left.size();
  }
  for (auto& t : threads_) {
    if (t.joinable()) t.join();
  }
  // Dropped tasks are uncounted only after the joins, so WaitIdle cannot report idle while a
  // running task is still at work.
  if (dropped > 0) Finished(dropped);
}

bool WorkerPool::WaitIdle(std::chrono::milliseconds timeout) const {
  std::unique_lock lock(idle_mu_);
  return idle_cv_.wait_for(lock, timeout, [&] { return outstanding_ == 0; });
}

}  // namespace agent
