// Gateway commands reaching the agent through the real command stream, with
// a simulated device on a real broker: the replay during INITIALIZE,
// configuration changes after READY, writes, deletions and actions.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "integration/agent_harness.h"
#include "integration/it_support.h"
#include "integration/sim_device.h"
#include "unit/agent/agent_test_support.h"

namespace integration {
namespace {

using gateway::CommandRequest;
using gateway::ComState;
using ::testing::ElementsAre;
using ::testing::StartsWith;

constexpr uint64_t kThing = 2000;
constexpr uint64_t kOther = 2001;

// Announces a device the way the gateway replays it: the thing, its channel
// properties and "CSQ" (unless `with_channels` is off: an incomplete
// device), "channel_status" and its configuration.
void Announce(AgentHarness& h, uint64_t thing_id, const std::string& identifier,
              bool with_channels = true) {
  ASSERT_EQ(h.Push(fakes::ThingCommand(thing_id))->status(), api::SUCCESS);
  if (with_channels) {
    for (int c = 0; c < 8; ++c) {
      std::string n = std::to_string(c);
      ASSERT_EQ(
          h.Push(ChannelProperty(thing_id, "module_0.channel_" + n, "CH8_DI_M12", "INPUT", true))
              ->status(),
          api::SUCCESS);
      ASSERT_EQ(
          h.Push(ChannelProperty(thing_id, "module_1.channel_" + n, "CH8_DO_M12", "OUTPUT", true))
              ->status(),
          api::SUCCESS);
    }
    gateway::AgentCommand csq = ChannelProperty(thing_id, "CSQ", "Gateway", "INPUT", false);
    ASSERT_EQ(h.Push(csq)->status(), api::SUCCESS);
  }
  gateway::AgentCommand status;
  status.mutable_property()->mutable_id()->set_thingid(thing_id);
  status.mutable_property()->mutable_id()->set_name("channel_status");
  *status.mutable_property()->mutable_value() = ValueFromJson(R"({"status": "UNKNOWN"})");
  ASSERT_EQ(h.Push(status)->status(), api::SUCCESS);
  ASSERT_EQ(h.Push(ConfigFor(thing_id, {identifier}, {"CH8_DI_M12", "CH8_DO_M12"}))->status(),
            api::SUCCESS);
}

class CommandsIT : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_FALSE(h_.Start()); }

  std::unique_ptr<SimDevice> Device(const std::string& id) {
    auto dev = std::make_unique<SimDevice>(h_.broker().Port(), id);
    EXPECT_FALSE(dev->Connect());
    return dev;
  }

  // INITIALIZE, the replay of kThing ("C3") and kOther ("D4"), then READY.
  void ReplayAndReady() {
    ASSERT_EQ(h_.Push(fakes::ComStateCommand(ComState::INITIALIZE))->status(), api::SUCCESS);
    Announce(h_, kThing, "C3");
    Announce(h_, kOther, "D4");
    ASSERT_EQ(h_.Push(fakes::ComStateCommand(ComState::READY))->status(), api::SUCCESS);
  }

  api::ActionExecuted Response(size_t index) {
    api::ActionExecuted executed;
    auto responses = h_.gateway().ActionResponses();
    if (index < responses.size()) executed.ParseFromString(responses[index].actionexecuted());
    return executed;
  }

  agent::testing::LogCapture log_;
  AgentHarness h_;
};

