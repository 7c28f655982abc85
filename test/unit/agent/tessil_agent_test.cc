// Unit tests of the device agent with a recording gateway Service and a
// scripted MQTT client component (no broker, no gateway): exact log lines,
// publish failures and timeouts, and the order of what the agent sends.

#include "agent/tessil_agent.h"

#include <gmock/gmock.h>
#include <google/protobuf/util/message_differencer.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "agentkit/value/to_value.h"
#include "fakes/fake_service.h"
#include "mqtt/link_errors.h"
#include "unit/agent/agent_test_support.h"

namespace agent {
namespace {

using namespace std::chrono_literals;
using gateway::CommandRequest;
using gateway::ComState;
using google::protobuf::Struct;
using google::protobuf::Value;
using google::protobuf::util::MessageDifferencer;
using testing::CreateThingAnswer;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using testing::LogCapture;
using testing::ModuleStateSpec;
using testing::PublishOutcome;
using testing::RegistrationPayload;
using testing::ScriptedMqttClient;
using testing::StatePayload;
using testing::TextValue;
using testing::WaitUntil;

// Wraps a status in the command state that HandleComState takes.
gateway::ComState ComStateOf(ComState::ComStatus status) {
  gateway::ComState s;
  s.set_status(status);
  return s;
}

Value NumberValue(double d) {
  Value v;
  v.set_number_value(d);
  return v;
}

// Each text becomes a string Value inside a list, the shape the configuration's identifiers and
// modules fields use here.
Value ListOfTexts(const std::vector<std::string>& texts) {
  Value v;
  for (const auto& t : texts) *v.mutable_list_value()->add_values() = TextValue(t);
  return v;
}

// The status and reason of a recorded thing state.
std::vector<std::pair<std::string, std::string>> StatesOf(const fakes::FakeService& service,
                                                          uint64_t thing_id) {
  // Keeps the recording order, so ElementsAre checks the sequence of states a thing went through.
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto& s : service.ThingStates()) {
    if (s.thing_id == thing_id) out.emplace_back(s.update.Status, s.update.Reason);
  }
  return out;
}

// Converts the recorded event value back into a protobuf Value, so tests can read its struct
// fields.
Value EventValue(const fakes::FakeService::EventCall& e) { return agentkit::ToValue(e.value); }

class AgentTest : public ::testing::Test {
 protected:
  void SetUp() override {
    config_ = std::make_shared<MQTTConfig>();
    config_->BrokerURL = "127.0.0.1:1883";
    config_->RootTopic = "/tsl4v2";
    config_->ClientID = "unit-test";
    // Each dial asks the factory for a client. The client takes the fixture's refuse and publish
    // settings at that moment and is kept in clients_, so a later dial gets a fresh client and
    // Mqtt() returns the newest one.
    config_->factory = [this](const mqttlink::ClientOptions& options) {
      auto client = std::make_shared<ScriptedMqttClient>(options);
      std::lock_guard lock(mu_);
      client->RefuseConnect(refuse_connect_);
      client->SetPublishOutcome(publish_outcome_);
      clients_.push_back(client);
      return client;
    };
    AgentOptions options;
    // publish_timeout_ and registration_workers_ are read here, so subclasses set them before
    // calling AgentTest::SetUp.
    options.publish_timeout = publish_timeout_;
    // The new-device test expects this 5 s request timeout on the recorded CREATE_THING call.
    options.request_timeout = 5s;
    options.device_workers = 2;
    options.registration_workers = registration_workers_;
    mqttlink::DialTiming timing;
    timing.connect_wait = 2s;
    // Short retry and poll intervals keep a refused dial cycling quickly, so the 300 ms context in
    // the failed-dial test is enough.
    timing.retry_pause = 10ms;
    timing.watch_poll = 2ms;
    timing.watch_bound = 5s;
    timing.subscribe_wait = 2s;
    options.dial_timing = timing;
    agentkit::Result<agentkit::BaseAgentPtr> made = NewTessilAgent(config_, "agent-token", options);
    ASSERT_TRUE(made.ok()) << made.error().Message();
    // The concrete type exposes status(), registry() and WaitIdle, which the tests inspect.
    agent_ = std::static_pointer_cast<tessilAgent>(made.value());
    service_ = std::make_shared<fakes::FakeService>();
    // Every synchronous gateway request goes to Gateway below. Single tests replace the responder
    // to hold requests back or make them fail.
    service_->SetResponder([this](const CommandRequest& req) { return Gateway(req); });
    ctx_ = agentkit::Context::Background();
  }

  void TearDown() override {
    // Closing and then waiting for idle ends the agent's tasks before the test finishes. agent_
    // can be null if SetUp failed early.
    if (agent_) {
      agent_->Close();
      agent_->WaitIdle(10s);
    }
  }

  // A small gateway: CREATE_THING makes a thing with a new id and its static
  // properties; CREATE_PROPERTY echoes the property; the rest answers nothing.
  fakes::FakeService::SyncAnswer Gateway(const CommandRequest& req) {
    if (req.type() == CommandRequest::CREATE_THING) {
      Struct description;
      // The payload is the description the agent sent, and the answer echoes it back as the
      // thing's attributes.
      description.ParseFromString(req.payload());
      // next_thing_id_ starts at 100 and grows with each CREATE_THING, so the first new device is
      // thing 100. thing_logic_ adds configured_logic when it is set. The lock guards these
      // fields, which tests change from their own thread.
      std::lock_guard lock(mu_);
      if (create_thing_hook_) create_thing_hook_();
      return CreateThingAnswer(next_thing_id_++, description, thing_logic_);
    }
    if (req.type() == CommandRequest::CREATE_PROPERTY) {
      // PropertyAnswer builds the echo from the request itself.
      return std::vector<gateway::AgentCommand>{fakes::FakeService::PropertyAnswer(req)};
    }
    return std::vector<gateway::AgentCommand>{};
  }

  void Start(bool ready = true) {
    // Initialize alone leaves the status at INITIALIZE and makes no client; READY is what dials
    // the broker.
    ASSERT_TRUE(agent_->Initialize(ctx_, service_).ok());
    if (ready) {
      ASSERT_TRUE(agent_->HandleComState(ComStateOf(ComState::READY)).ok());
      ASSERT_EQ(agent_->status(), ComState::READY);
    }
  }

  std::shared_ptr<ScriptedMqttClient> Mqtt() {
    std::lock_guard lock(mu_);
    // Null before the first dial, since clients are only made at READY.
    return clients_.empty() ? nullptr : clients_.back();
  }
  size_t ClientsMade() {
    std::lock_guard lock(mu_);
    return clients_.size();
  }
  // Sets both the default for clients made later and the current client, so the outcome also holds
  // across a redial.
  void SetPublishOutcome(PublishOutcome outcome) {
    {
      std::lock_guard lock(mu_);
      publish_outcome_ = outcome;
    }
    if (auto c = Mqtt()) c->SetPublishOutcome(outcome);
  }

  void Idle() { ASSERT_TRUE(agent_->WaitIdle(10s)); }

  // Registers a device and waits for its flow; returns its thing id.
  uint64_t Register(const std::vector<std::string>& ids,
                    const std::vector<tessilv2::ModuleType>& modules,
                    const std::string& firmware = "1.0.0") {
    // The flow runs on the agent's workers, so the lookup waits for idle first. The record is
    // looked up by the first identifier. 0 means no record, since registered things start at 100.
    agent_->HandleRegistrations(RegistrationPayload(ids, modules, firmware));
    EXPECT_TRUE(agent_->WaitIdle(10s));
    auto found = agent_->registry()->Find(ids.front());
    return found.ok() ? found.value()->ThingId() : 0;
  }

  device::DevicePtr Record(uint64_t thing_id) {
    auto found = agent_->registry()->Get(thing_id);
    return found.ok() ? found.value() : nullptr;
  }

  std::vector<std::string> PublishedTopics() {
    std::vector<std::string> out;
    for (const auto& p : Mqtt()->Published()) out.push_back(p.topic);
    return out;
  }

  // A thing announced by the gateway with a complete configuration.
  uint64_t Announce(uint64_t thing_id, const std::vector<std::string>& ids,
                    const std::vector<std::string>& modules, double interval = 1000,
                    bool auto_delivery = true) {
    // Replays what the gateway sends for an existing thing: the thing first, then its
    // configuration. No properties are sent, so such a record is incomplete.
    gateway::Thing thing;
    thing.mutable_id()->set_thingid(thing_id);
    EXPECT_TRUE(agent_->HandleThing(thing).ok());
    EXPECT_TRUE(
        agent_->HandleConfiguration(Config(thing_id, ids, modules, interval, auto_delivery)).ok());
    return thing_id;
  }

