/*
 * Turns configuration text in JSON, TOML, YAML or INI into flat settings, a map from dotted keys
 * to setting values; properties, HCL and dotenv are passed on to their own parsers.
 * ParseConfigText picks the parser by extension. Each format's Flatten function walks nested
 * tables, joining names into keys such as "mqtt.tls.ca". Scalars and lists are stored under the
 * full key; a table found inside a list becomes an empty table. Every walk carries a depth and
 * stops with an error past kMaxDepth.
 */
#include "agentkit/config/config_file_parser.h"

#include <fmt/format.h>
#include <ini.h>
#include <toml++/toml.h>
#include <yaml-cpp/yaml.h>

#include <algorithm>
#include <charconv>
#include <limits>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>

#include "agentkit/config/dotenv_parser.h"
#include "agentkit/config/hcl_parser.h"
#include "agentkit/config/properties_parser.h"

namespace agentkit {

namespace {

// Deeper nesting than this is refused: no configuration needs it, and a
// self-referencing YAML alias would otherwise recurse without end.
constexpr int kMaxDepth = 64;

Error TooDeep() { return Errorf("settings nested deeper than {} levels", kMaxDepth); }

// With an empty prefix the key stands alone; prefix "mqtt" and key "host" give "mqtt.host".
std::string JoinKey(const std::string& prefix, std::string_view key) {
  return prefix.empty() ? std::string(key) : prefix + "." + std::string(key);
}

// ---- JSON -----------------------------------------------------------------

using Json = nlohmann::ordered_json;

// Declared ahead because JsonList and JsonScalar call each other for nested arrays.
Result<SettingValue> JsonScalar(const Json& j, int depth);

Result<SettingValue::List> JsonList(const Json& j, int depth) {
  // Each item is read one level deeper, so a list of lists is bounded by the same limit as nested
  // objects.
  if (depth > kMaxDepth) return TooDeep();
  SettingValue::List list;
  for (const Json& item : j) {
    Result<SettingValue> v = JsonScalar(item, depth + 1);
    if (!v) return v.error();
    list.push_back(std::move(v).value());
  }
  return list;
}

// The value of a list item: objects inside lists stay opaque tables, since
// no setting is read from them.
Result<SettingValue> JsonScalar(const Json& j, int depth) {
  switch (j.type()) {
    case Json::value_t::string:
      return SettingValue(j.get<std::string>());
    case Json::value_t::boolean:
      return SettingValue(j.get<bool>());
    case Json::value_t::number_integer:
      return SettingValue(j.get<int64_t>());
    case Json::value_t::number_unsigned: {
      // The parser gives every non-negative integer as unsigned; keep the
      // unsigned type only where a signed one cannot hold the value.
      const auto u = j.get<uint64_t>();
      // For example, 42 is stored as int64 42, while 18446744073709551615 does not fit int64 and
      // stays uint64.
      if (u <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
        return SettingValue(static_cast<int64_t>(u));
      }
      return SettingValue(u);
    }
    case Json::value_t::number_float:
      return SettingValue(j.get<double>());
    case Json::value_t::array: {
      Result<SettingValue::List> list = JsonList(j, depth);
      if (!list) return list.error();
      return SettingValue(std::move(list).value());
    }
    // FlattenJson skips nulls and walks into objects itself, so this branch only meets them as
    // list items, where they become empty tables.
    case Json::value_t::null:
    case Json::value_t::object:
    default:
      return SettingValue(SettingValue::Table{});
  }
}

// A null member leaves no key, and an object adds its members under the joined prefix.
// {"a":{"b":1}} gives "a.b" = 1. If a dotted name and a nested one spell the same key, the one met
// later in iteration order overwrites the other.
Error FlattenJson(const Json& object, const std::string& prefix, int depth, FlatSettings& out) {
  if (depth > kMaxDepth) return TooDeep();
  for (const auto& [key, value] : object.items()) {
    std::string full = JoinKey(prefix, key);
    if (value.is_null()) continue;
    if (value.is_object()) {
      if (Error err = FlattenJson(value, full, depth + 1, out)) return err;
      continue;
    }
    Result<SettingValue> v = JsonScalar(value, depth + 1);
    if (!v) return v.error();
    out[std::move(full)] = std::move(v).value();
  }
  return {};
}

// ---- TOML -----------------------------------------------------------------

Result<SettingValue> TomlValue(const toml::node& node, int depth);

// Sub-tables are walked under the joined prefix; arrays and scalars are converted by TomlValue and
// stored under the full key.
Error FlattenToml(const toml::table& table, const std::string& prefix, int depth,
                  FlatSettings& out) {
  if (depth > kMaxDepth) return TooDeep();
  for (const auto& [key, node] : table) {
    std::string full = JoinKey(prefix, key.str());
    if (const toml::table* sub = node.as_table()) {
      if (Error err = FlattenToml(*sub, full, depth + 1, out)) return err;
      continue;
    }
    Result<SettingValue> v = TomlValue(node, depth + 1);
    if (!v) return v.error();
    out[std::move(full)] = std::move(v).value();
  }
  return {};
}

// The checks run from scalars to arrays to tables. Array items go one level deeper, and a table
// inside an array becomes an empty table, as in JSON.
Result<SettingValue> TomlValue(const toml::node& node, int depth) {
  if (depth > kMaxDepth) return TooDeep();
  if (const auto* s = node.as_string()) return SettingValue(s->get());
  if (const auto* i = node.as_integer()) return SettingValue(i->get());
  if (const auto* d = node.as_floating_point()) return SettingValue(d->get());
  if (const auto* b = node.as_boolean()) return SettingValue(b->get());
  if (const auto* array = node.as_array()) {
    SettingValue::List list;
    for (const toml::node& item : *array) {
      Result<SettingValue> v = TomlValue(item, depth + 1);
      if (!v) return v.error();
      list.push_back(std::move(v).value());
    }
    return SettingValue(std::move(list));
  }
  if (node.is_table()) return SettingValue(SettingValue::Table{});
  // Dates and times keep their TOML text.
  std::ostringstream text;
  if (const auto* v = node.as_date()) {
    text << *v;
  } else if (const auto* v = node.as_time()) {
    text << *v;
  } else if (const auto* v = node.as_date_time()) {
    text << *v;
  }
  return SettingValue(text.str());
}

// ---- YAML -----------------------------------------------------------------

bool IsCanonicalInteger(std::string_view s) {
  // Examples: "-12" and "0" pass; "007", "-" and "+5" fail, since a plus sign is not part of this
  // form.
  if (!s.empty() && s[0] == '-') s.remove_prefix(1);
  if (s.empty() || (s.size() > 1 && s[0] == '0')) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// [-+]?(\.[0-9]+|[0-9]+(\.[0-9]*)?)([eE][-+]?[0-9]+)? with a point or an exponent.
bool IsDecimalFloat(std::string_view s) {
  size_t i = 0;
  auto digits = [&] {
    size_t start = i;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i;
    return i - start;
  };
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
  size_t int_digits = digits();
  bool point = false;
  size_t frac_digits = 0;
  if (i < s.size() && s[i] == '.') {
    point = true;
    ++i;
    frac_digits = digits();
  }
  // At least one digit is needed on one side of the point, which rejects a lone "." or "-.".
  if (int_digits + frac_digits == 0) return false;
  bool exponent = false;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    exponent = true;
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    if (digits() == 0) return false;
  }
  return i == s.size() && (point || exponent);
}

// Resolves a plain (unquoted) scalar by the YAML 1.2 core schema. Integers
// are only taken in their canonical decimal form: "0123" or "0x1F" stay
// texts, so an identifier keeps its leading zeros.
std::optional<SettingValue> ResolvePlainScalar(const std::string& s) {
  // A null spelling yields no value, so FlattenYaml leaves the key out entirely.
  if (s.empty() || s == "~" || s == "null" || s == "Null" || s == "NULL") return std::nullopt;
  if (s == "true" || s == "True" || s == "TRUE") return SettingValue(true);
  if (s == "false" || s == "False" || s == "FALSE") return SettingValue(false);
  if (IsCanonicalInteger(s)) {
    int64_t i = 0;
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), i);
    if (ec == std::errc() && p == s.data() + s.size()) return SettingValue(i);
    // Reached only when the digits overflow int64. "9223372036854775808" becomes uint64, while a
    // negative overflow such as "-9223372036854775809" fails both reads and stays text.
    uint64_t u = 0;
    auto [pu, ecu] = std::from_chars(s.data(), s.data() + s.size(), u);
    if (ecu == std::errc() && pu == s.data() + s.size()) return SettingValue(u);
    return SettingValue(s);
  }
  if (IsDecimalFloat(s)) {
    std::string_view digits = s;
    // std::from_chars does not accept a leading '+', so it is cut before reading; "+1.5" then
    // parses as 1.5.
    if (digits[0] == '+') digits.remove_prefix(1);
    double d = 0;
    auto [p, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), d);
    if (ec == std::errc() && p == digits.data() + digits.size()) return SettingValue(d);
    return SettingValue(s);
  }
  // The YAML infinity and NaN spellings are checked after the numeric forms, since IsDecimalFloat
  // rejects them.
  if (s == ".inf" || s == ".Inf" || s == ".INF" || s == "+.inf" || s == "+.Inf" || s == "+.INF") {
    return SettingValue(std::numeric_limits<double>::infinity());
  }
  if (s == "-.inf" || s == "-.Inf" || s == "-.INF") {
    return SettingValue(-std::numeric_limits<double>::infinity());
  }
  if (s == ".nan" || s == ".NaN" || s == ".NAN") {
    return SettingValue(std::numeric_limits<double>::quiet_NaN());
  }
  return SettingValue(s);
}

