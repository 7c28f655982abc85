#include "main/startup.h"

#include <fmt/format.h>

#include "agentkit/config/configurator.h"
#include "agentkit/utils/rand_token.h"
#include "mqtt/topics.h"

namespace startup {

namespace {

StartupResult Exit(int status) {
  StartupResult r;
  r.outcome = StartupResult::Outcome::kExit;
  r.exit_status = status;
  return r;
}

StartupResult Fatal(std::string message) {
  StartupResult r;
  r.outcome = StartupResult::Outcome::kFatal;
  r.exit_status = 1;
  r.fatal_message = std::move(message);
  return r;
}

std::string ProgramName(const std::vector<std::string>& argv) {
  if (argv.empty() || argv[0].empty()) return "tessil-agent";
  const size_t slash = argv[0].rfind('/');
  return slash == std::string::npos ? argv[0] : argv[0].substr(slash + 1);
}

// Registers the options and prepares the loader, in the order the rest of
// start-up relies on: framework options, broker options, then environment
// lookup and defaults.
void PrepareConfigurator(agentkit::Configurator& configurator) {
  configurator.BaseArguments();
  agentkit::OptionSet& options = configurator.Options();
  options.AddText("broker", "", "MQTT broker address");
  options.AddText("broker-ca", "", "path to the CA file of the broker");
  options.AddText("client-cert", "", "path to the certificate file of the client");
  options.AddText("client-key", "", "path to the private key file of the client");
  options.AddText("client-id", "", "client id when registering to the broker");
  options.AddBool("broker-debug", false, "enable MQTT client debug mode");

  agentkit::SettingsLoader& settings = configurator.Settings();
  settings.SetEnvPrefix("tessil");
  settings.AutomaticEnv();
  settings.SetDefault("type", "vimo.dozazavuduva");
  settings.SetDefault("gateway", "127.0.0.1:9090");
  settings.SetDefault("broker", "127.0.0.1:1883");
}

agentkit::Error DecodeMQTTConfig(const agentkit::SettingsLoader& settings,
                                 agent::MQTTConfig& mqtt) {
  return settings.Decode({
      {"broker", &mqtt.BrokerURL},
      // No option and no default: only a configuration-file key of the
      // field's own name reaches it.
      {"RootTopic", &mqtt.RootTopic},
      {"broker-ca", &mqtt.ServerCA},
      {"client-cert", &mqtt.ClientCert},
      {"client-key", &mqtt.ClientKey},
      {"client-id", &mqtt.ClientID},
      {"broker-debug", &mqtt.Logging},
  });
}

}  // namespace

std::string RedactBrokerURL(std::string_view url) {
  const size_t scheme_end = url.find("://");
  if (scheme_end == std::string_view::npos) return std::string(url);
  const size_t authority_start = scheme_end + 3;
  const size_t authority_end = url.find_first_of("/?#", authority_start);
  const std::string_view authority = url.substr(
      authority_start, authority_end == std::string_view::npos ? std::string_view::npos
                                                               : authority_end - authority_start);
  const size_t at = authority.rfind('@');
  if (at == std::string_view::npos) return std::string(url);
  const size_t colon = authority.substr(0, at).find(':');
  if (colon == std::string_view::npos) return std::string(url);
  std::string redacted(url.substr(0, authority_start + colon + 1));
  redacted += "xxxxx";
  redacted += url.substr(authority_start + at);
  return redacted;
}

StartupResult RunStartup(const std::vector<std::string>& argv, agentkit::EnvLookup env,
                         std::ostream& out, std::ostream& err, const BuildInfo& build) {
  agentkit::Configurator configurator = agentkit::NewConfigurator(std::move(env));
  PrepareConfigurator(configurator);
  agentkit::OptionSet& options = configurator.Options();
  agentkit::SettingsLoader& settings = configurator.Settings();

  const std::vector<std::string> args(argv.empty() ? argv.end() : argv.begin() + 1, argv.end());
  if (agentkit::Error parse_error = options.Parse(args)) {
    const std::string usage = options.Usage(ProgramName(argv));
    if (parse_error == agentkit::ErrHelp) {
      err << usage << std::flush;
    } else {
      err << parse_error.Message() << "\n" << usage << std::flush;
    }
    return Exit(2);
  }
  settings.BindOptions(options);

  out << fmt::format("Version : {}\nCommit  : {}\nBuilt   : {}\n", build.version, build.commit,
                     build.date)
      << std::flush;

  // Anything but a true value (an unreadable one included) means "start".
  if (agentkit::Result<bool> version = settings.GetBool("version"); version.ok() && *version) {
    return Exit(0);
  }

  agentkit::Result<std::string> config_file = settings.GetString("config-file");
  if (!config_file) return Fatal(fmt::format("error loading config file: {}", config_file.error()));
  if (!config_file->empty()) {
    if (agentkit::Error load_error = configurator.LoadConfigFile(*config_file)) {
      return Fatal(fmt::format("error loading config file: {}", load_error));
    }
  }

  agentkit::Result<agentkit::Config> agent_config = configurator.AgentConfig();
  if (!agent_config) {
    return Fatal(fmt::format("agent configuration error: {}", agent_config.error()));
  }

  agent::MQTTConfig mqtt;
  mqtt.RootTopic = std::string(kRootTopic);
  if (agentkit::Error decode_error = DecodeMQTTConfig(settings, mqtt)) {
    return Fatal(fmt::format("error loading MQTT settings: {}", decode_error));
  }
  if (mqtt.BrokerURL.empty()) return Fatal("you must provide a MQTT broker address");
  if (agentkit::Error topic_error = mqttlink::ValidateRootTopic(mqtt.RootTopic)) {
    return Fatal(topic_error.Message());
  }
  if (mqtt.RootTopic != kRootTopic) {
    return Fatal(fmt::format("invalid root topic, it must be {}", kRootTopic));
  }
  if (mqtt.ClientID.empty()) mqtt.ClientID = agentkit::RandToken(8);

  // The address may carry broker credentials; they never reach the output.
  out << fmt::format("Broker URL : {}\n", RedactBrokerURL(mqtt.BrokerURL)) << std::flush;
  out << fmt::format("Root topic : {}\n", mqtt.RootTopic) << std::flush;

  StartupResult result;
  result.outcome = StartupResult::Outcome::kHandOver;
  result.agent_config = std::move(agent_config).value();
  result.mqtt_config = std::move(mqtt);
  return result;
}

}  // namespace startup
