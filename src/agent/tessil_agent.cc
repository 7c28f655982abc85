// Agent core: construction, life cycle against the gateway's communication
// status, the broker connection, link status and error events, and the one
// publishing path.

#include "agent/tessil_agent.h"

#include <fmt/format.h>

#include <algorithm>
#include <thread>
#include <utility>

#include "agentkit/logger.h"
#include "agentkit/utils/tls_files.h"
#include "device/device.h"
#include "mqtt/link_errors.h"
#include "mqtt/topics.h"

namespace agent {

using agentkit::Error;
using agentkit::Field;
using agentkit::Log;
using gateway::ComState;

namespace {

size_t DeviceWorkers(size_t configured) {
  if (configured > 0) return configured;
  return std::max<size_t>(2, std::thread::hardware_concurrency());
}

}  // namespace

// ---------------------------------------------------------------------------
// BrokerLink

std::shared_ptr<mqttlink::ThingClient> tessilAgent::BrokerLink::Get() const {
  std::lock_guard lock(mu_);
  return client_;
}

bool tessilAgent::BrokerLink::Set(std::shared_ptr<mqttlink::ThingClient> client) {
  std::shared_ptr<mqttlink::ThingClient> replaced;
  bool stored = false;
  {
    std::lock_guard lock(mu_);
    if (!sealed_) {
      replaced = std::exchange(client_, client);
      stored = true;
    }
  }
  // Closed outside the lock: closing talks to the broker.
  if (replaced) replaced->Close();
  if (!stored && client) client->Close();
  return stored;
}

void tessilAgent::BrokerLink::Seal() {
  std::shared_ptr<mqttlink::ThingClient> old;
  {
    std::lock_guard lock(mu_);
    sealed_ = true;
    old = std::move(client_);
  }
  if (old) old->Close();
}

void tessilAgent::BrokerLink::Reset() {
  std::shared_ptr<mqttlink::ThingClient> old;
  {
    std::lock_guard lock(mu_);
    old = std::move(client_);
  }
  if (old) old->Close();
}

// ---------------------------------------------------------------------------
// Construction and life cycle

agentkit::Result<agentkit::BaseAgentPtr> NewTessilAgent(std::shared_ptr<MQTTConfig> config,
                                                        std::string agent_id,
                                                        AgentOptions options) {
  if (!config) config = std::make_shared<MQTTConfig>();
  if (!config->ServerCA.empty()) {
    agentkit::Result<agentkit::TLSSettings> tls =
        agentkit::LoadTLSFiles(config->ServerCA, config->ClientCert, config->ClientKey);
    if (!tls.ok()) {
      return agentkit::WrapErrorf(tls.error(), "error loading broker TLS files: {}", tls.error());
    }
    config->TLSConfig = std::move(tls.value());
  }
  return agentkit::BaseAgentPtr(
      std::make_shared<tessilAgent>(std::move(config), std::move(agent_id), std::move(options)));
}

tessilAgent::tessilAgent(std::shared_ptr<MQTTConfig> config, std::string agent_id,
                         AgentOptions options)
    : config_(std::move(config)), agent_id_(std::move(agent_id)), options_(std::move(options)) {
  registration_pool_ = std::make_unique<WorkerPool>(
      "registration", std::max<size_t>(1, options_.registration_workers), options_.queue_capacity,
      WorkerPool::Mode::kShared);
  device_pool_ = std::make_unique<WorkerPool>("device", DeviceWorkers(options_.device_workers),
                                              options_.queue_capacity, WorkerPool::Mode::kKeyed);
}

tessilAgent::~tessilAgent() {
  LifePtr life;
  {
    std::unique_lock lock(mu_);
    life = std::move(life_);
  }
  if (life) {
    life->link->Seal();
    life->ctx->Cancel();
  }
  // Tasks still queued belong to a life that is over; running ones end at
  // their next check.
  device_pool_->Shutdown();
  registration_pool_->Shutdown();
}

agentkit::Error tessilAgent::Initialize(agentkit::ContextPtr ctx, agentkit::ServicePtr service) {
  Log().Debug("Initializing");
  auto life = std::make_shared<Life>();
  life->ctx = agentkit::Context::WithCancel(ctx ? ctx : agentkit::Context::Background());
  life->service = std::move(service);
  life->cache = NewCache(device::TessilModel());
  life->link = std::make_shared<BrokerLink>();
  LifePtr previous;
  {
    std::unique_lock lock(mu_);
    status_ = ComState::INITIALIZE;
    previous = std::exchange(life_, life);
  }
  // The framework always closes a life before the next one; should it not,
  // the old life must not keep a broker connection of its own.
  if (previous) {
    previous->link->Seal();
    previous->ctx->Cancel();
  }
  return {};
}

agentkit::Error tessilAgent::Close() {
  Log().Warn("Closing agent");
  LifePtr life = CurrentLife();
  if (life) life->link->Seal();
  {
    std::unique_lock lock(mu_);
    if (life_ == life) life_.reset();
    status_ = ComState::TERMINATED;
  }
  if (life) life->ctx->Cancel();
  return {};
}

tessilAgent::LifePtr tessilAgent::CurrentLife(bool ready_only) const {
  std::shared_lock lock(mu_);
  if (ready_only && status_ != ComState::READY) return nullptr;
  return life_;
}

bool tessilAgent::ready() const {
  std::shared_lock lock(mu_);
  return status_ == ComState::READY;
}

bool tessilAgent::initializing() const {
  std::shared_lock lock(mu_);
  return status_ == ComState::INITIALIZE;
}

tessilAgent::ComStatus tessilAgent::status() const {
  std::shared_lock lock(mu_);
  return status_;
}

CachePtr tessilAgent::registry() const {
  LifePtr life = CurrentLife();
  return life ? life->cache : nullptr;
}

bool tessilAgent::WaitIdle(std::chrono::milliseconds timeout) const {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  // A task may queue further work (a registration that finds its device
  // made meanwhile queues a re-registration): wait until both pools are idle
  // at the same time.
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    if (!registration_pool_->WaitIdle(left)) return false;
    left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline -
                                                                 std::chrono::steady_clock::now());
    if (!device_pool_->WaitIdle(std::max(left, std::chrono::milliseconds(0)))) return false;
    if (registration_pool_->WaitIdle(std::chrono::milliseconds(0))) return true;
  }
}

