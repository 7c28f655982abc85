#pragma once

// Device message construction: the record operations that build the messages published to a
// device (CreateConfigurationMessage, CreateWriteMessage, CreateFOTAMessage,
// CreateLogicImageMessage) and apply the state messages it sends (ProcessStateMessage) are
// members of device::tessil (device.h), implemented in device_messages.cc. Each gathers what the
// encoder needs under the record's read lock, calls the encoder without any lock, and, for state
// messages, stores the decoded values under the write lock.
//
// This header holds the conversion those operations share with their callers.

#include <vector>

#include "agentkit/baseagent.h"
#include "device/encoder.h"

namespace device {

// The property deltas of decoded state changes, in the decoder's order, each with timestamp 0
// ("now" to the gateway service).
std::vector<agentkit::PropertyDelta> ToPropertyDeltas(StateChanges changes);

}  // namespace device
