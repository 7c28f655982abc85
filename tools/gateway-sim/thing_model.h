#pragma once

// ThingModel: the platform's view of the things an agent manages.
//
// It holds every thing with its attributes (the device configuration is the
// attribute "configuration"), its properties with their latest values, its
// state as the agent last reported it, and short histories of its events and
// actions. The gRPC service changes it on behalf of the agent (thing and
// property requests, value updates, events, action responses); the HTTP API
// reads it and prepares the commands a user sends to the agent.
//
// One mutex guards the whole model; no method calls out to another component
// while holding it. Waiters (the HTTP API waiting for an action response) are
// woken through a condition variable on every change.

#include <google/protobuf/struct.pb.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "agentkit/errors.h"
#include "agentkit/result.h"
#include "common.pb.h"
#include "gateway/gateway.pb.h"

namespace gatewaysim {

// Cause of every error about a thing or property that does not exist, so the
// HTTP layer can answer 404 instead of 400.
extern const agentkit::Error ErrUnknownThing;

// The thing type whose things get the static properties "channel_status" and
// "configured_logic" at creation, as the platform's model of that type says.
inline constexpr char kTessilThingType[] = "vimo.dozazavuduva";

// Orders property names the way a person reads them: module_2 before
// module_10, channel_9 before channel_10.
struct NaturalLess {
  bool operator()(const std::string& a, const std::string& b) const;
};

struct ThingState {
  std::string status;
  std::string reason;
  int64_t timestamp = 0;
};

struct EventEntry {
  std::string name;
  google::protobuf::Value value;
  int64_t timestamp = 0;
};

struct ActionEntry {
  std::string action_id;
  std::string name;
  std::optional<google::protobuf::Value> input;
  int64_t requested = 0;
  // "pending" until answered, then the ResponseStatus name of the answer (or
  // of a failed acknowledgement).
  std::string status = "pending";
  std::optional<google::protobuf::Value> output;
  int64_t answered = 0;
};

struct PropertyEntry {
  gateway::Property property;  // id, type, value, attributes, minimum, maximum
  int64_t updated = 0;         // when the value was observed (ms), 0 when never
};

struct Thing {
  uint64_t id = 0;
  std::vector<std::string> types;
  google::protobuf::Struct attributes;
  std::map<std::string, PropertyEntry, NaturalLess> properties;
  std::optional<ThingState> state;
  std::deque<EventEntry> events;    // oldest first
  std::deque<ActionEntry> actions;  // oldest first
  int64_t created = 0;
  int64_t last_update = 0;  // latest value update of any property (ms)
};

// A configuration change prepared for delivery: the Config command to send
// and the merged configuration to store once the agent accepted it.
struct PreparedConfig {
  gateway::AgentCommand command;
  google::protobuf::Struct configuration;
};

class ThingModel {
 public:
  static constexpr size_t kMaxEvents = 50;
  static constexpr size_t kMaxActions = 20;

  ThingModel() = default;
  ThingModel(const ThingModel&) = delete;
  ThingModel& operator=(const ThingModel&) = delete;

  // --- Requests of the agent ------------------------------------------------

  // Creates a thing from a thing description and answers with the commands
  // the platform sends back: the Thing, its static properties (Tessil things)
  // and its Config (when the description has a "configuration" object).
  agentkit::Result<std::vector<gateway::AgentCommand>> CreateThing(
      const google::protobuf::Struct& description, int64_t now);
  // Merges the payload's "configuration" members into the configuration and
  // any other member into the attributes; answers with the Thing and Config.
  agentkit::Result<std::vector<gateway::AgentCommand>> UpdateThing(
      uint64_t id, const google::protobuf::Struct& payload);
  agentkit::Error DeleteThing(uint64_t id);
  // Creates (or replaces) a property from a property description: "name",
  // "type" (a data type name) and every other member as an attribute.
  agentkit::Result<gateway::Property> CreateProperty(uint64_t id, const std::string& name,
                                                     const google::protobuf::Struct& payload);
  // Changes the attributes (and "type", if given) of an existing property.
  agentkit::Result<gateway::Property> UpdateProperty(uint64_t id, const std::string& name,
                                                     const google::protobuf::Struct& payload);
  agentkit::Error DeleteProperty(uint64_t id, const std::string& name);

