#pragma once

// The MQTT link's catalogue of error values.
//
// The first five are the kinds handed to the link's error callbacks (and, for
// ErrPublishing, returned by publishers that gave up waiting); the last is a
// plain error for a connection payload that is neither signal. Like every
// catalogue entry they are compared by identity.

#include "agentkit/errors.h"

namespace mqttlink {

extern const agentkit::Error ErrTimeout;          // "timeout"
extern const agentkit::Error ErrConnectionLost;   // "connection-lost"
extern const agentkit::Error ErrReconnecting;     // "reconnection-failed"
extern const agentkit::Error ErrSubscribing;      // "subscription-failed"
extern const agentkit::Error ErrPublishing;       // "publish-failed"
extern const agentkit::Error ErrUndefinedSignal;  // "undefined connection signal"

}  // namespace mqttlink
