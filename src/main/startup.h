#pragma once

// Process start-up: options, the merged configuration, the version block, and
// the validated agent identity and broker settings.
//
// RunStartup does everything up to the hand-over to the device agent but
// never ends the process itself, so tests drive it in-process; main() turns
// its outcome into an exit status or a fatal line.

#include <ostream>
#include <string>
#include <vector>

#include "agent/mqtt_config.h"
#include "agentkit/config/agent_config.h"
#include "agentkit/config/settings_loader.h"

namespace startup {

// The only root topic devices publish under.
inline constexpr std::string_view kRootTopic = "/tsl4v2";

// Identification of this build, printed in the version block.
struct BuildInfo {
  std::string version;  // "v2.0.1"
  std::string commit;   // short source revision
  std::string date;     // "dd.mm.yyyy hh:mm:ss"
};

struct StartupResult {
  enum class Outcome {
    kExit,      // end now with exit_status (version, help, option errors)
    kFatal,     // end with the fatal line fatal_message and status 1
    kHandOver,  // configuration valid: hand the records to the agent
  };
  Outcome outcome = Outcome::kExit;
  int exit_status = 0;
  std::string fatal_message;
  agentkit::Config agent_config;
  agent::MQTTConfig mqtt_config;
};

// `argv` holds the program name first. Writes the version block and the
// broker settings to `out`, usage texts and option errors to `err`.
StartupResult RunStartup(const std::vector<std::string>& argv, agentkit::EnvLookup env,
                         std::ostream& out, std::ostream& err, const BuildInfo& build);

// `url` with the password of a "scheme://user:password@host" form replaced by
// "xxxxx", for printing.
std::string RedactBrokerURL(std::string_view url);

}  // namespace startup
