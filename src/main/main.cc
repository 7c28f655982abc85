// tessil-agent: connects Tessil Mobile field I/O devices to the platform's
// gateway. Start-up lives in startup.cc; this file only maps its outcome onto
// the process.

#include <iostream>
#include <string>
#include <vector>

#include "agentkit/fatal.h"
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
  // The validated records go to the device agent and the gateway runner,
  // which own the process from here on; until they are linked in, a valid
  // start-up ends normally.
  return 0;
}
