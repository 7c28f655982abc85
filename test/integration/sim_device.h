#pragma once

// SimDevice: a Tessil Mobile device as the agent sees it through a real
// broker, for integration tests.
//
// It talks MQTT with the Paho client library directly (independent of the
// agent's own link): it registers on the root topic, publishes state
// messages and connection signals, and records every message the agent
// publishes to it (R/<id>/config, write, fota, logicimage).
//
// Its presence on the connection topic is a separate mosquitto_sub process
// holding the device's last will (an empty payload on R/<id>/connection):
// Drop() kills that process, so the broker itself publishes the will, as it
// does when a real device drops off the cellular network.

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "agentkit/errors.h"
#include "tessilv2.pb.h"

namespace mqtt {
class async_client;
}

namespace integration {

struct DeviceMessage {
  std::string kind;  // "config", "write", "fota", "logicimage"
  std::string payload;
};

class SimDevice {
 public:
  // `port`: the broker's plain listener on 127.0.0.1.
  SimDevice(uint16_t port, std::string identifier, std::string root = "/tsl4v2");
  ~SimDevice();
  SimDevice(const SimDevice&) = delete;
  SimDevice& operator=(const SimDevice&) = delete;

  // Connects and subscribes to R/<id>/+ for the agent's messages.
  agentkit::Error Connect();

  // Publishes one message (QoS 1, waiting for the broker's acknowledgement).
  agentkit::Error Publish(const std::string& topic, const std::string& payload);

  agentkit::Error Register(const std::vector<tessilv2::ModuleType>& modules,
                           const std::string& firmware = "1.0.0",
                           std::vector<std::string> identifiers = {});
  agentkit::Error SendState(const std::string& state_payload);
  // Publishes the connect signal 0x01 and holds the last will.
  agentkit::Error GoOnline();
  // Ends the will holder abruptly: the broker publishes the will.
  void Drop();

  const std::string& Identifier() const { return identifier_; }

  // Messages received so far, and waiting for more.
  std::vector<DeviceMessage> Received() const;
  std::vector<DeviceMessage> Received(const std::string& kind) const;
  // Waits until at least `n` messages of `kind` arrived.
  bool WaitFor(const std::string& kind, size_t n,
               std::chrono::milliseconds timeout = std::chrono::seconds(20)) const;
  void ClearReceived();

 private:
  const uint16_t port_;
  const std::string identifier_;
  const std::string root_;
  std::unique_ptr<mqtt::async_client> client_;
  pid_t will_holder_ = -1;

  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::vector<DeviceMessage> received_;
};

// A state message: one entry per module, digital (one byte of channel
// flags) or analog (one value per channel).
struct ModuleState {
  std::optional<uint8_t> digital;
  std::vector<int32_t> analog;
};
std::string StatePayload(int32_t csq, const std::vector<ModuleState>& modules);

}  // namespace integration
