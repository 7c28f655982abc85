#pragma once

// Property generation: derives a device's channel properties from its module list, compares them
// with the properties its thing already has and brings the gateway into line (deletions, then
// creations, one synchronous request at a time). tessil::Rebuild (property_generation.cc) drives
// it; the helpers here are pure and exposed for tests.
//
// Property names: "module_<m>.channel_<c>" (m: the module's position in "modules", c: the channel
// index, both from 0) and "CSQ". A channel property already at the gateway is kept (its user
// changes survive) when its data type is the module kind's (boolean for digital, int32 for
// analog) and its "module" attribute names the module type; otherwise it is deleted and created
// again.

#include <google/protobuf/struct.pb.h>

#include <chrono>
#include <cstdint>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "agentkit/result.h"
#include "device/device.h"
#include "device/encoder.h"
#include "gateway/gateway.pb.h"

namespace device {

// Every gateway request of a rebuild waits at most this long for its answer.
inline constexpr std::chrono::milliseconds kRebuildRequestTimeout = std::chrono::seconds(60);

// Property descriptions (CREATE_PROPERTY payloads) by name, in module and channel order.
using PropertyDefinitions = std::vector<std::pair<std::string, google::protobuf::Struct>>;

struct ChannelProperties {
  std::vector<std::string> Names;   // every channel name of the module, in channel order
  PropertyDefinitions Definitions;  // the channels that must be (re)created
};

// The thing's current active properties, shared and read-only, as the retention test sees them.
using PropertyView = std::unordered_map<std::string, StoredPropertyPtr, NameHash, std::equal_to<>>;

struct ExpectedProperties {
  PropertyDefinitions Definitions;           // the channels that must be (re)created
  std::set<std::string, std::less<>> Names;  // every channel name of every module
};

// True when `existing` may stay as the channel property of a module of type `module_type_name`
// whose channels have data type `data_type`.
bool RetainProperty(const gateway::Property& existing, int32_t data_type,
                    std::string_view module_type_name);

// The channels of one digital / analog module (type number `module_type`, names `prefix` + c for
// c < `channels`), checked against `active` (the thing's active properties).
ChannelProperties RebuildDigitalProperties(uint64_t thing_id, int32_t module_type,
                                           std::string_view prefix, uint8_t channels,
                                           const PropertyView& active, const Encoder& encoder);
ChannelProperties RebuildAnalogProperties(uint64_t thing_id, int32_t module_type,
                                          std::string_view prefix, uint8_t channels,
                                          const PropertyView& active, const Encoder& encoder);

// The channels of every module of `modules`. ErrInvalidModuleType for a module type outside
// 1..14 (a name without a number counts as 0).
agentkit::Result<ExpectedProperties> RebuildProperties(uint64_t thing_id, const ModuleList& modules,
                                                       const PropertyView& active,
                                                       const Encoder& encoder);

// The signal-quality property "CSQ" (int32, read-only).
gateway::Property RebuildCSQ(uint64_t thing_id);

}  // namespace device
