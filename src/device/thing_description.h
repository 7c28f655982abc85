#pragma once

// Thing description: turns a device's registration into the thing attributes the agent asks the
// gateway to create, and the gateway's answers back into device records.
//
// Thing attributes built from a registration:
//   "@type"         ["vimo.dozazavuduva"]
//   "title"         "Vimo: Dozazavuduva (<first identifier>)"
//   "description"   the device type, or "VIMO Tessil Mobile"
//   "configuration" the device configuration:
//       "firmware"      the firmware version, or "undefined"
//       "interval"      1000 (the device's sending interval)
//       "auto.delivery" true (attribute changes of channels go to the device automatically)
//       "identifiers"   the identifiers, in order (the first is used in MQTT topics)
//       "modules"       the module type names, in slot order ("15" for a number without a name)

#include <google/protobuf/struct.pb.h>

#include <string_view>
#include <vector>

#include "agentkit/baseagent.h"
#include "agentkit/context.h"
#include "agentkit/errors.h"
#include "agentkit/result.h"
#include "device/device.h"
#include "gateway/gateway.pb.h"
#include "tessilv2.pb.h"

namespace device {

// A decoded registration and the thing attributes built from it.
struct ThingDescription {
  tessilv2::Registration Registration;
  google::protobuf::Struct Attributes;
};

// Decodes a registration payload (strictly: wrong wire types and truncated data fail) and builds
// the thing attributes. ErrIdNotFound without identifiers, then ErrModulesNotFound without module
// types.
agentkit::Result<ThingDescription> UnmarshalRegistration(std::string_view payload);

// A record built from a gateway answer, and the error that came with it. Both may be set: a
// record whose configuration lacks a required key is returned with that error, so that the caller
// can delete the half-created thing by the record's thing id.
struct NewDeviceResult {
  DevicePtr device;
  agentkit::Error err;
};

// Builds a record (mode INITIALIZE) from the gateway's answer to CREATE_THING: the last Thing
// command starts the record, Property and Config commands after it fill it, other commands are
// ignored. ErrEmptySyncResponse for an empty answer; ErrDeviceNotCreated without a Thing or with
// a Property or Config before it; the configuration's ValidateConfiguration error with the record.
// On success the record gets a child token of `agent_ctx`.
NewDeviceResult NewSyncTessil(const std::vector<gateway::AgentCommand>& response,
                              const agentkit::ContextPtr& agent_ctx, agentkit::ServicePtr service);

// A record (mode READY) for a thing known only by its identifier: no configuration, attributes or
// properties yet. Never fails.
agentkit::Result<DevicePtr> NewAsyncTessil(const api::ID& id, const agentkit::ContextPtr& agent_ctx,
                                           agentkit::ServicePtr service);

// Checks that the configuration value has "interval", "auto.delivery", "identifiers" and
// "modules", in this order; the first missing one gives ErrIntervalNotFound,
// ErrAutoDeliveryNotFound, ErrIdNotFound or ErrModulesNotFound. Only presence is checked.
agentkit::Error ValidateConfiguration(const gateway::Config& config);

// The payload of a CREATE_PROPERTY request: "name", "type" (the data type's name, "nil" for codes
// outside 0..14), then every attribute under its own key (an attribute "name" or "type" replaces
// the entry above). Value, minimum and maximum are not included.
google::protobuf::Struct PropertyToStruct(const gateway::Property& property);

}  // namespace device