  static gateway::Config Config(uint64_t thing_id, const std::vector<std::string>& ids,
                                const std::vector<std::string>& modules, double interval = 1000,
                                bool auto_delivery = true) {
    // All five fields are set. Tests erase or change single fields to reach a particular error.
    gateway::Config config;
    config.mutable_id()->set_thingid(thing_id);
    config.mutable_id()->set_name("configuration");
    auto& f = *config.mutable_value()->mutable_fields();
    f["interval"] = NumberValue(interval);
    f["auto.delivery"].set_bool_value(auto_delivery);
    f["identifiers"] = ListOfTexts(ids);
    f["modules"] = ListOfTexts(modules);
    f["firmware"] = TextValue("1.0.0");
    return config;
  }

  gateway::Action Action(uint64_t thing_id, const std::string& name, const std::string& action_id,
                         std::optional<Value> input = std::nullopt) {
    gateway::Action action;
    action.mutable_id()->set_thingid(thing_id);
    action.mutable_id()->set_name(name);
    action.mutable_request()->set_action_id(action_id);
    if (input) *action.mutable_request()->mutable_input() = *input;
    return action;
  }

  // Constructed first, so the capturing logger is installed before SetUp creates the agent, and
  // destroyed last.
  LogCapture log_;
  std::shared_ptr<MQTTConfig> config_;
  std::shared_ptr<tessilAgent> agent_;
  std::shared_ptr<fakes::FakeService> service_;
  agentkit::ContextPtr ctx_;

  // Guards the client list and the settings that the factory and Gateway read from the agent's
  // threads.
  std::mutex mu_;
  std::vector<std::shared_ptr<ScriptedMqttClient>> clients_;
  bool refuse_connect_ = false;
  PublishOutcome publish_outcome_ = PublishOutcome::kSucceed;
  uint64_t next_thing_id_ = 100;
  std::optional<Value> thing_logic_;
  std::function<void()> create_thing_hook_;
  size_t registration_workers_ = 2;
  std::chrono::milliseconds publish_timeout_ = 200ms;
};

// ---------------------------------------------------------------------------
// Construction and life cycle

TEST(NewTessilAgentTest, UnreadableBrokerCAFails) {
  auto config = std::make_shared<MQTTConfig>();
  // A CA path turns TLS on, so the unreadable file makes construction fail.
  config->ServerCA = "/nonexistent/ca.pem";
  agentkit::Result<agentkit::BaseAgentPtr> made = NewTessilAgent(config, "x");
  ASSERT_FALSE(made.ok());
  EXPECT_THAT(made.error().Message(), ::testing::StartsWith("error loading broker TLS files: "));
  // A failed load leaves TLSConfig unset.
  EXPECT_FALSE(config->TLSConfig.has_value());
}

TEST(NewTessilAgentTest, WithoutCANoTLSAndCertificatesAreNotRead) {
  auto config = std::make_shared<MQTTConfig>();
  // Client certificate and key paths alone do not enable TLS, so these missing files are never
  // opened.
  config->ClientCert = "/nonexistent/cert.pem";
  config->ClientKey = "/nonexistent/key.pem";
  agentkit::Result<agentkit::BaseAgentPtr> made = NewTessilAgent(config, "x");
  ASSERT_TRUE(made.ok());
  EXPECT_FALSE(config->TLSConfig.has_value());
  // A new agent reports ERROR until the gateway sends a command state.
  EXPECT_EQ(std::static_pointer_cast<tessilAgent>(made.value())->status(), ComState::ERROR);
}

TEST_F(AgentTest, StatusFollowsTheGatewayAndOnlyReadyDials) {
  EXPECT_EQ(agent_->status(), ComState::ERROR);
  Start(/*ready=*/false);
  // Initialize moves the status from ERROR to INITIALIZE and logs "Initializing" once.
  EXPECT_EQ(agent_->status(), ComState::INITIALIZE);
  EXPECT_EQ(log_.Count("Initializing"), 1u);
  // Each command state other than READY only becomes the status; none of them dials.
  for (auto status : {ComState::INITIALIZE, ComState::ERROR, ComState::TERMINATED}) {
    ASSERT_TRUE(agent_->HandleComState(ComStateOf(status)).ok());
    EXPECT_EQ(agent_->status(), status);
  }
  EXPECT_EQ(ClientsMade(), 0u);  // never touched the broker
  ASSERT_TRUE(agent_->HandleComState(ComStateOf(ComState::READY)).ok());
  EXPECT_EQ(agent_->status(), ComState::READY);
  ASSERT_EQ(ClientsMade(), 1u);
  // The agent subscribes to connection signals, per-device data and the root registration topic,
  // in this order.
  EXPECT_THAT(Mqtt()->Subscriptions(), ElementsAre("/tsl4v2/+/connection", "/tsl4v2/+", "/tsl4v2"));
  auto connected = log_.With("Connected to MQTT broker");
  ASSERT_EQ(connected.size(), 1u);
  EXPECT_EQ(connected[0].level, "info");
  EXPECT_EQ(connected[0].fields, R"({"address": "127.0.0.1:1883"})");
  // The state is logged in its protobuf text form.
  EXPECT_EQ(log_.With("Command state").front().fields, R"({"state": "status: INITIALIZE"})");

  // Close, then a new life starts empty.
  Announce(5, {"A1"}, {"CH8_DI_M12"});
  // Close disconnects the client once, drops the registry, logs a warning and ends at TERMINATED.
  // Initialize then starts with an empty registry, so the announced thing 5 is gone.
  ASSERT_TRUE(agent_->Close().ok());
  EXPECT_EQ(agent_->status(), ComState::TERMINATED);
  EXPECT_EQ(agent_->registry(), nullptr);
  EXPECT_EQ(Mqtt()->Disconnects(), 1);
  EXPECT_EQ(log_.With("Closing agent").front().level, "warn");
  ASSERT_TRUE(agent_->Initialize(ctx_, service_).ok());
  EXPECT_EQ(agent_->status(), ComState::INITIALIZE);
  EXPECT_TRUE(agent_->registry()->All().empty());
}

TEST_F(AgentTest, FailedDialLeavesStatusAndALaterReadyDialsAgain) {
  {
    std::lock_guard lock(mu_);
    refuse_connect_ = true;
  }
  // The dial keeps trying until the connection's token ends.
  ctx_ = agentkit::Context::WithTimeout(agentkit::Context::Background(), 300ms);
  // ctx_ is handed to Initialize, and its 300 ms timeout is what ends the refused dial and makes
  // HandleComState return the error.
  Start(/*ready=*/false);
  agentkit::Error err = agent_->HandleComState(ComStateOf(ComState::READY));
  ASSERT_TRUE(err);
  // A failed dial leaves the status at INITIALIZE, so the registration that follows is not
  // handled.
  EXPECT_EQ(agent_->status(), ComState::INITIALIZE);
  EXPECT_EQ(log_.With("Error during connection to broker").size(), 1u);
  EXPECT_EQ(log_.Count("Connected to MQTT broker"), 0u);
  // No broker input is handled.
  agent_->HandleRegistrations(RegistrationPayload({"A1"}, {tessilv2::CH8_DI_M12}));
  Idle();
  EXPECT_TRUE(service_->SyncCalls().empty());

  agent_->Close();
  {
    std::lock_guard lock(mu_);
    refuse_connect_ = false;
  }
  // With the refusal lifted and a context without a deadline, the next READY makes a new client
  // that connects.
  ctx_ = agentkit::Context::Background();
  Start();
  EXPECT_EQ(log_.Count("Connected to MQTT broker"), 1u);
}

TEST_F(AgentTest, ReadyMarksIncompleteDevicesTerminated) {
  Start(/*ready=*/false);
  Announce(1, {"A1"}, {"CH8_DI_M12"});  // no properties: incomplete
  Announce(2, {"B2"}, {"CH8_DI_M12"});
  // The switch to READY sets each incomplete record to TERMINATED, with one warning per device.
  ASSERT_TRUE(agent_->HandleComState(ComStateOf(ComState::READY)).ok());
  EXPECT_EQ(Record(1)->Mode(), ComState::TERMINATED);
  EXPECT_EQ(Record(2)->Mode(), ComState::TERMINATED);
  auto lines = log_.With("Incomplete device");
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].level, "warn");
  EXPECT_THAT(lines[0].fields, HasSubstr(R"("action": "Rebuild during re-registration")"));
}

