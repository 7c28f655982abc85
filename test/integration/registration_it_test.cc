// A simulated device registers through a real mosquitto broker with the agent
// running under the gateway runner against the in-process fake gateway:
// new devices, state messages, connection signals and re-registrations.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "integration/agent_harness.h"
#include "integration/it_support.h"
#include "integration/sim_device.h"
#include "unit/agent/agent_test_support.h"

namespace integration {
namespace {

using gateway::CommandRequest;
using tessilv2::ModuleType;
using ::testing::Contains;
using ::testing::ElementsAre;

// Two eight-channel digital modules and one four-channel analog module; the property and update
// counts below are derived from this list.
const std::vector<ModuleType> kModules = {tessilv2::CH8_DI_M12, tessilv2::CH8_DO_M12,
                                          tessilv2::CH4_AI_INPUT};

// What a device with kModules and fresh properties must receive.
std::string ExpectedConfiguration() {
  // Builds the exact Configuration the agent should send to a new device. The test compares
  // serialized bytes, so the module order, the order of repeated fields and every default value
  // must match what the agent produces.
  tessilv2::Configuration c;
  c.set_interval(1000);
  auto* di = c.add_modules();
  di->set_type(tessilv2::CH8_DI_M12);
  di->mutable_digital()->set_values(std::string(1, '\0'));
  // Each digital module carries a single zero byte of values next to eight per-channel types,
  // INPUT for the DI module and OUTPUT for the DO module.
  for (int i = 0; i < 8; ++i) di->mutable_digital()->add_type(tessilv2::INPUT);
  auto* dout = c.add_modules();
  dout->set_type(tessilv2::CH8_DO_M12);
  dout->mutable_digital()->set_values(std::string(1, '\0'));
  for (int i = 0; i < 8; ++i) dout->mutable_digital()->add_type(tessilv2::OUTPUT);
  auto* ai = c.add_modules();
  ai->set_type(tessilv2::CH4_AI_INPUT);
  // The analog module gets five parallel repeated fields with one entry per channel; all four
  // channels are zeroed with type ANCHOFF.
  for (int i = 0; i < 4; ++i) {
    ai->mutable_analog()->add_values(0);
    ai->mutable_analog()->add_min_value(0);
    ai->mutable_analog()->add_max_value(0);
    ai->mutable_analog()->add_type(tessilv2::ANCHOFF);
    ai->mutable_analog()->add_deadband(0);
  }
  return c.SerializeAsString();
}

// Each test gets a fresh harness whose agent is already READY. log_ is declared before h_, so it
// is built first and destroyed last, and it also catches what the harness logs while shutting
// down.
class RegistrationIT : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(h_.Start());
    h_.StartReady();
    ASSERT_EQ(h_.agent().status(), gateway::ComState::READY);
  }

  std::unique_ptr<SimDevice> Device(const std::string& id) {
    auto dev = std::make_unique<SimDevice>(h_.broker().Port(), id);
    // EXPECT instead of ASSERT, because ASSERT cannot be used in a function that returns a value;
    // a failed connect is recorded and the test goes on.
    EXPECT_FALSE(dev->Connect());
    return dev;
  }

  // Searches the whole state history of the thing, not only the latest entry.
  bool HasState(uint64_t id, const StatePair& state) {
    auto states = h_.States(id);
    return std::find(states.begin(), states.end(), state) != states.end();
  }

  agent::testing::LogCapture log_;
  AgentHarness h_;
};

