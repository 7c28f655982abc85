// Thing description: registration → thing attributes, gateway answers → device records.

#include "device/thing_description.h"

#include "agentkit/value/data_type.h"
#include "agentkit/value/proto_decode.h"
#include "device/encoder.h"
#include "device/vocabulary.h"

namespace device {

namespace {

using google::protobuf::Struct;
using google::protobuf::Value;

// Sets or replaces the string field `key`. operator[] adds the field when it is absent.
void SetText(Struct& s, const char* key, std::string_view text) {
  (*s.mutable_fields())[key].set_string_value(std::string(text));
}

}  // namespace

agentkit::Result<ThingDescription> UnmarshalRegistration(std::string_view payload) {
  ThingDescription out;
  // A decoding failure returns first, before the identifier and module checks.
  if (auto err = agentkit::DecodeProto(payload, &out.Registration)) return err;
  const tessilv2::Registration& reg = out.Registration;
  if (reg.identifiers().empty()) return ErrIdNotFound;
  // Both lists are checked before any attribute is built, so reg.identifiers(0) below always has
  // an element.
  if (reg.module_types().empty()) return ErrModulesNotFound;

  Struct configuration;
  // An empty firmware version falls back to DefaultFirmwareVersion, just as an empty device type
  // below falls back to DefaultDescription.
  SetText(configuration, "firmware",
          reg.fw_version().empty() ? DefaultFirmwareVersion : std::string_view(reg.fw_version()));
  (*configuration.mutable_fields())["interval"].set_number_value(DefaultIntervalValue);
  (*configuration.mutable_fields())["auto.delivery"].set_bool_value(DefaultAutoDelivery);
  auto* identifiers = (*configuration.mutable_fields())["identifiers"].mutable_list_value();
  for (const std::string& id : reg.identifiers()) identifiers->add_values()->set_string_value(id);
  auto* modules = (*configuration.mutable_fields())["modules"].mutable_list_value();
  // Identifiers and module names keep the registration's order. Each module type number becomes
  // its name through ModuleTypeName.
  for (int type : reg.module_types()) modules->add_values()->set_string_value(ModuleTypeName(type));

  Struct& attributes = out.Attributes;
  (*attributes.mutable_fields())["@type"].mutable_list_value()->add_values()->set_string_value(
      std::string(kThingType));
  SetText(attributes, "title", CreateDefaultThingTitle(reg.identifiers(0)));
  SetText(attributes, "description",
          reg.device_type().empty() ? DefaultDescription : std::string_view(reg.device_type()));
  *(*attributes.mutable_fields())["configuration"].mutable_struct_value() =
      std::move(configuration);
  return out;
}

NewDeviceResult NewSyncTessil(const std::vector<gateway::AgentCommand>& response,
                              const agentkit::ContextPtr& agent_ctx, agentkit::ServicePtr service) {
  // An empty answer fails before any builder exists, so no record is returned.
  if (response.empty()) return {nullptr, ErrEmptySyncResponse};

  std::optional<TessilBuilder> builder;
  for (const gateway::AgentCommand& cmd : response) {
    switch (cmd.data_case()) {
      case gateway::AgentCommand::kThing: {
        // A later Thing starts over: whatever was built for an earlier one is dropped.
        builder.emplace();
        builder->SetThingId(cmd.thing().id().thingid())
            .SetMode(gateway::ComState::INITIALIZE)
            .SetEncoder(NewEncoder())
            .SetSender(service);
        // Without attributes in the Thing command, the builder's attributes stay unset.
        if (cmd.thing().has_attributes()) {
          builder->SetAttributes(std::make_shared<const Struct>(cmd.thing().attributes()));
        }
        break;
      }
      case gateway::AgentCommand::kProperty:
        // A Property or Config ahead of the first Thing fails the whole answer, even if a Thing
        // follows.
        if (!builder) return {nullptr, agentkit::ErrDeviceNotCreated};
        builder->AddProperty(std::make_shared<const gateway::Property>(cmd.property()));
        break;
      case gateway::AgentCommand::kConfig:
        if (!builder) return {nullptr, agentkit::ErrDeviceNotCreated};
        builder->SetConfiguration(std::make_shared<const gateway::Config>(cmd.config()));
        break;
      // Other command kinds are skipped without error.
      default:
        break;
    }
  }
  if (!builder) return {nullptr, agentkit::ErrDeviceNotCreated};

  const auto& config = builder->config();
  // Without a Config command the check runs on an empty Config and reports ErrIntervalNotFound.
  // The record comes back with the error but without the context set below.
  if (auto err = ValidateConfiguration(config ? *config : gateway::Config())) {
    return {builder->Get(), err};
  }
  // A null agent_ctx falls back to the background context before the cancellable child is derived.
  builder->SetContext(
      agentkit::Context::WithCancel(agent_ctx ? agent_ctx : agentkit::Context::Background()));
  return {builder->Get(), {}};
}

// Unlike NewSyncTessil, no attributes, properties or configuration are set, no validation runs,
// and the context is set in the same chain.
agentkit::Result<DevicePtr> NewAsyncTessil(const api::ID& id, const agentkit::ContextPtr& agent_ctx,
                                           agentkit::ServicePtr service) {
  TessilBuilder builder;
  builder.SetThingId(id.thingid())
      .SetMode(gateway::ComState::READY)
      .SetEncoder(NewEncoder())
      .SetSender(std::move(service))
      .SetContext(
          agentkit::Context::WithCancel(agent_ctx ? agent_ctx : agentkit::Context::Background()));
  return DevicePtr(builder.Get());
}

agentkit::Error ValidateConfiguration(const gateway::Config& config) {
  const auto& fields = config.value().fields();
  // Only top-level keys of the config's value struct are inspected. An unset value has no fields
  // and fails on "interval".
  if (!fields.contains("interval")) return ErrIntervalNotFound;
  if (!fields.contains("auto.delivery")) return ErrAutoDeliveryNotFound;
  if (!fields.contains("identifiers")) return ErrIdNotFound;
  if (!fields.contains("modules")) return ErrModulesNotFound;
  return {};
}

Struct PropertyToStruct(const gateway::Property& property) {
  Struct out;
  auto& fields = *out.mutable_fields();
  fields["name"].set_string_value(property.id().name());
  // The numeric type code is turned into its name through agentkit::DataType.
  fields["type"].set_string_value(agentkit::DataType(property.type()).String());
  for (const auto& [key, value] : property.attributes().fields()) fields[key] = value;
  return out;
}

}  // namespace device