TEST_F(CommandsIT, ReplayDuringInitializeStoresAndMapsWithoutPublishing) {
  auto dev = Device("C3");
  ASSERT_EQ(h_.Push(fakes::ComStateCommand(ComState::INITIALIZE))->status(), api::SUCCESS);
  Announce(h_, kThing, "C3");
  ASSERT_TRUE(h_.WaitFor([&] { return h_.States(kThing).size() == 1; }));
  EXPECT_EQ(h_.States(kThing)[0], (StatePair{"offline", ""}));
  // Stored and mapped during the replay.
  auto found = h_.agent().registry()->Find("C3");
  ASSERT_TRUE(found.ok());
  EXPECT_EQ(found.value()->ThingId(), kThing);
  EXPECT_TRUE(found.value()->IsComplete());
  // The same configuration once more: stored again, still nothing sent.
  ASSERT_EQ(h_.Push(ConfigFor(kThing, {"C3"}, {"CH8_DI_M12", "CH8_DO_M12"}))->status(),
            api::SUCCESS);
  EXPECT_TRUE(h_.Events(kThing, "configuration_delivery").empty());

  ASSERT_EQ(h_.Push(fakes::ComStateCommand(ComState::READY))->status(), api::SUCCESS);
  // Complete: not marked for a rebuild, and its data is processed.
  EXPECT_EQ(log_.Count("Incomplete device"), 0u);
  ASSERT_FALSE(dev->SendState(StatePayload(20, {{0x80, {}}, {0x00, {}}})));
  ASSERT_TRUE(h_.WaitFor([&] { return h_.States(kThing).size() == 2; }));
  EXPECT_EQ(h_.States(kThing)[1], (StatePair{"online", ""}));
  EXPECT_TRUE(dev->Received().empty());  // nothing was ever published to it
}

TEST_F(CommandsIT, ConfigurationChangesAfterReady) {
  ReplayAndReady();
  auto dev = Device("C3");
  auto moved = Device("E5");

  // Only "auto.delivery": stored, not sent. Only "modules": ignored.
  ASSERT_EQ(h_.Push(ConfigFor(kThing, {"C3"}, {"CH8_DI_M12", "CH8_DO_M12"}, 1000, false))->status(),
            api::SUCCESS);
  ASSERT_EQ(h_.Push(ConfigFor(kThing, {"C3"}, {"CH8_DI_M12"}, 1000, false))->status(),
            api::SUCCESS);
  auto record = h_.agent().registry()->Get(kThing).value();
  EXPECT_FALSE(record->AutoDelivery().value()->bool_value());
  EXPECT_EQ(record->Modules().value().size(), 2u);

  // The interval: stored and sent.
  ASSERT_EQ(h_.Push(ConfigFor(kThing, {"C3"}, {"CH8_DI_M12", "CH8_DO_M12"}, 5000, false))->status(),
            api::SUCCESS);
  ASSERT_TRUE(dev->WaitFor("config", 1));
  tessilv2::Configuration sent;
  ASSERT_TRUE(sent.ParseFromString(dev->Received("config")[0].payload));
  EXPECT_EQ(sent.interval(), 5000);
  EXPECT_EQ(sent.modules_size(), 2);
  ASSERT_TRUE(h_.WaitFor([&] { return h_.Events(kThing, "configuration_delivery").size() == 1; }));

  // An identifier that belongs to another thing: refused, nothing changes.
  auto ack = h_.Push(ConfigFor(kThing, {"D4"}, {"CH8_DI_M12", "CH8_DO_M12"}, 5000, false));
  EXPECT_EQ(ack->status(), api::FAILURE);
  EXPECT_EQ(ack->msg(), "the main identifier D4 is already used by device id 2001");
  EXPECT_EQ(h_.agent().registry()->Find("C3").value()->ThingId(), kThing);

  // A free identifier: remapped, announced and sent to the device under it.
  ASSERT_EQ(h_.Push(ConfigFor(kThing, {"E5"}, {"CH8_DI_M12", "CH8_DO_M12"}, 5000, false))->status(),
            api::SUCCESS);
  ASSERT_TRUE(moved->WaitFor("config", 1));
  auto changed = h_.Events(kThing, "changed_identifiers");
  ASSERT_EQ(changed.size(), 1u);
  EXPECT_EQ(changed[0].value.string_value(),
            "updated identifiers: E5 is used for MQTT communication");
  EXPECT_FALSE(h_.agent().registry()->Find("C3").ok());
  EXPECT_EQ(h_.agent().registry()->Find("E5").value()->ThingId(), kThing);
  EXPECT_EQ(dev->Received("config").size(), 1u);  // the old identifier got nothing more
}

