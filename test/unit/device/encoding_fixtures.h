/*
 * Builds the protobuf Values, module lists, channel properties and hex strings that the encoder
 * tests compare against. Num, Bool, Text, List and Object assemble Values, and Modules wraps
 * module names as text Values in a ModuleList. Channel and AddModule create properties for thing
 * 42, named module_<position>.channel_<n>, that carry the module and channelType attributes.
 * Analog module kinds also get deadband 0. SetAttribute and EraseAttribute then edit one of those
 * properties in place, so the property must already be in the map. Hex and Unhex convert encoder
 * output to and from lower-case hex, and MakeWrite builds a write for the same thing id.
 */
#pragma once

// Small builders for the encoder tests: module lists, channel properties as
// property generation creates them, and hex dumps of encoded messages.

#include <fmt/format.h>
#include <google/protobuf/struct.pb.h>

#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "device/encoder.h"
#include "device/vocabulary.h"
#include "gateway/gateway.pb.h"

namespace device::testing {

inline google::protobuf::Value Num(double n) {
  google::protobuf::Value v;
  v.set_number_value(n);
  return v;
}
inline google::protobuf::Value Bool(bool b) {
  google::protobuf::Value v;
  v.set_bool_value(b);
  return v;
}
inline google::protobuf::Value Text(std::string_view s) {
  google::protobuf::Value v;
  v.set_string_value(std::string(s));
  return v;
}
// Each item is copied in order, and mutable_list_value sets the list kind even with no items, so
// List({}) is an empty list rather than an unset Value.
inline google::protobuf::Value List(std::initializer_list<google::protobuf::Value> items) {
  google::protobuf::Value v;
  auto* list = v.mutable_list_value();
  for (const auto& item : items) *list->add_values() = item;
  return v;
}
inline google::protobuf::Value Object(
    std::initializer_list<std::pair<std::string, google::protobuf::Value>> fields) {
  google::protobuf::Value v;
  auto* out = v.mutable_struct_value()->mutable_fields();
  // Assigning through the map's operator[] means a repeated key keeps its last value:
  // Object({{"a", Num(1)}, {"a", Num(2)}}) holds a = 2.
  for (const auto& [key, value] : fields) (*out)[key] = value;
  return v;
}

inline ModuleList Modules(std::initializer_list<std::string_view> names) {
  ModuleList modules;
  for (auto name : names) modules.push_back(Text(name));
  return modules;
}

// Lower-case hex, no separators.
inline std::string Hex(std::string_view bytes) {
  std::string out;
  // Reading each byte as unsigned char keeps bytes from 0x80 up from being sign-extended, so 0xff
  // prints as "ff", and the width of 2 pads 0x0a to "0a".
  for (unsigned char c : bytes) out += fmt::format("{:02x}", c);
  return out;
}
inline std::string Unhex(std::string_view hex) {
  std::string out;
  // Reads two characters at a time, so a trailing odd character is dropped: "0a1" yields the
  // single byte 0x0a. A pair that std::stoi cannot parse makes it throw.
  for (size_t i = 0; i + 1 < hex.size(); i += 2) {
    out.push_back(static_cast<char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
  }
  return out;
}

// A channel property as property generation creates it: value, "module",
// "channelType" and, for analog channels, "deadband" 0.
inline PropertyPtr Channel(std::string_view name, google::protobuf::Value value,
                           std::string_view module, std::string_view channel_type) {
  auto p = std::make_shared<gateway::Property>();
  p->mutable_id()->set_thingid(42);
  p->mutable_id()->set_name(std::string(name));
  *p->mutable_value() = std::move(value);
  auto* attributes = p->mutable_attributes()->mutable_fields();
  (*attributes)["module"] = Text(module);
  (*attributes)["channelType"] = Text(channel_type);
  // The module name is mapped to a type number and then to a kind, and every non-analog kind gets
  // no deadband attribute.
  if (ModuleKindOf(ModuleTypeNumber(module)) == ModuleKind::kAnalog) {
    (*attributes)["deadband"] = Num(0);
  }
  return p;
}

// Adds channels 0..n-1 of the module at `position` of type `module`.
inline void AddModule(PropertyMap& properties, int position, std::string_view module,
                      std::string_view channel_type, google::protobuf::Value value) {
  // The channel count comes from the module name. Each channel gets its own copy of `value`, and
  // an entry with the same name is replaced.
  const int n = ModuleChannels(module);
  for (int c = 0; c < n; ++c) {
    std::string name = fmt::format("module_{}.channel_{}", position, c);
    properties[name] = Channel(name, value, module, channel_type);
  }
}

// at() keeps an unknown name from being inserted as an empty entry; for standard maps it throws
// std::out_of_range instead.
inline void SetAttribute(PropertyMap& properties, const std::string& name, std::string_view key,
                         google::protobuf::Value value) {
  (*properties.at(name)->mutable_attributes()->mutable_fields())[std::string(key)] =
      std::move(value);
}

inline void EraseAttribute(PropertyMap& properties, const std::string& name, std::string_view key) {
  // Erasing a key that is absent leaves the attributes unchanged.
  properties.at(name)->mutable_attributes()->mutable_fields()->erase(std::string(key));
}

inline gateway::Write MakeWrite(std::string_view name, google::protobuf::Value value) {
  gateway::Write w;
  w.mutable_id()->set_thingid(42);
  w.mutable_id()->set_name(std::string(name));
  *w.mutable_value() = std::move(value);
  return w;
}

}  // namespace device::testing
