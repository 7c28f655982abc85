/*
 * Builds the protobuf value of a state update from its status and reason.
 */
#include "agentkit/baseagent.h"

#include "agentkit/value/to_value.h"

namespace agentkit {

google::protobuf::Value StateUpdate::ToValue() const {
  return agentkit::ToValue(NativeRecord{{{"Status", Status}, {"Reason", Reason}}});
}

}  // namespace agentkit
