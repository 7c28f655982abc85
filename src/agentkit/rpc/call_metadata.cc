/*
 * Builds the gateway call metadata from the agent configuration in a fixed key order, and copies
 * every pair onto a call's gRPC client context.
 */
#include "agentkit/rpc/call_metadata.h"

namespace agentkit {

CallMetadata CallMetadata::FromConfig(const Config& config) {
  return CallMetadata({
      {"protocol_version", kProtocolVersion},
      {"type", config.Type},
      {"id", config.Id},
      {"token", config.Token},
      {"controller-id", config.ControllerId},
      {"controller-secret", config.ControllerSecret},
  });
}

void CallMetadata::AttachTo(grpc::ClientContext& ctx) const {
  for (const auto& [key, value] : pairs_) ctx.AddMetadata(key, value);
}

}  // namespace agentkit
