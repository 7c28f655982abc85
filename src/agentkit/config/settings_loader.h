#pragma once

// The settings loader: one set of case-insensitive, "."-nested settings
// merged from four sources. A key resolves, highest precedence first, to
//   1. the command-line option of that name, if it was given;
//   2. the environment variable <PREFIX>_<KEY> (all upper case, hyphens and
//      dots kept), if automatic lookup is on and the variable is not empty;
//   3. the configuration file, if one was read;
//   4. the default set on the loader;
//   5. the option's own default.
// Records are decoded from the keys the loader knows (options, defaults and
// file keys) with lenient conversions (SettingValue::ToText/ToBool).
//
// Start-up fills and reads the loader on the main thread; it is not meant to
// be shared between threads.

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "agentkit/config/option_set.h"
#include "agentkit/config/setting_value.h"
#include "agentkit/errors.h"
#include "agentkit/result.h"

namespace agentkit {

// Reads one environment variable; nothing when it is not set.
using EnvLookup = std::function<std::optional<std::string>(const std::string& name)>;

// The environment of this process.
EnvLookup ProcessEnvironment();

// Causes kept reachable (Error::Is) behind the loader's messages.
extern const Error ErrConfigFileNotFound;  // "config file not found"
extern const Error ErrConfigParse;         // "config file does not parse"

// One record field for Decode: the setting key it is matched with (without
// regard to case) and where its value goes.
struct DecodeField {
  std::string key;
  std::variant<std::string*, bool*> target;
};

class SettingsLoader {
 public:
  explicit SettingsLoader(EnvLookup env = ProcessEnvironment());

  // ---- sources ----
  void SetEnvPrefix(std::string prefix) { env_prefix_ = std::move(prefix); }
  void AutomaticEnv() { automatic_env_ = true; }
  void SetDefault(std::string_view key, SettingValue value);
  // Makes every option of `options` a known key whose value, when given on
  // the command line, beats every other source. Takes a copy of the parsed
  // state, so bind after parsing.
  void BindOptions(const OptionSet& options);

  // ---- configuration file ----
  // The file name searched for, without extension; an empty name is ignored.
  void SetConfigName(std::string name);
  // Adds a search directory once. A leading "$HOME" component becomes the
  // value of HOME, any other leading "$NAME" (or "${NAME}") component the
  // value of that variable; a relative directory is made absolute against
  // the working directory.
  void AddConfigPath(std::string_view dir);
  // Searches the directories in the order added for <name>.<extension>,
  // extensions in the order of kConfigFileExtensions, and makes the first
  // file found the configuration-file source. Errors:
  //   Config File "<name>" Not Found in "[<dir> <dir>]"
  //   open <path>: <OS error text>
  //   While parsing config: <parser message>
  Error ReadInConfig();

  // ---- reading ----
  std::optional<SettingValue> Get(std::string_view key) const;
  // Unset keys read as "" and false.
  Result<std::string> GetString(std::string_view key) const;
  Result<bool> GetBool(std::string_view key) const;
  // Every key the loader knows: options, defaults, keys of the file.
  std::vector<std::string> AllKeys() const;
  // Fills the fields whose key is known and resolves to a value; the others
  // keep what they hold. Every field that cannot be converted is reported,
  // each error naming its key.
  Error Decode(const std::vector<DecodeField>& fields) const;

  // ---- state ----
  static constexpr std::string_view kKeyDelimiter = ".";
  const std::string& config_name() const { return config_name_; }
  const std::vector<std::string>& config_paths() const { return config_paths_; }
  // The file ReadInConfig read, "" before.
  const std::string& config_file_used() const { return config_file_; }
  // The configuration-file source (lower-case dotted keys; keys holding
  // nested keys are present as tables).
  const FlatSettings& file_settings() const { return file_; }
  // Replaces the configuration-file source, e.g. to undo a rejected file.
  void RestoreFile(FlatSettings settings, std::string file);
  // The environment variable that feeds `key`.
  std::string EnvName(std::string_view key) const;

 private:
  struct BoundOption {
    SettingValue default_value;
    std::optional<SettingValue> given;
  };

  std::optional<std::string> LookupEnv(const std::string& name) const;
  std::string ExpandDirectory(std::string_view dir) const;

  EnvLookup env_;
  std::string env_prefix_;
  bool automatic_env_ = false;
  std::map<std::string, SettingValue> defaults_;
  std::map<std::string, BoundOption> options_;
  std::string config_name_ = "config";
  std::vector<std::string> config_paths_;
  std::string config_file_;
  FlatSettings file_;
};

// ASCII lower case; setting keys are kept this way.
std::string LowerKey(std::string_view key);

}  // namespace agentkit