// ---------------------------------------------------------------------------
// Link events

TEST_F(AgentTest, LinkErrorsBecomeThingStatesOnlyWhileReady) {
  Start(/*ready=*/false);
  Announce(1, {"A1"}, {"CH8_DI_M12"});
  // Before READY the error is only logged. The single state is the offline one sent by
  // HandleThing.
  agent_->HandleMQTTErrors(mqttlink::ErrConnectionLost, agentkit::Error::New("eof"));
  Idle();
  EXPECT_TRUE(StatesOf(*service_, 1).size() == 1);  // only the "offline" of HandleThing
  EXPECT_EQ(log_.Count("MQTT error"), 1u);

  ASSERT_TRUE(agent_->HandleComState(ComStateOf(ComState::READY)).ok());
  Announce(2, {"B2"}, {"CH8_DI_M12"});
  service_->Clear();
  // A reconnect attempt while READY sends no thing state.
  agent_->HandleMQTTErrors(mqttlink::ErrReconnecting, agentkit::Error::New("refused"));
  Idle();
  EXPECT_TRUE(service_->ThingStates().empty());

  // Consume the once-flags so that the reset is visible.
  Record(1)->EnableStateUpdate();
  Record(2)->EnableStateUpdate();
  // A lost connection sends an error state to every thing and resets each once-flag, as the true
  // results after it show.
  agent_->HandleMQTTErrors(mqttlink::ErrConnectionLost, agentkit::Error::New("eof"));
  Idle();
  using P = std::pair<std::string, std::string>;
  EXPECT_THAT(StatesOf(*service_, 1), ElementsAre(P{"error", "MQTT connection-lost: eof"}));
  EXPECT_THAT(StatesOf(*service_, 2), ElementsAre(P{"error", "MQTT connection-lost: eof"}));
  EXPECT_TRUE(Record(1)->EnableStateUpdate());
  EXPECT_TRUE(Record(2)->EnableStateUpdate());

  service_->Clear();
  // An empty error is printed as "no details". A subscription failure is a warning for the things,
  // while its log line is at error level.
  agent_->HandleMQTTErrors(mqttlink::ErrSubscribing, agentkit::Error());
  Idle();
  EXPECT_THAT(StatesOf(*service_, 1),
              ElementsAre(P{"warning", "MQTT subscription-failed: no details"}));
  auto lines = log_.With("MQTT error");
  EXPECT_EQ(lines.back().level, "error");
  EXPECT_EQ(lines.back().fields, R"({"type": "subscription-failed", "err": "no details"})");
}

TEST_F(AgentTest, LostConnectionReachesTheAgentThroughTheLink) {
  Start();
  Announce(1, {"A1"}, {"CH8_DI_M12"});
  service_->Clear();
  // The scripted client calls the on_connection_lost option the agent gave it, so the error takes
  // the same path as a real lost connection.
  Mqtt()->LoseConnection();
  Idle();
  using P = std::pair<std::string, std::string>;
  EXPECT_THAT(StatesOf(*service_, 1),
              ElementsAre(P{"error", "MQTT connection-lost: broker went away"}));
  auto status = log_.With("MQTT status");
  ASSERT_FALSE(status.empty());
  // The link's status change is logged too, and the last one is disconnected.
  EXPECT_EQ(status.back().fields, R"({"status": "disconnected"})");
}

// ---------------------------------------------------------------------------
// Publishing

TEST_F(AgentTest, WriteBeforeAnyBrokerConnectionFailsWithPublishFailed) {
  // Without READY no client exists, so every publish fails.
  Start(/*ready=*/false);
  Announce(1, {"A1"}, {"CH8_DO_M12"});
  gateway::Property prop;
  // All eight output channels are stored, so the failure comes from publishing and not from
  // building the write message.
  for (int c = 0; c < 8; ++c) {
    prop.mutable_id()->set_thingid(1);
    prop.mutable_id()->set_name("module_0.channel_" + std::to_string(c));
    prop.set_type(10);
    (*prop.mutable_attributes()->mutable_fields())["module"] = TextValue("CH8_DO_M12");
    (*prop.mutable_attributes()->mutable_fields())["channelType"] = TextValue("OUTPUT");
    prop.mutable_value()->set_bool_value(false);
    ASSERT_TRUE(agent_->HandleProperty(prop).ok());
  }
  gateway::Write write;
  write.mutable_id()->set_thingid(1);
  write.mutable_id()->set_name("module_0.channel_3");
  write.mutable_value()->set_bool_value(true);
  agentkit::Error err = agent_->HandleWrite(write);
  EXPECT_EQ(err, mqttlink::ErrPublishing);
  using P = std::pair<std::string, std::string>;
  // The write error reaches the gateway as a warning state carrying the error's text.
  EXPECT_EQ(StatesOf(*service_, 1).back(), (P{"warning", "write request error: publish-failed"}));
  auto lines = log_.With("Error writing property");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].fields,
            R"({"thing-id": 1, "property": "module_0.channel_3", "err": "publish-failed"})");
  // The same for an action: answered FAILURE, no crash, no hang.
  EXPECT_EQ(agent_->HandleAction(Action(1, "fota_update", "a1")), mqttlink::ErrPublishing);
  ASSERT_EQ(service_->ActionResponses().size(), 1u);
}

TEST_F(AgentTest, UnconfirmedPublishFailsAfterTheWait) {
  Start();
  Announce(1, {"A1"}, {"CH8_DI_M12"});
  // The broker never confirms, so the agent waits out its 200 ms publish timeout before failing.
  SetPublishOutcome(PublishOutcome::kNeverComplete);
  service_->Clear();
  auto start = std::chrono::steady_clock::now();
  agentkit::Error err = agent_->HandleAction(Action(1, "fota_update", "a1"));
  EXPECT_EQ(err, mqttlink::ErrPublishing);
  // The elapsed time shows the agent waited the full timeout instead of failing at once.
  EXPECT_GE(std::chrono::steady_clock::now() - start, 200ms);
  ASSERT_EQ(Mqtt()->Published().size(), 1u);
  EXPECT_EQ(Mqtt()->Published()[0].topic, "/tsl4v2/A1/fota");
  EXPECT_EQ(Mqtt()->Published()[0].qos, 1);
  EXPECT_FALSE(Mqtt()->Published()[0].retained);
  EXPECT_TRUE(service_->ThingStates().empty());  // state unchanged on failure
  ASSERT_EQ(service_->ActionResponses().size(), 1u);
  api::ActionExecuted executed;
  // The action response carries a serialised ActionExecuted, with FAILURE and the error text as
  // output.
  ASSERT_TRUE(executed.ParseFromString(service_->ActionResponses()[0].actionexecuted()));
  EXPECT_EQ(executed.status(), api::FAILURE);
  EXPECT_EQ(executed.output().string_value(), "publish-failed");

  // A failure reported by the broker gives the same error; the token completes at once, so there
  // is no wait.
  SetPublishOutcome(PublishOutcome::kFail);
  EXPECT_EQ(agent_->HandleAction(Action(1, "fota_update", "a2")), mqttlink::ErrPublishing);
}

// ---------------------------------------------------------------------------
// Registration

TEST_F(AgentTest, RegistrationIgnoredUnlessReady) {
  Start(/*ready=*/false);
  // Cleared after Start, so the check below sees only lines caused by the three inputs.
  log_.Clear();
  agent_->HandleRegistrations(RegistrationPayload({"A1"}, {tessilv2::CH8_DI_M12}));
  agent_->HandleValueUpdates("/tsl4v2/A1", "");
  agent_->HandleConnections("/tsl4v2/A1/connection", "");
  Idle();
  // Before READY, the three handlers return without logging anything or calling the gateway.
  EXPECT_TRUE(log_.Lines().empty());
  EXPECT_TRUE(service_->SyncCalls().empty());
}

TEST_F(AgentTest, UndecodableRegistrationIsLoggedWithOnlyTheError) {
  Start();
  // Bytes that do not decode as a Registration.
  agent_->HandleRegistrations("\xff\xff\xff");
  Idle();
  auto lines = log_.With("Error during registration");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].level, "error");
  EXPECT_THAT(lines[0].fields, ::testing::StartsWith(R"({"err": )"));
  // No identifier could be decoded, so the line carries only the error.
  EXPECT_THAT(lines[0].fields, ::testing::Not(HasSubstr("identifier")));
  EXPECT_TRUE(service_->SyncCalls().empty());
}