  // Stores every delta it can; the error lists the deltas it could not store.
  agentkit::Error ApplyUpdate(const gateway::Update& update, int64_t now);
  // Records an event; "state" events also become the thing's state.
  agentkit::Error RecordEvent(const gateway::Trigger& trigger, int64_t now);
  agentkit::Error RecordActionResponse(const gateway::ActionResponse& response, int64_t now);

  // What the platform announces to an agent that connects, between
  // INITIALIZE and READY: every thing with its properties and configuration.
  std::vector<gateway::AgentCommand> ReplayCommands() const;

  // --- Preparation of user commands (validated, not yet applied) ------------

  // A Write of `value` to a writable property, type-checked.
  agentkit::Result<gateway::AgentCommand> PrepareWrite(uint64_t id, const std::string& property,
                                                       const nlohmann::json& value) const;
  // A Config with `patch` ("interval", "auto.delivery", "identifiers")
  // merged into the current configuration.
  agentkit::Result<PreparedConfig> PrepareConfig(uint64_t id, const nlohmann::json& patch) const;
  void CommitConfig(uint64_t id, const google::protobuf::Struct& configuration);
  // A Property command with `patch` ("attributes", "minimum", "maximum")
  // applied to the stored property.
  agentkit::Result<gateway::AgentCommand> PrepareProperty(uint64_t id, const std::string& name,
                                                          const nlohmann::json& patch) const;
  void CommitProperty(const gateway::Property& property);
  // An Action command with a fresh action id; the action is recorded as
  // pending.
  agentkit::Result<gateway::AgentCommand> PrepareAction(
      uint64_t id, const std::string& name, const std::optional<google::protobuf::Value>& input,
      int64_t now);
  // Marks an action as ended without a response (failed acknowledgement,
  // agent gone).
  void FinishAction(uint64_t id, const std::string& action_id, const std::string& status,
                    const std::string& message, int64_t now);
  // Waits until the action is no longer pending or the deadline passes;
  // returns the entry as it then is (nothing when the thing or action is gone).
  std::optional<ActionEntry> WaitForAction(uint64_t id, const std::string& action_id,
                                           std::chrono::steady_clock::time_point deadline);
  // Removes a thing for a user; false when there is none.
  bool RemoveThing(uint64_t id);
  bool Contains(uint64_t id) const;

  // --- Views ----------------------------------------------------------------

  // Summaries of all things; with `values`, each carries its property values.
  nlohmann::json ThingsJson(bool values) const;
  agentkit::Result<nlohmann::json> ThingJson(uint64_t id) const;
  size_t Size() const;

  // --- Persistence ----------------------------------------------------------

  nlohmann::json ToDocument() const;
  // Replaces the model with a saved document; nothing changes on error.
  agentkit::Error LoadDocument(const nlohmann::json& document);
  // Counts every change; a saver compares it with the version it saved last.
  uint64_t Version() const;

 private:
  void TouchLocked();
  static nlohmann::json SummaryJson(const Thing& thing, bool values);
  static nlohmann::json PropertyJson(const PropertyEntry& entry);
  static nlohmann::json ActionJson(const ActionEntry& entry);

  mutable std::mutex mu_;
  std::condition_variable changed_;
  std::map<uint64_t, Thing> things_;
  uint64_t next_id_ = 1;
  uint64_t version_ = 0;
};

// Thing-level helpers shared with the views and the HTTP API.
nlohmann::json ActionEntryJson(const ActionEntry& entry);

}  // namespace gatewaysim
