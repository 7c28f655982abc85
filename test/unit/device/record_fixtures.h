#pragma once

// Builders for the device record tests: configurations, properties, records and a record whose
// channel properties were generated against the fake gateway service.

#include <google/protobuf/struct.pb.h>
#include <google/protobuf/util/json_util.h>
#include <gtest/gtest.h>

#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "device/device.h"
#include "device/thing_description.h"
#include "device/vocabulary.h"
#include "fakes/fake_service.h"
#include "unit/device/encoding_fixtures.h"

namespace device::testing {

inline constexpr uint64_t kThing = 42;

// A Struct from its JSON text (test fixtures read best as JSON).
inline google::protobuf::Struct Json(std::string_view json) {
  google::protobuf::Struct out;
  auto status = google::protobuf::util::JsonStringToMessage(std::string(json), &out);
  EXPECT_TRUE(status.ok()) << status.ToString() << " in " << json;
  return out;
}

inline std::string ToJson(const google::protobuf::Message& message) {
  std::string out;
  google::protobuf::util::JsonPrintOptions options;
  (void)google::protobuf::util::MessageToJsonString(message, &out, options);
  return out;
}

// The device configuration registration makes, with the given module type names.
inline google::protobuf::Struct DeviceConfig(std::initializer_list<std::string_view> modules) {
  google::protobuf::Struct value = Json(R"({"firmware": "1.2", "interval": 1000,
      "auto.delivery": true, "identifiers": ["A1", "B2"]})");
  google::protobuf::Value list;
  list.mutable_list_value();
  for (auto name : modules) *list.mutable_list_value()->add_values() = Text(name);
  (*value.mutable_fields())["modules"] = list;
  return value;
}

inline gateway::Config MakeConfig(google::protobuf::Struct value) {
  gateway::Config config;
  config.mutable_id()->set_thingid(kThing);
  *config.mutable_value() = std::move(value);
  return config;
}

inline gateway::Property Prop(std::string_view name, std::optional<google::protobuf::Value> value,
                              int32_t type = 3, std::string_view attributes_json = "") {
  gateway::Property p;
  p.mutable_id()->set_thingid(kThing);
  p.mutable_id()->set_name(std::string(name));
  p.set_type(type);
  if (value) *p.mutable_value() = *value;
  if (!attributes_json.empty()) *p.mutable_attributes() = Json(attributes_json);
  return p;
}

// A channel property as property generation creates it.
inline gateway::Property ChannelProp(std::string_view name, std::string_view module,
                                     std::optional<google::protobuf::Value> value = std::nullopt) {
  const bool analog = ModuleKindOf(ModuleTypeNumber(module)) == ModuleKind::kAnalog;
  const std::string channel_type =
      analog ? "ANCHOFF"
             : DigitalChannelTypeName(AssignDigitalChannelType(ModuleTypeNumber(module)));
  gateway::Property p = Prop(name, value, analog ? 3 : 10);
  auto& attributes = *p.mutable_attributes()->mutable_fields();
  attributes["module"] = Text(module);
  attributes["channelType"] = Text(channel_type);
  attributes["readOnly"] = Bool(IsModuleReadOnly(ModuleTypeNumber(module)));
  if (analog) attributes["deadband"] = Num(0);
  return p;
}

// A record (mode READY) with the given configuration and properties.
inline std::shared_ptr<tessil> MakeRecord(std::optional<gateway::Config> config,
                                          std::vector<gateway::Property> properties = {},
                                          agentkit::ServicePtr service = nullptr) {
  TessilBuilder builder;
  builder.SetThingId(kThing)
      .SetMode(gateway::ComState::READY)
      .SetEncoder(NewEncoder())
      .SetSender(std::move(service));
  if (config) builder.SetConfiguration(std::make_shared<const gateway::Config>(std::move(*config)));
  for (auto& p : properties) {
    builder.AddProperty(std::make_shared<const gateway::Property>(std::move(p)));
  }
  return builder.Get();
}

// A record whose channel properties and "CSQ" were generated against `service` (a gateway-like
// fake), with "channel_status" {"All": "NORMAL"}, "CSQ" 17 and every channel false / 0.
inline std::shared_ptr<tessil> GeneratedRecord(std::initializer_list<std::string_view> modules,
                                               std::shared_ptr<fakes::FakeService> service) {
  auto record =
      MakeRecord(MakeConfig(DeviceConfig(modules)),
                 {Prop("channel_status", Object({{"All", Text("NORMAL")}}), 14)}, service);
  EXPECT_FALSE(record->Rebuild());
  for (const auto& [name, property] : record->CloneActiveProperties()) {
    google::protobuf::Value value = name == "CSQ"            ? Num(17)
                                    : property->type() == 10 ? Bool(false)
                                                             : Num(0);
    EXPECT_FALSE(record->WriteProperty(BuildWrite(kThing, name, value)));
  }
  service->Clear();
  return record;
}

}  // namespace device::testing