std::optional<SettingValue> YamlScalar(const YAML::Node& node) {
  // Quoted and explicitly tagged scalars are texts; plain ones are resolved.
  if (node.Tag() == "?") return ResolvePlainScalar(node.Scalar());
  return SettingValue(node.Scalar());
}

// The empty optional means null: a map key with a null value stores nothing. A nested map here
// becomes an empty table, because FlattenYaml walks maps itself before calling this.
Result<std::optional<SettingValue>> YamlValue(const YAML::Node& node, int depth) {
  if (depth > kMaxDepth) return TooDeep();
  switch (node.Type()) {
    case YAML::NodeType::Scalar:
      return YamlScalar(node);
    case YAML::NodeType::Sequence: {
      SettingValue::List list;
      for (const YAML::Node& item : node) {
        Result<std::optional<SettingValue>> v = YamlValue(item, depth + 1);
        if (!v) return v.error();
        // A null list item becomes an empty table rather than being dropped, so the positions of
        // the other items are kept.
        list.push_back(v->value_or(SettingValue(SettingValue::Table{})));
      }
      return std::optional<SettingValue>(SettingValue(std::move(list)));
    }
    case YAML::NodeType::Map:
      return std::optional<SettingValue>(SettingValue::Table{});
    default:
      return std::optional<SettingValue>();
  }
}

