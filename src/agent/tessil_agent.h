#pragma once

// The device agent: the program's implementation of agentkit::BaseAgent.
//
// It sits between the gateway (commands arrive on the command stream's
// thread, one at a time) and the MQTT broker (registrations, state messages
// and connection signals arrive on the MQTT link's delivery thread). Each
// gateway connection is one life of the agent: Initialize starts it with an
// empty device registry, the gateway's READY makes the agent dial the broker,
// Close ends it.
//
// Threads:
//  - The MQTT delivery thread only looks up, logs and queues a task; it never
//    publishes or waits (with Paho that would stall every device).
//  - Device tasks (state messages, connection signals, link-error fan-out,
//    restart requests to incomplete devices) run on a fixed pool whose lanes
//    are chosen by thing id, so one device's tasks run in order.
//  - Registration flows block on synchronous gateway requests (up to 60 s
//    each) and run on a bounded pool of their own, so that they never starve
//    state processing.
//  - No lock is held while another component is called: the agent's own
//    lock guards only the status and the current life (one read or write),
//    the registry and the device records lock themselves.
//
// Close while tasks are still at work: every task carries the Life it was
// started in (the registry, the cancellation token and the service of that
// gateway connection) by shared pointer. Close drops the agent's reference
// to the registry and cancels the life's token; a running task keeps using
// its own reference, so it never meets a missing registry, and it checks the
// token before each step that reaches out (gateway request, publish, state
// update) and ends quietly once the life is over. A task of an old life
// therefore never touches the registry of a newer one.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>

#include "agent/cache.h"
#include "agent/mqtt_config.h"
#include "agent/worker_pool.h"
#include "agentkit/baseagent.h"
#include "agentkit/context.h"
#include "agentkit/errors.h"
#include "agentkit/result.h"
#include "device/device.h"
#include "gateway/gateway.pb.h"
#include "mqtt/dialer.h"
#include "mqtt/thing_client.h"