TEST_F(AgentTest, NewDeviceIsCreatedConfiguredAndReportedOffline) {
  Start();
  uint64_t id = Register({"A1"}, {tessilv2::CH8_DI_M12, tessilv2::CH4_AI_INPUT});
  ASSERT_EQ(id, 100u);
  auto calls = service_->SyncCalls();
  ASSERT_FALSE(calls.empty());
  // The flow starts with CREATE_THING. The request has no thing id yet and uses the 5 s request
  // timeout.
  EXPECT_EQ(calls[0].request.type(), CommandRequest::CREATE_THING);
  EXPECT_FALSE(calls[0].request.has_id());
  EXPECT_EQ(calls[0].timeout, 5s);
  size_t creations = 0;
  for (const auto& c : calls) creations += c.request.type() == CommandRequest::CREATE_PROPERTY;
  // The count is written as 8 + 4 + 1 for the two modules registered.
  EXPECT_EQ(creations, 8u + 4u + 1u);
  // Only the configuration is published, with no logic image, because the gateway's answer had no
  // configured_logic.
  EXPECT_THAT(PublishedTopics(), ElementsAre("/tsl4v2/A1/config"));
  auto events = service_->Events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].name, "configuration_delivery");
  EXPECT_EQ(EventValue(events[0]).struct_value().fields().at("status").string_value(), "SUCCESS");
  using P = std::pair<std::string, std::string>;
  // The new thing is reported offline, with no reason.
  EXPECT_THAT(StatesOf(*service_, id), ElementsAre(P{"offline", ""}));
  EXPECT_EQ(Record(id)->Mode(), ComState::READY);
  // The registering mark is cleared when the flow ends.
  EXPECT_FALSE(agent_->registry()->IsRegistering("A1"));
  EXPECT_EQ(log_.Count("No configured logic image"), 1u);
}

TEST_F(AgentTest, ConfiguredLogicIsSentAfterTheConfiguration) {
  Value logic;
  (*logic.mutable_struct_value()->mutable_fields())["no_logic"] =
      TextValue("no logic configured yet");
  // With configured_logic in the CREATE_THING answer, the flow also publishes a logic image, after
  // the configuration.
  thing_logic_ = logic;
  Start();
  uint64_t id = Register({"A1"}, {tessilv2::CH8_DI_M12});
  EXPECT_THAT(PublishedTopics(), ElementsAre("/tsl4v2/A1/config", "/tsl4v2/A1/logicimage"));
  EXPECT_EQ(Record(id)->Mode(), ComState::READY);
}

TEST_F(AgentTest, SecondRegistrationWhileRegisteringIsRefused) {
  std::mutex gate_mu;
  std::condition_variable gate_cv;
  bool entered = false, release = false;
  Start();
  // Hold the new-device flow inside Rebuild: the first CREATE_PROPERTY waits.
  service_->SetResponder([&](const CommandRequest& req) {
    if (req.type() == CommandRequest::CREATE_PROPERTY) {
      std::unique_lock lock(gate_mu);
      entered = true;
      gate_cv.notify_all();
      gate_cv.wait(lock, [&] { return release; });
    }
    return Gateway(req);
  });
  agent_->HandleRegistrations(RegistrationPayload({"A1"}, {tessilv2::CH8_DI_M12}));
  {
    std::unique_lock lock(gate_mu);
    // Waits until the flow has created the thing and is blocked in its first CREATE_PROPERTY.
    ASSERT_TRUE(gate_cv.wait_for(lock, 10s, [&] { return entered; }));
  }
  // The record is in the registry, INITIALIZE: refused on this thread.
  agent_->HandleRegistrations(RegistrationPayload({"A1"}, {tessilv2::CH8_DI_M12}));
  // The record found by identifier puts thing 100 into the line. The same registration is also
  // logged once as a reconnect.
  auto still = log_.With("Device is still registering");
  ASSERT_EQ(still.size(), 1u);
  EXPECT_EQ(still[0].fields, R"({"thing-id": 100, "identifier": "A1"})");
  EXPECT_EQ(log_.Count("Existing device reconnected"), 1u);
  // Data of a registering device is not processed.
  agent_->HandleValueUpdates("/tsl4v2/A1", StatePayload(10, {{0x00, {}}}));
  // The state message is refused while the record is not READY.
  EXPECT_EQ(log_.Count("Device is not ready"), 1u);
  {
    std::lock_guard lock(gate_mu);
    release = true;
  }
  gate_cv.notify_all();
  Idle();
  size_t things = 0;
  // Only one CREATE_THING: the second registration started no flow of its own.
  for (const auto& c : service_->SyncCalls())
    things += c.request.type() == CommandRequest::CREATE_THING;
  EXPECT_EQ(things, 1u);
}

TEST_F(AgentTest, TwoQuickRegistrationsMakeOneThing) {
  Start();
  // Hold CREATE_THING so that the second registration finds no record.
  std::mutex gate_mu;
  std::condition_variable gate_cv;
  int entered = 0;
  bool release = false;
  service_->SetResponder([&](const CommandRequest& req) {
    if (req.type() == CommandRequest::CREATE_THING) {
      std::unique_lock lock(gate_mu);
      ++entered;
      gate_cv.notify_all();
      gate_cv.wait(lock, [&] { return release; });
    }
    return Gateway(req);
  });
  agent_->HandleRegistrations(RegistrationPayload({"A1"}, {tessilv2::CH8_DI_M12}));
  {
    std::unique_lock lock(gate_mu);
    // entered == 1 means the first flow is blocked before any record exists.
    ASSERT_TRUE(gate_cv.wait_for(lock, 10s, [&] { return entered == 1; }));
  }
  agent_->HandleRegistrations(RegistrationPayload({"A1"}, {tessilv2::CH8_DI_M12}));
  // The refusal is awaited rather than read at once. With no record yet, the line names only the
  // identifier, so the registering mark is what refused it.
  ASSERT_TRUE(WaitUntil([&] { return log_.Count("Device is still registering") == 1; }));
  auto still = log_.With("Device is still registering");
  EXPECT_EQ(still[0].fields, R"({"identifier": "A1"})");
  {
    std::lock_guard lock(gate_mu);
    release = true;
  }
  gate_cv.notify_all();
  Idle();
  // Only one CREATE_THING ever ran, and one record exists.
  EXPECT_EQ(entered, 1);
  EXPECT_EQ(agent_->registry()->All().size(), 1u);
}

// With one registration worker, a second registration decided while the
// first flow was still creating the thing runs only after that flow ended.
class OneRegistrationWorkerTest : public AgentTest {
 protected:
  void SetUp() override {
    // Set before the base SetUp builds the agent with it.
    registration_workers_ = 1;
    AgentTest::SetUp();
  }
};

TEST_F(OneRegistrationWorkerTest, RegistrationQueuedBehindAFinishedFlowBecomesAReRegistration) {
  Start();
  std::mutex gate_mu;
  std::condition_variable gate_cv;
  bool release = false;
  std::atomic<int> creates{0};
  service_->SetResponder([&](const CommandRequest& req) {
    if (req.type() == CommandRequest::CREATE_THING) {
      creates.fetch_add(1);
      std::unique_lock lock(gate_mu);
      gate_cv.wait(lock, [&] { return release; });
    }
    return Gateway(req);
  });
  agent_->HandleRegistrations(RegistrationPayload({"A1"}, {tessilv2::CH8_DI_M12}));
  // Waits for the first flow to block in CREATE_THING.
  ASSERT_TRUE(WaitUntil([&] { return creates.load() == 1; }));
  // No record yet: this one is queued as a new-device flow.
  agent_->HandleRegistrations(RegistrationPayload({"A1"}, {tessilv2::CH8_DI_M12}));
  {
    std::lock_guard lock(gate_mu);
    release = true;
  }
  gate_cv.notify_all();
  Idle();
  // The queued flow found the record the first flow made and ran as a re-registration, so no
  // second thing was created.
  EXPECT_EQ(creates.load(), 1);
  EXPECT_EQ(agent_->registry()->All().size(), 1u);
  EXPECT_EQ(log_.Count("Existing device reconnected"), 1u);
  EXPECT_EQ(agent_->registry()->Find("A1").value()->Mode(), ComState::READY);
  // Configured twice: once by each registration.
  EXPECT_THAT(PublishedTopics(), ElementsAre("/tsl4v2/A1/config", "/tsl4v2/A1/config"));
}