Error FlattenYaml(const YAML::Node& map, const std::string& prefix, int depth, FlatSettings& out) {
  if (depth > kMaxDepth) return TooDeep();
  for (const auto& entry : map) {
    // A sequence or map used as a key has no dotted spelling, so the whole document is refused.
    if (!entry.first.IsScalar()) return Error::New("keys must be scalars");
    std::string full = JoinKey(prefix, entry.first.Scalar());
    if (entry.second.IsMap()) {
      if (Error err = FlattenYaml(entry.second, full, depth + 1, out)) return err;
      continue;
    }
    Result<std::optional<SettingValue>> v = YamlValue(entry.second, depth + 1);
    if (!v) return v.error();
    // "a: ~" or "a:" with nothing after it adds no key, unlike an empty text, which "a: ''"
    // stores.
    if (v->has_value()) out[std::move(full)] = std::move(**v);
  }
  return {};
}

// ---- INI ------------------------------------------------------------------

std::string Unquote(std::string value) {
  // Only a matching pair is stripped: 'x' and "x" give x, while "x' and a lone quote stay as they
  // are.
  if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') &&
      value.back() == value.front()) {
    return value.substr(1, value.size() - 2);
  }
  return value;
}

int IniHandler(void* user, const char* section, const char* name, const char* value) {
  auto* out = static_cast<FlatSettings*>(user);
  // Names before any section header are stored bare; "port" under [mqtt] becomes "mqtt.port".
  // Every value is stored as text.
  std::string key = section[0] == '\0' ? std::string(name) : std::string(section) + "." + name;
  (*out)[std::move(key)] = SettingValue(Unquote(value ? value : ""));
  // Returning nonzero tells inih to go on with the next line.
  return 1;
}

}  // namespace

