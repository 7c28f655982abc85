// Thing description: registrations → thing attributes, gateway answers → device records.

#include "device/thing_description.h"

#include <gmock/gmock.h>
#include <google/protobuf/util/message_differencer.h>
#include <gtest/gtest.h>

#include "device/device.h"
#include "unit/device/record_fixtures.h"

namespace device::testing {
namespace {

using google::protobuf::Struct;
using google::protobuf::util::MessageDifferencer;

// Builds a serialized registration. Module numbers are cast to the enum without a check, so tests
// can pass numbers that have no enum name.
std::string Registration(std::initializer_list<std::string> ids, std::string fw, std::string type,
                         std::initializer_list<int> modules) {
  tessilv2::Registration reg;
  for (const auto& id : ids) reg.add_identifiers(id);
  reg.set_fw_version(fw);
  reg.set_device_type(type);
  for (int m : modules) reg.add_module_types(static_cast<tessilv2::ModuleType>(m));
  return reg.SerializeAsString();
}

TEST(ThingDescriptionTest, RegistrationBuildsTheThingAttributes) {
  // With empty firmware and device type, the configuration gets "undefined" as firmware and the
  // defaults interval 1000 and auto.delivery true. Module numbers 1 and 9 appear by their names,
  // and the title carries the first identifier.
  auto described = UnmarshalRegistration(Registration({"A1", "B2"}, "", "", {1, 9}));
  ASSERT_TRUE(described.ok()) << described.error().Message();
  EXPECT_EQ(described->Registration.identifiers_size(), 2);
  const Struct expected = Json(R"json({
    "@type": ["vimo.dozazavuduva"],
    "title": "Vimo: Dozazavuduva (A1)",
    "description": "VIMO Tessil Mobile",
    "configuration": {
      "firmware": "undefined",
      "interval": 1000,
      "auto.delivery": true,
      "identifiers": ["A1", "B2"],
      "modules": ["CH8_DI_M12", "CH4_AI_INPUT"]
    }})json");
  // MessageDifferencer compares field by field. ToJson prints the actual attributes when they
  // differ.
  EXPECT_TRUE(MessageDifferencer::Equals(described->Attributes, expected))
      << ToJson(described->Attributes);
}

TEST(ThingDescriptionTest, RegistrationFieldsAndUnnamedModuleTypes) {
  // A non-empty device type becomes the description and the firmware version becomes "firmware".
  auto described = UnmarshalRegistration(Registration({"X"}, "2.1.0", "Tessil M", {15, 14, 0}));
  ASSERT_TRUE(described.ok());
  const auto& fields = described->Attributes.fields();
  EXPECT_EQ(fields.at("description").string_value(), "Tessil M");
  const auto& config = fields.at("configuration").struct_value().fields();
  EXPECT_EQ(config.at("firmware").string_value(), "2.1.0");
  // Module order is kept. 15 has no name and appears as "15", and 0 appears as UNKNOWN_TESSIL.
  EXPECT_EQ(ToJson(config.at("modules")), R"(["15","CH4_AV_OUTPUT","UNKNOWN_TESSIL"])");
}

TEST(ThingDescriptionTest, BadRegistrationsFail) {
  struct Case {
    const char* name;
    std::string payload;
    std::string error;  // empty: any decoding error
  };
  // When both fields are missing, identifiers are checked first. An empty expected error accepts
  // any non-empty decoding message.
  const Case cases[] = {
      {"no identifiers", Registration({}, "1", "t", {1}), "identifiers not found"},
      {"no module types", Registration({"A"}, "1", "t", {}), "module types not found"},
      {"neither: identifiers first", Registration({}, "", "", {}), "identifiers not found"},
      {"truncated", Registration({"A1"}, "", "", {1}).substr(0, 3), ""},
      {"wrong wire type", std::string("\x08\x01", 2), ""},  // identifiers as a varint
      {"field number 0", std::string("\x00\x01", 2), ""},
      {"length past the end",
       std::string("\x0a\x7f"
                   "A",
                   3),
       ""},
  };
  for (const Case& c : cases) {
    // SCOPED_TRACE tags every failing assertion with the case name.
    SCOPED_TRACE(c.name);
    auto described = UnmarshalRegistration(c.payload);
    ASSERT_FALSE(described.ok());
    if (!c.error.empty()) {
      EXPECT_EQ(described.error().Message(), c.error);
    } else {
      EXPECT_FALSE(described.error().Message().empty());
    }
  }
  // Identifiers and module types are compared by identity too.
  EXPECT_EQ(UnmarshalRegistration(Registration({}, "", "", {1})).error(), ErrIdNotFound);
  EXPECT_EQ(UnmarshalRegistration(Registration({"A"}, "", "", {})).error(), ErrModulesNotFound);
}

// A thing command with the given thing id and the title "T" as its only attribute.
gateway::AgentCommand ThingCmd(uint64_t id) {
  gateway::AgentCommand cmd;
  cmd.mutable_thing()->mutable_id()->set_thingid(id);
  *cmd.mutable_thing()->mutable_attributes() = Json(R"({"title": "T"})");
  return cmd;
}
gateway::AgentCommand PropertyCmd(gateway::Property p) {
  gateway::AgentCommand cmd;
  *cmd.mutable_property() = std::move(p);
  return cmd;
}
gateway::AgentCommand ConfigCmd(Struct value) {
  gateway::AgentCommand cmd;
  *cmd.mutable_config() = MakeConfig(std::move(value));
  return cmd;
}
// A command kind that NewSyncTessil does not use for building the record; its ids and value do not
// matter.
gateway::AgentCommand WriteCmd() {
  gateway::AgentCommand cmd;
  *cmd.mutable_write() = BuildWrite(1, "x", Num(1));
  return cmd;
}

// The first command of a sync answer must create the thing. Otherwise the answer is refused with
// an error and no device.
TEST(ThingDescriptionTest, NewSyncTessilRefusesBadAnswers) {
  auto ctx = agentkit::Context::Background();
  const Struct config = DeviceConfig({"CH8_DI_M12"});
  struct Case {
    const char* name;
    std::vector<gateway::AgentCommand> answer;
    std::string error;
  };
  const Case cases[] = {
      {"empty", {}, "empty sync response"},
      {"property first",
       {PropertyCmd(Prop("CSQ", Num(1))), ThingCmd(1), ConfigCmd(config)},
       "device was not created first"},
      {"config first", {ConfigCmd(config), ThingCmd(1)}, "device was not created first"},
      {"no thing", {WriteCmd()}, "device was not created first"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    NewDeviceResult made = NewSyncTessil(c.answer, ctx, nullptr);
    EXPECT_EQ(made.err.Message(), c.error);
    EXPECT_EQ(made.device, nullptr);
  }
  // The errors are also compared by identity with the exported values.
  EXPECT_EQ(NewSyncTessil({}, ctx, nullptr).err, ErrEmptySyncResponse);
  EXPECT_EQ(NewSyncTessil({WriteCmd()}, ctx, nullptr).err, agentkit::ErrDeviceNotCreated);
}

// A configuration that fails validation still yields the record: err is set and device is
// non-null.
TEST(ThingDescriptionTest, NewSyncTessilReturnsTheRecordWithAConfigurationError) {
  auto ctx = agentkit::Context::Background();
  Struct no_delivery = DeviceConfig({"CH8_DI_M12"});
  no_delivery.mutable_fields()->erase("auto.delivery");
  // The interval is present, so the first missing key is auto.delivery.
  NewDeviceResult made = NewSyncTessil({ThingCmd(77), ConfigCmd(no_delivery)}, ctx, nullptr);
  EXPECT_EQ(made.err, ErrAutoDeliveryNotFound);
  EXPECT_EQ(made.err.Message(), "auto.delivery not found");
  ASSERT_NE(made.device, nullptr);
  EXPECT_EQ(made.device->ThingId(), 77u);

  // Without any configuration: as one without keys.
  made = NewSyncTessil({ThingCmd(78)}, ctx, nullptr);
  EXPECT_EQ(made.err.Message(), "sending interval not found");
  ASSERT_NE(made.device, nullptr);
  EXPECT_EQ(made.device->ThingId(), 78u);
}

TEST(ThingDescriptionTest, NewSyncTessilBuildsTheRecord) {
  auto agent_ctx = agentkit::Context::WithCancel(agentkit::Context::Background());
  auto service = std::make_shared<fakes::FakeService>();
  const Struct config = DeviceConfig({"CH8_DI_M12"});
  std::vector<gateway::AgentCommand> answer = {
      ThingCmd(5),
      PropertyCmd(Prop("module_0.channel_0", Bool(true), 10)),  // dropped with the first thing
      ThingCmd(6),
      PropertyCmd(Prop("CSQ", Num(1))),
      WriteCmd(),  // ignored
      PropertyCmd(Prop("channel_status", Text("x"), 14)),
      ConfigCmd(config),
  };
  // The second thing command starts the record over. The property sent after thing 5 is dropped,
  // and the record takes id 6.
  NewDeviceResult made = NewSyncTessil(answer, agent_ctx, service);
  ASSERT_FALSE(made.err) << made.err.Message();
  auto* record = dynamic_cast<tessil*>(made.device.get());
  ASSERT_NE(record, nullptr);
  EXPECT_EQ(record->ThingId(), 6u);
  // A record built from a sync answer starts in INITIALIZE, whereas NewAsyncTessil gives READY.
  EXPECT_EQ(record->Mode(), gateway::ComState::INITIALIZE);
  // CSQ and channel_status make up the one active and the one static property. The write command
  // adds nothing.
  EXPECT_EQ(record->CloneActiveProperties().size(), 1u);
  EXPECT_EQ(record->CloneStaticProperties().size(), 1u);
  EXPECT_FALSE(record->ContainsProperty("module_0.channel_0"));
  // The main identifier is the first entry of the configuration's identifiers.
  EXPECT_EQ(record->MainIdentifier().value(), "A1");
  EXPECT_EQ(record->Attributes()->fields().at("title").string_value(), "T");
  // The record's sender is the given service (Rebuild talks to it).
  ASSERT_FALSE(record->Rebuild());
  EXPECT_EQ(service->SyncCalls().size(), 8u);  // 8 channels; "CSQ" exists
  // Its token is a child of the agent's.
  ASSERT_NE(record->ctx(), nullptr);
  EXPECT_FALSE(record->ctx()->Done());
  // Cancelling the agent's context also finishes the record's context, since the record's is
  // derived from it.
  agent_ctx->Cancel();
  EXPECT_TRUE(record->ctx()->Done());
}

// Only the thing id of the given ID is used; the name is ignored. The record starts READY with no
// attributes and no properties, and state updates are enabled.
TEST(ThingDescriptionTest, NewAsyncTessil) {
  auto agent_ctx = agentkit::Context::WithCancel(agentkit::Context::Background());
  api::ID id;
  id.set_thingid(99);
  id.set_name("ignored");
  auto made = NewAsyncTessil(id, agent_ctx, nullptr);
  ASSERT_TRUE(made.ok());
  auto* record = dynamic_cast<tessil*>(made->get());
  ASSERT_NE(record, nullptr);
  EXPECT_EQ(record->ThingId(), 99u);
  EXPECT_EQ(record->Mode(), gateway::ComState::READY);
  EXPECT_EQ(record->Attributes(), nullptr);
  EXPECT_TRUE(record->CloneActiveProperties().empty());
  EXPECT_TRUE(record->EnableStateUpdate());
  agent_ctx->Cancel();
  EXPECT_TRUE(record->ctx()->Done());
}

// Keys are checked in the order interval, auto.delivery, identifiers, modules, and the first
// missing one is reported. An empty expected error means validation passes.
TEST(ThingDescriptionTest, ValidateConfigurationChecksKeysInOrder) {
  struct Case {
    const char* json;
    std::string error;
  };
  const Case cases[] = {
      {R"({})", "sending interval not found"},
      {R"({"auto.delivery": 1, "identifiers": 1, "modules": 1})", "sending interval not found"},
      {R"({"interval": 1, "identifiers": 1, "modules": 1})", "auto.delivery not found"},
      {R"({"interval": 1, "auto.delivery": 1, "modules": 1})", "identifiers not found"},
      {R"({"interval": 1, "auto.delivery": 1, "identifiers": 1})", "module types not found"},
      // Only presence counts, not the shape.
      {R"({"interval": "x", "auto.delivery": null, "identifiers": 1, "modules": {}})", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.json);
    EXPECT_EQ(ValidateConfiguration(MakeConfig(Json(c.json))).Message(), c.error);
  }
  // An empty configuration fails with the interval error value itself.
  EXPECT_EQ(ValidateConfiguration(gateway::Config()), ErrIntervalNotFound);
}

// The result holds the name, a type name derived from the numeric type, and the attributes. Value,
// minimum and maximum do not appear in it.
TEST(ThingDescriptionTest, PropertyToStruct) {
  gateway::Property p = Prop("module_1.channel_2", Num(5), 3,
                             R"({"title": "MOD 1", "readOnly": true, "deadband": 0})");
  *p.mutable_maximum() = Num(9);
  *p.mutable_minimum() = Num(1);
  // Type 3 is named "int32", and the attributes are copied next to it.
  EXPECT_TRUE(MessageDifferencer::Equals(PropertyToStruct(p),
                                         Json(R"({"name": "module_1.channel_2", "type": "int32",
                                    "title": "MOD 1", "readOnly": true, "deadband": 0})")));

  // Type 99 has no name, so the "type" from the attributes is used.
  gateway::Property odd = Prop("CSQ", std::nullopt, 99, R"({"type": "mine"})");
  EXPECT_TRUE(MessageDifferencer::Equals(PropertyToStruct(odd),
                                         Json(R"({"name": "CSQ", "type": "mine"})")));
  // Without attributes to supply one, the type becomes "nil".
  odd.clear_attributes();
  EXPECT_TRUE(
      MessageDifferencer::Equals(PropertyToStruct(odd), Json(R"({"name": "CSQ", "type": "nil"})")));
  // Type 10 is named "boolean".
  EXPECT_EQ(PropertyToStruct(Prop("b", std::nullopt, 10)).fields().at("type").string_value(),
            "boolean");
}

}  // namespace
}  // namespace device::testing
