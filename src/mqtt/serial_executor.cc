#include "mqtt/serial_executor.h"

#include <condition_variable>
#include <deque>
#include <mutex>

#include "agentkit/logger.h"

namespace mqttlink {

// Shared with the thread, so that a job that ends up destroying the executor
// leaves the thread something valid to return to.
struct SerialExecutor::State {
  std::mutex mu;
  std::condition_variable cv;
  std::deque<std::function<void()>> jobs;
  bool stop = false;
};

namespace {
void RunJobs(const std::shared_ptr<SerialExecutor::State>& state) {
  std::unique_lock<std::mutex> lock(state->mu);
  for (;;) {
    state->cv.wait(lock, [&] { return state->stop || !state->jobs.empty(); });
    if (state->stop) return;
    std::function<void()> job = std::move(state->jobs.front());
    state->jobs.pop_front();
    lock.unlock();
    try {
      job();
    } catch (const std::exception& e) {
      agentkit::Log().Error("MQTT link task failed", {{"error", e.what()}});
    } catch (...) {
      agentkit::Log().Error("MQTT link task failed", {{"error", "unknown exception"}});
    }
    job = nullptr;  // release what the job holds before waiting again
    lock.lock();
  }
}
}  // namespace

SerialExecutor::SerialExecutor() : state_(std::make_shared<State>()) {}

SerialExecutor::~SerialExecutor() {
  {
    std::lock_guard<std::mutex> lock(state_->mu);
    state_->stop = true;
    state_->jobs.clear();
  }
  state_->cv.notify_all();
  if (!thread_.joinable()) return;
  if (thread_.get_id() == std::this_thread::get_id()) {
    thread_.detach();
  } else {
    thread_.join();
  }
}

void SerialExecutor::Post(std::function<void()> job) {
  std::lock_guard<std::mutex> lock(state_->mu);
  if (state_->stop) return;
  state_->jobs.push_back(std::move(job));
  if (!thread_.joinable()) thread_ = std::thread([state = state_] { RunJobs(state); });
  state_->cv.notify_one();
}

}  // namespace mqttlink