TEST_F(CommandsIT, WritesAndDeletions) {
  ReplayAndReady();
  auto dev = Device("C3");
  google::protobuf::Value on;
  on.set_bool_value(true);
  ASSERT_EQ(h_.Push(fakes::WriteCommand(kThing, "module_1.channel_3", on))->status(), api::SUCCESS);
  ASSERT_TRUE(dev->WaitFor("write", 1));
  tessilv2::Write expected;
  expected.add_writes();
  expected.add_writes()->mutable_digital()->set_values(std::string(1, '\x10'));
  EXPECT_EQ(dev->Received("write")[0].payload, expected.SerializeAsString());
  EXPECT_TRUE(h_.gateway().Updates().empty());  // no write confirmation of its own

  // A write the device cannot take: FAILURE, and the thing turns "warning".
  auto failed = h_.Push(fakes::WriteCommand(kThing, "module_7.channel_0", on));
  ASSERT_EQ(failed->status(), api::FAILURE);
  ASSERT_TRUE(h_.WaitFor(
      [&] { return !h_.States(kThing).empty() && h_.States(kThing).back().first == "warning"; }));
  EXPECT_EQ(h_.States(kThing).back().second, "write request error: " + failed->msg());

  // Several writes in one command: each is handled.
  gateway::Write w1 = fakes::WriteCommand(kThing, "module_1.channel_0", on).write();
  gateway::Write w2 = fakes::WriteCommand(kThing, "module_1.channel_1", on).write();
  ASSERT_EQ(h_.Push(fakes::WritesCommand({w1, w2}))->status(), api::SUCCESS);
  ASSERT_TRUE(dev->WaitFor("write", 3));

  // Deletions: a property is refused; the thing goes, and its data finds
  // nothing any more.
  auto refused = h_.Push(fakes::DeleteCommand(kThing, "CSQ"));
  EXPECT_EQ(refused->status(), api::FAILURE);
  EXPECT_EQ(refused->msg(), "property deletion is not allowed for Tessil Mobile devices");
  ASSERT_EQ(h_.Push(fakes::DeleteCommand(kThing))->status(), api::SUCCESS);
  auto again = h_.Push(fakes::DeleteCommand(kThing));
  EXPECT_EQ(again->msg(),
            "error handling delete: device with id 2000 does not exist in this agent");
  ASSERT_FALSE(dev->SendState(StatePayload(20, {{0x80, {}}, {0x00, {}}})));
  ASSERT_TRUE(
      agent::testing::WaitUntil([&] { return log_.Count("Error receiving data") == 1; }, 20s));
  EXPECT_EQ(log_.With("Error receiving data")[0].fields,
            R"({"identifier": "C3", "error": "not found"})");
  // Its next registration creates a new thing.
  ASSERT_FALSE(dev->Register({tessilv2::CH8_DI_M12, tessilv2::CH8_DO_M12}));
  ASSERT_TRUE(dev->WaitFor("config", 1));
  EXPECT_EQ(h_.ThingOf("C3"), 1000u);
}

