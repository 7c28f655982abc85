#pragma once

#include <string>

namespace agentkit {

// The agent's identity towards the gateway, decoded from the merged settings.
struct Config {
  std::string Id;                // "id"
  std::string Type;              // "type"
  std::string Token;             // "token"
  std::string Gateway;           // "gateway", host:port
  bool Debug = false;            // "debug"
  std::string ControllerId;      // "controller-id"
  std::string ControllerSecret;  // "controller-secret"
};

}  // namespace agentkit
