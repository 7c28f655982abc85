#pragma once

// The MQTT client component on Eclipse Paho C++ (mqtt::async_client).
//
// This is the only place that includes Paho. Its exceptions are caught here
// and become error tokens; its callbacks are guarded so that a throwing
// handler cannot take Paho's threads down.

#include <memory>
#include <string_view>

#include "mqtt/client.h"

namespace mqttlink {

// The tag that begins every diagnostic line of the component.
inline constexpr std::string_view kPahoLogTag = "[paho] ";

// The library's factory: a Paho client built from `options`. Never null; when
// Paho refuses the settings (say, an unusable server URL), every operation of
// the returned client fails with Paho's reason.
std::shared_ptr<Client> NewPahoClient(const ClientOptions& options);

}  // namespace mqttlink
