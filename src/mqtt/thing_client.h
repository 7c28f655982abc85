#pragma once

// ThingClient: the agent's one link to the MQTT broker.
//
// It fans incoming device messages out to the callbacks registered for their
// kind, publishes device messages, and reports its status words and link
// errors. Made and connected by the dialer (dialer.h).

#include <fmt/format.h>

#include <functional>
#include <string>
#include <string_view>

#include "agentkit/errors.h"
#include "mqtt/client.h"

namespace mqttlink {

// A status word of the link.
class Status {
 public:
  constexpr explicit Status(std::string_view word) : word_(word) {}
  constexpr std::string_view String() const { return word_; }
  friend constexpr bool operator==(Status a, Status b) { return a.word_ == b.word_; }

 private:
  std::string_view word_;
};

inline constexpr Status kStatusConnecting{"connecting"};      // before each dial attempt
inline constexpr Status kStatusConnected{"connected"};        // subscriptions of a connection made
inline constexpr Status kStatusDisconnected{"disconnected"};  // an established connection lost

// Registration messages (topic R): the payload.
using RegistrationCallback = std::function<void(const std::string& payload)>;
// Value (R/<id>) and connection (R/<id>/connection) messages: full topic and payload.
using UpdateCallback = std::function<void(const std::string& topic, const std::string& payload)>;
// Link errors: the kind (ErrConnectionLost, ErrReconnecting, ErrSubscribing)
// and its cause, which may be no error.
using ErrorCallback =
    std::function<void(const agentkit::Error& kind, const agentkit::Error& cause)>;
using StatusCallback = std::function<void(Status)>;

// Callbacks run on the link's threads, one at a time per kind of event; they
// must return promptly (start a task for real work). Registered callbacks
// stay for the life of the client.
class ThingClient {
 public:
  virtual ~ThingClient() = default;

  // Publishes with QoS 1, not retained; returns at once. The outcome is in
  // the token: wait for it from any thread except a callback's.
  virtual TokenPtr Publish(const std::string& topic, std::string payload) = 0;
  virtual void SubscribeToRegistrations(RegistrationCallback callback) = 0;
  virtual void SubscribeToValueUpdates(UpdateCallback callback) = 0;
  virtual void SubscribeToConnectionUpdates(UpdateCallback callback) = 0;
  virtual void SubscribeToErrorUpdates(ErrorCallback callback) = 0;
  virtual void SubscribeToStatusUpdates(StatusCallback callback) = 0;
  // True while connected or reconnecting by itself.
  virtual bool IsConnected() = 0;
  // Disconnects at once when connected (or reconnecting); otherwise nothing.
  virtual void Close() = 0;
};

}  // namespace mqttlink

template <>
struct fmt::formatter<mqttlink::Status> : fmt::formatter<std::string_view> {
  template <typename FormatContext>
  auto format(mqttlink::Status status, FormatContext& ctx) const {
    return fmt::formatter<std::string_view>::format(status.String(), ctx);
  }
};
