#pragma once

// The call metadata that identifies the agent to the gateway. It is built once
// from the agent configuration and attached to every call the agent makes.

#include <grpcpp/client_context.h>

#include <string>
#include <utility>
#include <vector>

#include "agentkit/config/agent_config.h"

namespace agentkit {

// The protocol version the agent speaks, sent as "protocol_version".
inline constexpr const char* kProtocolVersion = "v2.0.0";

// Key/value pairs in a fixed order.
class CallMetadata {
 public:
  using Pair = std::pair<std::string, std::string>;

  CallMetadata() = default;
  explicit CallMetadata(std::vector<Pair> pairs) : pairs_(std::move(pairs)) {}

  // "protocol_version", "type", "id", "token", "controller-id",
  // "controller-secret"; empty controller settings are sent empty.
  static CallMetadata FromConfig(const Config& config);

  const std::vector<Pair>& pairs() const { return pairs_; }

  // Adds every pair to a call's context.
  void AttachTo(grpc::ClientContext& ctx) const;

 private:
  std::vector<Pair> pairs_;
};

}  // namespace agentkit
