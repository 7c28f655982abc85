/*
 * Defines each error value once at namespace scope, so callers tell kinds apart by comparing with
 * these objects.
 */
#include "mqtt/link_errors.h"

namespace mqttlink {

const agentkit::Error ErrTimeout = agentkit::Error::New("timeout");
const agentkit::Error ErrConnectionLost = agentkit::Error::New("connection-lost");
// The dialer also reports failed first connect attempts under this kind.
const agentkit::Error ErrReconnecting = agentkit::Error::New("reconnection-failed");
const agentkit::Error ErrSubscribing = agentkit::Error::New("subscription-failed");
const agentkit::Error ErrPublishing = agentkit::Error::New("publish-failed");
const agentkit::Error ErrUndefinedSignal = agentkit::Error::New("undefined connection signal");

}  // namespace mqttlink
