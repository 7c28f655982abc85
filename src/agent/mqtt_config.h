#pragma once

// Broker settings shared by start-up, which fills and validates them, and
// the device agent, which connects with them.

#include <optional>
#include <string>

#include "agentkit/utils/tls_files.h"
#include "mqtt/client.h"

namespace agent {

struct MQTTConfig {
  std::string BrokerURL;   // "broker": broker address handed to the MQTT link
  std::string RootTopic;   // only a configuration-file key "RootTopic" sets it
  std::string ServerCA;    // "broker-ca": path of the broker's CA file
  std::string ClientCert;  // "client-cert": path of the client certificate
  std::string ClientKey;   // "client-key": path of the client private key
  std::string ClientID;    // "client-id": generated at start-up when empty
  bool Logging = false;    // "broker-debug": MQTT client debug mode

  // Loaded from ServerCA/ClientCert/ClientKey by the device agent.
  std::optional<agentkit::TLSSettings> TLSConfig;
  // Makes the MQTT client; empty: the standard client. Tests put a fake here.
  mqttlink::Factory factory;
};

}  // namespace agent
