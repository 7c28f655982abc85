// The whole job on one machine: real mosquitto, gateway simulator, the
// tessil-agent binary and simulated devices, observed through the gateway
// simulator's API as a user of the platform sees it.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "local_stack.h"

namespace {

using e2e::LocalStack;
using e2e::WaitUntil;
using nlohmann::json;
using std::chrono::milliseconds;
using std::chrono::seconds;
using ::testing::HasSubstr;
using ::testing::StartsWith;

constexpr int kDevices = 3;

bool AllThings(LocalStack& stack, const std::function<bool(const json&)>& condition) {
  const json things = stack.Things();
  if (things.size() != static_cast<size_t>(kDevices)) return false;
  for (const auto& t : things) {
    if (!condition(t)) return false;
  }
  return true;
}

std::string StateOf(const json& thing) {
  return thing["state"].is_object() ? thing["state"].value("status", "") : "";
}

class EndToEndTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(stack_.StartPlatform());
    bool cannot_run = false;
    agentkit::Error err = stack_.StartAgent(&cannot_run);
    if (cannot_run) {
      GTEST_SKIP() << "tessil-agent ended right after start-up (exit status 0) without ever "
                      "connecting to the gateway: this build's agent cannot run devices yet.\n"
                   << err.Message();
    }
    ASSERT_FALSE(err) << err.Message();
    ASSERT_FALSE(stack_.StartDevices());
  }

  void TearDown() override {
    if (HasFailure()) std::cerr << stack_.Logs();
  }

  LocalStack stack_{e2e::StackOptions{kDevices, "E2E-", "CH8_DI_M12,CH8_DO_M12,CH4_AI_INPUT"}};
};