TEST_F(AgentTest, ThingWithUnusableConfigurationIsDeletedAgain) {
  Start();
  // Every request gets thing 77 and a configuration that holds only interval.
  service_->SetResponder([](const CommandRequest& req) -> fakes::FakeService::SyncAnswer {
    gateway::AgentCommand thing;
    thing.mutable_thing()->mutable_id()->set_thingid(77);
    gateway::AgentCommand config;
    config.mutable_config()->mutable_id()->set_thingid(77);
    (*config.mutable_config()->mutable_value()->mutable_fields())["interval"] = NumberValue(1000);
    return std::vector<gateway::AgentCommand>{thing, config};
  });
  agent_->HandleRegistrations(RegistrationPayload({"A1"}, {tessilv2::CH8_DI_M12}));
  Idle();
  auto lines = log_.With("Error during registration");
  ASSERT_EQ(lines.size(), 1u);
  // The flow stops at the first configuration field it misses.
  EXPECT_EQ(lines[0].fields, R"({"identifier": "A1", "err": "auto.delivery not found"})");
  EXPECT_EQ(log_.With("Removing device due to a critical error")[0].fields,
            R"({"thing-id": 77, "identifier": "A1"})");
  // The thing is deleted again through an asynchronous request, and neither the record nor the
  // registering mark is kept.
  auto async = service_->AsyncRequests();
  ASSERT_EQ(async.size(), 1u);
  EXPECT_EQ(async[0].type(), CommandRequest::DELETE_THING);
  EXPECT_EQ(async[0].id().thingid(), 77u);
  EXPECT_TRUE(agent_->registry()->All().empty());
  EXPECT_FALSE(agent_->registry()->IsRegistering("A1"));
}

TEST_F(AgentTest, FailedThingCreationKeepsNothing) {
  Start();
  // Thing creation fails outright.
  service_->SetResponder([](const CommandRequest&) -> fakes::FakeService::SyncAnswer {
    return agentkit::Error::New("gateway says no");
  });
  agent_->HandleRegistrations(RegistrationPayload({"A1"}, {tessilv2::CH8_DI_M12}));
  Idle();
  EXPECT_EQ(log_.With("Error during thing creation")[0].fields, R"({"err": "gateway says no"})");
  // Nothing stays in the registry and the mark is cleared, so a later registration of A1 can be
  // marked again.
  EXPECT_TRUE(agent_->registry()->All().empty());
  EXPECT_FALSE(agent_->registry()->IsRegistering("A1"));
}

TEST_F(AgentTest, NewDeviceWithInvalidModuleIsReportedAndTerminated) {
  Start();
  // A module type value that the agent reports as invalid.
  uint64_t id = Register({"A1"}, {static_cast<tessilv2::ModuleType>(15)});
  // The thing is still created; the module is rejected afterwards.
  ASSERT_NE(id, 0u);
  EXPECT_EQ(log_.With("Error while configuring new device")[0].fields,
            R"({"thing-id": 100, "identifier": "A1", "err": "invalid module type"})");
  auto events = service_->Events();
  ASSERT_EQ(events.size(), 1u);
  const Value event = EventValue(events[0]);
  const auto& report = event.struct_value().fields();
  EXPECT_EQ(report.at("status").string_value(), "FAILURE");
  EXPECT_EQ(report.at("reason").string_value(), "invalid module type");
  // No configuration is published, and the record ends TERMINATED.
  EXPECT_TRUE(Mqtt()->Published().empty());
  EXPECT_EQ(Record(id)->Mode(), ComState::TERMINATED);
}

TEST_F(AgentTest, ReRegistrationWithoutConfigurationTerminates) {
  Start();
  gateway::Thing thing;
  thing.mutable_id()->set_thingid(9);
  ASSERT_TRUE(agent_->HandleThing(thing).ok());
  // Map an identifier by hand: the record has no configuration.
  agent_->registry()->UpdateIdentifiers(9, "Z9");
  service_->Clear();
  // The identifier leads to thing 9, so this is a re-registration. It stops at the missing
  // configuration without any gateway call.
  agent_->HandleRegistrations(RegistrationPayload({"Z9"}, {tessilv2::CH8_DI_M12}));
  Idle();
  EXPECT_EQ(log_.With("Configuration error")[0].fields,
            R"({"thing-id": 9, "err": "configuration not found"})");
  EXPECT_EQ(Record(9)->Mode(), ComState::TERMINATED);
  EXPECT_TRUE(service_->SyncCalls().empty());
}

TEST_F(AgentTest, ReRegistrationUnchangedSendsNoUpdateButConfiguresAgain) {
  Start();
  uint64_t id = Register({"A1"}, {tessilv2::CH8_DI_M12});
  service_->Clear();
  Mqtt()->Published();
  size_t before = Mqtt()->Published().size();
  Register({"A1"}, {tessilv2::CH8_DI_M12});
  EXPECT_TRUE(service_->SyncCalls().empty());  // no UPDATE_THING, no rebuild
  auto published = Mqtt()->Published();
  // The configuration is still sent once more.
  ASSERT_EQ(published.size(), before + 1);
  EXPECT_EQ(published.back().topic, "/tsl4v2/A1/config");
  ASSERT_EQ(service_->Events().size(), 1u);
  auto updates = service_->PropertyUpdates();
  ASSERT_EQ(updates.size(), 1u);
  ASSERT_EQ(updates[0].deltas.size(), 1u);
  // Only channel_status is updated.
  EXPECT_EQ(updates[0].deltas[0].Name, "channel_status");
  using P = std::pair<std::string, std::string>;
  EXPECT_THAT(StatesOf(*service_, id), ElementsAre(P{"offline", ""}));
  EXPECT_EQ(Record(id)->Mode(), ComState::READY);
}

TEST_F(AgentTest, ReRegistrationWithNewFirmwareOnlyUpdatesTheThing) {
  Start();
  uint64_t id = Register({"A1"}, {tessilv2::CH8_DI_M12}, "1.0.0");
  service_->Clear();
  Register({"A1"}, {tessilv2::CH8_DI_M12}, "2.0.0");
  auto calls = service_->SyncCalls();
  // Only the firmware changed, so a single UPDATE_THING is the whole gateway traffic.
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].request.type(), CommandRequest::UPDATE_THING);
  EXPECT_EQ(calls[0].request.id().thingid(), id);
  Struct payload;
  ASSERT_TRUE(payload.ParseFromString(calls[0].request.payload()));
  // The update carries just the changed key, nested under configuration.
  ASSERT_EQ(payload.fields().size(), 1u);
  const Struct& cfg = payload.fields().at("configuration").struct_value();
  ASSERT_EQ(cfg.fields().size(), 1u);
  EXPECT_EQ(cfg.fields().at("firmware").string_value(), "2.0.0");
  EXPECT_EQ(Record(id)->Firmware().value().string_value(), "2.0.0");
}

TEST_F(AgentTest, IncompatibleLogicIsReplacedByTheDefaultAfterNewModules) {
  // Drives an output of module 1, which the new module list no longer has.
  Value logic;
  Value items;
  *items.mutable_list_value()->add_values() =
      TextValue("module_0.channel_2-(=)-module_1.channel_5");
  (*logic.mutable_struct_value()->mutable_fields())["logic_list"] = items;
  thing_logic_ = logic;
  Start();
  uint64_t id = Register({"A1"}, {tessilv2::CH8_DI_M12, tessilv2::CH8_DO_M12});
  EXPECT_THAT(PublishedTopics(), ElementsAre("/tsl4v2/A1/config", "/tsl4v2/A1/logicimage"));
  service_->Clear();
  // Re-registering with only the first module leaves the stored logic referring to a module the
  // device no longer has.
  Register({"A1"}, {tessilv2::CH8_DI_M12});
  auto calls = service_->SyncCalls();
  ASSERT_FALSE(calls.empty());
  // The module change updates the thing first.
  EXPECT_EQ(calls[0].request.type(), CommandRequest::UPDATE_THING);
  EXPECT_EQ(log_.With("The previously configured logicimage is no longer compatible and it will "
                      "be erased")[0]
                .fields,
            R"({"thing-id": 100, "identifier": "A1"})");
  auto stored = Record(id)->CloneProperty("configured_logic");
  ASSERT_TRUE(stored.has_value());
  // The record now holds the default configured logic.
  EXPECT_TRUE(MessageDifferencer::Equals(stored->value(), device::CreateDefaultConfiguredLogic()));
  // The default went to the gateway before the configuration was sent, and
  // the logic-image step then compiled it (the erase image).
  auto updates = service_->PropertyUpdates();
  ASSERT_GE(updates.size(), 1u);
  EXPECT_EQ(updates[0].deltas[0].Name, "configured_logic");
  auto published = Mqtt()->Published();
  ASSERT_GE(published.size(), 2u);
  EXPECT_EQ(published.back().topic, "/tsl4v2/A1/logicimage");
  EXPECT_EQ(published.back().payload, std::string("\x0a\x04\x00\x00\x00\x00", 6));
  using P = std::pair<std::string, std::string>;
  // The flow still ends with the device offline and READY.
  EXPECT_EQ(StatesOf(*service_, id).back(), (P{"offline", ""}));
  EXPECT_EQ(Record(id)->Mode(), ComState::READY);
}

