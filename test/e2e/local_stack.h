#pragma once

// LocalStack: the whole system on this machine, as `make run` starts it — a
// mosquitto broker, the gateway simulator, the real tessil-agent and the
// device simulator — each a real process on loopback with free ports, its
// output in a temporary directory, and all of it gone when the stack is.

#include <httplib.h>

#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "child_process.h"
#include "fakes/mosquitto_broker.h"

namespace e2e {

struct StackOptions {
  int devices = 3;
  std::string prefix = "E2E-";
  std::string modules = "CH8_DI_M12,CH8_DO_M12,CH4_AI_INPUT";
};

struct ApiAnswer {
  int status = 0;
  nlohmann::json body;
};

class LocalStack {
 public:
  explicit LocalStack(StackOptions options = {});
  ~LocalStack();

  // Starts the broker and the gateway simulator.
  agentkit::Error StartPlatform();
  // Starts the agent and waits until it holds its command stream. When the
  // agent binary ends at once without ever connecting (a build whose start-up
  // does not run the device agent yet) `*cannot_run` is set and an error
  // returned.
  agentkit::Error StartAgent(bool* cannot_run);
  agentkit::Error StartDevices();
  void StopAll();

  fakes::MosquittoBroker& broker() { return broker_; }
  ChildProcess& agent() { return agent_; }
  ChildProcess& devices() { return devices_; }
  const std::string& dashboard_url() const { return dashboard_url_; }

  ApiAnswer Api(const std::string& method, const std::string& path,
                const nlohmann::json& body = nullptr);
  // The things as the API lists them (with values).
  nlohmann::json Things();
  // The thing whose main identifier is `identifier`, or null.
  nlohmann::json ThingOf(const std::string& identifier);

  // The tails of every log, for a failure report.
  std::string Logs() const;

 private:
  StackOptions options_;
  TempDir dir_;
  fakes::MosquittoBroker broker_;
  ChildProcess gateway_;
  ChildProcess agent_;
  ChildProcess devices_;
  std::string token_;  // the agent's, made up for each stack
  std::string grpc_address_;
  std::string dashboard_url_;
  std::unique_ptr<httplib::Client> http_;
};

// The system's binaries; the agent's may be missing in a partial build.
std::string GatewaySimBinary();
std::string DeviceSimBinary();
std::string AgentBinary();

}  // namespace e2e
