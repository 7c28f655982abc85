// Thing actions: users start logic uploads, firmware updates and a manual
// configuration on a device through actions at the gateway; each one that
// does something is answered with an ActionResponse.

#include <string>
#include <string_view>
#include <utility>

#include "agent/tessil_agent.h"
#include "agentkit/logger.h"
#include "agentkit/value/action_response.h"
#include "device/device.h"
#include "device/vocabulary.h"

namespace agent {

using agentkit::Error;
using agentkit::Log;
using google::protobuf::Value;

// Requests without an action id are ignored. An unknown device, an unsupported name and
// connect/disconnect return without an ActionResponse. Every other action answers with SUCCESS or
// FAILURE.
Error tessilAgent::HandleAction(const gateway::Action& action) {
  const api::ActionRequested& request = action.request();
  if (request.action_id().empty()) return {};
  const uint64_t thing_id = action.id().thingid();
  const std::string& name = action.id().name();
  Log().Debug("Action request", {{"thing-id", thing_id}, {"action", name}});

  // A missing life is treated like an unknown device. Past the check below, life is therefore
  // non-null wherever it is dereferenced.
  LifePtr life = CurrentLife();
  agentkit::Result<device::DevicePtr> found =
      life ? life->cache->Get(thing_id)
           : agentkit::Result<device::DevicePtr>(agentkit::ErrNotFound);
  if (!found.ok()) {
    return agentkit::Errorf("error handling action: device with id {} does not exist in this agent",
                            thing_id);
  }
  device::Device& record = *found.value();
  // Null when the request has no input. The logic builder receives it as is, and the success
  // response echoes it.
  const Value* input = request.has_input() ? &request.input() : nullptr;

  Error err;
  if (name == "connect" || name == "disconnect") {
    return {};
  } else if (name == "logic_image" || name == "raw_logic" || name == "erase_logic") {
    agentkit::Result<std::string> image = record.CreateLogicImageMessage(name, input);
    if (!image.ok()) {
      err = image.error();
    } else if (agentkit::Result<std::string> id = record.MainIdentifier(); !id.ok()) {
      err = id.error();
    } else {
      err = publish(*life, "logicimage", id.value(), std::move(image.value()));
    }
    if (!err) {
      // The device now runs this logic; keeping it in "configured_logic"
      // sends it again at the device's next registration.
      Value logic =
          input != nullptr && input->has_struct_value() && !input->struct_value().fields().empty()
              ? *input
              : device::CreateDefaultConfiguredLogic();
      WriteStaticProperty(*life, record, device::kConfiguredLogicProperty, std::move(logic));
    }
  } else if (name == "fota_update") {
    agentkit::Result<std::string> fota = record.CreateFOTAMessage();
    if (!fota.ok()) {
      err = fota.error();
    } else if (agentkit::Result<std::string> id = record.MainIdentifier(); !id.ok()) {
      err = id.error();
    } else {
      err = publish(*life, "fota", id.value(), std::move(fota.value()));
    }
    // Only after the FOTA message is published is the thing marked offline with a reason, since
    // the device restarts.
    if (!err) {
      life->service->UpdateThingState(
          thing_id, "offline",
          {agentkit::WithReason("Searching for FOTA updates: the device will restart")});
    }
  } else if (name == "manual_configuration") {
    err = SendConfiguration(*life, record);
  } else {
    return agentkit::Errorf("action {} is not supported", name);
  }

  // On failure, the error text goes back as the FAILURE payload, and the same error is also
  // returned to the caller.
  if (err) {
    Log().Error("Error while processing action", {{"thing-id", thing_id},
                                                  {"action", name},
                                                  {"action-id", request.action_id()},
                                                  {"err", err}});
    life->service->ResponseToAction(agentkit::ActionResponse(
        thing_id, request.action_id(), name, api::FAILURE, agentkit::NativeValue(err.Message())));
    return err;
  }
  Log().Debug("Action correctly processed",
              {{"thing-id", thing_id}, {"action", name}, {"action-id", request.action_id()}});
  life->service->ResponseToAction(agentkit::ActionResponse(
      thing_id, request.action_id(), name, api::SUCCESS,
      input != nullptr ? agentkit::NativeValue(*input) : agentkit::NativeValue()));
  return {};
}

}  // namespace agent