bool tessilAgent::SubmitDeviceTask(uint64_t thing_id, WorkerPool::Task task) {
  if (device_pool_->Submit(thing_id, std::move(task))) return true;
  Log().Warn("Device task dropped: too many pending tasks", {{"thing-id", thing_id}});
  return false;
}

bool tessilAgent::SubmitRegistration(WorkerPool::Task task) {
  return registration_pool_->Submit(std::move(task));
}

// ---------------------------------------------------------------------------
// Gateway communication status and the broker connection

agentkit::Error tessilAgent::HandleComState(const gateway::ComState& state) {
  Log().Debug("Command state", {{"state", state.ShortDebugString()}});
  LifePtr life = CurrentLife();
  if (!life) {
    // Before Initialize or after Close: there is no registry and no token
    // to dial with; only the status is recorded.
    std::unique_lock lock(mu_);
    status_ = state.status();
    return {};
  }
  if (state.status() == ComState::READY) {
    for (const device::DevicePtr& record : life->cache->All()) {
      if (!record->IsComplete()) {
        record->UpdateMode(ComState::TERMINATED);
        Log().Warn("Incomplete device",
                   {{"thing-id", record->ThingId()}, {"action", "Rebuild during re-registration"}});
      }
    }
    Log().Debug("Connecting to broker");
    // One broker connection per life: a repeated READY replaces it.
    life->link->Reset();
    agentkit::Result<std::shared_ptr<mqttlink::ThingClient>> client = ConnectBroker(life);
    if (!client.ok()) {
      Log().Error("Error during connection to broker", {{"err", client.error()}});
      return client.error();
    }
    if (!life->link->Set(client.value())) {
      // Close ran while we were dialling: this life is over.
      return agentkit::ErrCanceled;
    }
    Log().Info("Connected to MQTT broker", {{"address", config_->BrokerURL}});
  }
  std::unique_lock lock(mu_);
  // A life closed meanwhile keeps its TERMINATED status.
  if (life_ == life) status_ = state.status();
  return {};
}

