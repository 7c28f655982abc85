// Configuration, write and firmware-update encoding.

#include <fmt/format.h>

#include <charconv>

#include "device/encoder.h"
#include "device/vocabulary.h"

namespace device {

namespace {

using google::protobuf::Value;
using DigitalConfig = tessilv2::ModuleConfiguration::DigitalModuleConfiguration;
using AnalogConfig = tessilv2::ModuleConfiguration::AnalogModuleConfiguration;

// Builds "<prefix><channel>" in one reused buffer.
class ChannelName {
 public:
  // name_ starts as the prefix and base_ remembers its length, so each Of call cuts the buffer
  // back to the prefix before appending the number.
  explicit ChannelName(std::string_view prefix) : name_(prefix), base_(prefix.size()) {}
  // Returns a reference into the shared buffer that is valid only until the next Of call. For
  // example, prefix "module_2.channel_" with channel 3 gives "module_2.channel_3".
  const std::string& Of(unsigned channel) {
    name_.resize(base_);
    fmt::format_to(std::back_inserter(name_), "{}", channel);
    return name_;
  }

 private:
  std::string name_;
  size_t base_;
};

// A missing key and an entry holding a null pointer both count as no channel.
const gateway::Property* FindChannel(const PropertyMap& properties, const std::string& name) {
  auto it = properties.find(name);
  return (it == properties.end() || !it->second) ? nullptr : it->second.get();
}

// A property without an attributes Struct has no attributes at all. The key is copied to
// std::string for the map lookup.
const Value* FindAttribute(const gateway::Property& property, std::string_view key) {
  if (!property.has_attributes()) return nullptr;
  const auto& fields = property.attributes().fields();
  auto it = fields.find(std::string(key));
  return it == fields.end() ? nullptr : &it->second;
}

// The "module" test shared by both module kinds: the attribute must name the
// module's own type.
agentkit::Error CheckModuleSource(const gateway::Property& property, const std::string& name,
                                  const std::string& type_name) {
  const Value* module = FindAttribute(property, "module");
  if (module == nullptr) return agentkit::Errorf("property {} does not have a module source", name);
  if (TextOf(*module) != type_name) {
    return agentkit::Errorf("property {} expected module source {}, but got {}", name,
                            TextOf(*module), type_name);
  }
  return {};
}

// The "channelType" test: the attribute must name a channel type of the
// module's kind that the module type accepts. Returns its number.
agentkit::Result<int32_t> CheckChannelType(const gateway::Property& property,
                                           const std::string& name, int32_t module_type,
                                           const std::string& type_name,
                                           std::optional<int32_t> (*find)(std::string_view)) {
  const Value* type = FindAttribute(property, "channelType");
  if (type == nullptr) return agentkit::Errorf("property {} does not have a channel type", name);
  // An unknown channel-type name gives no number and fails in the same way as a number the module
  // type rejects.
  std::optional<int32_t> number = find(TextOf(*type));
  if (!number || !validateModuleTypes(module_type, *number)) {
    return agentkit::Errorf("property {}: channel type {} is not valid for {} modules", name,
                            TextOf(*type), type_name);
  }
  return *number;
}

// With no write (the configuration path), no channel counts as written. Otherwise only the channel
// whose name equals the write's ID name does.
bool IsWritten(const gateway::Write* write, const std::string& name) {
  return write != nullptr && write->id().name() == name;
}

// Only a Value holding boolean true is on. A number 1, the text "true" and null all read as off.
bool IsOn(const Value& value) {
  return value.kind_case() == Value::kBoolValue && value.bool_value();
}

}  // namespace

// Walks channels 0..channels-1, each looked up as the prefix plus its number, and every channel
// must exist. The written channel takes its flag from the write and skips the attribute checks.
// Every other channel takes its flag from its stored value and must pass the module-source and
// channel-type checks. The first failing channel ends the call with its error.
agentkit::Result<DigitalConfig> marshallDigitalModule(int32_t module_type, std::string_view prefix,
                                                      uint8_t channels,
                                                      const PropertyMap& properties,
                                                      const gateway::Write* write) {
  const std::string type_name = ModuleTypeName(module_type);
  // One flag per channel, 0 for off and 1 for on.
  std::vector<uint8_t> flags(channels, 0);
  DigitalConfig out;
  // Types default to INPUT, so a skipped (written) channel still has an entry at its index.
  out.mutable_type()->Resize(channels, tessilv2::INPUT);
  ChannelName names(prefix);
  for (unsigned c = 0; c < channels; ++c) {
    const std::string& name = names.Of(c);
    const gateway::Property* property = FindChannel(properties, name);
    if (property == nullptr) return agentkit::Errorf("property {} does not exist", name);
    if (IsWritten(write, name)) {
      flags[c] = IsOn(write->value());
      continue;
    }
    flags[c] = IsOn(property->value());
    if (auto err = CheckModuleSource(*property, name, type_name)) return err;
    auto type = CheckChannelType(*property, name, module_type, type_name, FindDigitalChannelType);
    if (!type.ok()) return type.error();
    out.set_type(static_cast<int>(c), static_cast<tessilv2::DigitalChannelType>(*type));
  }
  // The result of encodeBytes is narrowed to one char and stored as a one-byte string.
  out.set_values(std::string(1, static_cast<char>(encodeBytes(flags))));
  return out;
}

// Follows the same walk as the digital form. The per-channel arrays (values, minimum, maximum,
// type, deadband) are presized so every index exists. A written channel gets only its value from
// the write and keeps zero bounds, zero deadband and an unknown type.
agentkit::Result<AnalogConfig> marshallAnalogModule(int32_t module_type, std::string_view prefix,
                                                    uint8_t channels, const PropertyMap& properties,
                                                    const gateway::Write* write) {
  const std::string type_name = ModuleTypeName(module_type);
  AnalogConfig out;
  out.mutable_values()->Resize(channels, 0);
  out.mutable_min_value()->Resize(channels, 0);
  out.mutable_max_value()->Resize(channels, 0);
  out.mutable_type()->Resize(channels, tessilv2::UNKNOWN_CHANNELTYPE);
  out.mutable_deadband()->Resize(channels, 0);
  ChannelName names(prefix);
  for (unsigned c = 0; c < channels; ++c) {
    const int i = static_cast<int>(c);
    const std::string& name = names.Of(c);
    const gateway::Property* property = FindChannel(properties, name);
    if (property == nullptr) return agentkit::Errorf("property {} does not exist", name);
    if (IsWritten(write, name)) {
      out.set_values(i, TruncateToInt32(NumberOf(write->value())));
      continue;
    }
    // Stored values are read for every unwritten channel before its attributes are checked.
    out.set_values(i, TruncateToInt32(NumberOf(property->value())));
    if (auto err = CheckModuleSource(*property, name, type_name)) return err;
    auto type = CheckChannelType(*property, name, module_type, type_name, FindAnalogChannelType);
    if (!type.ok()) return type.error();
    out.set_type(i, static_cast<tessilv2::AnalogChannelType>(*type));
    // A channel that is switched off (or of unknown type) has no range.
    if (*type != tessilv2::UNKNOWN_CHANNELTYPE && *type != tessilv2::ANCHOFF) {
      // Each bound is taken only when the property carries it; an absent bound stays 0.
      if (property->has_maximum())
        out.set_max_value(i, TruncateToInt32(NumberOf(property->maximum())));
      if (property->has_minimum())
        out.set_min_value(i, TruncateToInt32(NumberOf(property->minimum())));
      // The order test needs both bounds. Max 10 with min 20 fails, while max 10 alone leaves min
      // at 0 and is not compared.
      if (property->has_maximum() && property->has_minimum() &&
          out.max_value(i) < out.min_value(i)) {
        return agentkit::Errorf(
            "property {}: the maximum value ({}) must be higher than the minimum value ({})", name,
            out.max_value(i), out.min_value(i));
      }
    }
    // The deadband attribute is optional and is read for every channel type, switched-off ones
    // included. When it is absent, the deadband stays 0.
    if (const Value* deadband = FindAttribute(*property, "deadband")) {
      double number = NumberOf(*deadband);
      // Negative numbers are refused before conversion to an unsigned count.
      if (number < 0) {
        return agentkit::Errorf("property {}: deadband value ({}) must be equal or higher than 0",
                                name, number);
      }
      out.set_deadband(i, TruncateToUint32(number));
    }
  }
  return out;
}

// Builds one Configuration from the optional "interval" number and one module entry per listed
// module, in list order. Channels are named "module_<m>.channel_<c>", where m is the module's
// index. A module's type name gives its type number, channel count and kind, and digital and
// analog modules are encoded with no write. The first error from any module, or a module of
// invalid kind, fails the whole call.
agentkit::Result<std::string> encoder::MarshalConfiguration(const google::protobuf::Struct& config,
                                                            const ModuleList& modules,
                                                            const PropertyMap& properties) const {
  tessilv2::Configuration message;
  // Without an "interval" field the interval keeps its default.
  auto interval = config.fields().find("interval");
  if (interval != config.fields().end()) {
    message.set_interval(TruncateToInt32(NumberOf(interval->second)));
  }
  for (size_t m = 0; m < modules.size(); ++m) {
    const std::string_view type_name = TextOf(modules[m]);
    const int32_t type = ModuleTypeNumber(type_name);
    const uint8_t channels = ModuleChannels(type_name);
    const std::string prefix = fmt::format("module_{}.channel_", m);
    // The entry is added before its kind is checked; on an error the whole message is dropped, so
    // nothing partial is returned.
    auto* module = message.add_modules();
    switch (ModuleKindOf(type)) {
      case ModuleKind::kDigital: {
        auto digital = marshallDigitalModule(type, prefix, channels, properties, nullptr);
        if (!digital.ok()) return digital.error();
        module->set_type(static_cast<tessilv2::ModuleType>(type));
        *module->mutable_digital() = std::move(digital).value();
        break;
      }
      case ModuleKind::kAnalog: {
        auto analog = marshallAnalogModule(type, prefix, channels, properties, nullptr);
        if (!analog.ok()) return analog.error();
        module->set_type(static_cast<tessilv2::ModuleType>(type));
        *module->mutable_analog() = std::move(analog).value();
        break;
      }
      case ModuleKind::kInvalid:
        return ErrInvalidModuleType;
    }
  }
  return message.SerializeAsString();
}

// Encodes a write to one channel. The module number is read from the channel name, and that
// module's full set of values is rebuilt with the written channel's new value. The result goes at
// the module's index in a Write that holds one entry per module, with the other entries left
// empty.
agentkit::Result<std::string> encoder::MarshalWrite(const ModuleList& modules,
                                                    const PropertyMap& properties,
                                                    const gateway::Write& write) const {
  const std::string& name = write.id().name();
  re2::StringPiece run;
  // The first capturing group of regFindIndex gives the digits of the module number; a name it
  // does not match is refused.
  if (!regFindIndex.Match(name, 0, name.size(), RE2::UNANCHORED, &run, 1)) {
    return agentkit::Errorf("property {} is not a module channel", name);
  }
  uint64_t position = 0;
  // from_chars must consume the whole capture. A number too large for uint64 sets ec and is
  // refused.
  auto [end, ec] = std::from_chars(run.data(), run.data() + run.size(), position);
  if (ec != std::errc() || end != run.data() + run.size()) {
    return agentkit::Errorf("property {}: module number {} is out of range", name,
                            std::string_view(run.data(), run.size()));
  }
  // For example, "module_3.channel_0" on a device with 3 modules fails, since the indexes run
  // 0..2.
  if (position >= modules.size()) {
    return agentkit::Errorf("property {}: module {} does not exist, the device has {} modules",
                            name, position, modules.size());
  }
  const std::string_view type_name = TextOf(modules[position]);
  const int32_t type = ModuleTypeNumber(type_name);
  const uint8_t channels = ModuleChannels(type_name);
  // The prefix keeps the number as written, so that the written channel is
  // found under exactly the name the write carries.
  const std::string prefix =
      fmt::format("module_{}.channel_", std::string_view(run.data(), run.size()));

  // Holds only the rebuilt values of the written module, never its types, bounds or deadbands.
  tessilv2::Write::ModuleWrite built;
  switch (ModuleKindOf(type)) {
    case ModuleKind::kDigital: {
      auto digital = marshallDigitalModule(type, prefix, channels, properties, &write);
      if (!digital.ok()) return digital.error();
      // Only the one-byte flag string is kept; digital channel types are not part of a write.
      built.mutable_digital()->set_values(digital->values());
      break;
    }
    case ModuleKind::kAnalog: {
      auto analog = marshallAnalogModule(type, prefix, channels, properties, &write);
      if (!analog.ok()) return analog.error();
      // All channel values are copied, the written one included.
      built.mutable_analog()->mutable_values()->Add(analog->values().begin(),
                                                    analog->values().end());
      break;
    }
    case ModuleKind::kInvalid:
      return ErrInvalidModuleType;
  }

  tessilv2::Write message;
  // Every module gets an entry so that entry indexes match module indexes; only the written
  // module's entry has content.
  for (size_t m = 0; m < modules.size(); ++m) {
    auto* module = message.add_writes();
    if (m == position) *module = std::move(built);
  }
  return message.SerializeAsString();
}

}  // namespace device