namespace agent {

// Internal tunables. The defaults are the production values; tests shorten
// the waits.
struct AgentOptions {
  // Longest wait for the broker to confirm a publish.
  std::chrono::milliseconds publish_timeout{std::chrono::seconds(30)};
  // Timeout carried by every synchronous gateway request.
  std::chrono::milliseconds request_timeout{std::chrono::seconds(60)};
  // Device task threads; 0: one per CPU, at least two.
  size_t device_workers = 0;
  // Registration flows that may wait on the gateway at the same time.
  size_t registration_workers = 8;
  // Tasks that may wait per queue before new input is dropped (and logged).
  size_t queue_capacity = 100000;
  // Timing of the broker link; none: the link's defaults.
  std::optional<mqttlink::DialTiming> dial_timing;
};

// Builds the device agent from the broker settings. With a CA file set, the
// TLS files are loaded here and kept in `config` ("error loading broker TLS
// files: %v" when they cannot be). `agent_id` is kept and never read.
agentkit::Result<agentkit::BaseAgentPtr> NewTessilAgent(std::shared_ptr<MQTTConfig> config,
                                                        std::string agent_id,
                                                        AgentOptions options = {});

class tessilAgent final : public agentkit::BaseAgent,
                          public std::enable_shared_from_this<tessilAgent> {
 public:
  using ComStatus = gateway::ComState::ComStatus;

  tessilAgent(std::shared_ptr<MQTTConfig> config, std::string agent_id, AgentOptions options);
  ~tessilAgent() override;
  tessilAgent(const tessilAgent&) = delete;
  tessilAgent& operator=(const tessilAgent&) = delete;

  // ---- agentkit::BaseAgent ----
  agentkit::Error Close() override;
  agentkit::Error HandleAction(const gateway::Action& action) override;
  agentkit::Error HandleComState(const gateway::ComState& state) override;
  agentkit::Error HandleConfiguration(const gateway::Config& config) override;
  agentkit::Error HandleDelete(const gateway::Delete& del) override;
  agentkit::Error HandleProperty(const gateway::Property& property) override;
  agentkit::Error HandleThing(const gateway::Thing& thing) override;
  agentkit::Error HandleWrite(const gateway::Write& write) override;
  agentkit::Error Initialize(agentkit::ContextPtr ctx, agentkit::ServicePtr service) override;

  // ---- MQTT link handlers (delivery thread: look up, log, queue) ----
  void HandleConnections(const std::string& topic, const std::string& payload);
  void HandleMQTTErrors(const agentkit::Error& kind, const agentkit::Error& cause);
  void HandleMQTTStatus(mqttlink::Status status);
  void HandleRegistrations(const std::string& payload);
  void HandleValueUpdates(const std::string& topic, const std::string& payload);

  // The gateway communication status (ERROR until Initialize).
  ComStatus status() const;
  // The current registry; null before Initialize and after Close.
  CachePtr registry() const;
  // Waits until no device task and no registration flow is queued or
  // running; false when `timeout` passed first.
  bool WaitIdle(std::chrono::milliseconds timeout) const;

 private:
  // The broker connection of one life. Sealed by Close, after which nothing
  // can be stored in it any more (a dial that ends after Close closes its
  // client at once instead of leaving it connected).
  class BrokerLink {
   public:
    std::shared_ptr<mqttlink::ThingClient> Get() const;
    // Stores `client`, closing the one it replaces; false (and `client`
    // closed) when the link is sealed.
    bool Set(std::shared_ptr<mqttlink::ThingClient> client);
    // Closes and forgets the current client; nothing can be stored anymore.
    void Seal();
    // Closes and forgets the current client (before a new dial).
    void Reset();

   private:
    mutable std::mutex mu_;
    std::shared_ptr<mqttlink::ThingClient> client_;
    bool sealed_ = false;
  };

  // One gateway connection's worth of state, shared with the tasks started
  // during it.
  struct Life {
    CachePtr cache;
    agentkit::ContextPtr ctx;
    agentkit::ServicePtr service;
    std::shared_ptr<BrokerLink> link;

    bool Over() const { return ctx->Done(); }
  };
  using LifePtr = std::shared_ptr<const Life>;

  // The current life; with `ready_only`, none unless the status is READY.
  LifePtr CurrentLife(bool ready_only = false) const;
  bool ready() const;
  bool initializing() const;

  // The one publishing path: topic R/<identifier>/<kind>, QoS 1, waiting at
  // most publish_timeout. Any failure, and a missing broker connection, is
  // mqttlink::ErrPublishing ("publish-failed").
  agentkit::Error publish(const Life& life, std::string_view kind, std::string_view identifier,
                          std::string payload);

  // ---- registration flows (registration pool) ----
  void NewDeviceFlow(const LifePtr& life, std::string identifier,
                     google::protobuf::Struct description);
  void KnownDevice(const LifePtr& life, const device::DevicePtr& record,
                   const std::string& identifier, google::protobuf::Struct description);
  void ReRegistrationFlow(const LifePtr& life, const device::DevicePtr& record,
                          google::protobuf::Struct description, ComStatus previous);
  // The steps both flows share: build and publish the configuration
  // (returns the configuration error), and build and publish the configured
  // logic image (returns the logic error). Both log their failures.
  agentkit::Error ConfigureDevice(const Life& life, device::Device& record,
                                  const std::string& identifier);
  agentkit::Error SendLogicImage(const Life& life, device::Device& record,
                                 const std::string& identifier);
  // Stores `value` as the static property `name` and reports it.
  void WriteStaticProperty(const Life& life, device::Device& record, std::string_view name,
                           google::protobuf::Value value);

  // ---- device tasks (device pool) ----
  void StateTask(const LifePtr& life, const device::DevicePtr& record, const std::string& payload,
                 const std::string& identifier);
  void ConnectionTask(const LifePtr& life, const device::DevicePtr& record,
                      const std::string& payload);
  void RestartTask(const LifePtr& life, const device::DevicePtr& record,
                   const std::string& identifier);

  // Sending a configuration: build, publish, report "configuration_delivery".
  agentkit::Error SendConfiguration(const Life& life, device::Device& record);

  // Connects to the broker and subscribes; the new client or the dial error.
  agentkit::Result<std::shared_ptr<mqttlink::ThingClient>> ConnectBroker(const LifePtr& life);

  bool SubmitDeviceTask(uint64_t thing_id, WorkerPool::Task task);
  bool SubmitRegistration(WorkerPool::Task task);

  const std::shared_ptr<MQTTConfig> config_;
  const std::string agent_id_;
  const AgentOptions options_;

  // Guards status_ and life_; held only for one read or write.
  mutable std::shared_mutex mu_;
  ComStatus status_ = gateway::ComState::ERROR;
  LifePtr life_;

  // Last so that they stop (joining their threads) before anything above
  // goes away.
  std::unique_ptr<WorkerPool> registration_pool_;
  std::unique_ptr<WorkerPool> device_pool_;
};

}  // namespace agent
