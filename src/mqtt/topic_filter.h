#pragma once

// MQTT topic-filter matching, used to route incoming messages to the handler
// of the subscription they arrived for.

#include <string_view>

namespace mqttlink {

// True when `topic` matches `filter` under the MQTT 3.1.1 rules: "+" matches
// exactly one level (an empty one too), "#" as the last level matches the
// parent level and everything below it, and a wildcard in the first level
// never matches a topic that begins with "$".
bool TopicMatchesFilter(std::string_view filter, std::string_view topic);

}  // namespace mqttlink
