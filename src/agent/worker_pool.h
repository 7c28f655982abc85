#pragma once

// WorkerPool: a fixed set of threads that run queued tasks.
//
// The agent never starts a thread per message. MQTT callbacks only queue a
// task and return; the pool's threads do the work.
//
// Two shapes:
//  - kKeyed: one queue and one thread per lane; a task goes to the lane of its
//    key, so the tasks of one device run one after the other, in the order
//    they were queued (a device's state messages reach the gateway in order).
//  - kShared: one queue served by every thread; a slow task (a registration
//    waiting for the gateway) holds one thread and the others go on.
//
// Queues are bounded: Submit never blocks and reports a full queue, so a
// flood of input costs memory only up to the bound. A task that throws is
// logged; the thread goes on with the next task.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace agent {

class WorkerPool {
 public:
  using Task = std::function<void()>;
  enum class Mode { kKeyed, kShared };

  // `workers` threads (at least one); each queue holds at most `capacity`
  // tasks waiting to run.
  WorkerPool(std::string name, size_t workers, size_t capacity, Mode mode);
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // Queues `task`; in a keyed pool on the lane of `key`. False when the queue
  // is full or the pool is shut down (the task is dropped).
  bool Submit(uint64_t key, Task task);
  // Queues `task` without a key (keyed pools spread such tasks over lanes).
  bool Submit(Task task);

  // Stops taking tasks, drops the queued ones and waits for the running ones.
  // Idempotent; must not be called from one of the pool's own threads.
  void Shutdown();

  // Waits until no task is queued or running; false when `timeout` passed
  // first. For tests and orderly shutdown.
  bool WaitIdle(std::chrono::milliseconds timeout) const;

  const std::string& name() const { return name_; }
  size_t workers() const { return threads_.size(); }

 private:
  struct Lane {
    std::mutex mu;
    std::condition_variable cv;
    std::deque<Task> tasks;
    bool stopped = false;
  };

  void Run(Lane& lane);
  void Finished(size_t n);

  const std::string name_;
  const size_t capacity_;
  std::vector<std::unique_ptr<Lane>> lanes_;
  std::vector<std::thread> threads_;
  std::mutex spread_mu_;
  uint64_t next_spread_ = 0;

  // Tasks queued or running, for WaitIdle.
  mutable std::mutex idle_mu_;
  mutable std::condition_variable idle_cv_;
  size_t outstanding_ = 0;
  bool shut_down_ = false;
};

}  // namespace agent
