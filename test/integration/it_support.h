/*
 * Converts between JSON text and protobuf messages, compares messages field by field, and builds
 * the gateway commands the tests push to the agent: a device configuration, a channel property and
 * an action request. The builders write JSON by hand and parse it through StructFromJson or
 * ValueFromJson. Every helper is inline and keeps no state, so any test can call them in any
 * order.
 */
#pragma once

// Small helpers shared by the agent's integration tests.

#include <google/protobuf/struct.pb.h>
#include <google/protobuf/util/json_util.h>
#include <google/protobuf/util/message_differencer.h>

#include <string>
#include <utility>
#include <vector>

#include "gateway/gateway.pb.h"

namespace integration {

using StatePair = std::pair<std::string, std::string>;

// The parse status is thrown away, so malformed JSON is not reported here; it only shows up when
// the result is compared with an expected message.
inline google::protobuf::Struct StructFromJson(const std::string& json) {
  google::protobuf::Struct s;
  (void)google::protobuf::util::JsonStringToMessage(json, &s);
  return s;
}

inline google::protobuf::Value ValueFromJson(const std::string& json) {
  google::protobuf::Value v;
  (void)google::protobuf::util::JsonStringToMessage(json, &v);
  return v;
}

// A conversion failure is ignored too; the string is only used to print a message when an
// assertion fails.
inline std::string ToJson(const google::protobuf::Message& m) {
  std::string out;
  (void)google::protobuf::util::MessageToJsonString(m, &out);
  return out;
}

// Compares field by field rather than by serialized bytes, so two Structs with the same keys in a
// different map order still count as equal.
inline bool SameMessage(const google::protobuf::Message& a, const google::protobuf::Message& b) {
  return google::protobuf::util::MessageDifferencer::Equals(a, b);
}

// The gateway's view of one device's configuration.
inline gateway::AgentCommand ConfigFor(uint64_t thing_id, const std::vector<std::string>& ids,
                                       const std::vector<std::string>& modules,
                                       double interval = 1000, bool auto_delivery = true,
                                       const std::string& firmware = "1.0.0") {
  // std::to_string on a double writes six decimals (1000 becomes "1000.000000"), which JSON still
  // reads as the number 1000; identifiers, modules and firmware are pasted in unescaped, so they
  // must not contain quotes or backslashes.
  std::string json = "{\"interval\": " + std::to_string(interval) +
                     ", \"auto.delivery\": " + (auto_delivery ? "true" : "false") +
                     ", \"firmware\": \"" + firmware + "\", \"identifiers\": [";
  // Only the first element has no leading comma: ids {"A1", "B2"} becomes "A1", "B2" inside the
  // brackets, and an empty vector leaves an empty array.
  for (size_t i = 0; i < ids.size(); ++i) json += (i ? ", \"" : "\"") + ids[i] + "\"";
  json += "], \"modules\": [";
  for (size_t i = 0; i < modules.size(); ++i) json += (i ? ", \"" : "\"") + modules[i] + "\"";
  json += "]}";
  gateway::AgentCommand cmd;
  cmd.mutable_config()->mutable_id()->set_thingid(thing_id);
  cmd.mutable_config()->mutable_id()->set_name("configuration");
  *cmd.mutable_config()->mutable_value() = StructFromJson(json);
  return cmd;
}

// A channel property as the gateway announces it after creation.
inline gateway::AgentCommand ChannelProperty(uint64_t thing_id, const std::string& name,
                                             const std::string& module,
                                             const std::string& channel_type, bool digital) {
  gateway::AgentCommand cmd;
  gateway::Property* p = cmd.mutable_property();
  p->mutable_id()->set_thingid(thing_id);
  p->mutable_id()->set_name(name);
  // A digital channel gets one fixed type code and any other channel gets a different one; the
  // module and channelType attributes are set the same way in both cases.
  p->set_type(digital ? 10 : 3);
  auto& a = *p->mutable_attributes()->mutable_fields();
  a["module"].set_string_value(module);
  a["channelType"].set_string_value(channel_type);
  return cmd;
}

inline gateway::AgentCommand ActionWithInput(uint64_t thing_id, const std::string& name,
                                             const std::string& action_id,
                                             const std::string& input_json = "") {
  gateway::AgentCommand cmd;
  cmd.mutable_action()->mutable_id()->set_thingid(thing_id);
  cmd.mutable_action()->mutable_id()->set_name(name);
  cmd.mutable_action()->mutable_request()->set_action_id(action_id);
  // An empty input_json leaves the request's input unset, rather than setting it to a parsed empty
  // value.
  if (!input_json.empty()) {
    *cmd.mutable_action()->mutable_request()->mutable_input() = ValueFromJson(input_json);
  }
  return cmd;
}

}  // namespace integration
