// The real tessil-agent program against a real mosquitto broker and the
// in-process fake gateway: start-up, READY, one device registering and
// reporting, and an orderly end on SIGTERM.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <string>

#include "fakes/fake_gateway.h"
#include "fakes/mosquitto_broker.h"
#include "integration/agent_process.h"
#include "integration/it_support.h"
#include "integration/sim_device.h"

namespace integration {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;

// Runs the built agent binary as a child process, so the test checks only its stdout, stderr and
// exit code and what the fake gateway and the broker observe.
TEST(EndToEnd, DeviceAppearsAndTheAgentEndsOnSigterm) {
  fakes::MosquittoBroker broker;
  ASSERT_FALSE(broker.Start());
  fakes::FakeGateway gw;
  // Thing ids from the responder start here, so the first device to register becomes thing 500,
  // which the update check below looks for.
  uint64_t next_id = 500;
  // Answers the agent's synchronous gateway requests; a request of any other type gets an empty
  // SyncAnswer.
  gw.SetSyncResponder([&](const gateway::CommandRequest& req) {
    fakes::SyncAnswer answer;
    if (req.type() == gateway::CommandRequest::CREATE_THING) {
      google::protobuf::Struct description;
      description.ParseFromString(req.payload());
      // Post-increment: this thing takes the current value, and the next CREATE_THING gets one
      // more.
      const uint64_t id = next_id++;
      gateway::AgentCommand thing;
      thing.mutable_thing()->mutable_id()->set_thingid(id);
      *thing.mutable_thing()->mutable_attributes() = description;
      answer.commands.push_back(thing);
      gateway::AgentCommand status;
      status.mutable_property()->mutable_id()->set_thingid(id);
      status.mutable_property()->mutable_id()->set_name("channel_status");
      *status.mutable_property()->mutable_value() = ValueFromJson(R"({"status": "UNKNOWN"})");
      answer.commands.push_back(status);
      gateway::AgentCommand cfg;
      cfg.mutable_config()->mutable_id()->set_thingid(id);
      *cfg.mutable_config()->mutable_value() =
          description.fields().at("configuration").struct_value();
      answer.commands.push_back(cfg);
    } else if (req.type() == gateway::CommandRequest::CREATE_PROPERTY) {
      google::protobuf::Struct payload;
      payload.ParseFromString(req.payload());
      gateway::AgentCommand cmd;
      cmd.mutable_property()->mutable_id()->set_thingid(req.id().thingid());
      cmd.mutable_property()->mutable_id()->set_name(payload.fields().at("name").string_value());
      // Copies every payload field except name and type into the property's attributes, so the
      // announced property carries fields such as module and channelType.
      for (const auto& [k, v] : payload.fields()) {
        if (k != "name" && k != "type") {
          (*cmd.mutable_property()->mutable_attributes()->mutable_fields())[k] = v;
        }
      }
      answer.commands.push_back(cmd);
    }
    return answer;
  });

  AgentProcess agent;
  ASSERT_FALSE(agent.Start(AgentProcess::ProgramPath(),
                           {"--id", "x", "--token", "y", "--gateway", gw.Address(), "--broker",
                            broker.Address(), "--debug"}));
  // Waiting for the root topic line confirms that start-up printed its settings; if it never
  // appears, both output streams are dumped.
  ASSERT_TRUE(agent.WaitForOutput("Root topic : /tsl4v2\n")) << agent.Out() << agent.Err();
  EXPECT_THAT(agent.Out(), HasSubstr("Broker URL : " + broker.Address() + "\n"));

  auto stream = gw.NextStream(20s);
  ASSERT_NE(stream, nullptr) << agent.Out();
  // One ack arrives before any command is pushed; INITIALIZE must then succeed before READY is
  // pushed, and READY is given 30 s.
  ASSERT_TRUE(stream->NextAck(20s));
  ASSERT_TRUE(stream->Push(fakes::ComStateCommand(gateway::ComState::INITIALIZE)));
  ASSERT_EQ(stream->NextAck(20s)->status(), api::SUCCESS);
  ASSERT_TRUE(stream->Push(fakes::ComStateCommand(gateway::ComState::READY)));
  auto ready = stream->NextAck(30s);
  ASSERT_TRUE(ready.has_value()) << agent.Out();
  ASSERT_EQ(ready->status(), api::SUCCESS) << ready->msg();
  ASSERT_TRUE(agent.WaitForOutput("Connected to MQTT broker"));

  // Connects straight to the broker port, as a real device would, without going through the agent.
  SimDevice device(broker.Port(), "E2E1");
  ASSERT_FALSE(device.Connect());
  ASSERT_FALSE(device.Register({tessilv2::CH8_DI_M12, tessilv2::CH4_AV_INPUT}));
  ASSERT_TRUE(device.WaitFor("config", 1)) << agent.Out();
  ASSERT_FALSE(device.SendState(StatePayload(21, {{0x40, {}}, {{}, {7, 8, 9, 10}}})));
  // Polls the recorded updates until one names thing 500's module_0.channel_1; module 0 here is
  // the module the state message gave the digital byte.
  ASSERT_TRUE(gw.WaitFor(
      [&] {
        for (const auto& u : gw.Updates()) {
          for (const auto& d : u.deltas()) {
            if (d.id().thingid() == 500 && d.id().name() == "module_0.channel_1") return true;
          }
        }
        return false;
      },
      20s))
      << agent.Out();
  // "offline" after the registration, "online" with the first state.
  ASSERT_TRUE(gw.WaitFor(
      [&] {
        // Counts the triggers named "state" across all things; exactly two are expected.
        int states = 0;
        for (const auto& t : gw.Triggers()) states += t.id().name() == "state";
        return states == 2;
      },
      20s));

  // SIGTERM must lead to an orderly exit with status 0 within 30 s, with nothing written to
  // stderr.
  agent.Signal(SIGTERM);
  EXPECT_EQ(agent.Wait(30s), 0) << agent.Out() << agent.Err();
  const std::string out = agent.Out();
  EXPECT_THAT(out, HasSubstr("\twarn\tClosing agent"));
  EXPECT_THAT(out, HasSubstr("\tinfo\tExiting"));
  // Closing must be logged before the last Exiting line; if "Closing agent" were missing, find
  // would return npos and this comparison would fail.
  EXPECT_LT(out.find("Closing agent"), out.rfind("Exiting"));
  EXPECT_TRUE(agent.Err().empty()) << agent.Err();
}

// Passes an unreadable CA path and no broker address, then expects exit status 1 and no contact at
// all with the fake gateway.
TEST(EndToEnd, UnreadableBrokerCAStopsBeforeAnyGatewayConnection) {
  fakes::FakeGateway gw;
  AgentProcess agent;
  ASSERT_FALSE(agent.Start(AgentProcess::ProgramPath(),
                           {"--id", "x", "--token", "y", "--gateway", gw.Address(), "--broker-ca",
                            "/nonexistent/ca.pem"}));
  EXPECT_EQ(agent.Wait(30s), 1);
  EXPECT_THAT(agent.Err(), HasSubstr(" error loading broker TLS files: "));
  // No stream and no synchronous call reached the gateway, which shows that the broker TLS files
  // are loaded before any gateway connection is made.
  EXPECT_EQ(gw.StreamCount(), 0u);
  EXPECT_TRUE(gw.Calls().empty());
}

}  // namespace
}  // namespace integration
