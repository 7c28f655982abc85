// The dashboard in a real browser: headless Chromium loads the page, runs its
// scripts against the simulator's API, and the test reads what it rendered.
//
// Screenshots go to $TESSIL_SCREENSHOT_DIR when set (README images are made
// that way), else next to the test binary.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <regex>

#include "gateway_sim.h"
#include "headless_chromium.h"
#include "local_stack.h"
#include "sim_agent_client.h"

namespace {

using e2e::JsonStruct;
using e2e::JsonValue;
using e2e::SimAgentClient;
using gateway::CommandRequest;
using std::chrono::milliseconds;
using std::chrono::seconds;
using ::testing::HasSubstr;
using ::testing::Not;

// An empty TESSIL_SCREENSHOT_DIR counts as unset, so the file then goes next to the test binary
// under test/e2e/.
std::string ScreenshotPath(const std::string& name) {
  const char* dir = std::getenv("TESSIL_SCREENSHOT_DIR");
  if (dir != nullptr && *dir != '\0') return std::string(dir) + "/" + name;
  return e2e::BinaryPath("test/e2e/" + name);
}

// Compares the first eight bytes of the file with the PNG signature. A missing file reads as "",
// and its substr is shorter than the signature, so it fails the check instead of throwing.
bool IsPng(const std::string& path) {
  const std::string head = e2e::ReadFile(path).substr(0, 8);
  return head == std::string("\x89PNG\r\n\x1a\n", 8);
}

// The rendered value of a property in the card of a thing.
std::string RenderedValue(const std::string& dom, uint64_t thing, const std::string& property) {
  // The closing quote is part of the needle, so the card of thing 1 cannot match a card such as
  // data-thing-id="12".
  const size_t card = dom.find("data-thing-id=\"" + std::to_string(thing) + "\"");
  // The two markers differ from "", which is what a property rendered without a value yields. This
  // keeps "no value yet" apart from "missing".
  if (card == std::string::npos) return "<no card>";
  // The search starts one past the card's own attribute so it finds the next card. The section
  // runs from this card up to that one, or to the end of the page for the last card.
  const size_t next = dom.find("data-thing-id=", card + 1);
  const std::string section =
      dom.substr(card, next == std::string::npos ? std::string::npos : next - card);
  // Dots in the property name are escaped before it goes into the regex. For example,
  // "module_0.channel_3" becomes module_0\.channel_3, so it cannot also match module_0Xchannel_3.
  // The capture group takes the data-value up to the next quote.
  const std::regex value("data-property=\"" +
                         std::regex_replace(property, std::regex(R"(\.)"), R"(\.)") +
                         "\" data-value=\"([^\"]*)\"");
  std::smatch m;
  if (!std::regex_search(section, m, value)) return "<not rendered>";
  // Returns the text of the first match within the card's section, so a property of the same name
  // in another card is never read.
  return m[1];
}

class DashboardBrowserTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Not a reason to skip: the browser is one of the project's dependencies.
    ASSERT_FALSE(e2e::ChromiumBinary().empty())
        << "chromium is not installed: run scripts/install-deps";
  }
};

