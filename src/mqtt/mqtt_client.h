#pragma once

// MQTTClient: the ThingClient made by the dialer on top of an MQTT client
// component (client.h).
//
// After every (re)connection it subscribes the connection topic R/+/connection,
// the value topic R/+ and the registration topic R, in that order, each
// awaited for a bounded time on a thread of its own (never on the MQTT
// client's threads); then it reports "connected". A failed subscription
// disconnects and reports ErrSubscribing. A lost connection reports
// "disconnected" and ErrConnectionLost; the MQTT client then reconnects by
// itself and the subscriptions are made anew.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <shared_mutex>
#include <string>
#include <vector>

#include "mqtt/client.h"
#include "mqtt/serial_executor.h"
#include "mqtt/thing_client.h"
#include "mqtt/topics.h"

namespace mqttlink {

class MQTTClient : public ThingClient, public std::enable_shared_from_this<MQTTClient> {
 public:
  // Outcome of the subscriptions of the current connection. kInProgress marks
  // a connect attempt or connection whose subscriptions are not finished yet,
  // so that the dialer can tell "still subscribing" from "never connected".
  enum class SubscriptionState : uint8_t { kNoneYet = 0, kInProgress, kSubscribed, kFailed };

  // `subscribe_wait` bounds the wait for each subscription acknowledgement.
  MQTTClient(RootTopic root_topic, uint8_t qos, std::chrono::milliseconds subscribe_wait);
  ~MQTTClient() override;

  // The handlers to put into the MQTT client settings; they hold this client
  // weakly.
  OnConnectHandler MakeOnConnectHandler();
  ConnectionLostHandler MakeConnectionLostHandler();
  // Installs the MQTT client made from those settings (before any other use).
  void SetClient(std::shared_ptr<Client> client) { client_ = std::move(client); }

  // ThingClient.
  TokenPtr Publish(const std::string& topic, std::string payload) override;
  void SubscribeToRegistrations(RegistrationCallback callback) override;
  void SubscribeToValueUpdates(UpdateCallback callback) override;
  void SubscribeToConnectionUpdates(UpdateCallback callback) override;
  void SubscribeToErrorUpdates(ErrorCallback callback) override;
  void SubscribeToStatusUpdates(StatusCallback callback) override;
  bool IsConnected() override { return client_->IsConnected(); }
  void Close() override;

  // The MQTT client's own operations, forwarded as they are.
  TokenPtr Connect() { return client_->Connect(); }
  void Disconnect(std::chrono::milliseconds quiesce) { client_->Disconnect(quiesce); }
  TokenPtr Subscribe(const std::string& filter, uint8_t qos, MessageHandler handler) {
    return client_->Subscribe(filter, qos, std::move(handler));
  }
  TokenPtr Unsubscribe(const std::vector<std::string>& filters) {
    return client_->Unsubscribe(filters);
  }
  void AddRoute(const std::string& filter, MessageHandler handler) {
    client_->AddRoute(filter, std::move(handler));
  }
  const ClientOptions& Options() const { return client_->Options(); }
  bool IsConnectionOpen() const { return client_->IsConnectionOpen(); }

  const RootTopic& root_topic() const { return root_topic_; }
  SubscriptionState subscription_state() const;
  // Marks a new connect attempt: the state becomes kInProgress, and work left
  // from an earlier connection can no longer change it.
  void MarkConnectAttempt();

  // Fan-out: every callback of the kind, in registration order, on the
  // calling thread. Callbacks run on a snapshot of the lists, outside the
  // lock, so a callback may register further callbacks; one that throws is
  // logged and the others still run.
  void BroadcastStatus(Status status);
  void BroadcastError(const agentkit::Error& kind, const agentkit::Error& cause);
  void BroadcastRegistration(const std::string& payload);
  void BroadcastValueUpdate(const std::string& topic, const std::string& payload);
  void BroadcastConnectionUpdate(const std::string& topic, const std::string& payload);

 private:
  struct Callbacks {
    std::vector<RegistrationCallback> registration;
    std::vector<UpdateCallback> value;
    std::vector<UpdateCallback> connection;
    std::vector<ErrorCallback> error;
    std::vector<StatusCallback> status;
  };

  std::shared_ptr<const Callbacks> Snapshot() const;
  template <typename Fn>
  void AddCallback(Fn&& add);

  void OnConnect();
  void OnConnectionLost(const agentkit::Error& err);
  // Subscribes the three topics for the connection of `epoch`.
  void SubscribeAll(uint64_t epoch);
  bool AwaitToken(const TokenPtr& token, uint64_t epoch);

  // The state and the connection it belongs to, packed into one word
  // (epoch << 2 | state) so both change together without a lock.
  uint64_t NewEpoch(SubscriptionState state);
  bool SetStateIfEpoch(uint64_t epoch, SubscriptionState state);
  bool IsCurrentEpoch(uint64_t epoch) const;

  const RootTopic root_topic_;
  const uint8_t qos_;
  const std::chrono::milliseconds subscribe_wait_;
  std::atomic<uint64_t> subscription_state_{0};

  mutable std::shared_mutex mtx_;
  std::shared_ptr<const Callbacks> callbacks_;

  std::shared_ptr<Client> client_;
  // Destroyed before client_: its job may still use the client.
  SerialExecutor executor_;
};

}  // namespace mqttlink