TEST_F(CommandsIT, Actions) {
  ReplayAndReady();
  auto dev = Device("C3");
  auto expect_response = [&](size_t index, api::ResponseStatus status, const std::string& id) {
    ASSERT_TRUE(h_.WaitFor([&] { return h_.gateway().ActionResponses().size() > index; }));
    api::ActionExecuted executed = Response(index);
    EXPECT_EQ(executed.status(), status);
    EXPECT_EQ(executed.action_id(), id);
  };

  // connect and disconnect: accepted, nothing else.
  ASSERT_EQ(h_.Push(ActionWithInput(kThing, "connect", "c1"))->status(), api::SUCCESS);
  ASSERT_EQ(h_.Push(ActionWithInput(kThing, "disconnect", "c2"))->status(), api::SUCCESS);

  // logic_image: compiled, published, echoed and kept as "configured_logic".
  const std::string logic = R"({"logic_list": ["module_0.channel_2-(=)-module_1.channel_5"]})";
  ASSERT_EQ(h_.Push(ActionWithInput(kThing, "logic_image", "l1", logic))->status(), api::SUCCESS);
  ASSERT_TRUE(dev->WaitFor("logicimage", 1));
  EXPECT_EQ(dev->Received("logicimage")[0].payload,
            std::string("\x0a\x0a\x00\x00\x00\x00\x02\x0d\x01\x01\x00\x00", 12));
  expect_response(0, api::SUCCESS, "l1");
  EXPECT_TRUE(SameMessage(Response(0).output(), ValueFromJson(logic)));
  ASSERT_TRUE(h_.WaitFor([&] { return !h_.Updates(kThing).empty(); }));
  EXPECT_EQ(h_.Updates(kThing)[0][0].name, "configured_logic");
  EXPECT_TRUE(SameMessage(h_.Updates(kThing)[0][0].value, ValueFromJson(logic)));

  // raw_logic and erase_logic.
  ASSERT_EQ(h_.Push(ActionWithInput(kThing, "raw_logic", "r1", R"({"raw_list": [1, 2, 255, 300]})"))
                ->status(),
            api::SUCCESS);
  ASSERT_TRUE(dev->WaitFor("logicimage", 2));
  EXPECT_EQ(dev->Received("logicimage")[1].payload, std::string("\x0a\x04\x01\x02\xff\x2c", 6));
  ASSERT_EQ(h_.Push(ActionWithInput(kThing, "erase_logic", "e1"))->status(), api::SUCCESS);
  ASSERT_TRUE(dev->WaitFor("logicimage", 3));
  EXPECT_EQ(dev->Received("logicimage")[2].payload, std::string("\x0a\x04\x00\x00\x00\x00", 6));
  expect_response(2, api::SUCCESS, "e1");

  // A logic the modules cannot run: FAILURE with the compiler's text.
  auto bad =
      h_.Push(ActionWithInput(kThing, "logic_image", "l2",
                              R"({"logic_list": ["module_1.channel_0-(=)-module_1.channel_1"]})"));
  EXPECT_EQ(bad->status(), api::FAILURE);
  EXPECT_EQ(bad->msg(),
            "logic module_1.channel_0-(=)-module_1.channel_1: module_1 cannot be used as input");
  expect_response(3, api::FAILURE, "l2");
  EXPECT_EQ(Response(3).output().string_value(), bad->msg());

  // fota_update: the request, then "offline".
  ASSERT_EQ(h_.Push(ActionWithInput(kThing, "fota_update", "f1"))->status(), api::SUCCESS);
  ASSERT_TRUE(dev->WaitFor("fota", 1));
  EXPECT_EQ(dev->Received("fota")[0].payload, std::string("\x08\x01", 2));
  ASSERT_TRUE(h_.WaitFor([&] {
    return !h_.States(kThing).empty() &&
           h_.States(kThing).back() ==
               StatePair{"offline", "Searching for FOTA updates: the device will restart"};
  }));

  // manual_configuration: the configuration, its delivery report, the answer.
  ASSERT_EQ(h_.Push(ActionWithInput(kThing, "manual_configuration", "m1"))->status(), api::SUCCESS);
  ASSERT_TRUE(dev->WaitFor("config", 1));
  expect_response(5, api::SUCCESS, "m1");
  ASSERT_TRUE(h_.WaitFor([&] { return h_.Events(kThing, "configuration_delivery").size() == 1; }));

  // Unknown names: refused, no answer.
  for (const char* name : {"reboot", "fota_updatE", "Connect"}) {
    auto ack = h_.Push(ActionWithInput(kThing, name, "u"));
    EXPECT_EQ(ack->status(), api::FAILURE);
    EXPECT_EQ(ack->msg(), std::string("action ") + name + " is not supported");
  }
  // An empty action id is accepted without effect.
  ASSERT_EQ(h_.Push(ActionWithInput(kThing, "fota_update", ""))->status(), api::SUCCESS);
  ASSERT_TRUE(h_.agent().WaitIdle(20s));
  EXPECT_EQ(h_.gateway().ActionResponses().size(), 6u);
  EXPECT_EQ(dev->Received("fota").size(), 1u);
}

