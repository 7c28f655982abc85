#pragma once

// MqttProbe: an MQTT client for the tests that plays the agent's part on the
// broker: it listens on the registration, data and connection topics, keeps
// every message, and publishes to devices.

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace mqtt {
class async_client;
}

namespace e2e {

struct MqttMessage {
  std::string topic;
  std::string payload;
};

class MqttProbe {
 public:
  // Connects to tcp://127.0.0.1:<port> and subscribes to `filters`.
  MqttProbe(int port, std::vector<std::string> filters);
  ~MqttProbe();

  bool connected() const { return connected_; }
  void Publish(const std::string& topic, const std::string& payload);
  // The first message after position `*from` (0 = from the start) that
  // satisfies `match`; `*from` moves past it. Nothing after `timeout`.
  std::optional<MqttMessage> WaitFor(const std::function<bool(const MqttMessage&)>& match,
                                     std::chrono::milliseconds timeout, size_t* from);
  // Every message so far.
  std::vector<MqttMessage> Messages();
  size_t Count();

 private:
  std::unique_ptr<mqtt::async_client> client_;
  bool connected_ = false;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<MqttMessage> messages_;
};

}  // namespace e2e
