#pragma once

// One value of the merged settings, as it came from its source.
//
// Options and defaults give texts and booleans, the environment gives texts,
// and configuration files give whatever their syntax can express. The value
// keeps that type; records convert it leniently when they are decoded, so an
// identifier written as a bare number in a file still becomes its digits.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "agentkit/result.h"

namespace agentkit {

class SettingValue {
 public:
  // A key of a configuration file that holds nested keys rather than a value.
  struct Table {
    bool operator==(const Table&) const = default;
  };
  using List = std::vector<SettingValue>;

  SettingValue() : value_(std::string()) {}
  SettingValue(std::string text) : value_(std::move(text)) {}    // NOLINT(runtime/explicit)
  SettingValue(const char* text) : value_(std::string(text)) {}  // NOLINT(runtime/explicit)
  SettingValue(bool b) : value_(b) {}                            // NOLINT(runtime/explicit)
  SettingValue(int64_t i) : value_(i) {}                         // NOLINT(runtime/explicit)
  SettingValue(uint64_t u) : value_(u) {}                        // NOLINT(runtime/explicit)
  SettingValue(double d) : value_(d) {}                          // NOLINT(runtime/explicit)
  SettingValue(List list) : value_(std::move(list)) {}           // NOLINT(runtime/explicit)
  SettingValue(Table table) : value_(table) {}                   // NOLINT(runtime/explicit)

  bool IsText() const { return std::holds_alternative<std::string>(value_); }
  bool IsBool() const { return std::holds_alternative<bool>(value_); }
  bool IsTable() const { return std::holds_alternative<Table>(value_); }
  bool IsList() const { return std::holds_alternative<List>(value_); }

  // Lenient conversions; `key` names the setting in the error.
  //  - text: texts as they are, integers in decimal, floating-point numbers in
  //    their shortest decimal form without exponent, booleans as "1" or "0";
  //  - boolean: booleans; numbers (true when not zero); the texts "1", "t",
  //    "T", "TRUE", "true", "True" (true) and "0", "f", "F", "FALSE", "false",
  //    "False" and the empty text (false).
  // Lists and tables convert to neither.
  Result<std::string> ToText(std::string_view key) const;
  Result<bool> ToBool(std::string_view key) const;

  // A short name of the stored type ("text", "bool", "integer", "float",
  // "list", "table") for error messages.
  std::string_view TypeName() const;

  bool operator==(const SettingValue& other) const = default;

  using Storage = std::variant<std::string, bool, int64_t, uint64_t, double, List, Table>;
  const Storage& storage() const { return value_; }

 private:
  Storage value_;
};

// Settings of one source by dotted key ("section.key").
using FlatSettings = std::map<std::string, SettingValue>;

// Reads one of the boolean words listed above (without the empty text);
// nothing when `text` is not one of them.
std::optional<bool> ParseBoolText(std::string_view text);

// The shortest decimal text of `d` that reads back as `d`, never with an
// exponent ("1000000000000000000000", "0.000001"); "NaN", "+Inf", "-Inf".
std::string FormatDecimal(double d);

}  // namespace agentkit
