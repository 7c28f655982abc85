/*
 * Wraps an asynchronous MQTT client that records every message it receives on the subscribed
 * filters. The client's callback appends to messages_ under mu_ and signals cv_. WaitFor, Messages
 * and Count read the same list under that lock, and callers of WaitFor keep their own cursor into
 * it.
 */
#include "mqtt_probe.h"

#include <mqtt/async_client.h>

namespace e2e {

MqttProbe::MqttProbe(int port, std::vector<std::string> filters) {
  // The object's address makes the client id different for each probe alive in the process.
  client_ = std::make_unique<mqtt::async_client>(
      "tcp://127.0.0.1:" + std::to_string(port),
      "test-probe-" + std::to_string(reinterpret_cast<uintptr_t>(this)),
      mqtt::create_options(MQTTVERSION_3_1_1), static_cast<mqtt::iclient_persistence*>(nullptr));
  client_->set_message_callback([this](mqtt::const_message_ptr msg) {
    std::lock_guard<std::mutex> lock(mu_);
    messages_.push_back({msg->get_topic(), msg->to_string()});
    cv_.notify_all();
  });
  try {
    mqtt::connect_options co;
    co.set_clean_session(true);
    co.set_mqtt_version(MQTTVERSION_3_1_1);
    client_->connect(co)->wait_for(std::chrono::seconds(10));
    for (const auto& f : filters) client_->subscribe(f, 1)->wait_for(std::chrono::seconds(10));
    // The waits above can end without success, so the connection state is read back from the
    // client rather than assumed.
    connected_ = client_->is_connected();
  } catch (const std::exception&) {
    connected_ = false;
  }
}

MqttProbe::~MqttProbe() {
  try {
    // Clearing the callback first keeps messages that arrive during shutdown from reaching this
    // object as it is destroyed.
    client_->set_message_callback(nullptr);
    if (client_->is_connected()) client_->disconnect(0)->wait_for(std::chrono::seconds(2));
  } catch (...) {
  }
}

void MqttProbe::Publish(const std::string& topic, const std::string& payload) {
  client_->publish(mqtt::make_message(topic, payload, 1, false))
      ->wait_for(std::chrono::seconds(10));
}

std::optional<MqttMessage> MqttProbe::WaitFor(const std::function<bool(const MqttMessage&)>& match,
                                              std::chrono::milliseconds timeout, size_t* from) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  std::unique_lock<std::mutex> lock(mu_);
  while (true) {
    for (; *from < messages_.size(); ++*from) {
      if (match(messages_[*from])) return messages_[(*from)++];
    }
    // After the deadline, messages that arrived in the meantime are still scanned once more before
    // giving up.
    if (cv_.wait_until(lock, deadline) == std::cv_status::timeout && *from >= messages_.size()) {
      return std::nullopt;
    }
  }
}

std::vector<MqttMessage> MqttProbe::Messages() {
  std::lock_guard<std::mutex> lock(mu_);
  return messages_;
}

size_t MqttProbe::Count() {
  std::lock_guard<std::mutex> lock(mu_);
  return messages_.size();
}

}  // namespace e2e