Result<FlatSettings> ParseJson(std::string_view text) {
  Json doc;
  try {
    doc = Json::parse(text.begin(), text.end());
  } catch (const std::exception& e) {
    // Parse errors keep the library's message, which includes the position.
    return Error::New(e.what());
  }
  if (!doc.is_object()) {
    // A top-level array or scalar has no names to turn into keys, so it is refused by type.
    return Errorf("the top-level value must be an object, not {}", doc.type_name());
  }
  FlatSettings out;
  if (Error err = FlattenJson(doc, "", 0, out)) return err;
  return out;
}

Result<FlatSettings> ParseToml(std::string_view text) {
  FlatSettings out;
  try {
    toml::table table = toml::parse(text);
    if (Error err = FlattenToml(table, "", 0, out)) return err;
  } catch (const toml::parse_error& e) {
    // The position is the start of the offending source region, as toml++ reports it.
    return Errorf("{} (line {}, column {})", e.description(), e.source().begin.line,
                  e.source().begin.column);
  } catch (const std::exception& e) {
    return Error::New(e.what());
  }
  return out;
}

Result<FlatSettings> ParseYaml(std::string_view text) {
  FlatSettings out;
  try {
    YAML::Node root = YAML::Load(std::string(text));
    // An empty or all-comment document loads as null and yields no settings rather than an error.
    if (root.IsNull()) return out;
    if (!root.IsMap()) return Error::New("the top-level value must be a mapping");
    if (Error err = FlattenYaml(root, "", 0, out)) return err;
  } catch (const std::exception& e) {
    return Error::New(e.what());
  }
  return out;
}

Result<FlatSettings> ParseIni(std::string_view text) {
  if (size_t nul = text.find('\0'); nul != std::string_view::npos) {
    const auto line = std::count(text.begin(), text.begin() + nul, '\n') + 1;
    return Errorf("line {}: unexpected NUL character", line);
  }
  // The reader's tuning is process-wide state of the library. A heap buffer
  // that may grow to the whole text means no line is ever cut short (the
  // default is a 200-byte buffer that silently splits longer lines), and
  // without multi-line values a repeated key replaces the earlier one
  // instead of being glued to it.
  ini_use_stack = false;
  ini_allow_realloc = true;
  // The maximum line length covers the whole text, clamped to int, so a single line as long as the
  // input still fits.
  ini_max_line =
      static_cast<int>(std::min<size_t>(text.size() + 3, std::numeric_limits<int>::max()));
  ini_allow_multiline = false;
  ini_allow_no_value = false;
  ini_stop_on_first_error = true;
  FlatSettings out;
  // The copy supplies the terminating NUL that a string_view does not promise.
  const std::string copy(text);
  int rc = ini_parse_string(copy.c_str(), IniHandler, &out);
  // inih returns the line of the first error (parsing stops there), or a negative value when it
  // could not allocate.
  if (rc > 0) return Errorf("line {}: expected \"[section]\" or \"name = value\"", rc);
  if (rc < 0) return Error::New("out of memory");
  return out;
}

// The extension is matched exactly and case-sensitively, without a leading dot: "JSON" or ".json"
// fall through to the unsupported error.
Result<FlatSettings> ParseConfigText(std::string_view extension, std::string_view text) {
  if (extension == "json") return ParseJson(text);
  if (extension == "toml") return ParseToml(text);
  if (extension == "yaml" || extension == "yml") return ParseYaml(text);
  if (extension == "properties" || extension == "props" || extension == "prop") {
    return ParseProperties(text);
  }
  if (extension == "hcl") return ParseHcl(text);
  if (extension == "dotenv" || extension == "env") return ParseDotenv(text);
  if (extension == "ini") return ParseIni(text);
  return Errorf("Unsupported Config Type \"{}\"", extension);
}

}  // namespace agentkit