// Speaks to the simulator as the agent would over gRPC, then checks the page that Chromium
// rendered from it.
TEST_F(DashboardBrowserTest, RendersThingsAndTheirLiveValues) {
  e2e::TempDir dir;
  gatewaysim::GatewaySimOptions options;
  // Port 0 lets the system pick free ports; the test reads them back through GrpcAddress and
  // DashboardURL.
  options.grpc_port = 0;
  options.http_port = 0;
  options.credentials = {"agent-b", "token-b"};
  gatewaysim::GatewaySim sim(options);
  // Start returns an Error that converts to true on failure, so ASSERT_FALSE here asserts success.
  // The same pattern is used below.
  ASSERT_FALSE(sim.Start());
  SimAgentClient agent(sim.GrpcAddress(), {"agent-b", "token-b"});

  // Two devices as the agent would create them; the second one's name tries
  // to smuggle markup into the page.
  auto create = [&](const std::string& id, const std::string& title) {
    std::vector<gateway::AgentCommand> answer;
    gateway::CommandRequest request;
    google::protobuf::Struct description = JsonStruct(R"({"@type": ["vimo.dozazavuduva"],
        "configuration": {"firmware": "2.0.0", "interval": 1000, "auto.delivery": true,
                          "modules": ["CH8_DI_M12", "CH4_AI_INPUT"]}})");
    (*description.mutable_fields())["title"] = e2e::TextValue(title);
    // Reaches into description.configuration and creates its "identifiers" list, then appends the
    // device id. The ids of both devices appear in the page this way.
    auto* ids = (*(*description.mutable_fields())["configuration"]
                      .mutable_struct_value()
                      ->mutable_fields())["identifiers"]
                    .mutable_list_value();
    *ids->add_values() = e2e::TextValue(id);
    EXPECT_TRUE(
        agent
            .SyncRequest(SimAgentClient::Request(CommandRequest::CREATE_THING, 0, "", &description),
                         &answer)
            .ok());
    // at(0) throws instead of reading past the end when the create request produced no answer.
    const uint64_t thing = answer.at(0).thing().id().thingid();
    // Creates eight boolean inputs, module_0.channel_0 to channel_7. Only channel 3 is reported
    // below, so channel 2 stays without a value and renders as "".
    for (int c = 0; c < 8; ++c) {
      const std::string name = "module_0.channel_" + std::to_string(c);
      auto p = JsonStruct(R"({"type": "boolean", "readOnly": true, "module": "CH8_DI_M12"})");
      std::vector<gateway::AgentCommand> created;
      agent.SyncRequest(SimAgentClient::Request(CommandRequest::CREATE_PROPERTY, thing, name, &p),
                        &created);
    }
    // An int32 analog channel plus CSQ. The report lambda fills these two and module_0.channel_3,
    // and nothing else.
    for (const char* name : {"module_1.channel_0", "CSQ"}) {
      auto p = JsonStruct(R"({"type": "int32", "readOnly": true})");
      std::vector<gateway::AgentCommand> created;
      agent.SyncRequest(SimAgentClient::Request(CommandRequest::CREATE_PROPERTY, thing, name, &p),
                        &created);
    }
    return thing;
  };
  const uint64_t first = create("DEV-0001", "Vimo: Dozazavuduva (DEV-0001)");
  const uint64_t second = create("DEV-0002", "<img src=x onerror=\"document.title='owned'\">");

  // Sends the three values of one thing in a single update and asserts that the simulator
  // acknowledged it with SUCCESS.
  auto report = [&](uint64_t thing, bool channel3, double analog, double csq) {
    gateway::Update update;
    *update.add_deltas() =
        SimAgentClient::Delta(thing, "module_0.channel_3", e2e::BoolValue(channel3), 0);
    *update.add_deltas() =
        SimAgentClient::Delta(thing, "module_1.channel_0", e2e::NumberValue(analog), 0);
    *update.add_deltas() = SimAgentClient::Delta(thing, "CSQ", e2e::NumberValue(csq), 0);
    api::Ack ack;
    ASSERT_TRUE(agent.ValueUpdate(update, &ack).ok());
    ASSERT_EQ(ack.status(), api::SUCCESS) << ack.msg();
  };
  report(first, true, 4711, 17);
  report(second, false, 12000, 23);
  api::Ack ack;
  // Only the first thing gets a "state" event. This is why the page shows "2 things, 1 online" and
  // leaves the second thing's state "unknown".
  ASSERT_TRUE(
      agent
          .Event(SimAgentClient::Trigger(first, "state", JsonValue(R"({"status": "online"})"), 0),
                 &ack)
          .ok());
  // The stream is open while the page loads, because the page is checked for "agent agent-b
  // connected".
  agent.OpenStream();
  agent.ReadAnnouncement();

  auto dom = e2e::DumpDom(sim.DashboardURL());
  ASSERT_TRUE(dom.ok()) << dom.error().Message();
  EXPECT_THAT(*dom, HasSubstr("<body data-loaded=\"true\">"));
  EXPECT_THAT(*dom, HasSubstr("agent agent-b connected"));
  EXPECT_THAT(*dom, HasSubstr("2 things, 1 online"));
  // Expects the simulator to number things from 1 in creation order, matching first and second.
  EXPECT_THAT(*dom, HasSubstr("data-thing-id=\"1\" data-state=\"online\""));
  EXPECT_THAT(*dom, HasSubstr("data-thing-id=\"2\" data-state=\"unknown\""));
  EXPECT_THAT(*dom, HasSubstr("DEV-0001"));
  EXPECT_EQ(RenderedValue(*dom, first, "module_0.channel_3"), "true");
  EXPECT_EQ(RenderedValue(*dom, first, "module_0.channel_2"), "");  // no value yet
  EXPECT_EQ(RenderedValue(*dom, first, "module_1.channel_0"), "4711");
  EXPECT_EQ(RenderedValue(*dom, first, "CSQ"), "17");
  EXPECT_EQ(RenderedValue(*dom, second, "module_0.channel_3"), "false");
  EXPECT_EQ(RenderedValue(*dom, second, "module_1.channel_0"), "12000");
  // The device-supplied title is shown as text, not run as markup.
  EXPECT_THAT(*dom, HasSubstr("&lt;img src=x onerror="));
  EXPECT_THAT(*dom, Not(HasSubstr("<img src=\"x\"")));
  EXPECT_THAT(*dom, HasSubstr("<title>Tessil gateway simulator</title>"));

  // Values are live: a new report shows on the next load.
  report(first, false, 4800, 18);
  // A fresh load after the second report must show the new values. The page is not kept open
  // between loads.
  dom = e2e::DumpDom(sim.DashboardURL());
  ASSERT_TRUE(dom.ok()) << dom.error().Message();
  EXPECT_EQ(RenderedValue(*dom, first, "module_0.channel_3"), "false");
  EXPECT_EQ(RenderedValue(*dom, first, "module_1.channel_0"), "4800");
  EXPECT_EQ(RenderedValue(*dom, first, "CSQ"), "18");

  const std::string shot = ScreenshotPath("dashboard-scripted.png");
  ASSERT_FALSE(e2e::Screenshot(sim.DashboardURL(), shot));
  EXPECT_TRUE(IsPng(shot));
  agent.CloseStream();
}