// ---------------------------------------------------------------------------
// Data and connection messages

class DataTest : public AgentTest {
 protected:
  void SetUp() override {
    // Every data test starts with A1 registered as thing 100 and with the recordings and log
    // empty.
    AgentTest::SetUp();
    Start();
    id_ = Register({"A1"}, {tessilv2::CH8_DI_M12});
    ASSERT_EQ(id_, 100u);
    service_->Clear();
    log_.Clear();
  }
  uint64_t id_ = 0;
};

TEST_F(DataTest, StateMessagesSendChangedValuesAndOnlineOnce) {
  // Signal quality 17 and one digital module with 0xA0.
  agent_->HandleValueUpdates("/tsl4v2/A1", StatePayload(17, {{0xA0, {}}}));
  Idle();
  auto updates = service_->PropertyUpdates();
  ASSERT_EQ(updates.size(), 1u);
  std::vector<std::string> names;
  for (const auto& d : updates[0].deltas) names.push_back(d.Name);
  // Nothing was stored before: every channel, "CSQ" and "channel_status".
  EXPECT_EQ(names.size(), 10u);
  EXPECT_THAT(names, ::testing::Contains("channel_status"));
  using P = std::pair<std::string, std::string>;
  EXPECT_THAT(StatesOf(*service_, id_), ElementsAre(P{"online", ""}));

  agent_->HandleValueUpdates("/tsl4v2/A1", StatePayload(17, {{0xA1, {}}}));
  Idle();
  updates = service_->PropertyUpdates();
  // Going from 0xA0 to 0xA1 flips only the lowest bit, and the test expects exactly one delta, for
  // module_0.channel_7.
  ASSERT_EQ(updates.size(), 2u);
  ASSERT_EQ(updates[1].deltas.size(), 1u);
  EXPECT_EQ(updates[1].deltas[0].Name, "module_0.channel_7");
  EXPECT_EQ(StatesOf(*service_, id_).size(), 1u);  // "online" once

  // A disconnect signal, then the next state message reports online again.
  agent_->HandleConnections("/tsl4v2/A1/connection", std::string());
  Idle();
  agent_->HandleValueUpdates("/tsl4v2/A1", StatePayload(17, {{0xA1, {}}}));
  Idle();
  EXPECT_THAT(StatesOf(*service_, id_),
              ElementsAre(P{"online", ""}, P{"offline", ""}, P{"online", ""}));
  // Unchanged state: an update without deltas is still handed on.
  EXPECT_TRUE(service_->PropertyUpdates().back().deltas.empty());
}

TEST_F(DataTest, BadInputIsLoggedAndDropped) {
  // A topic without an identifier, an unknown identifier, and an undecodable payload for a known
  // one; each is logged on arrival.
  agent_->HandleValueUpdates("/", "x");
  agent_->HandleValueUpdates("/tsl4v2/ZZ", "x");
  agent_->HandleValueUpdates("/tsl4v2/A1", "\xff\xff");
  Idle();
  EXPECT_EQ(log_.Count("Received data message"), 3u);
  // The unknown identifier is reported with the registry's not-found text.
  EXPECT_EQ(log_.With("Error receiving data")[0].fields,
            R"({"identifier": "ZZ", "error": "not found"})");
  auto bad = log_.With("Error processing state message");
  ASSERT_EQ(bad.size(), 1u);
  EXPECT_THAT(bad[0].fields,
              ::testing::StartsWith(R"({"thing-id": 100, "identifier": "A1", "error": )"));
  // None of the three reaches the gateway.
  EXPECT_TRUE(service_->PropertyUpdates().empty());
  EXPECT_TRUE(service_->ThingStates().empty());
}

TEST_F(DataTest, IncompleteDeviceIsAskedToRestart) {
  // A TERMINATED record counts as incomplete when data arrives.
  Record(id_)->UpdateMode(ComState::TERMINATED);
  agent_->HandleValueUpdates("/tsl4v2/A1", StatePayload(17, {{0xA0, {}}}));
  Idle();
  auto published = Mqtt()->Published();
  ASSERT_FALSE(published.empty());
  // Instead of processing the state, the agent asks the device to restart through its fota topic.
  EXPECT_EQ(published.back().topic, "/tsl4v2/A1/fota");
  EXPECT_EQ(published.back().payload, std::string("\x08\x01", 2));
  const std::string automatic =
      "Incomplete device: trying to restart it automatically (if the device does not restart, "
      "please do it manually)";
  using P = std::pair<std::string, std::string>;
  EXPECT_THAT(StatesOf(*service_, id_), ElementsAre(P{"warning", automatic}));
  auto line = log_.With(automatic);
  ASSERT_EQ(line.size(), 1u);
  EXPECT_EQ(line[0].level, "warn");
  EXPECT_EQ(line[0].fields, R"({"thing-id": 100, "identifier": "A1"})");
  // The state values themselves are dropped.
  EXPECT_TRUE(service_->PropertyUpdates().empty());

  // When the restart request cannot be published, the reason asks for a manual restart.
  SetPublishOutcome(PublishOutcome::kFail);
  service_->Clear();
  agent_->HandleValueUpdates("/tsl4v2/A1", StatePayload(17, {{0xA0, {}}}));
  Idle();
  EXPECT_THAT(StatesOf(*service_, id_),
              ElementsAre(P{"warning", "Incomplete device: please restart it manually"}));
}

// A long publish wait: while the restart request waits for the broker, the
// delivery thread must already be free again.
class SlowBrokerDataTest : public DataTest {
 protected:
  void SetUp() override {
    // Set before the base SetUp, so the agent is built with a 60 s publish wait; a handler that
    // waited that long would stall the test.
    publish_timeout_ = 60s;
    DataTest::SetUp();
  }
};

TEST_F(SlowBrokerDataTest, RestartRequestDoesNotHoldTheDeliveryThread) {
  Record(id_)->UpdateMode(ComState::TERMINATED);
  SetPublishOutcome(PublishOutcome::kNeverComplete);
  // Counted before the state message, so the wait below sees exactly the restart request.
  const size_t before = Mqtt()->Published().size();
  agent_->HandleValueUpdates("/tsl4v2/A1", StatePayload(17, {{0xA0, {}}}));
  // The handler has returned while the request is still unconfirmed.
  ASSERT_TRUE(WaitUntil([&] { return Mqtt()->Published().size() == before + 1; }));
  EXPECT_EQ(Mqtt()->Published().back().topic, "/tsl4v2/A1/fota");
  // No state yet: the warning is sent only after the publish resolves.
  EXPECT_TRUE(service_->ThingStates().empty());
  // Meanwhile the delivery thread handles other input.
  agent_->HandleConnections("/tsl4v2/A1/connection", std::string("\x01", 1));
  // The broker confirms: the device task finishes with the automatic reason.
  Mqtt()->CompletePending();
  Idle();
  using P = std::pair<std::string, std::string>;
  // The online state from the connection signal comes after the warning, even though the signal
  // arrived first.
  EXPECT_THAT(StatesOf(*service_, id_),
              ElementsAre(P{"warning",
                            "Incomplete device: trying to restart it automatically (if the device "
                            "does not restart, please do it manually)"},
                          P{"online", ""}));
}

TEST_F(DataTest, ConnectionSignals) {
  // A single 0x01 byte gives online, and a single 0x00 byte gives offline.
  agent_->HandleConnections("/tsl4v2/A1/connection", std::string("\x01", 1));
  Idle();
  agent_->HandleConnections("/tsl4v2/A1/connection", std::string("\x00", 1));
  Idle();
  // Text "1", an unknown identifier and a topic without an identifier change no state.
  agent_->HandleConnections("/tsl4v2/A1/connection", "1");
  agent_->HandleConnections("/tsl4v2/ZZ/connection", std::string("\x01", 1));
  agent_->HandleConnections("/tsl4v2/connection", std::string("\x01", 1));
  Idle();
  using P = std::pair<std::string, std::string>;
  EXPECT_THAT(StatesOf(*service_, id_), ElementsAre(P{"online", ""}, P{"offline", ""}));
  EXPECT_EQ(log_.With("Device connected")[0].fields, R"({"thing-id": 100, "identifier": "A1"})");
  EXPECT_EQ(log_.Count("Device disconnected"), 1u);
  auto empty = log_.With("");
  ASSERT_EQ(empty.size(), 1u);
  EXPECT_EQ(empty[0].level, "debug");
  // All five signals are logged on arrival.
  EXPECT_EQ(log_.Count("Received connection message"), 5u);
}

