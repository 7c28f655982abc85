/*
 * Implements the settings loader. Setters fill separate stores for options, defaults and the file,
 * all keyed by the lower-cased key, plus an environment lookup. Get walks these in precedence
 * order on every read, so sources may be set up in any order before reading. ReadInConfig tries
 * each search directory with each extension, reads the first file that exists, parses it by its
 * extension and replaces the file source only on success. GetString, GetBool and Decode all read
 * through Get and convert with SettingValue's lenient conversions. Decode collects every
 * conversion error instead of stopping at the first.
 */
#include "agentkit/config/settings_loader.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <set>

#include "agentkit/config/config_file_parser.h"
#include "agentkit/config/quote_text.h"

namespace agentkit {

// Created once, so wrapped errors can be matched against these values.
const Error ErrConfigFileNotFound = Error::New("config file not found");
const Error ErrConfigParse = Error::New("config file does not parse");

namespace {

std::string UpperKey(std::string_view key) {
  std::string out(key);
  for (char& c : out) {
    // ASCII only; other bytes are unchanged, so "my-app.port" becomes "MY-APP.PORT".
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

// Lexically cleaned path without a trailing separator ("/a/b/" -> "/a/b").
std::string CleanPath(const std::filesystem::path& p) {
  std::string s = p.lexically_normal().string();
  while (s.size() > 1 && s.back() == '/') s.pop_back();
  return s;
}

bool IsSearchableFile(const std::string& path) {
  struct stat st {};
  // stat follows symlinks: a link to a file counts, and a dangling link is skipped.
  return ::stat(path.c_str(), &st) == 0 && !S_ISDIR(st.st_mode);
}

Result<std::string> ReadWholeFile(const std::string& path) {
  // O_CLOEXEC keeps the descriptor from being inherited across exec.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Errorf("open {}: {}", path, std::strerror(errno));
  std::string data;
  char buf[8192];
  while (true) {
    const ssize_t n = ::read(fd, buf, sizeof(buf));
    if (n < 0) {
      // A read interrupted by a signal is retried.
      if (errno == EINTR) continue;
      // errno is saved because close may overwrite it before the message is built.
      const int saved = errno;
      ::close(fd);
      return Errorf("read {}: {}", path, std::strerror(saved));
    }
    if (n == 0) break;
    data.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return data;
}

}  // namespace

std::string LowerKey(std::string_view key) {
  std::string out(key);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

EnvLookup ProcessEnvironment() {
  return [](const std::string& name) -> std::optional<std::string> {
    const char* v = std::getenv(name.c_str());
    if (v == nullptr) return std::nullopt;
    return std::string(v);
  };
}

SettingsLoader::SettingsLoader(EnvLookup env) : env_(std::move(env)) {}

std::optional<std::string> SettingsLoader::LookupEnv(const std::string& name) const {
  // Without a lookup function, every variable reads as unset.
  return env_ ? env_(name) : std::nullopt;
}

void SettingsLoader::SetDefault(std::string_view key, SettingValue value) {
  // A later default for the same key, in any case, replaces the earlier one.
  defaults_[LowerKey(key)] = std::move(value);
}

void SettingsLoader::BindOptions(const OptionSet& options) {
  for (const OptionSet::Option& o : options.options()) {
    BoundOption bound;
    if (o.type == OptionSet::Type::kBool) {
      bound.default_value = SettingValue(o.default_bool);
      // given is set only when the option appeared on the command line, so Get can fall through to
      // other sources otherwise.
      if (o.flag) bound.given = SettingValue(*o.flag);
    } else {
      bound.default_value = SettingValue(o.default_text);
      if (o.text) bound.given = SettingValue(*o.text);
    }
    options_[LowerKey(o.name)] = std::move(bound);
  }
}

void SettingsLoader::SetConfigName(std::string name) {
  // An empty name keeps the current one, which starts as "config".
  if (!name.empty()) config_name_ = std::move(name);
}

std::string SettingsLoader::ExpandDirectory(std::string_view dir) const {
  std::string expanded(dir);
  // Only a leading "$" component is expanded. "$HOME/.app" becomes HOME's value plus "/.app", and
  // "${X}" has its braces stripped. An unset variable expands to "", so "$NOPE/x" becomes "/x".
  if (!dir.empty() && dir[0] == '$') {
    const size_t slash = dir.find('/');
    std::string_view first = dir.substr(0, slash);
    std::string_view rest = slash == std::string_view::npos ? "" : dir.substr(slash);
    std::string_view name = first.substr(1);
    if (name.size() >= 2 && name.front() == '{' && name.back() == '}') {
      name = name.substr(1, name.size() - 2);
    }
    expanded = LookupEnv(std::string(name)).value_or("") + std::string(rest);
  }
  std::filesystem::path p(expanded);
  if (p.is_relative()) {
    std::error_code ec;
    p = std::filesystem::absolute(p, ec);
    // If the path cannot be made absolute, "" is returned and AddConfigPath ignores the directory.
    if (ec) return "";
  }
  return CleanPath(p);
}

void SettingsLoader::AddConfigPath(std::string_view dir) {
  std::string abs = ExpandDirectory(dir);
  if (abs.empty()) return;
  // Duplicates are compared after expansion and cleaning, so "/a/b/" and "/a/b" are added once.
  if (std::find(config_paths_.begin(), config_paths_.end(), abs) == config_paths_.end()) {
    config_paths_.push_back(std::move(abs));
  }
}

Error SettingsLoader::ReadInConfig() {
  std::string found;
  std::string_view syntax;
  for (const std::string& dir : config_paths_) {
    for (std::string_view ext : kConfigFileExtensions) {
      // At the root this avoids a doubled separator such as "//name.ext".
      std::string candidate = (dir == "/" ? "" : dir) + "/" + config_name_ + "." + std::string(ext);
      if (IsSearchableFile(candidate)) {
        found = std::move(candidate);
        syntax = ext;
        // The first extension found wins within a directory, and the first directory with any
        // match wins overall.
        break;
      }
    }
    if (!found.empty()) break;
  }
  if (found.empty()) {
    std::string dirs = "[";
    for (size_t i = 0; i < config_paths_.size(); ++i) {
      if (i > 0) dirs += " ";
      dirs += config_paths_[i];
    }
    dirs += "]";
    return WrapErrorf(ErrConfigFileNotFound, "Config File {} Not Found in {}",
                      QuoteText(config_name_), QuoteText(dirs));
  }

  Result<std::string> text = ReadWholeFile(found);
  // A read error is returned as it is, not wrapped in ErrConfigParse.
  if (!text) return text.error();
  Result<FlatSettings> parsed = ParseConfigText(syntax, *text);
  if (!parsed) return WrapErrorf(ErrConfigParse, "While parsing config: {}", parsed.error());

  FlatSettings settings;
  for (auto& [key, value] : *parsed) settings[LowerKey(key)] = std::move(value);
  // A key that holds nested keys resolves to a table, so that reading it as
  // a value fails loudly instead of silently falling back to a default.
  std::vector<std::string> parents;
  for (const auto& [key, value] : settings) {
    // Every proper prefix ending before a dot is a parent: "a.b.c" adds "a" and "a.b".
    for (size_t dot = key.find('.'); dot != std::string::npos; dot = key.find('.', dot + 1)) {
      parents.push_back(key.substr(0, dot));
    }
  }
  // Parents are inserted only after the scan, so the loop over settings never sees its own
  // insertions.
  for (std::string& parent : parents) {
    // try_emplace keeps a parent that has its own value. With "a" = 1 and "a.b" = 2, "a" stays 1.
    settings.try_emplace(std::move(parent), SettingValue::Table{});
  }
  file_ = std::move(settings);
  config_file_ = std::move(found);
  return {};
}

void SettingsLoader::RestoreFile(FlatSettings settings, std::string file) {
  file_ = std::move(settings);
  config_file_ = std::move(file);
}

std::string SettingsLoader::EnvName(std::string_view key) const {
  // Prefix "app" and key "log.level" give "APP_LOG.LEVEL"; with no prefix only the key is
  // upper-cased.
  return UpperKey(env_prefix_.empty() ? std::string(key) : env_prefix_ + "_" + std::string(key));
}

std::optional<SettingValue> SettingsLoader::Get(std::string_view raw_key) const {
  const std::string key = LowerKey(raw_key);
  auto option = options_.find(key);
  // A given option beats everything. An option that was not given falls through, but its default
  // is still used last.
  if (option != options_.end() && option->second.given) return option->second.given;
  if (automatic_env_) {
    // An empty variable counts as unset.
    std::optional<std::string> env = LookupEnv(EnvName(key));
    if (env && !env->empty()) return SettingValue(std::move(*env));
  }
  // A parent key returns its table here, so reading it as text or bool fails instead of using a
  // default.
  if (auto it = file_.find(key); it != file_.end()) return it->second;
  if (auto it = defaults_.find(key); it != defaults_.end()) return it->second;
  if (option != options_.end()) return option->second.default_value;
  return std::nullopt;
}

Result<std::string> SettingsLoader::GetString(std::string_view key) const {
  std::optional<SettingValue> v = Get(key);
  // An unset key reads as "", not as an error.
  if (!v) return std::string();
  return v->ToText(LowerKey(key));
}

Result<bool> SettingsLoader::GetBool(std::string_view key) const {
  std::optional<SettingValue> v = Get(key);
  if (!v) return false;
  return v->ToBool(LowerKey(key));
}

std::vector<std::string> SettingsLoader::AllKeys() const {
  std::set<std::string> keys;
  for (const auto& [key, _] : options_) keys.insert(key);
  for (const auto& [key, _] : defaults_) keys.insert(key);
  for (const auto& [key, _] : file_) keys.insert(key);
  // The set removes duplicates and sorts the keys. Keys that exist only in the environment are not
  // listed, because the environment is never enumerated.
  return {keys.begin(), keys.end()};
}

Error SettingsLoader::Decode(const std::vector<DecodeField>& fields) const {
  std::vector<Error> errors;
  for (const DecodeField& field : fields) {
    const std::string key = LowerKey(field.key);
    // A key present only as an environment variable is not known, so its field keeps its value
    // even with automatic lookup on.
    const bool known = options_.count(key) > 0 || defaults_.count(key) > 0 || file_.count(key) > 0;
    if (!known) continue;
    std::optional<SettingValue> value = Get(key);
    if (!value) continue;
    // On a failed conversion the target is left unchanged and the error is kept.
    if (std::string* const* text = std::get_if<std::string*>(&field.target)) {
      Result<std::string> converted = value->ToText(key);
      if (converted) {
        **text = std::move(converted).value();
      } else {
        errors.push_back(converted.error());
      }
    } else if (bool* const* flag = std::get_if<bool*>(&field.target)) {
      Result<bool> converted = value->ToBool(key);
      if (converted) {
        **flag = *converted;
      } else {
        errors.push_back(converted.error());
      }
    }
  }
  if (errors.empty()) return {};
  // A single error is returned unwrapped. Several are combined, for example "2 errors decoding:
  // <first>; <second>".
  if (errors.size() == 1) return errors.front();
  std::string message = fmt::format("{} errors decoding:", errors.size());
  for (size_t i = 0; i < errors.size(); ++i) {
    message += (i == 0 ? " " : "; ") + errors[i].Message();
  }
  return Error::Aggregate(std::move(message), std::move(errors));
}

}  // namespace agentkit
