#include "agentkit/value/action_response.h"

#include <utility>

#include "agentkit/utils/clock.h"
#include "agentkit/value/to_value.h"

namespace agentkit {

gateway::ActionResponse ActionResponse(uint64_t thing_id, std::string action_id, std::string action,
                                       api::ResponseStatus status, NativeValue value) {
  api::ActionExecuted executed;
  executed.set_action_id(std::move(action_id));
  executed.set_timestamp(UnixMilli());
  executed.set_status(status);
  ToValueInto(std::move(value), executed.mutable_output());

  gateway::ActionResponse response;
  response.mutable_id()->set_thingid(thing_id);
  response.mutable_id()->set_name(std::move(action));
  // Encoding a well-formed Value tree cannot fail; should it, the bytes stay
  // empty and the gateway sees an empty outcome rather than a crash here.
  (void)executed.SerializeToString(response.mutable_actionexecuted());
  return response;
}

}  // namespace agentkit
