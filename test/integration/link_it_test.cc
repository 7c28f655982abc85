// Broker outages while the agent is READY: every thing turns "error" with the
// link's reason, and a device's first state message after the broker is
// back reports it "online" again.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "integration/agent_harness.h"
#include "integration/it_support.h"
#include "integration/sim_device.h"
#include "unit/agent/agent_test_support.h"

namespace integration {
namespace {

using ::testing::StartsWith;

TEST(LinkIT, BrokerStoppedWhileReadyAndBack) {
  agent::testing::LogCapture log;
  AgentHarness h;
  ASSERT_FALSE(h.Start());
  h.StartReady();
  ASSERT_EQ(h.agent().status(), gateway::ComState::READY);

  std::vector<std::unique_ptr<SimDevice>> devices;
  for (const char* id : {"A1", "B2"}) {
    devices.push_back(std::make_unique<SimDevice>(h.broker().Port(), id));
    ASSERT_FALSE(devices.back()->Connect());
    ASSERT_FALSE(devices.back()->Register({tessilv2::CH8_DI_M12}));
    ASSERT_TRUE(devices.back()->WaitFor("config", 1));
  }
  const uint64_t a1 = h.ThingOf("A1");
  const uint64_t b2 = h.ThingOf("B2");
  for (uint64_t id : {a1, b2}) {
    ASSERT_TRUE(h.WaitFor([&] { return h.States(id).size() == 1; }));
  }
  ASSERT_FALSE(devices[0]->SendState(StatePayload(10, {{0x00, {}}})));
  ASSERT_TRUE(h.WaitFor([&] { return h.States(a1).size() == 2; }));
  EXPECT_EQ(h.States(a1)[1], (StatePair{"online", ""}));
  devices.clear();  // the devices' own connections go with the broker anyway

  h.broker().Stop();
  for (uint64_t id : {a1, b2}) {
    ASSERT_TRUE(h.WaitFor([&] {
      auto states = h.States(id);
      return !states.empty() && states.back().first == "error";
    }));
    EXPECT_THAT(h.States(id).back().second, StartsWith("MQTT connection-lost: "));
  }
  EXPECT_GE(log.Count("MQTT error"), 1u);

  // The broker comes back on the same port; the link reconnects by itself
  // and subscribes anew.
  ASSERT_FALSE(h.broker().Start());
  ASSERT_TRUE(agent::testing::WaitUntil(
      [&] {
        auto lines = log.With("MQTT status");
        return !lines.empty() && lines.back().fields == R"({"status": "connected"})";
      },
      30s));
  SimDevice back(h.broker().Port(), "A1");
  ASSERT_FALSE(back.Connect());
  const size_t before = h.States(a1).size();
  ASSERT_FALSE(back.SendState(StatePayload(11, {{0x01, {}}})));
  ASSERT_TRUE(h.WaitFor([&] { return h.States(a1).size() == before + 1; }));
  EXPECT_EQ(h.States(a1).back(), (StatePair{"online", ""}));
}

}  // namespace
}  // namespace integration