// ---------------------------------------------------------------------------
// Gateway commands

TEST_F(AgentTest, ThingCommandMakesOrRefreshesRecords) {
  Start(/*ready=*/false);
  gateway::Thing thing;
  thing.mutable_id()->set_thingid(3);
  // An unknown thing gets a new record, READY and reported offline.
  ASSERT_TRUE(agent_->HandleThing(thing).ok());
  device::DevicePtr record = Record(3);
  ASSERT_NE(record, nullptr);
  EXPECT_EQ(record->Mode(), ComState::READY);
  using P = std::pair<std::string, std::string>;
  EXPECT_THAT(StatesOf(*service_, 3), ElementsAre(P{"offline", ""}));
  EXPECT_EQ(log_.With("New device")[0].fields, R"({"info": "thingId: 3"})");
  // Consumes the once-flag, so the reset done by the next HandleThing is visible.
  EXPECT_TRUE(record->EnableStateUpdate());
  (*thing.mutable_attributes()->mutable_fields())["title"] = TextValue("t");
  ASSERT_TRUE(agent_->HandleThing(thing).ok());
  // The same record is kept and refreshed, and no new state is sent.
  EXPECT_EQ(Record(3), record);
  EXPECT_TRUE(record->EnableStateUpdate());  // once-flag reset
  EXPECT_EQ(StatesOf(*service_, 3).size(), 1u);
  EXPECT_EQ(log_.Count("Existing device"), 1u);
}

TEST_F(AgentTest, ConfigurationDuringInitializeIsStoredMappedNotSent) {
  Start(/*ready=*/false);
  Announce(3, {"C3"}, {"CH8_DI_M12"});
  // During INITIALIZE the configuration is stored and its main identifier is mapped.
  EXPECT_EQ(agent_->registry()->Find("C3").value()->ThingId(), 3u);
  // Same configuration again during the replay: still stored, nothing sent.
  ASSERT_TRUE(agent_->HandleConfiguration(Config(3, {"C3"}, {"CH8_DI_M12"}, 5000)).ok());
  EXPECT_EQ(Record(3)->CloneConfiguration()->value().fields().at("interval").number_value(), 5000);
  EXPECT_TRUE(service_->Events().empty());
  // No event is sent, and no client exists to publish with.
  EXPECT_EQ(ClientsMade(), 0u);
}

TEST_F(AgentTest, ConfigurationChangesAfterReady) {
  Start();
  Announce(3, {"C3"}, {"CH8_DI_M12"});
  Announce(4, {"D4"}, {"CH8_DI_M12"});
  gateway::Property csq;  // make the record able to build a configuration
  csq.mutable_id()->set_thingid(3);
  csq.mutable_id()->set_name("CSQ");
  csq.set_type(3);
  for (int c = 0; c < 8; ++c) {
    gateway::Property p;
    p.mutable_id()->set_thingid(3);
    p.mutable_id()->set_name("module_0.channel_" + std::to_string(c));
    p.set_type(10);
    (*p.mutable_attributes()->mutable_fields())["module"] = TextValue("CH8_DI_M12");
    (*p.mutable_attributes()->mutable_fields())["channelType"] = TextValue("INPUT");
    ASSERT_TRUE(agent_->HandleProperty(p).ok());
  }
  ASSERT_TRUE(agent_->HandleProperty(csq).ok());
  service_->Clear();

  // Only auto.delivery: stored, not sent.
  ASSERT_TRUE(agent_->HandleConfiguration(Config(3, {"C3"}, {"CH8_DI_M12"}, 1000, false)).ok());
  EXPECT_FALSE(Record(3)->CloneConfiguration()->value().fields().at("auto.delivery").bool_value());
  EXPECT_TRUE(Mqtt()->Published().empty());
  EXPECT_TRUE(service_->Events().empty());

  // Only modules: neither stored nor sent.
  ASSERT_TRUE(agent_->HandleConfiguration(Config(3, {"C3"}, {"CH8_DO_M12"}, 1000, false)).ok());
  EXPECT_EQ(Record(3)->Modules().value()[0].string_value(), "CH8_DI_M12");
  EXPECT_TRUE(Mqtt()->Published().empty());

  // Interval: stored and sent, then reported.
  ASSERT_TRUE(agent_->HandleConfiguration(Config(3, {"C3"}, {"CH8_DI_M12"}, 2000, false)).ok());
  EXPECT_THAT(PublishedTopics(), ElementsAre("/tsl4v2/C3/config"));
  ASSERT_EQ(service_->Events().size(), 1u);
  EXPECT_EQ(service_->Events()[0].name, "configuration_delivery");

  // An identifier of another thing: refused, nothing changes.
  agentkit::Error err = agent_->HandleConfiguration(Config(3, {"D4"}, {"CH8_DI_M12"}, 2000, false));
  // The main identifier is the list's first entry. D4 belongs to thing 4, so the whole
  // configuration is refused.
  EXPECT_EQ(err.Message(), "the main identifier D4 is already used by device id 4");
  EXPECT_EQ(Record(3)->MainIdentifier().value(), "C3");

  // A free identifier: remapped, announced, stored and sent.
  service_->Clear();
  // With E5 first, E5 becomes the main identifier; C3 stays in the list but is no longer mapped.
  ASSERT_TRUE(
      agent_->HandleConfiguration(Config(3, {"E5", "C3"}, {"CH8_DI_M12"}, 2000, false)).ok());
  EXPECT_EQ(agent_->registry()->Find("C3").error(), agentkit::ErrNotFound);
  EXPECT_EQ(agent_->registry()->Find("E5").value()->ThingId(), 3u);
  auto events = service_->Events();
  ASSERT_EQ(events.size(), 2u);
  // The identifier change is announced before the delivery event, and the configuration goes out
  // on the new identifier's topic.
  EXPECT_EQ(events[0].name, "changed_identifiers");
  EXPECT_EQ(EventValue(events[0]).string_value(),
            "updated identifiers: E5 is used for MQTT communication");
  EXPECT_EQ(events[1].name, "configuration_delivery");
  EXPECT_EQ(PublishedTopics().back(), "/tsl4v2/E5/config");
}

TEST_F(AgentTest, ConfigurationErrors) {
  Start();
  gateway::Config config = Config(3, {"C3"}, {"CH8_DI_M12"});
  // A configuration for a thing without a record is refused.
  EXPECT_EQ(agent_->HandleConfiguration(config).Message(),
            "error handling configuration: device with id 3 does not exist in this agent");
  Announce(3, {"C3"}, {"CH8_DI_M12"});
  // With interval and modules both missing, the error names the interval.
  config.mutable_value()->mutable_fields()->erase("interval");
  config.mutable_value()->mutable_fields()->erase("modules");
  EXPECT_EQ(agent_->HandleConfiguration(config).Message(), "sending interval not found");
  EXPECT_EQ(log_.With("Configuration error").back().fields,
            R"({"err": "sending interval not found"})");
}

TEST_F(AgentTest, PropertyDuringReplayNeverPublishes) {
  Start(/*ready=*/false);
  Announce(3, {"C3"}, {"CH8_DI_M12"});
  gateway::Property p;
  p.mutable_id()->set_thingid(3);
  p.mutable_id()->set_name("module_0.channel_0");
  p.set_type(10);
  ASSERT_TRUE(agent_->HandleProperty(p).ok());
  p.mutable_value()->set_bool_value(true);  // a value change matters to the device
  ASSERT_TRUE(agent_->HandleProperty(p).ok());
  // No delivery event: while the gateway replays, the agent does not try to configure the device.
  EXPECT_TRUE(service_->Events().empty());
  gateway::Property missing = p;
  missing.mutable_id()->set_thingid(8);
  EXPECT_EQ(agent_->HandleProperty(missing).Message(),
            "error handling property: device with id 8 does not exist in this agent");
}

