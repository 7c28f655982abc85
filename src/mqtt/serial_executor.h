#pragma once

// A single background thread that runs posted jobs one at a time, in order.
//
// The link uses it for the work that follows a (re)connection: that work
// waits for subscription acknowledgements, which must never happen on the MQTT
// client's own threads. The thread starts with the first job.

#include <functional>
#include <memory>
#include <thread>

namespace mqttlink {

class SerialExecutor {
 public:
  SerialExecutor();
  // Drops jobs not yet started and waits for the running one, except when
  // called from a job (then the thread finishes that job and ends alone).
  ~SerialExecutor();
  SerialExecutor(const SerialExecutor&) = delete;
  SerialExecutor& operator=(const SerialExecutor&) = delete;

  void Post(std::function<void()> job);

  struct State;  // shared with the thread

 private:
  std::shared_ptr<State> state_;
  std::thread thread_;
};

}  // namespace mqttlink