TEST_F(RegistrationIT, NewDeviceLifecycle) {
  auto dev = Device("A1");
  ASSERT_FALSE(dev->Register(kModules, "2.1.0"));
  ASSERT_TRUE(dev->WaitFor("config", 1));
  const uint64_t id = h_.ThingOf("A1");
  // The first thing the harness creates gets id 1000; the log fields checked in the next test rely
  // on this too.
  ASSERT_EQ(id, 1000u);

  // The thing the agent asked for, exactly.
  auto creates = h_.SyncRequests(CommandRequest::CREATE_THING);
  ASSERT_EQ(creates.size(), 1u);
  // CREATE_THING carries no id, because the thing does not exist yet.
  EXPECT_FALSE(creates[0].has_id());
  google::protobuf::Struct description;
  ASSERT_TRUE(description.ParseFromString(creates[0].payload()));
  EXPECT_TRUE(SameMessage(description, StructFromJson(R"json({
      "@type": ["vimo.dozazavuduva"],
      "title": "Vimo: Dozazavuduva (A1)",
      "description": "VIMO Tessil Mobile",
      "configuration": {"firmware": "2.1.0", "interval": 1000, "auto.delivery": true,
                        "identifiers": ["A1"],
                        "modules": ["CH8_DI_M12", "CH8_DO_M12", "CH4_AI_INPUT"]}})json")))
      << ToJson(description);

  // One property per channel plus "CSQ".
  auto props = h_.SyncRequests(CommandRequest::CREATE_PROPERTY);
  std::map<std::string, google::protobuf::Struct> created;
  for (const auto& r : props) {
    EXPECT_EQ(r.id().thingid(), id);
    google::protobuf::Struct payload;
    payload.ParseFromString(r.payload());
    created[r.id().name()] = payload;
  }
  // 8 + 8 + 4 channels plus CSQ gives 21 requests; the map size then checks that no property name
  // was requested twice.
  ASSERT_EQ(props.size(), 21u);
  ASSERT_EQ(created.size(), 21u);
  EXPECT_TRUE(SameMessage(created["module_1.channel_0"], StructFromJson(R"({
      "name": "module_1.channel_0", "type": "boolean", "title": "MOD 1 - DO M12 - CH 0",
      "readOnly": false, "module": "CH8_DO_M12", "channelType": "OUTPUT"})")))
      << ToJson(created["module_1.channel_0"]);
  EXPECT_TRUE(SameMessage(created["module_2.channel_3"], StructFromJson(R"({
      "name": "module_2.channel_3", "type": "int32", "title": "MOD 2 - AI INPUT - CH 3",
      "readOnly": true, "module": "CH4_AI_INPUT", "channelType": "ANCHOFF", "deadband": 0})")))
      << ToJson(created["module_2.channel_3"]);
  EXPECT_TRUE(SameMessage(created["CSQ"], StructFromJson(R"({
      "name": "CSQ", "type": "int32", "title": "Quality signal", "readOnly": true,
      "module": "Gateway", "channelType": "INPUT"})")))
      << ToJson(created["CSQ"]);

  // The configuration, byte for byte, then the delivery report and "offline".
  ASSERT_EQ(dev->Received("config").size(), 1u);
  // The payload must equal ExpectedConfiguration byte for byte; the firmware passed to Register
  // does not show up in it.
  EXPECT_EQ(dev->Received("config")[0].payload, ExpectedConfiguration());
  ASSERT_TRUE(h_.WaitFor([&] { return HasState(id, {"offline", ""}); }));
  auto delivery = h_.Events(id, "configuration_delivery");
  ASSERT_EQ(delivery.size(), 1u);
  EXPECT_EQ(delivery[0].value.struct_value().fields().at("status").string_value(), "SUCCESS");
  // A successful delivery report has a SUCCESS status and no reason field at all.
  EXPECT_EQ(delivery[0].value.struct_value().fields().count("reason"), 0u);
  EXPECT_TRUE(dev->Received("logicimage").empty());  // no configured logic

  // First state message: every value (none was stored), and "online".
  ASSERT_FALSE(dev->SendState(StatePayload(17, {{0xA0, {}}, {0x00, {}}, {{}, {1, 2, 3, 4}}})));
  ASSERT_TRUE(h_.WaitFor([&] {
    return h_.Updates(id).size() == 1 && HasState(id, {"online", ""});
  }));
  auto first = h_.Updates(id)[0];
  // The first state had no stored values to compare against, so every value is reported: 1 + 8 + 8
  // + 4 + 1 = 22 deltas.
  EXPECT_EQ(first.size(), 1u + 8u + 8u + 4u + 1u);
  for (const auto& d : first) EXPECT_EQ(d.type, gateway::Delta::READ);

  // Second: only what changed, and no second "online".
  ASSERT_FALSE(dev->SendState(StatePayload(17, {{0xA1, {}}, {0x00, {}}, {{}, {1, 5, 3, 4}}})));
  ASSERT_TRUE(h_.WaitFor([&] { return h_.Updates(id).size() == 2; }));
  auto second = h_.Updates(id)[1];
  std::map<std::string, google::protobuf::Value> changed;
  for (const auto& d : second) changed[d.name] = d.value;
  // Only the first module's byte and one analog value (2 to 5) differ from the first state; CSQ 17
  // and module 1's 0x00 are unchanged, so exactly two deltas are sent.
  ASSERT_EQ(changed.size(), 2u);
  EXPECT_TRUE(changed["module_0.channel_7"].bool_value());
  EXPECT_EQ(changed["module_2.channel_1"].number_value(), 5);
  // The history is still just offline then online; the second state message did not add another
  // "online".
  EXPECT_THAT(h_.States(id), ElementsAre(StatePair{"offline", ""}, StatePair{"online", ""}));

  // Connection signals: the device's own 0x01, then its last will.
  ASSERT_FALSE(dev->GoOnline());
  // GoOnline publishes the 0x01 signal, which adds a third state; Drop then kills the will holder,
  // so the broker publishes the empty will, which adds a fourth.
  ASSERT_TRUE(h_.WaitFor([&] { return h_.States(id).size() == 3; }));
  dev->Drop();
  ASSERT_TRUE(h_.WaitFor([&] { return h_.States(id).size() == 4; }));
  EXPECT_EQ(h_.States(id)[2], (StatePair{"online", ""}));
  EXPECT_EQ(h_.States(id)[3], (StatePair{"offline", ""}));
  // Back again: its next state message reports it online.
  ASSERT_FALSE(dev->SendState(StatePayload(18, {{0xA1, {}}, {0x00, {}}, {{}, {1, 5, 3, 4}}})));
  ASSERT_TRUE(h_.WaitFor([&] { return h_.States(id).size() == 5; }));
  EXPECT_EQ(h_.States(id)[4], (StatePair{"online", ""}));
  // Only CSQ changed (17 to 18), and that is still enough to produce a third update.
  EXPECT_EQ(h_.Updates(id).size(), 3u);
}

// Holding CREATE_PROPERTY stops the first registration after its thing exists, so the refused
// second attempt logs thing-id 1000 together with the identifier.
TEST_F(RegistrationIT, SecondRegistrationWhileRegisteringIsRefused) {
  auto dev = Device("A1");
  h_.Hold(CommandRequest::CREATE_PROPERTY);
  ASSERT_FALSE(dev->Register(kModules));
  ASSERT_TRUE(h_.WaitHeld());
  ASSERT_FALSE(dev->Register(kModules));
  ASSERT_TRUE(agent::testing::WaitUntil(
      [&] { return log_.Count("Device is still registering") == 1; }, 20s));
  EXPECT_EQ(log_.With("Device is still registering")[0].fields,
            R"({"thing-id": 1000, "identifier": "A1"})");
  h_.Release();
  ASSERT_TRUE(dev->WaitFor("config", 1));
  // After Release the agent goes idle with one thing created and exactly one configuration sent;
  // the refused registration led to nothing.
  ASSERT_TRUE(h_.agent().WaitIdle(20s));
  EXPECT_EQ(h_.SyncRequests(CommandRequest::CREATE_THING).size(), 1u);
  EXPECT_EQ(dev->Received("config").size(), 1u);
}

// Here CREATE_THING itself is held, so the thing has no id yet and the refusal logs only the
// identifier.
TEST_F(RegistrationIT, TwoRegistrationsInQuickSuccessionMakeOneThing) {
  auto dev = Device("B2");
  h_.Hold(CommandRequest::CREATE_THING);
  ASSERT_FALSE(dev->Register(kModules));
  ASSERT_TRUE(h_.WaitHeld());
  ASSERT_FALSE(dev->Register(kModules));
  ASSERT_TRUE(agent::testing::WaitUntil(
      [&] { return log_.Count("Device is still registering") == 1; }, 20s));
  EXPECT_EQ(log_.With("Device is still registering")[0].fields, R"({"identifier": "B2"})");
  h_.Release();
  ASSERT_TRUE(dev->WaitFor("config", 1));
  ASSERT_TRUE(h_.agent().WaitIdle(20s));
  EXPECT_EQ(h_.SyncRequests(CommandRequest::CREATE_THING).size(), 1u);
  // The registry ends up holding a single thing, not one per registration.
  EXPECT_EQ(h_.agent().registry()->All().size(), 1u);
}

// A second registration with the same modules and firmware still gets a new configuration, but the
// thing is not updated and no properties are created.
TEST_F(RegistrationIT, ReRegistrationUnchanged) {
  auto dev = Device("A1");
  ASSERT_FALSE(dev->Register(kModules));
  ASSERT_TRUE(dev->WaitFor("config", 1));
  const uint64_t id = h_.ThingOf("A1");
  ASSERT_TRUE(h_.WaitFor([&] { return h_.States(id).size() == 1; }));
  const size_t properties = h_.SyncRequests(CommandRequest::CREATE_PROPERTY).size();

  ASSERT_FALSE(dev->Register(kModules));
  ASSERT_TRUE(dev->WaitFor("config", 2));
  // Waits for both the second state entry and at least one update, because the reset update can
  // arrive after the configuration.
  ASSERT_TRUE(h_.WaitFor([&] { return h_.States(id).size() == 2 && !h_.Updates(id).empty(); }));
  EXPECT_TRUE(h_.SyncRequests(CommandRequest::UPDATE_THING).empty());
  EXPECT_EQ(h_.SyncRequests(CommandRequest::CREATE_PROPERTY).size(), properties);
  // Each registration produces its own configuration_delivery event, so two are expected.
  EXPECT_EQ(h_.Events(id, "configuration_delivery").size(), 2u);
  EXPECT_EQ(h_.States(id)[1], (StatePair{"offline", ""}));
  // The last update only puts channel_status back to UNKNOWN.
  auto reset = h_.Updates(id).back();
  ASSERT_EQ(reset.size(), 1u);
  EXPECT_EQ(reset[0].name, "channel_status");
  EXPECT_TRUE(SameMessage(reset[0].value, ValueFromJson(R"({"status": "UNKNOWN"})")));
  EXPECT_EQ(dev->Received("config")[1].payload, ExpectedConfiguration());
}

// When only the firmware changes, the thing is updated with just that field, and properties are
// neither rebuilt nor deleted.
TEST_F(RegistrationIT, ReRegistrationWithNewFirmwareOnly) {
  auto dev = Device("A1");
  ASSERT_FALSE(dev->Register(kModules, "1.0.0"));
  ASSERT_TRUE(dev->WaitFor("config", 1));
  const size_t properties = h_.SyncRequests(CommandRequest::CREATE_PROPERTY).size();
  ASSERT_FALSE(dev->Register(kModules, "1.1.0"));
  ASSERT_TRUE(dev->WaitFor("config", 2));
  auto updates = h_.SyncRequests(CommandRequest::UPDATE_THING);
  ASSERT_EQ(updates.size(), 1u);
  EXPECT_EQ(updates[0].id().thingid(), h_.ThingOf("A1"));
  google::protobuf::Struct payload;
  payload.ParseFromString(updates[0].payload());
  // The UPDATE_THING payload holds only the changed firmware, not the whole configuration.
  EXPECT_TRUE(SameMessage(payload, StructFromJson(R"({"configuration": {"firmware": "1.1.0"}})")))
      << ToJson(payload);
  EXPECT_EQ(h_.SyncRequests(CommandRequest::CREATE_PROPERTY).size(), properties);  // no rebuild
  EXPECT_TRUE(h_.SyncRequests(CommandRequest::DELETE_PROPERTY).empty());
}

TEST_F(RegistrationIT, ReRegistrationWithNewModulesRebuildsAndReplacesIncompatibleLogic) {
  // The stored logic refers to module_1.channel_5, so it stops fitting once module 1 is gone from
  // the second registration.
  h_.SetThingLogic(
      ValueFromJson(R"({"logic_list": ["module_0.channel_2-(=)-module_1.channel_5"]})"));
  auto dev = Device("A1");
  ASSERT_FALSE(dev->Register({tessilv2::CH8_DI_M12, tessilv2::CH8_DO_M12}));
  ASSERT_TRUE(dev->WaitFor("logicimage", 1));
  // 00000000 | input 2, output 8 + 5, digital, equal, threshold 0
  EXPECT_EQ(dev->Received("logicimage")[0].payload,
            std::string("\x0a\x0a\x00\x00\x00\x00\x02\x0d\x01\x01\x00\x00", 12));
  const uint64_t id = h_.ThingOf("A1");

  // Dropping module 1 updates the thing's module list, deletes module 1's properties and sends a
  // new logic image.
  ASSERT_FALSE(dev->Register({tessilv2::CH8_DI_M12}));
  ASSERT_TRUE(dev->WaitFor("logicimage", 2));
  auto updates = h_.SyncRequests(CommandRequest::UPDATE_THING);
  ASSERT_EQ(updates.size(), 1u);
  google::protobuf::Struct payload;
  payload.ParseFromString(updates[0].payload());
  EXPECT_TRUE(
      SameMessage(payload, StructFromJson(R"({"configuration": {"modules": ["CH8_DI_M12"]}})")));
  // Module 1's channels are gone at the gateway.
  std::set<std::string> deleted;
  for (const auto& r : h_.SyncRequests(CommandRequest::DELETE_PROPERTY))
    deleted.insert(r.id().name());
  // All eight of module 1's channels are deleted and nothing else.
  EXPECT_EQ(deleted.size(), 8u);
  EXPECT_THAT(deleted, Contains("module_1.channel_0"));
  // The stored logic no longer fits: the default replaces it, and the device
  // gets the erase image.
  EXPECT_EQ(dev->Received("logicimage")[1].payload, std::string("\x0a\x04\x00\x00\x00\x00", 6));
  bool logic_reset = false;
  // Searches every update for a configured_logic delta equal to the default "no logic" value.
  for (const auto& update : h_.Updates(id)) {
    for (const auto& d : update) {
      if (d.name == "configured_logic" &&
          SameMessage(d.value, ValueFromJson(R"({"no_logic": "no logic configured yet"})"))) {
        logic_reset = true;
      }
    }
  }
  EXPECT_TRUE(logic_reset);
  EXPECT_EQ(log_.Count("The previously configured logicimage is no longer compatible and it will "
                       "be erased"),
            1u);
  // Both registrations end in "offline", so the thing has two state entries.
  ASSERT_TRUE(h_.WaitFor([&] { return h_.States(id).size() == 2; }));
  EXPECT_EQ(h_.States(id)[1], (StatePair{"offline", ""}));
}

}  // namespace
}  // namespace integration