agentkit::Result<std::shared_ptr<mqttlink::ThingClient>> tessilAgent::ConnectBroker(
    const LifePtr& life) {
  std::weak_ptr<tessilAgent> weak_self = weak_from_this();
  std::weak_ptr<const Life> weak_life = life;
  // Link events reach the agent only while the life that dialled is the
  // current one; a late event of an old connection is dropped.
  auto current = [weak_self, weak_life]() -> std::shared_ptr<tessilAgent> {
    std::shared_ptr<tessilAgent> self = weak_self.lock();
    LifePtr mine = weak_life.lock();
    if (!self || !mine || self->CurrentLife() != mine) return nullptr;
    return self;
  };

  mqttlink::Dialer dialer =
      mqttlink::NewMQTTDialer(config_->BrokerURL, mqttlink::RootTopic(config_->RootTopic));
  dialer.ClientID(config_->ClientID)
      .OnError([current](const Error& kind, const Error& cause) {
        if (auto self = current()) self->HandleMQTTErrors(kind, cause);
      })
      .OnStatus([current](mqttlink::Status status) {
        if (auto self = current()) self->HandleMQTTStatus(status);
      })
      .Logging(config_->Logging)
      .Factory(config_->factory);
  if (config_->TLSConfig) dialer.TLS(*config_->TLSConfig);
  if (options_.dial_timing) dialer.Timing(*options_.dial_timing);

  mqttlink::DialResult dialed = dialer.DialContext(life->ctx);
  if (dialed.error) {
    if (dialed.client) dialed.client->Close();
    return dialed.error;
  }
  if (!dialed.client) return mqttlink::ErrReconnecting;
  dialed.client->SubscribeToRegistrations([current](const std::string& payload) {
    if (auto self = current()) self->HandleRegistrations(payload);
  });
  dialed.client->SubscribeToValueUpdates(
      [current](const std::string& topic, const std::string& payload) {
        if (auto self = current()) self->HandleValueUpdates(topic, payload);
      });
  dialed.client->SubscribeToConnectionUpdates(
      [current](const std::string& topic, const std::string& payload) {
        if (auto self = current()) self->HandleConnections(topic, payload);
      });
  return dialed.client;
}

void tessilAgent::HandleMQTTStatus(mqttlink::Status status) {
  Log().Info("MQTT status", {{"status", status.String()}});
}

void tessilAgent::HandleMQTTErrors(const agentkit::Error& kind, const agentkit::Error& cause) {
  // The link reports a subscription that timed out without a cause.
  const std::string description = cause ? cause.Message() : "no details";
  Log().Error("MQTT error", {{"type", kind.Message()}, {"err", description}});
  if (kind == mqttlink::ErrReconnecting) return;
  LifePtr life = CurrentLife(/*ready_only=*/true);
  if (!life) return;
  const std::string state = kind == mqttlink::ErrConnectionLost ? "error" : "warning";
  const std::string reason = fmt::format("MQTT {}: {}", kind.Message(), description);
  for (const device::DevicePtr& record : life->cache->All()) {
    SubmitDeviceTask(record->ThingId(), [life, record, state, reason] {
      if (life->Over()) return;
      life->service->UpdateThingState(record->ThingId(), state,
                                      {agentkit::WithReason("{}", reason)});
      record->ResetDoOnce();
    });
  }
}

// ---------------------------------------------------------------------------
// Publishing

agentkit::Error tessilAgent::publish(const Life& life, std::string_view kind,
                                     std::string_view identifier, std::string payload) {
  std::string topic = fmt::format("{}/{}/{}", config_->RootTopic, identifier, kind);
  std::shared_ptr<mqttlink::ThingClient> client = life.link->Get();
  if (!client) {
    // Before the first successful dial (or after Close) there is nothing to
    // publish with; the caller reports it like any failed publish.
    Log().Debug("No broker connection to publish with", {{"topic", topic}});
    return mqttlink::ErrPublishing;
  }
  mqttlink::TokenPtr token = client->Publish(topic, std::move(payload));
  if (!token) return mqttlink::ErrPublishing;
  if (!token->WaitTimeout(options_.publish_timeout)) {
    Log().Debug("Publish not confirmed in time", {{"topic", topic}});
    return mqttlink::ErrPublishing;
  }
  if (Error err = token->Error()) {
    Log().Debug("Publish failed", {{"topic", topic}, {"err", err}});
    return mqttlink::ErrPublishing;
  }
  return {};
}

}  // namespace agent