TEST_F(CommandsIT, ActionsHeldDuringInitializeAreReplayedAfterReady) {
  auto dev = Device("C3");
  ASSERT_EQ(h_.Push(fakes::ComStateCommand(ComState::INITIALIZE))->status(), api::SUCCESS);
  Announce(h_, kThing, "C3");
  // Held by the framework: acknowledged at once, not carried out yet.
  ASSERT_EQ(h_.Push(ActionWithInput(kThing, "fota_update", "f1"))->status(), api::SUCCESS);
  ASSERT_EQ(h_.Push(ActionWithInput(kThing, "manual_configuration", "m1"))->status(), api::SUCCESS);
  EXPECT_TRUE(h_.gateway().ActionResponses().empty());
  // READY: the broker connection first, then the held actions, in order.
  ASSERT_EQ(h_.Push(fakes::ComStateCommand(ComState::READY))->status(), api::SUCCESS);
  ASSERT_TRUE(dev->WaitFor("fota", 1));
  ASSERT_TRUE(dev->WaitFor("config", 1));
  ASSERT_TRUE(h_.WaitFor([&] { return h_.gateway().ActionResponses().size() == 2; }));
  EXPECT_EQ(Response(0).action_id(), "f1");
  EXPECT_EQ(Response(0).status(), api::SUCCESS);
  EXPECT_EQ(Response(1).action_id(), "m1");
  EXPECT_EQ(Response(1).status(), api::SUCCESS);
}

TEST_F(CommandsIT, IncompleteDeviceIsAskedToRestartAndRebuiltWhenItRegisters) {
  auto dev = Device("C3");
  ASSERT_EQ(h_.Push(fakes::ComStateCommand(ComState::INITIALIZE))->status(), api::SUCCESS);
  Announce(h_, kThing, "C3", /*with_channels=*/false);
  ASSERT_EQ(h_.Push(fakes::ComStateCommand(ComState::READY))->status(), api::SUCCESS);
  EXPECT_EQ(log_.With("Incomplete device")[0].fields,
            R"({"thing-id": 2000, "action": "Rebuild during re-registration"})");

  // Its data is not processed; it is asked to restart instead.
  ASSERT_FALSE(dev->SendState(StatePayload(20, {{0x80, {}}, {0x00, {}}})));
  ASSERT_TRUE(dev->WaitFor("fota", 1));
  const std::string reason =
      "Incomplete device: trying to restart it automatically (if the device does not restart, "
      "please do it manually)";
  ASSERT_TRUE(h_.WaitFor([&] {
    return !h_.States(kThing).empty() && h_.States(kThing).back() == StatePair{"warning", reason};
  }));
  EXPECT_TRUE(h_.Updates(kThing).empty());

  // It registers again with what the gateway knows: nothing changed, yet it
  // is rebuilt because it was incomplete.
  ASSERT_FALSE(dev->Register({tessilv2::CH8_DI_M12, tessilv2::CH8_DO_M12}));
  ASSERT_TRUE(dev->WaitFor("config", 1));
  EXPECT_TRUE(h_.SyncRequests(CommandRequest::UPDATE_THING).empty());
  EXPECT_EQ(h_.SyncRequests(CommandRequest::CREATE_PROPERTY).size(), 17u);
  ASSERT_TRUE(h_.agent().WaitIdle(20s));
  auto record = h_.agent().registry()->Get(kThing).value();
  EXPECT_EQ(record->Mode(), ComState::READY);
  EXPECT_TRUE(record->IsComplete());
  // Its data flows now.
  ASSERT_FALSE(dev->SendState(StatePayload(20, {{0x80, {}}, {0x00, {}}})));
  ASSERT_TRUE(h_.WaitFor([&] { return !h_.Updates(kThing).empty(); }));
}

}  // namespace
}  // namespace integration
