/*
 * Wraps one MQTT client component as a ThingClient: events fan out to callback lists, and each
 * (re)connection's subscriptions run as a job on a serial executor. The handlers from the two Make
 * methods go into the component's settings, and SetClient must run before any other call. One
 * atomic word holds the subscription state and an epoch. Each connect attempt, connection, loss or
 * close starts a new epoch, and subscription work stops once its epoch is no longer current.
 */
#include "mqtt/mqtt_client.h"

#include <algorithm>
#include <exception>
#include <mutex>

#include "agentkit/logger.h"
#include "mqtt/link_errors.h"

namespace mqttlink {

namespace {

using std::chrono::milliseconds;

// How often a wait for a subscription acknowledgement checks whether its
// connection is still the current one.
constexpr milliseconds kAwaitSlice{50};

// Runs one callback; an exception stops at the callback that threw it.
template <typename Fn>
void Guarded(const char* kind, Fn&& fn) {
  // An exception from fn is logged with the callback kind and swallowed, so the broadcast loop
  // goes on to the next callback.
  try {
    fn();
  } catch (const std::exception& e) {
    agentkit::Log().Error("MQTT callback failed", {{"type", kind}, {"error", e.what()}});
  } catch (...) {
    agentkit::Log().Error("MQTT callback failed", {{"type", kind}, {"error", "unknown exception"}});
  }
}

// The low two bits hold the state (enum values 0 to 3), and the rest holds the epoch: epoch 5 with
// kSubscribed (2) packs to 5 << 2 | 2 = 22, and 22 & kStateMask gives back 2.
constexpr uint64_t kStateBits = 2;
constexpr uint64_t kStateMask = (uint64_t{1} << kStateBits) - 1;

}  // namespace

MQTTClient::MQTTClient(RootTopic root_topic, uint8_t qos, milliseconds subscribe_wait)
    : root_topic_(std::move(root_topic)),
      qos_(qos),
      subscribe_wait_(subscribe_wait),
      callbacks_(std::make_shared<Callbacks>()) {}

MQTTClient::~MQTTClient() = default;

OnConnectHandler MQTTClient::MakeOnConnectHandler() {
  // weak_from_this is empty unless the client is already owned by a shared_ptr. Without that
  // owner, the handler never reaches OnConnect.
  std::weak_ptr<MQTTClient> weak = weak_from_this();
  return [weak](Client&) {
    if (auto self = weak.lock()) self->OnConnect();
  };
}

ConnectionLostHandler MQTTClient::MakeConnectionLostHandler() {
  std::weak_ptr<MQTTClient> weak = weak_from_this();
  return [weak](Client&, const agentkit::Error& err) {
    if (auto self = weak.lock()) self->OnConnectionLost(err);
  };
}

TokenPtr MQTTClient::Publish(const std::string& topic, std::string payload) {
  return client_->Publish(topic, 1, false, std::move(payload));
}

template <typename Fn>
void MQTTClient::AddCallback(Fn&& add) {
  std::unique_lock<std::shared_mutex> lock(mtx_);
  // The lists are copied whole and the pointer is replaced, so snapshots already handed out keep
  // their old lists; a callback added during a broadcast first runs on the next one.
  auto next = std::make_shared<Callbacks>(*callbacks_);
  add(*next);
  callbacks_ = std::move(next);
}

void MQTTClient::SubscribeToRegistrations(RegistrationCallback callback) {
  AddCallback([&](Callbacks& c) { c.registration.push_back(std::move(callback)); });
}
void MQTTClient::SubscribeToValueUpdates(UpdateCallback callback) {
  AddCallback([&](Callbacks& c) { c.value.push_back(std::move(callback)); });
}
void MQTTClient::SubscribeToConnectionUpdates(UpdateCallback callback) {
  AddCallback([&](Callbacks& c) { c.connection.push_back(std::move(callback)); });
}
void MQTTClient::SubscribeToErrorUpdates(ErrorCallback callback) {
  AddCallback([&](Callbacks& c) { c.error.push_back(std::move(callback)); });
}
void MQTTClient::SubscribeToStatusUpdates(StatusCallback callback) {
  AddCallback([&](Callbacks& c) { c.status.push_back(std::move(callback)); });
}

std::shared_ptr<const MQTTClient::Callbacks> MQTTClient::Snapshot() const {
  std::shared_lock<std::shared_mutex> lock(mtx_);
  return callbacks_;
}

void MQTTClient::BroadcastStatus(Status status) {
  auto cbs = Snapshot();
  for (const auto& cb : cbs->status) Guarded("status", [&] { cb(status); });
}

void MQTTClient::BroadcastError(const agentkit::Error& kind, const agentkit::Error& cause) {
  auto cbs = Snapshot();
  for (const auto& cb : cbs->error) Guarded("error", [&] { cb(kind, cause); });
}

void MQTTClient::BroadcastRegistration(const std::string& payload) {
  auto cbs = Snapshot();
  for (const auto& cb : cbs->registration) Guarded("registration", [&] { cb(payload); });
}

void MQTTClient::BroadcastValueUpdate(const std::string& topic, const std::string& payload) {
  auto cbs = Snapshot();
  for (const auto& cb : cbs->value) Guarded("value", [&] { cb(topic, payload); });
}

void MQTTClient::BroadcastConnectionUpdate(const std::string& topic, const std::string& payload) {
  auto cbs = Snapshot();
  for (const auto& cb : cbs->connection) Guarded("connection", [&] { cb(topic, payload); });
}

void MQTTClient::Close() {
  if (!client_->IsConnected()) return;
  // Subscription work still running for this connection must not report
  // anything once the link is closed.
  NewEpoch(SubscriptionState::kFailed);
  client_->Disconnect(milliseconds::zero());
}

MQTTClient::SubscriptionState MQTTClient::subscription_state() const {
  return static_cast<SubscriptionState>(subscription_state_.load() & kStateMask);
}

void MQTTClient::MarkConnectAttempt() { NewEpoch(SubscriptionState::kInProgress); }

uint64_t MQTTClient::NewEpoch(SubscriptionState state) {
  // On failure, compare_exchange_weak reloads current, so each retry derives the epoch from the
  // latest word: word 0 with kInProgress becomes epoch 1, word 1 << 2 | 1 = 5, and 1 is returned.
  uint64_t current = subscription_state_.load();
  for (;;) {
    const uint64_t epoch = (current >> kStateBits) + 1;
    const uint64_t next = (epoch << kStateBits) | static_cast<uint64_t>(state);
    if (subscription_state_.compare_exchange_weak(current, next)) return epoch;
  }
}

bool MQTTClient::SetStateIfEpoch(uint64_t epoch, SubscriptionState state) {
  uint64_t current = subscription_state_.load();
  for (;;) {
    // A newer epoch has started (connect attempt, new connection, loss or Close), so the stale
    // result is dropped.
    if ((current >> kStateBits) != epoch) return false;
    const uint64_t next = (epoch << kStateBits) | static_cast<uint64_t>(state);
    if (subscription_state_.compare_exchange_weak(current, next)) return true;
  }
}

bool MQTTClient::IsCurrentEpoch(uint64_t epoch) const {
  return (subscription_state_.load() >> kStateBits) == epoch;
}

void MQTTClient::OnConnect() {
  // Runs on the MQTT client's thread: only hand the work over.
  const uint64_t epoch = NewEpoch(SubscriptionState::kInProgress);
  std::weak_ptr<MQTTClient> weak = weak_from_this();
  executor_.Post([weak, epoch] {
    if (auto self = weak.lock()) self->SubscribeAll(epoch);
  });
}

void MQTTClient::OnConnectionLost(const agentkit::Error& err) {
  // kFailed ends the dialer's watch at once, and the new epoch makes any running SubscribeAll stop
  // at its next check.
  NewEpoch(SubscriptionState::kFailed);
  BroadcastStatus(kStatusDisconnected);
  BroadcastError(ErrConnectionLost, err);
}

bool MQTTClient::AwaitToken(const TokenPtr& token, uint64_t epoch) {
  // The wait runs in slices of at most 50 ms, so an epoch change ends it early. With 30 ms left,
  // the slice is 30 ms, and a still-pending token then returns false; a negative remainder is
  // clamped to a zero wait.
  const auto deadline = std::chrono::steady_clock::now() + subscribe_wait_;
  for (;;) {
    const auto left =
        std::chrono::duration_cast<milliseconds>(deadline - std::chrono::steady_clock::now());
    if (token->WaitTimeout(std::clamp(left, milliseconds::zero(), kAwaitSlice))) return true;
    if (left <= kAwaitSlice || !IsCurrentEpoch(epoch)) return false;
  }
}

void MQTTClient::SubscribeAll(uint64_t epoch) {
  std::weak_ptr<MQTTClient> weak = weak_from_this();
  struct Subscription {
    std::string filter;
    MessageHandler handler;
  };
  const Subscription subscriptions[] = {
      {root_topic_.WillConnectionTopic(),
       [weak](Client&, const Message& m) {
         if (auto self = weak.lock()) self->BroadcastConnectionUpdate(m.Topic(), m.Payload());
       }},
      {root_topic_.SingleLevelWildCard(),
       [weak](Client&, const Message& m) {
         if (auto self = weak.lock()) self->BroadcastValueUpdate(m.Topic(), m.Payload());
       }},
      {root_topic_.String(),
       [weak](Client&, const Message& m) {
         if (auto self = weak.lock()) self->BroadcastRegistration(m.Payload());
       }},
  };

  for (const Subscription& sub : subscriptions) {
    if (!IsCurrentEpoch(epoch)) return;
    TokenPtr token = client_->Subscribe(sub.filter, qos_, sub.handler);
    // A null token or a timed-out wait counts as not completed, and err stays empty;
    // ErrSubscribing is then reported with an empty cause.
    const bool completed = token && AwaitToken(token, epoch);
    // The connection this work was for is gone (lost, closed or replaced);
    // its loss has been reported already and the next connection subscribes
    // for itself. Disconnecting now would end a newer, healthy connection.
    if (!IsCurrentEpoch(epoch)) return;
    const agentkit::Error err = completed ? token->Error() : agentkit::Error();
    if (completed && !err) continue;
    // The connection is ended before the failure is reported. The state becomes kFailed last, and
    // only if no newer epoch has begun in between.
    client_->Disconnect(milliseconds::zero());
    BroadcastError(ErrSubscribing, err);
    SetStateIfEpoch(epoch, SubscriptionState::kFailed);
    return;
  }
  // Connected is reported only if this epoch is still current when the state becomes kSubscribed.
  if (SetStateIfEpoch(epoch, SubscriptionState::kSubscribed)) BroadcastStatus(kStatusConnected);
}

}  // namespace mqttlink
