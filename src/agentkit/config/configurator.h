#pragma once

// The configurator: the process's command-line options and the settings
// loader that merges them with the environment, an optional configuration
// file and defaults, plus the agent identity read from them.
//
// Start-up creates one configurator and drives it once, on the main thread:
// register options, set the environment prefix and defaults, parse and bind
// the command line, load the configuration file, decode the records.

#include <string_view>

#include "agentkit/config/agent_config.h"
#include "agentkit/config/option_set.h"
#include "agentkit/config/settings_loader.h"
#include "agentkit/errors.h"
#include "agentkit/result.h"

namespace agentkit {

class Configurator {
 public:
  // A loader with "." as key delimiter, "config" as the file name looked for,
  // no search directory, no environment prefix and automatic environment
  // lookup off; empty environment values count as unset.
  explicit Configurator(EnvLookup env);

  // The settings loader, for the environment prefix, defaults, binding the
  // options and reading single settings.
  SettingsLoader& Settings() { return settings_; }
  const SettingsLoader& Settings() const { return settings_; }

  // The process's command-line options.
  OptionSet& Options() { return options_; }
  const OptionSet& Options() const { return options_; }

  // Registers the framework's options, in this order: "config-file", "id",
  // "token", "gateway" (texts, empty by default), "debug", "version"
  // (booleans, false by default).
  void BaseArguments();

  // Loads the configuration file at `path` and checks that it is meant for
  // this kind of agent:
  //  - the expected agent type is the setting "type" before loading (from
  //    the environment or the default); without one: "you must specify a
  //    default agent type";
  //  - the directory part of `path` becomes a search directory; the name
  //    searched for is the file name without its extension (every
  //    occurrence), "config" when nothing is left; the first of
  //    <name>.json, .toml, .yaml, .yml, .properties, .props, .prop, .hcl,
  //    .dotenv, .env, .ini found is read (see SettingsLoader::ReadInConfig);
  //  - a "type" that then differs from the expected one fails with
  //    "<found> is the wrong agent type. The agent type must be: <expected>",
  //    and the file's settings are dropped again.
  Error LoadConfigFile(std::string_view path);

  // Decodes the agent identity and checks that id, token, type and gateway
  // are set (ErrMissingId, ErrMissingToken, ErrMissingType,
  // ErrMissingGateway, the first missing one).
  Result<Config> AgentConfig() const;

 private:
  SettingsLoader settings_;
  OptionSet options_;
};

// A new configurator reading the given environment (the process's own by
// default).
Configurator NewConfigurator(EnvLookup env = ProcessEnvironment());

}  // namespace agentkit
