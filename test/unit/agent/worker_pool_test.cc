/*
 * Tests WorkerPool against a small set of promises: tasks with the same key run in submission
 * order; in shared mode one blocked task does not stall the others; a full queue makes Submit
 * return false at once; a throwing task leaves its worker alive; Shutdown drops queued work and
 * refuses new tasks. Each test uses a mutex and condition variable (or a sleep) so it knows which
 * task is running and which are queued when it checks. It then waits with WaitIdle before reading
 * results.
 */
#include "agent/worker_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <vector>

namespace agent {
namespace {

using std::chrono::seconds;

TEST(WorkerPoolTest, KeyedTasksOfOneKeyRunInOrder) {
  // Four threads and two interleaved keys: each key's 200 tasks must still record 0..199 in order,
  // so ordering holds per key even with spare threads. The limit of 1000 exceeds the 400
  // submissions, so no Submit is refused.
  WorkerPool pool("test", 4, 1000, WorkerPool::Mode::kKeyed);
  std::mutex mu;
  std::vector<int> seen_a, seen_b;
  for (int i = 0; i < 200; ++i) {
    ASSERT_TRUE(pool.Submit(1, [&, i] {
      std::lock_guard lock(mu);
      seen_a.push_back(i);
    }));
    ASSERT_TRUE(pool.Submit(2, [&, i] {
      std::lock_guard lock(mu);
      seen_b.push_back(i);
    }));
  }
  // A false WaitIdle means tasks were still running at the timeout, so the vectors are read only
  // after every push_back has finished.
  ASSERT_TRUE(pool.WaitIdle(seconds(30)));
  ASSERT_EQ(seen_a.size(), 200u);
  ASSERT_EQ(seen_b.size(), 200u);
  for (int i = 0; i < 200; ++i) {
    EXPECT_EQ(seen_a[i], i);
    EXPECT_EQ(seen_b[i], i);
  }
}

TEST(WorkerPoolTest, SharedPoolGoesOnWhileOneTaskBlocks) {
  WorkerPool pool("test", 2, 100, WorkerPool::Mode::kShared);
  std::mutex mu;
  std::condition_variable cv;
  bool release = false;
  std::atomic<int> done{0};
  // This task occupies one of the two threads until release is set, so the ten counters can only
  // have run on the other one.
  ASSERT_TRUE(pool.Submit([&] {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return release; });
  }));
  for (int i = 0; i < 10; ++i) ASSERT_TRUE(pool.Submit([&] { done.fetch_add(1); }));
  // The other thread runs all ten while the first is held.
  for (int i = 0; i < 3000 && done.load() < 10; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(done.load(), 10);
  {
    std::lock_guard lock(mu);
    release = true;
  }
  cv.notify_all();
  EXPECT_TRUE(pool.WaitIdle(seconds(30)));
}

TEST(WorkerPoolTest, FullQueueRefusesWithoutBlocking) {
  WorkerPool pool("test", 1, 2, WorkerPool::Mode::kKeyed);
  std::mutex mu;
  std::condition_variable cv;
  bool started = false, release = false;
  ASSERT_TRUE(pool.Submit(0, [&] {
    std::unique_lock lock(mu);
    started = true;
    cv.notify_all();
    cv.wait(lock, [&] { return release; });
  }));
  {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return started; });
  }
  EXPECT_TRUE(pool.Submit(0, [] {}));
  EXPECT_TRUE(pool.Submit(0, [] {}));
  EXPECT_FALSE(pool.Submit(0, [] {}));  // two waiting: full
  {
    std::lock_guard lock(mu);
    release = true;
  }
  cv.notify_all();
  EXPECT_TRUE(pool.WaitIdle(seconds(30)));
}

TEST(WorkerPoolTest, ThrowingTaskDoesNotStopTheWorker) {
  WorkerPool pool("test", 1, 10, WorkerPool::Mode::kKeyed);
  std::atomic<bool> ran{false};
  // Both tasks share key 0, so the second runs on the same worker only if that worker survived the
  // exception.
  ASSERT_TRUE(pool.Submit(0, [] { throw std::runtime_error("boom"); }));
  ASSERT_TRUE(pool.Submit(0, [&] { ran = true; }));
  EXPECT_TRUE(pool.WaitIdle(seconds(30)));
  EXPECT_TRUE(ran.load());
}

TEST(WorkerPoolTest, ShutdownDropsQueuedTasksAndRefusesNewOnes) {
  auto pool = std::make_unique<WorkerPool>("test", 1, 10, WorkerPool::Mode::kKeyed);
  std::mutex mu;
  std::condition_variable cv;
  bool started = false;
  std::atomic<int> ran{0};
  ASSERT_TRUE(pool->Submit(0, [&] {
    {
      std::lock_guard lock(mu);
      started = true;
    }
    cv.notify_all();
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }));
  {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return started; });
  }
  // Queued behind the sleeping task; ran is still 0 after Shutdown returns, so the queued task was
  // discarded rather than run.
  ASSERT_TRUE(pool->Submit(0, [&] { ran.fetch_add(1); }));
  pool->Shutdown();
  EXPECT_EQ(ran.load(), 0);
  EXPECT_FALSE(pool->Submit(0, [&] { ran.fetch_add(1); }));
  // Nothing is left pending after Shutdown, so WaitIdle succeeds well within one second.
  EXPECT_TRUE(pool->WaitIdle(seconds(1)));
}

}  // namespace
}  // namespace agent
