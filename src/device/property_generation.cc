// Property generation and tessil::Rebuild.

#include "device/property_generation.h"

#include <fmt/format.h>

#include <algorithm>

#include "agentkit/value/command_builder.h"
#include "agentkit/value/data_type.h"
#include "device/device.h"
#include "device/thing_description.h"
#include "device/vocabulary.h"

namespace device {

namespace {

using google::protobuf::Struct;
using google::protobuf::Value;

// Type codes a channel property must carry for RetainProperty to keep it: digital channels use the
// first, analog channels the second, and RebuildCSQ reuses the analog code.
constexpr int32_t kDigitalDataType = 10;  // boolean
constexpr int32_t kAnalogDataType = 3;    // int32

// Sets or replaces the string field `key`. operator[] creates the field when it is absent, so a
// repeated key keeps only the last text.
void SetText(Struct& s, const char* key, std::string_view text) {
  (*s.mutable_fields())[key].set_string_value(std::string(text));
}

// A new channel property: its id, data type and the attributes of its module type.
gateway::Property NewChannelProperty(uint64_t thing_id, const std::string& name, int32_t data_type,
                                     std::string_view module_type_name, bool read_only,
                                     std::string_view channel_type, bool analog) {
  gateway::Property property;
  property.mutable_id()->set_thingid(thing_id);
  property.mutable_id()->set_name(name);
  property.set_type(data_type);
  Struct& attributes = *property.mutable_attributes();
  SetText(attributes, "title", CreateDefaultPropertyTitle(name, module_type_name));
  (*attributes.mutable_fields())["readOnly"].set_bool_value(read_only);
  SetText(attributes, "module", module_type_name);
  SetText(attributes, "channelType", channel_type);
  // Only analog channels get a deadband attribute, set to DefaultAnalogValue. Digital channels
  // carry only title, readOnly, module and channelType.
  if (analog) (*attributes.mutable_fields())["deadband"].set_number_value(DefaultAnalogValue);
  return property;
}

// Every channel name always goes into Names, but a definition is produced only when the active set
// has no retainable property under that name. For example, prefix "module_1.channel_" with 4
// channels gives module_1.channel_0 through module_1.channel_3.
ChannelProperties RebuildChannels(uint64_t thing_id, int32_t module_type, std::string_view prefix,
                                  uint8_t channels, const PropertyView& active,
                                  const Encoder& encoder, bool analog) {
  const std::string module_type_name = ModuleTypeName(module_type);
  const int32_t data_type = analog ? kAnalogDataType : kDigitalDataType;
  // Analog channels always get "ANCHOFF". Digital channels take the type the encoder assigns to
  // the module type, so all channels of one module share one channel type and one readOnly flag.
  const std::string channel_type =
      analog ? "ANCHOFF" : DigitalChannelTypeName(encoder.AssignDigitalChannelType(module_type));
  const bool read_only = encoder.IsModuleReadOnly(module_type);

  ChannelProperties out;
  out.Names.reserve(channels);
  // `channels` is a uint8_t, so a module has at most 255 channels.
  for (unsigned c = 0; c < channels; ++c) {
    std::string name = fmt::format("{}{}", prefix, c);
    out.Names.push_back(name);
    auto existing = active.find(name);
    // A name present in the view with a null pointer counts as missing, so a fresh definition is
    // produced for it.
    if (existing != active.end() && existing->second &&
        RetainProperty(*existing->second, data_type, module_type_name)) {
      continue;
    }
    gateway::Property property = NewChannelProperty(thing_id, name, data_type, module_type_name,
                                                    read_only, channel_type, analog);
    // The name is moved only after its copy went into Names, so Names still lists every channel.
    out.Definitions.emplace_back(std::move(name), PropertyToStruct(property));
  }
  return out;
}

// One synchronous request; the answer's commands or the gateway's error.
agentkit::Result<std::vector<gateway::AgentCommand>> Request(
    agentkit::Service& sender, uint64_t thing_id, const std::string& name,
    gateway::CommandRequest::CommandType type, const Struct* payload) {
  // The payload is null for deletions. The call blocks for up to kRebuildRequestTimeout.
  auto request =
      agentkit::SingleCommandBuilder().CreateCommand(thing_id, name, type, payload).Get();
  return sender.SynchronousRequestCommand(std::move(*request), kRebuildRequestTimeout);
}

// Creates one property at the gateway and returns it as the gateway answered it.
agentkit::Result<StoredPropertyPtr> CreateProperty(agentkit::Service& sender, uint64_t thing_id,
                                                   const std::string& name,
                                                   const Struct& definition) {
  auto answer =
      Request(sender, thing_id, name, gateway::CommandRequest::CREATE_PROPERTY, &definition);
  if (!answer.ok()) {
    return agentkit::WrapErrorf(answer.error(), "error creating property {}: {}", name,
                                answer.error());
  }
  // A creation must be answered by exactly one command. An empty or longer answer is an error even
  // if it contains the property.
  if (answer->size() != 1) {
    return agentkit::Errorf("error creating property {}: expected 1 command but got {}", name,
                            answer->size());
  }
  gateway::AgentCommand& cmd = answer->front();
  if (!cmd.has_property()) {
    // Whatever the gateway did, we cannot know the property it made: stop here, so that the
    // record keeps its previous set and the next rebuild compares again.
    return agentkit::Errorf(
        "error creating property {}: expected a property but got another command", name);
  }
  return StoredPropertyPtr(std::make_shared<gateway::Property>(std::move(*cmd.mutable_property())));
}

}  // namespace

// All checks must pass: the type equals data_type, attributes exist, and "module" is a string
// equal to module_type_name. A "module" stored as a number, or a boolean property for a module
// that is now analog, fails and the channel is recreated.
bool RetainProperty(const gateway::Property& existing, int32_t data_type,
                    std::string_view module_type_name) {
  if (existing.type() != data_type || !existing.has_attributes()) return false;
  const auto& fields = existing.attributes().fields();
  auto module = fields.find("module");
  return module != fields.end() && module->second.kind_case() == Value::kStringValue &&
         module->second.string_value() == module_type_name;
}

ChannelProperties RebuildDigitalProperties(uint64_t thing_id, int32_t module_type,
                                           std::string_view prefix, uint8_t channels,
                                           const PropertyView& active, const Encoder& encoder) {
  return RebuildChannels(thing_id, module_type, prefix, channels, active, encoder, false);
}

ChannelProperties RebuildAnalogProperties(uint64_t thing_id, int32_t module_type,
                                          std::string_view prefix, uint8_t channels,
                                          const PropertyView& active, const Encoder& encoder) {
  return RebuildChannels(thing_id, module_type, prefix, channels, active, encoder, true);
}

agentkit::Result<ExpectedProperties> RebuildProperties(uint64_t thing_id, const ModuleList& modules,
                                                       const PropertyView& active,
                                                       const Encoder& encoder) {
  ExpectedProperties out;
  // The module's position m, not its type, forms the prefix. Two modules of one type at positions
  // 0 and 2 get module_0.channel_ and module_2.channel_ names.
  for (size_t m = 0; m < modules.size(); ++m) {
    const std::string_view name = TextOf(modules[m]);
    const int32_t type = ModuleTypeNumber(name);
    const std::string prefix = fmt::format("module_{}.channel_", m);
    const uint8_t channels = ModuleChannels(name);
    ChannelProperties module;
    switch (ModuleKindOf(type)) {
      case ModuleKind::kDigital:
        module = RebuildDigitalProperties(thing_id, type, prefix, channels, active, encoder);
        break;
      case ModuleKind::kAnalog:
        module = RebuildAnalogProperties(thing_id, type, prefix, channels, active, encoder);
        break;
      case ModuleKind::kInvalid:
        // An invalid module anywhere aborts the whole result and discards the channels gathered
        // for earlier modules.
        return ErrInvalidModuleType;
    }
    // Definitions keep module-then-channel order, which the creation pass follows. Names is used
    // only for membership tests.
    for (auto& definition : module.Definitions) out.Definitions.push_back(std::move(definition));
    for (auto& channel : module.Names) out.Names.insert(std::move(channel));
  }
  return out;
}

// CSQ shares the analog type code but gets no deadband, and its attributes do not depend on the
// module list.
gateway::Property RebuildCSQ(uint64_t thing_id) {
  gateway::Property property;
  property.mutable_id()->set_thingid(thing_id);
  property.mutable_id()->set_name(std::string(kCSQProperty));
  property.set_type(kAnalogDataType);
  Struct& attributes = *property.mutable_attributes();
  SetText(attributes, "title", "Quality signal");
  (*attributes.mutable_fields())["readOnly"].set_bool_value(true);
  SetText(attributes, "module", "Gateway");
  SetText(attributes, "channelType", "INPUT");
  return property;
}

// Copies what it needs under the shared lock, then talks to the gateway without holding mu_. It
// publishes the new set only after every deletion and creation succeeded. Any failing request
// returns early and leaves active_props_ unchanged, although the gateway keeps the requests
// already applied.
agentkit::Error tessil::Rebuild() {
  uint64_t thing_id = 0;
  agentkit::Result<ModuleList> modules = ErrModulesNotFound;
  agentkit::ServicePtr sender;
  EncoderPtr enc;
  Store working;
  {
    // One read section: the retention tests and the working set see the same active set. The
    // entries share their (immutable) properties, so this copies no property.
    std::shared_lock lock(mu_);
    thing_id = thing_id_;
    modules = ModulesLocked();
    sender = sender_;
    enc = encoder_;
    working = active_props_;
  }
  // Any module list error is reported as ErrModulesNotFound, whatever its cause.
  if (!modules.ok()) return ErrModulesNotFound;

  PropertyView view;
  view.reserve(working.size());
  // The view is built from the snapshot, so the retention tests and the deletion pass judge the
  // same set even if the record changes meanwhile.
  for (const auto& [name, entry] : working) view.emplace(name, entry.property);
  auto expected = RebuildProperties(thing_id, *modules, view, *enc);
  if (!expected.ok()) return expected.error();
  // This check runs after RebuildProperties, so an invalid module type is reported even without a
  // sender.
  if (!sender) return agentkit::Errorf("no gateway service to rebuild properties with");

  // Deletion pass, in name order so that a rebuild is reproducible. "CSQ" is never deleted.
  std::vector<std::string> names;
  names.reserve(working.size());
  for (const auto& [name, entry] : working) names.push_back(name);
  // std::sort compares bytes, so "module_10.channel_0" comes before "module_2.channel_0".
  std::sort(names.begin(), names.end());
  const auto& definitions = expected->Definitions;
  // The set holds views into the names in expected->Definitions, which stays unchanged while the
  // views are used.
  std::set<std::string_view> redefined;
  for (const auto& definition : definitions) redefined.insert(definition.first);
  for (const std::string& name : names) {
    if (name == kCSQProperty) continue;
    // Kept only when expected and not failing the retention test (no new definition).
    if (expected->Names.contains(name) && !redefined.contains(name)) continue;
    auto answer =
        Request(*sender, thing_id, name, gateway::CommandRequest::DELETE_PROPERTY, nullptr);
    if (!answer.ok()) {
      return agentkit::WrapErrorf(answer.error(), "error removing property {}: {}", name,
                                  answer.error());
    }
    working.erase(name);
  }

  // Creation pass, in module and channel order; the working set takes each property under the
  // name the gateway gave it.
  auto create = [&](const std::string& name, const Struct& definition) -> agentkit::Error {
    auto created = CreateProperty(*sender, thing_id, name, definition);
    if (!created.ok()) return created.error();
    // The key is the name in the gateway's answer, which may differ from the requested one.
    // insert_or_assign replaces any entry already under it.
    std::string created_name = (*created)->id().name();
    working.insert_or_assign(std::move(created_name), MakeEntry(std::move(*created)));
    return {};
  };
  for (const auto& [name, definition] : definitions) {
    if (auto err = create(name, definition)) return err;
  }
  // CSQ is never deleted above, so it is created only when the snapshot lacked it, after all
  // channel properties.
  if (!working.contains(kCSQProperty)) {
    if (auto err = create(std::string(kCSQProperty), PropertyToStruct(RebuildCSQ(thing_id)))) {
      return err;
    }
  }

  ReplaceActiveProperties(std::move(working));
  return {};
}

}  // namespace device
