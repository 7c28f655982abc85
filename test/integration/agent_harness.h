#pragma once

// AgentHarness: the device agent running under the real gateway runner,
// against a real mosquitto broker and the in-process fake gateway, all on
// loopback, for integration tests.
//
//   AgentHarness h;
//   ASSERT_FALSE(h.Start());                     // broker, gateway, runner
//   h.Push(fakes::ComStateCommand(READY));       // the agent dials the broker
//   SimDevice dev(h.broker().Port(), "A1");      // a device on the broker
//
// The gateway answers synchronous requests like the platform does:
// CREATE_THING makes a thing (ids from 1000) with the requested attributes,
// its static properties "channel_status" and "configured_logic" and its
// configuration; CREATE_PROPERTY echoes the property; everything else
// answers with no command. Tests may hold requests of one type (Hold) to
// catch a flow in the middle.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "agent/tessil_agent.h"
#include "agentkit/context.h"
#include "fakes/fake_gateway.h"
#include "fakes/mosquitto_broker.h"
#include "gateway/gateway.pb.h"

namespace integration {

using namespace std::chrono_literals;

// One event the gateway received, decoded.
struct Event {
  uint64_t thing_id = 0;
  std::string name;
  google::protobuf::Value value;
};

// One delta of a value update, decoded.
struct DeltaValue {
  uint64_t thing_id = 0;
  std::string name;
  gateway::Delta::DeltaType type = gateway::Delta::UNCHANGED;
  google::protobuf::Value value;
};

class AgentHarness {
 public:
  AgentHarness();
  ~AgentHarness();
  AgentHarness(const AgentHarness&) = delete;
  AgentHarness& operator=(const AgentHarness&) = delete;

  // Starts the broker, then the runner with the agent, and waits for the
  // command stream and its opening Ack.
  agentkit::Error Start(agent::AgentOptions options = DefaultOptions());
  static agent::AgentOptions DefaultOptions();

  // Sends a command and waits for its Ack.
  std::optional<api::Ack> Push(const gateway::AgentCommand& cmd,
                               std::chrono::milliseconds timeout = 20s);
  // INITIALIZE, then READY (the agent connects to the broker).
  void StartReady();

  // Holds every synchronous request of `type` until Release.
  void Hold(gateway::CommandRequest::CommandType type);
  void Release();
  // Waits until a held request of that type arrived.
  bool WaitHeld(std::chrono::milliseconds timeout = 20s);

  // The thing created for a main identifier (0 when none yet).
  uint64_t ThingOf(const std::string& identifier) const;
  // Gives new things this "configured_logic" value instead of none.
  void SetThingLogic(std::optional<google::protobuf::Value> logic);

  // Decoded gateway traffic.
  std::vector<Event> Events(uint64_t thing_id, const std::string& name) const;
  std::vector<std::pair<std::string, std::string>> States(uint64_t thing_id) const;
  std::vector<std::vector<DeltaValue>> Updates(uint64_t thing_id) const;
  std::vector<gateway::CommandRequest> SyncRequests(
      gateway::CommandRequest::CommandType type) const;
  // Waits until `pred` holds (checked on every gateway event).
  bool WaitFor(const std::function<bool()>& pred, std::chrono::milliseconds timeout = 20s) const;

  fakes::MosquittoBroker& broker() { return broker_; }
  fakes::FakeGateway& gateway() { return gateway_; }
  const std::shared_ptr<fakes::CommandStream>& stream() const { return stream_; }
  agent::tessilAgent& agent() { return *agent_; }

  // Stops the runner (as a termination signal would) and waits for it.
  void Stop();

 private:
  fakes::SyncAnswer Answer(const gateway::CommandRequest& req);

  fakes::MosquittoBroker broker_;
  fakes::FakeGateway gateway_;
  std::shared_ptr<agent::tessilAgent> agent_;
  std::shared_ptr<fakes::CommandStream> stream_;
  agentkit::ContextPtr main_;
  std::thread runner_;

  mutable std::mutex mu_;
  std::condition_variable cv_;
  uint64_t next_thing_ = 1000;
  std::map<std::string, uint64_t> things_;
  std::optional<google::protobuf::Value> thing_logic_;
  std::optional<gateway::CommandRequest::CommandType> hold_;
  bool held_ = false;
};

}  // namespace integration