TEST_F(DashboardBrowserTest, ShowsTheRunningSystem) {
  // Runs the whole system: platform, agent and simulated devices. The test waits below for exactly
  // five things.
  e2e::LocalStack stack(e2e::StackOptions{5, "SIM-", "CH8_DI_M12,CH8_DO_M12,CH4_AI_INPUT"});
  ASSERT_FALSE(stack.StartPlatform());
  bool cannot_run = false;
  agentkit::Error err = stack.StartAgent(&cannot_run);
  // The skip applies only when StartAgent reports that the agent ended cleanly right away. Any
  // other failure still fails the test through err.
  if (cannot_run) {
    GTEST_SKIP() << "tessil-agent ended right after start-up (exit status 0) without ever "
                    "connecting to the gateway: this build's agent cannot run devices yet.";
  }
  ASSERT_FALSE(err) << err.Message();
  ASSERT_FALSE(stack.StartDevices());
  // Waits up to 60 s, polling every 250 ms, until all five things are online and have a numeric
  // CSQ. On timeout the stack's logs are printed.
  ASSERT_TRUE(e2e::WaitUntil(
      [&] {
        const auto things = stack.Things();
        if (things.size() != 5) return false;
        for (const auto& t : things) {
          if (!t["state"].is_object() || t["state"]["status"] != "online" ||
              !t["values"]["CSQ"].is_number()) {
            return false;
          }
        }
        return true;
      },
      seconds(60), milliseconds(250)))
      << stack.Logs();

  // Two analog inputs of every device start measuring, so the picture shows
  // moving numbers too.
  const nlohmann::json things = stack.Things();
  for (const auto& t : things) {
    // Each thing's API path is built from its numeric id. Two channels of module_2, the third
    // module in the list, get an analog channel type through the platform API.
    const std::string path = "/api/things/" + std::to_string(t["id"].get<uint64_t>());
    for (const auto& [channel, type] : {std::pair{"module_2.channel_0", "AN_4_20mA"},
                                        std::pair{"module_2.channel_2", "AN_0_20mA"}}) {
      auto a = stack.Api("POST", path + "/properties/" + channel,
                         {{"attributes", {{"channelType", type}}}});
      ASSERT_EQ(a.status, 200) << a.body.dump();
    }
  }
  // Waits until module_2.channel_0 is no longer 0 on every thing, which means the newly typed
  // input is measuring. The screenshot then shows moving numbers.
  ASSERT_TRUE(e2e::WaitUntil(
      [&] {
        for (const auto& t : stack.Things()) {
          if (t["values"]["module_2.channel_0"] == 0) return false;
        }
        return true;
      },
      seconds(30), milliseconds(250)));

  auto dom = e2e::DumpDom(stack.dashboard_url());
  ASSERT_TRUE(dom.ok()) << dom.error().Message();
  // All five devices must be online in the rendered summary, not only in the API.
  EXPECT_THAT(*dom, HasSubstr("5 things, 5 online"));
  for (const auto& t : stack.Things()) {
    const uint64_t id = t["id"];
    EXPECT_THAT(*dom,
                HasSubstr("data-thing-id=\"" + std::to_string(id) + "\" data-state=\"online\""));
    // CSQ must render as digits only, and each first digital input as true or false. The exact
    // values change from run to run.
    EXPECT_THAT(RenderedValue(*dom, id, "CSQ"), ::testing::MatchesRegex("[0-9]+"));
    EXPECT_THAT(RenderedValue(*dom, id, "module_0.channel_0"),
                ::testing::MatchesRegex("true|false"));
  }
  // The "#thing=<id>" fragment makes the page open that thing in its side panel before the
  // screenshot is taken.
  const std::string shot = ScreenshotPath("dashboard.png");
  // With the first device opened in the side panel.
  const std::string first = std::to_string(things[0]["id"].get<uint64_t>());
  ASSERT_FALSE(e2e::Screenshot(stack.dashboard_url() + "#thing=" + first, shot, 1500, 1050));
  EXPECT_TRUE(IsPng(shot));
}

}  // namespace
