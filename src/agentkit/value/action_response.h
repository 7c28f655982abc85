#pragma once

#include <cstdint>
#include <string>

#include "agentkit/value/native_value.h"
#include "common.pb.h"
#include "gateway/gateway.pb.h"

namespace agentkit {

// The answer to an action request: an ActionResponse addressed to
// {thing_id, action} whose actionExecuted bytes hold the encoded
// ActionExecuted {action_id, now (ms), status, ToValue(value)}.
gateway::ActionResponse ActionResponse(uint64_t thing_id, std::string action_id, std::string action,
                                       api::ResponseStatus status, NativeValue value);

}  // namespace agentkit
