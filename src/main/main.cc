// tessil-agent: connects Tessil Mobile field I/O devices to the platform's
// gateway. Start-up lives in startup.cc; this file only maps its outcome onto
// the process.

#include <iostream>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "agent/mqtt_config.h"
#include "agent/tessil_agent.h"
#include "agentkit/context.h"
#include "agentkit/fatal.h"
#include "agentkit/rpc/runner.h"
#include "agentkit/rpc/signal_watcher.h"
#include "main/build_info.h"
#include "main/startup.h"

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv, argv + argc);
  startup::StartupResult result =
      startup::RunStartup(args, agentkit::ProcessEnvironment(), std::cout, std::cerr,
                          {startup::VVersion, startup::VCommit, startup::VDate});
  switch (result.outcome) {
    case startup::StartupResult::Outcome::kExit:
      return result.exit_status;
    case startup::StartupResult::Outcome::kFatal:
      std::cout.flush();
      agentkit::Fatal(result.fatal_message);
    case startup::StartupResult::Outcome::kHandOver:
      break;
  }
  // From here on threads start (the agent's workers, the runner's). They must
  // not take the termination signals: the runner waits for them on a thread
  // of its own and ends the process in order.
  agentkit::rpc::BlockTerminationSignals();
  auto mqtt = std::make_shared<agent::MQTTConfig>(std::move(result.mqtt_config));
  agentkit::Result<agentkit::BaseAgentPtr> made =
      agent::NewTessilAgent(mqtt, result.agent_config.Token);
  if (!made.ok()) {
    std::cout.flush();
    agentkit::Fatal(made.error().Message());
  }
  // The runner owns the process until it is to end: signal, retries
  // exhausted, a status that makes it give up, a failed initialisation.
  agentkit::rpc::client runner(result.agent_config);
  runner.Run(made.value(), agentkit::Context::Background());
  return 0;
}