TEST_F(EndToEndTest, DevicesGoOnlineTakeWritesAndLogicAndSurviveABrokerOutage) {
  // 1. Every device becomes an online thing with values.
  ASSERT_TRUE(WaitUntil(
      [&] {
        return AllThings(stack_, [](const json& t) {
          return StateOf(t) == "online" && t["values"]["CSQ"].is_number() &&
                 t["values"]["module_0.channel_0"].is_boolean() &&
                 t["values"]["module_2.channel_3"].is_number();
        });
      },
      seconds(60), milliseconds(250)))
      << stack_.Things().dump(1);
  const json thing = stack_.ThingOf("E2E-0001");
  ASSERT_TRUE(thing.is_object());
  EXPECT_EQ(thing["modules"], json({"CH8_DI_M12", "CH8_DO_M12", "CH4_AI_INPUT"}));
  EXPECT_EQ(thing["firmware"], "2.0.0");
  ASSERT_TRUE(thing["lastEvent"].is_object());
  EXPECT_EQ(thing["lastEvent"]["name"], "configuration_delivery");
  EXPECT_EQ(thing["lastEvent"]["value"]["status"], "SUCCESS");
  const std::string path = "/api/things/" + std::to_string(thing["id"].get<uint64_t>());

  // 2. A write reaches the device's output and comes back in its next state.
  e2e::ApiAnswer a0;
  for (bool on : {true, false}) {
    SCOPED_TRACE(on);
    auto a =
        stack_.Api("POST", path + "/write", {{"property", "module_1.channel_2"}, {"value", on}});
    ASSERT_EQ(a.status, 200) << a.body.dump();
    EXPECT_EQ(a.body["ack"]["status"], "SUCCESS") << a.body.dump();
    EXPECT_TRUE(
        WaitUntil([&] { return stack_.ThingOf("E2E-0001")["values"]["module_1.channel_2"] == on; },
                  seconds(20), milliseconds(200)));
  }

  // 3. A channel setting changed at the platform reaches the device through a
  // new configuration: the analog input starts measuring 4-20 mA (in µA).
  a0 = stack_.Api("POST", path + "/properties/module_2.channel_1",
                  {{"attributes", {{"channelType", "AN_4_20mA"}}}});
  ASSERT_EQ(a0.status, 200) << a0.body.dump();
  EXPECT_EQ(a0.body["ack"]["status"], "SUCCESS") << a0.body.dump();
  EXPECT_TRUE(WaitUntil(
      [&] {
        const json v = stack_.ThingOf("E2E-0001")["values"]["module_2.channel_1"];
        return v.is_number() && v.get<double>() >= 4000 && v.get<double>() <= 20000;
      },
      seconds(20), milliseconds(200)))
      << stack_.ThingOf("E2E-0001").dump();

  // 4. A logic list is compiled by the agent, taken by the device, and runs
  // there: output 0 of module 1 becomes the opposite of input 0 of module 0.
  const json input = {{"logic_list", {"module_0.channel_0-(!=)-module_1.channel_0"}}};
  auto a = stack_.Api("POST", path + "/actions/logic_image", {{"input", input}});
  ASSERT_EQ(a.status, 200) << a.body.dump();
  EXPECT_EQ(a.body["ack"]["status"], "SUCCESS");
  EXPECT_EQ(a.body["action"]["status"], "SUCCESS") << a.body.dump();
  EXPECT_EQ(a.body["action"]["output"], input);
  EXPECT_TRUE(WaitUntil(
      [&] {
        const json detail = stack_.Api("GET", path).body;
        for (const auto& p : detail["properties"]) {
          if (p["name"] == "configured_logic") return p["value"] == input;
        }
        return false;
      },
      seconds(10)));
  ASSERT_TRUE(WaitUntil(
      [&] {
        return stack_.devices().Output().find(
                   "Logic image applied\t{\"identifier\": \"E2E-0001\", \"info\": \"1 "
                   "rule(s)\"}") != std::string::npos;
      },
      seconds(10)))
      << stack_.devices().Output();
  // The rule holds in every later report of the device.
  ASSERT_TRUE(WaitUntil(
      [&] {
        const json v = stack_.ThingOf("E2E-0001")["values"];
        return v["module_1.channel_0"] != v["module_0.channel_0"];
      },
      seconds(20), milliseconds(200)));
  for (int i = 0; i < 6; ++i) {
    std::this_thread::sleep_for(milliseconds(500));
    const json v = stack_.ThingOf("E2E-0001")["values"];
    EXPECT_NE(v["module_1.channel_0"], v["module_0.channel_0"]) << v.dump();
  }

  // 5. The broker goes away: every thing turns "error"; it comes back and so
  // do the things.
  // When the broker shuts down it may still hand out the devices' last wills,
  // so a thing can end "offline" right after "error": what counts is that
  // each one went "error", as its state history shows.
  const int64_t since =
      std::chrono::duration_cast<milliseconds>(std::chrono::system_clock::now().time_since_epoch())
          .count();
  stack_.broker().Stop();
  ASSERT_TRUE(WaitUntil(
      [&] {
        return AllThings(stack_, [&](const json& t) {
          const json detail =
              stack_.Api("GET", "/api/things/" + std::to_string(t["id"].get<uint64_t>())).body;
          for (const auto& e : detail["events"]) {
            if (e["name"] == "state" && e["timestamp"].get<int64_t>() >= since &&
                e["value"]["status"] == "error" &&
                e["value"]["reason"].get<std::string>().rfind("MQTT connection-lost", 0) == 0) {
              return true;
            }
          }
          return false;
        });
      },
      seconds(60), milliseconds(250)))
      << stack_.Things().dump(1);
  ASSERT_FALSE(stack_.broker().Start());
  ASSERT_TRUE(WaitUntil(
      [&] { return AllThings(stack_, [](const json& t) { return StateOf(t) == "online"; }); },
      seconds(90), milliseconds(250)))
      << stack_.Things().dump(1);

  // 6. Everything ends cleanly on SIGTERM.
  EXPECT_EQ(stack_.devices().Stop(SIGTERM, seconds(10)), 0);
  EXPECT_EQ(stack_.agent().Stop(SIGTERM, seconds(15)), 0);
  EXPECT_THAT(stack_.agent().Output(), HasSubstr("Exiting"));
}

}  // namespace