TEST_F(AgentTest, PropertyChangeAfterReadySendsAConfiguration) {
  Start();
  Announce(3, {"C3"}, {"CH8_DI_M12"});
  gateway::Property p;
  p.mutable_id()->set_thingid(3);
  p.mutable_id()->set_name("module_0.channel_0");
  p.set_type(10);
  ASSERT_TRUE(agent_->HandleProperty(p).ok());
  p.mutable_value()->set_bool_value(true);
  // The record lacks most channels: the configuration cannot be built.
  agentkit::Error err = agent_->HandleProperty(p);
  ASSERT_TRUE(err);
  EXPECT_THAT(err.Message(),
              ::testing::StartsWith("property module_0.channel_0 updated but an error occurred "
                                    "while sending a new configuration message: "));
  // The failed delivery still reaches the gateway as a FAILURE event.
  ASSERT_EQ(service_->Events().size(), 1u);
  EXPECT_EQ(EventValue(service_->Events()[0]).struct_value().fields().at("status").string_value(),
            "FAILURE");
}

TEST_F(AgentTest, Deletions) {
  Start();
  Announce(3, {"C3"}, {"CH8_DI_M12"});
  gateway::Delete del;
  del.mutable_id()->set_thingid(3);
  del.mutable_id()->set_name("CSQ");
  // Deleting a single property is refused, and the record stays.
  EXPECT_EQ(agent_->HandleDelete(del).Message(),
            "property deletion is not allowed for Tessil Mobile devices");
  EXPECT_NE(Record(3), nullptr);
  // Without a name, the delete removes the whole thing and its identifier mapping.
  del.mutable_id()->clear_name();
  EXPECT_TRUE(agent_->HandleDelete(del).ok());
  EXPECT_EQ(Record(3), nullptr);
  EXPECT_EQ(agent_->registry()->Find("C3").error(), agentkit::ErrNotFound);
  EXPECT_EQ(agent_->HandleDelete(del).Message(),
            "error handling delete: device with id 3 does not exist in this agent");
  // Two thing deletions were asked for, but only one of them is logged.
  EXPECT_EQ(log_.Count("Deleting thing"), 1u);
  EXPECT_EQ(log_.Count("Deleting property"), 1u);
}

// ---------------------------------------------------------------------------
// Actions

TEST_F(AgentTest, ActionsWithoutEffect) {
  Start();
  // Empty action id: accepted, even for an unknown thing, without a log line.
  log_.Clear();
  EXPECT_TRUE(agent_->HandleAction(Action(999, "fota_update", "")).ok());
  EXPECT_TRUE(log_.Lines().empty());
  // With an action id, an unknown thing is an error.
  EXPECT_EQ(agent_->HandleAction(Action(999, "connect", "a")).Message(),
            "error handling action: device with id 999 does not exist in this agent");
  Announce(3, {"C3"}, {"CH8_DI_M12"});
  service_->Clear();
  // connect and disconnect succeed, but they publish nothing and send no response.
  EXPECT_TRUE(agent_->HandleAction(Action(3, "connect", "a")).ok());
  EXPECT_TRUE(agent_->HandleAction(Action(3, "disconnect", "b")).ok());
  // Action names must match exactly: a different case or a shorter name is unsupported.
  for (const char* name : {"fota_updatE", "FOTA_UPDATE", "fota_updat", "reboot"}) {
    EXPECT_EQ(agent_->HandleAction(Action(3, name, "c")).Message(),
              fmt::format("action {} is not supported", name));
  }
  EXPECT_TRUE(Mqtt()->Published().empty());
  EXPECT_TRUE(service_->ActionResponses().empty());
}

TEST_F(AgentTest, FotaAndManualConfiguration) {
  Start();
  uint64_t id = Register({"A1"}, {tessilv2::CH8_DI_M12});
  service_->Clear();
  Value input = TextValue("please");
  // The input text shows whether the response echoes it back.
  ASSERT_TRUE(agent_->HandleAction(Action(id, "fota_update", "f1", input)).ok());
  EXPECT_EQ(PublishedTopics().back(), "/tsl4v2/A1/fota");
  using P = std::pair<std::string, std::string>;
  // FOTA reports the device offline, with the restart as the reason.
  EXPECT_THAT(StatesOf(*service_, id),
              ElementsAre(P{"offline", "Searching for FOTA updates: the device will restart"}));
  ASSERT_EQ(service_->ActionResponses().size(), 1u);
  const gateway::ActionResponse response = service_->ActionResponses()[0];
  EXPECT_EQ(response.id().thingid(), id);
  EXPECT_EQ(response.id().name(), "fota_update");
  api::ActionExecuted executed;
  ASSERT_TRUE(executed.ParseFromString(response.actionexecuted()));
  EXPECT_EQ(executed.action_id(), "f1");
  EXPECT_EQ(executed.status(), api::SUCCESS);
  // The response's output is the action's input.
  EXPECT_TRUE(MessageDifferencer::Equals(executed.output(), input));

  // manual_configuration: the delivery event goes out before the response,
  // also when sending fails.
  SetPublishOutcome(PublishOutcome::kFail);
  service_->Clear();
  EXPECT_EQ(agent_->HandleAction(Action(id, "manual_configuration", "m1")),
            mqttlink::ErrPublishing);
  ASSERT_EQ(service_->Events().size(), 1u);
  EXPECT_EQ(EventValue(service_->Events()[0]).struct_value().fields().at("reason").string_value(),
            "publish-failed");
  ASSERT_EQ(service_->ActionResponses().size(), 1u);
  // The log line carries the thing, the action name, the action id and the error.
  EXPECT_EQ(
      log_.With("Error while processing action").back().fields,
      R"({"thing-id": 100, "action": "manual_configuration", "action-id": "m1", "err": "publish-failed"})");
}

TEST_F(AgentTest, EraseLogicResetsTheConfiguredLogic) {
  Value logic;
  (*logic.mutable_struct_value()->mutable_fields())["no_logic"] =
      TextValue("no logic configured yet");
  thing_logic_ = logic;
  Start();
  // Registered with configured_logic in the gateway's answer.
  uint64_t id = Register({"A1"}, {tessilv2::CH8_DUP_M12});
  service_->Clear();
  // erase_logic publishes a logic image, stores the default configured logic and reports it to the
  // gateway.
  ASSERT_TRUE(agent_->HandleAction(Action(id, "erase_logic", "e1")).ok());
  EXPECT_EQ(PublishedTopics().back(), "/tsl4v2/A1/logicimage");
  auto updates = service_->PropertyUpdates();
  ASSERT_EQ(updates.size(), 1u);
  EXPECT_EQ(updates[0].deltas[0].Name, "configured_logic");
  EXPECT_TRUE(MessageDifferencer::Equals(agentkit::ToValue(updates[0].deltas[0].Value),
                                         device::CreateDefaultConfiguredLogic()));
  api::ActionExecuted executed;
  ASSERT_TRUE(executed.ParseFromString(service_->ActionResponses()[0].actionexecuted()));
  EXPECT_EQ(executed.status(), api::SUCCESS);
  // Absent input, absent output (the response builder writes it as null).
  EXPECT_TRUE(!executed.has_output() || executed.output().has_null_value());
}

// ---------------------------------------------------------------------------
// Close while tasks are at work

TEST_F(AgentTest, CloseWhileARegistrationWaitsOnTheGateway) {
  Start();
  std::mutex gate_mu;
  std::condition_variable gate_cv;
  bool entered = false, release = false;
  service_->SetResponder([&](const CommandRequest& req) {
    if (req.type() == CommandRequest::CREATE_THING) {
      std::unique_lock lock(gate_mu);
      entered = true;
      gate_cv.notify_all();
      gate_cv.wait(lock, [&] { return release; });
    }
    return Gateway(req);
  });
  agent_->HandleRegistrations(RegistrationPayload({"A1"}, {tessilv2::CH8_DI_M12}));
  {
    std::unique_lock lock(gate_mu);
    ASSERT_TRUE(gate_cv.wait_for(lock, 10s, [&] { return entered; }));
  }
  // Closes while the old flow is waiting in CREATE_THING.
  ASSERT_TRUE(agent_->Close().ok());
  EXPECT_EQ(agent_->registry(), nullptr);
  // A new life starts while the old flow still waits.
  ASSERT_TRUE(agent_->Initialize(ctx_, service_).ok());
  {
    std::lock_guard lock(gate_mu);
    release = true;
  }
  gate_cv.notify_all();
  Idle();
  // The old flow ended quietly: nothing reached the new registry, no
  // property was created and no state was sent.
  EXPECT_TRUE(agent_->registry()->All().empty());
  for (const auto& c : service_->SyncCalls()) {
    EXPECT_NE(c.request.type(), CommandRequest::CREATE_PROPERTY);
  }
  EXPECT_TRUE(service_->ThingStates().empty());
}

}  // namespace
}  // namespace agent
