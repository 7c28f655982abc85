// The gateway simulator as an agent and an API user see it: a real gRPC
// server and HTTP server on loopback, driven by a gRPC client of our own.

#include "gateway_sim.h"

#include <gmock/gmock.h>
#include <google/protobuf/util/message_differencer.h>
#include <gtest/gtest.h>
#include <httplib.h>

#include <algorithm>
#include <fstream>
#include <future>
#include <nlohmann/json.hpp>

#include "child_process.h"
#include "sim_agent_client.h"

namespace {

using e2e::JsonStruct;
using e2e::JsonValue;
using e2e::SimAgentClient;
using gateway::CommandRequest;
using google::protobuf::util::MessageDifferencer;
using nlohmann::json;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// The identity the simulator is started with; a client must present this id together with kToken,
// and any other pair, including a known id with an empty token, is refused with UNAUTHENTICATED.
constexpr char kAgentId[] = "agent-7";
constexpr char kToken[] = "t0ken-for-tests";

// A thing description as the agent sends it: "@type" becomes the thing's type list and the
// remaining keys its attributes. The "configuration" object is returned as the thing's Config.
// Several tests depend on its values: firmware 2.0.0, interval 1000, identifiers A1 and B2, and
// two modules.
const char* kDescription = R"json({
  "@type": ["vimo.dozazavuduva"],
  "title": "Vimo: Dozazavuduva (A1)",
  "description": "VIMO Tessil Mobile",
  "configuration": {"firmware": "2.0.0", "interval": 1000, "auto.delivery": true,
                    "identifiers": ["A1", "B2"], "modules": ["CH8_DI_M12", "CH8_DO_M12"]}})json";

// Result of one HTTP call. It keeps status 0, an empty content type and a null body when no
// response arrived at all.
struct HttpAnswer {
  int status = 0;
  json body;
  std::string content_type;
};

class GatewaySimTest : public ::testing::Test {
 protected:
  // Every test begins with a running simulator and both clients; StateSurvivesARestart calls
  // StopSim and StartSim again to restart against the same state file.
  void SetUp() override { StartSim(); }

  void StartSim() {
    gatewaysim::GatewaySimOptions options;
    // Port 0 for both servers; the test reads the real addresses back through GrpcAddress() and
    // http_port() after Start, so the two calls must stay in this order.
    options.grpc_port = 0;
    options.http_port = 0;
    options.credentials = {kAgentId, kToken};
    // The state file sits in the fixture's temporary directory, so a restart inside one test finds
    // the earlier state and separate tests never share it.
    options.state_file = dir_.File("state.json");
    options.save_interval = std::chrono::milliseconds(50);
    // These 5 s bounds limit how long a forwarded HTTP call waits for the agent's ack or action
    // response, so a test that never answers fails in seconds.
    options.ack_timeout = std::chrono::seconds(5);
    options.action_wait = std::chrono::seconds(5);
    sim_ = std::make_unique<gatewaysim::GatewaySim>(options);
    ASSERT_FALSE(sim_->Start());
    agent_ =
        std::make_unique<SimAgentClient>(sim_->GrpcAddress(), e2e::AgentIdentity{kAgentId, kToken});
    http_ = std::make_unique<httplib::Client>("127.0.0.1", sim_->http_port());
    // The read timeout is set well above the simulator's 5 s waits, so a request that waits on the
    // agent ends with the simulator's own answer and not a client-side timeout.
    http_->set_read_timeout(30, 0);
  }

  // Drops both clients before stopping and destroying the simulator. Afterwards sim_, agent_ and
  // http_ are null until StartSim runs again.
  void StopSim() {
    agent_.reset();
    http_.reset();
    sim_->Stop();
    sim_.reset();
  }

  // Creates a thing like the agent does, plus channel properties.
  uint64_t CreateThing(const char* description = kDescription) {
    std::vector<gateway::AgentCommand> answer;
    auto desc = JsonStruct(description);
    // EXPECT rather than ASSERT, because ASSERT cannot be used in a function that returns a value.
    // On failure the function returns id 0, which later calls then use as their thing id.
    EXPECT_TRUE(
        agent_
            ->SyncRequest(SimAgentClient::Request(CommandRequest::CREATE_THING, 0, "", &desc),
                          &answer)
            .ok());
    EXPECT_FALSE(answer.empty());
    // The first command of a CREATE_THING answer is the Thing, carrying the new id; in a fresh
    // simulator the first id is 1.
    return answer.empty() ? 0 : answer.front().thing().id().thingid();
  }

  void CreateProperty(uint64_t thing, const std::string& name, const std::string& payload) {
    std::vector<gateway::AgentCommand> answer;
    auto p = JsonStruct(payload);
    ASSERT_TRUE(
        agent_
            ->SyncRequest(SimAgentClient::Request(CommandRequest::CREATE_PROPERTY, thing, name, &p),
                          &answer)
            .ok());
    // A successful property creation answers with exactly one Property; a refusal would arrive as
    // a single command carrying an ERROR communication status, which the has_property check
    // rejects.
    ASSERT_EQ(answer.size(), 1u);
    ASSERT_TRUE(answer[0].has_property()) << answer[0].DebugString();
  }

  // A thing with a read-only input, a writable output and CSQ.
  uint64_t CreateDevice() {
    // The resulting thing has a read-only input (module_0.channel_0), a writable boolean output
    // (module_1.channel_3) and the int32 CSQ. Later tests write to the output and expect writes to
    // the input to be refused.
    const uint64_t id = CreateThing();
    CreateProperty(id, "module_0.channel_0",
                   R"({"name": "module_0.channel_0", "type": "boolean", "readOnly": true,
                       "module": "CH8_DI_M12", "channelType": "INPUT"})");
    CreateProperty(id, "module_1.channel_3",
                   R"({"name": "module_1.channel_3", "type": "boolean", "readOnly": false,
                       "module": "CH8_DO_M12", "channelType": "OUTPUT"})");
    CreateProperty(id, "CSQ",
                   R"({"name": "CSQ", "type": "int32", "readOnly": true, "module": "Gateway",
                       "channelType": "INPUT", "title": "Quality signal"})");
    return id;
  }

  // Sends a single HTTP request and collects status, Content-Type and parsed body. Any method
  // other than GET, POST or PUT is sent as DELETE.
  HttpAnswer Do(const std::string& method, const std::string& path, const std::string& body = "",
                const std::string& content_type = "application/json",
                const httplib::Headers& headers = {}) {
    auto send = [&]() -> httplib::Result {
      if (method == "GET") return http_->Get(path.c_str(), headers);
      if (method == "POST") return http_->Post(path.c_str(), headers, body, content_type.c_str());
      if (method == "PUT") return http_->Put(path.c_str(), headers, body, content_type.c_str());
      return http_->Delete(path.c_str(), headers);
    };
    httplib::Result r = send();
    HttpAnswer out;
    // No response came (for example, the connection failed), so the zeroed answer is returned.
    if (!r) return out;
    out.status = r->status;
    out.content_type = r->get_header_value("Content-Type");
    // With exceptions disabled, a body that is not JSON becomes a discarded value rather than
    // throwing; checks such as is_object() then fail instead of aborting the test.
    out.body = json::parse(r->body, nullptr, false);
    return out;
  }

  // Runs an API call that needs the agent's answer while the test answers.
  std::future<HttpAnswer> DoAsync(const std::string& method, const std::string& path,
                                  const std::string& body = "") {
    // Strings are captured by copy, so the task never depends on the caller's arguments staying
    // alive. This is needed because the simulator holds the HTTP call until the agent acks, and
    // the test thread must play the agent (Next, Ack) in the meantime; a blocking Do would just
    // wait out ack_timeout.
    return std::async(std::launch::async, [=, this] { return Do(method, path, body); });
  }

  // Declared first so it is destroyed last, after the simulator that writes its state file into
  // it.
  e2e::TempDir dir_;
  std::unique_ptr<gatewaysim::GatewaySim> sim_;
  std::unique_ptr<SimAgentClient> agent_;
  std::unique_ptr<httplib::Client> http_;
};

TEST_F(GatewaySimTest, RefusesCallsWithoutTheAgentsIdentity) {
  struct Case {
    std::string id;
    std::string token;
  };
  // Four bad identities: both empty, wrong token, unknown id, empty token. Each one makes three
  // calls (value update, sync request, stream), so 4 × 3 = 12 refused calls are expected below.
  for (const Case& c :
       {Case{"", ""}, Case{kAgentId, "wrong"}, Case{"agent-8", kToken}, Case{kAgentId, ""}}) {
    SCOPED_TRACE(c.id + "/" + c.token);
    SimAgentClient intruder(sim_->GrpcAddress(), {c.id, c.token});
    api::Ack ack;
    EXPECT_EQ(intruder.ValueUpdate(gateway::Update(), &ack).error_code(),
              grpc::StatusCode::UNAUTHENTICATED);
    std::vector<gateway::AgentCommand> answer;
    auto desc = JsonStruct(kDescription);
    EXPECT_EQ(intruder
                  .SyncRequest(SimAgentClient::Request(CommandRequest::CREATE_THING, 0, "", &desc),
                               &answer)
                  .error_code(),
              grpc::StatusCode::UNAUTHENTICATED);
    // The stream opens on the client side, yet delivers nothing within 2 s; its final status then
    // reports the refusal.
    intruder.OpenStream();
    EXPECT_FALSE(intruder.Next(std::chrono::seconds(2)).has_value());
    EXPECT_EQ(intruder.CloseStream().error_code(), grpc::StatusCode::UNAUTHENTICATED);
  }
  // None of the refused CREATE_THING requests added a thing.
  EXPECT_EQ(sim_->model().Size(), 0u);
  auto agent = Do("GET", "/api/agent");
  // No accepted stream was ever opened, so the agent is not reported as connected.
  EXPECT_EQ(agent.body["connected"], false);
  EXPECT_EQ(agent.body["counters"]["refusedCalls"], 12);
}

TEST_F(GatewaySimTest, CreateThingAnswersWithThingStaticPropertiesAndConfig) {
  std::vector<gateway::AgentCommand> answer;
  auto desc = JsonStruct(kDescription);
  ASSERT_TRUE(agent_
                  ->SyncRequest(SimAgentClient::Request(CommandRequest::CREATE_THING, 0, "", &desc),
                                &answer)
                  .ok());
  // Expected order: the Thing, then the two static properties channel_status and configured_logic,
  // then the Config.
  ASSERT_EQ(answer.size(), 4u);
  ASSERT_TRUE(answer[0].has_thing());
  EXPECT_EQ(answer[0].thing().id().thingid(), 1u);
  EXPECT_EQ(answer[0].thing().id().name(), "");
  EXPECT_THAT(answer[0].thing().type(), ElementsAre("vimo.dozazavuduva"));
  // The attributes equal the whole description minus "@type", so "configuration" is also kept
  // among the attributes.
  auto attributes = desc;
  attributes.mutable_fields()->erase("@type");
  EXPECT_TRUE(MessageDifferencer::Equals(answer[0].thing().attributes(), attributes));

  ASSERT_TRUE(answer[1].has_property());
  EXPECT_EQ(answer[1].property().id().name(), "channel_status");
  EXPECT_EQ(answer[1].property().type(), 14);
  EXPECT_TRUE(MessageDifferencer::Equals(answer[1].property().value(),
                                         JsonValue(R"({"status": "UNKNOWN"})")));
  ASSERT_TRUE(answer[2].has_property());
  EXPECT_EQ(answer[2].property().id().name(), "configured_logic");
  EXPECT_TRUE(MessageDifferencer::Equals(answer[2].property().value(),
                                         JsonValue(R"({"no_logic": "no logic configured yet"})")));
  // The Config carries the description's "configuration" object unchanged, addressed to the new
  // thing.
  ASSERT_TRUE(answer[3].has_config());
  EXPECT_EQ(answer[3].config().id().thingid(), 1u);
  EXPECT_TRUE(MessageDifferencer::Equals(answer[3].config().value(),
                                         desc.fields().at("configuration").struct_value()));

  // The next thing gets the next id; a thing of another type without a
  // configuration gets neither static properties nor a Config.
  answer.clear();
  // Has neither "configuration" nor the first description's type, so the answer is the Thing
  // alone; its id 2 shows ids keep counting across types.
  auto other = JsonStruct(R"({"@type": ["other.type"], "title": "x"})");
  ASSERT_TRUE(agent_
                  ->SyncRequest(
                      SimAgentClient::Request(CommandRequest::CREATE_THING, 0, "", &other), &answer)
                  .ok());
  ASSERT_EQ(answer.size(), 1u);
  EXPECT_EQ(answer[0].thing().id().thingid(), 2u);
}

TEST_F(GatewaySimTest, PropertyAndThingRequestsChangeTheModel) {
  const uint64_t id = CreateThing();
  std::vector<gateway::AgentCommand> answer;
  auto created = JsonStruct(R"({"name": "module_0.channel_0", "type": "boolean", "readOnly": true,
                                "module": "CH8_DI_M12", "channelType": "INPUT",
                                "title": "MOD 0 - DI M12 - CH 0"})");
  ASSERT_TRUE(agent_
                  ->SyncRequest(SimAgentClient::Request(CommandRequest::CREATE_PROPERTY, id,
                                                        "module_0.channel_0", &created),
                                &answer)
                  .ok());
  ASSERT_EQ(answer.size(), 1u);
  // "name" and "type" are moved out of the attributes into the property's id and type fields,
  // while other keys such as channelType stay as attributes.
  const gateway::Property& p = answer[0].property();
  EXPECT_EQ(p.id().thingid(), id);
  EXPECT_EQ(p.id().name(), "module_0.channel_0");
  EXPECT_EQ(p.type(), 10);
  EXPECT_EQ(p.attributes().fields().count("name"), 0u);
  EXPECT_EQ(p.attributes().fields().count("type"), 0u);
  EXPECT_EQ(p.attributes().fields().at("channelType").string_value(), "INPUT");
  // A newly created property has no value until a delta arrives.
  EXPECT_FALSE(p.has_value());

  // Refusals come as a communication status ERROR carrying the reason.
  struct Refusal {
    CommandRequest request;
    std::string message;
  };
  // Each request below fails in the model but not in gRPC: SyncRequest returns OK and the answer
  // is a single ERROR status whose msg is the reason. Thing 99 does not exist, and CREATE_THING
  // without a description is refused.
  auto bad_type = JsonStruct(R"({"name": "x", "type": "decimal"})");
  auto good = JsonStruct(R"({"name": "x", "type": "int32"})");
  const std::vector<Refusal> refusals = {
      {SimAgentClient::Request(CommandRequest::CREATE_PROPERTY, id, "x", &bad_type),
       "property x: unknown data type decimal"},
      {SimAgentClient::Request(CommandRequest::CREATE_PROPERTY, 99, "x", &good),
       "thing 99 not found"},
      {SimAgentClient::Request(CommandRequest::DELETE_PROPERTY, id, "nope", nullptr),
       "property nope not found on thing 1"},
      {SimAgentClient::Request(CommandRequest::CREATE_THING, 0, "", nullptr),
       "thing description missing"},
  };
  for (const Refusal& r : refusals) {
    SCOPED_TRACE(r.message);
    answer.clear();
    ASSERT_TRUE(agent_->SyncRequest(r.request, &answer).ok());
    ASSERT_EQ(answer.size(), 1u);
    EXPECT_EQ(answer[0].communicationstatus().status(), gateway::ComState::ERROR);
    EXPECT_EQ(answer[0].communicationstatus().msg(), r.message);
  }

  answer.clear();
  ASSERT_TRUE(agent_
                  ->SyncRequest(SimAgentClient::Request(CommandRequest::DELETE_PROPERTY, id,
                                                        "module_0.channel_0", nullptr),
                                &answer)
                  .ok());
  // A successful DELETE_PROPERTY answers with no command at all.
  EXPECT_TRUE(answer.empty());

  answer.clear();
  // A partial configuration is merged into the stored one: only firmware changes, and interval and
  // modules keep their earlier values.
  auto update = JsonStruct(R"({"configuration": {"firmware": "2.1.0"}})");
  ASSERT_TRUE(
      agent_
          ->SyncRequest(SimAgentClient::Request(CommandRequest::UPDATE_THING, id, "", &update),
                        &answer)
          .ok());
  // The merged Config is the second of the two commands returned.
  ASSERT_EQ(answer.size(), 2u);
  const auto& config = answer[1].config().value().fields();
  EXPECT_EQ(config.at("firmware").string_value(), "2.1.0");
  EXPECT_EQ(config.at("interval").number_value(), 1000);  // the rest is kept
  EXPECT_EQ(config.at("modules").list_value().values_size(), 2);

  // DELETE_THING goes through AsyncRequest, which answers with an Ack rather than commands.
  // Deleting the same thing a second time fails and names the missing id 1.
  api::Ack ack;
  ASSERT_TRUE(agent_
                  ->AsyncRequest(
                      SimAgentClient::Request(CommandRequest::DELETE_THING, id, "", nullptr), &ack)
                  .ok());
  EXPECT_EQ(ack.status(), api::SUCCESS);
  ASSERT_TRUE(agent_
                  ->AsyncRequest(
                      SimAgentClient::Request(CommandRequest::DELETE_THING, id, "", nullptr), &ack)
                  .ok());
  EXPECT_EQ(ack.status(), api::FAILURE);
  EXPECT_EQ(ack.msg(), "thing 1 not found");
}

TEST_F(GatewaySimTest, ValuesEventsAndStatesShowInTheApi) {
  const uint64_t id = CreateDevice();
  gateway::Update update;
  *update.add_deltas() = SimAgentClient::Delta(id, "CSQ", e2e::NumberValue(17), 1700000000123);
  *update.add_deltas() = SimAgentClient::Delta(id, "module_0.channel_0", e2e::BoolValue(true), 0);
  *update.add_deltas() = SimAgentClient::Delta(id, "nope", e2e::BoolValue(true), 0);
  // Three deltas, one naming an unknown property. The ack is FAILURE with "1 of 3 deltas not
  // stored", but the other two are still stored, as the values of CSQ (17) and the input (true)
  // later show.
  api::Ack ack;
  ASSERT_TRUE(agent_->ValueUpdate(update, &ack).ok());
  EXPECT_EQ(ack.status(), api::FAILURE);
  EXPECT_EQ(ack.msg(), "1 of 3 deltas not stored: 1/nope: property not found");

  // Becomes the thing's lastEvent, shown below.
  ASSERT_TRUE(agent_
                  ->Event(SimAgentClient::Trigger(id, "configuration_delivery",
                                                  JsonValue(R"({"status": "SUCCESS"})"), 5),
                          &ack)
                  .ok());
  EXPECT_EQ(ack.status(), api::SUCCESS);
  // A state event sets the thing's state status and reason. Although it comes after
  // configuration_delivery, lastEvent below still shows configuration_delivery.
  ASSERT_TRUE(agent_
                  ->Event(SimAgentClient::Trigger(id, "state", JsonValue(R"({"status": "warning",
                                                                  "reason": "write request error: publish-failed"})"),
                                                  6),
                          &ack)
                  .ok());
  // An event for an unknown thing (42) is acked FAILURE.
  ASSERT_TRUE(
      agent_->Event(SimAgentClient::Trigger(42, "state", JsonValue(R"({"status": "x"})"), 6), &ack)
          .ok());
  EXPECT_EQ(ack.status(), api::FAILURE);
  EXPECT_EQ(ack.msg(), "thing 42 not found");

  // values=true adds a values map to each listed thing; a property that never received a delta is
  // listed with null.
  auto list = Do("GET", "/api/things?values=true");
  ASSERT_EQ(list.status, 200);
  EXPECT_EQ(list.content_type, "application/json");
  ASSERT_EQ(list.body["things"].size(), 1u);
  const json& t = list.body["things"][0];
  EXPECT_EQ(t["id"], id);
  EXPECT_EQ(t["state"]["status"], "warning");
  EXPECT_EQ(t["state"]["reason"], "write request error: publish-failed");
  // Identifiers, modules and interval are lifted from the stored configuration to the top level of
  // the thing.
  EXPECT_EQ(t["identifiers"], json({"A1", "B2"}));
  EXPECT_EQ(t["modules"], json({"CH8_DI_M12", "CH8_DO_M12"}));
  EXPECT_EQ(t["interval"], 1000);
  EXPECT_EQ(t["lastEvent"]["name"], "configuration_delivery");
  EXPECT_EQ(t["lastEvent"]["value"], json({{"status", "SUCCESS"}}));
  EXPECT_EQ(t["values"]["CSQ"], 17);
  EXPECT_EQ(t["values"]["module_0.channel_0"], true);
  EXPECT_EQ(t["values"]["module_1.channel_3"], nullptr);

  // The single-thing view lists properties sorted by name: "CSQ" comes before lowercase names, and
  // static and channel properties are mixed together.
  auto one = Do("GET", "/api/things/" + std::to_string(id));
  ASSERT_EQ(one.status, 200);
  std::vector<std::string> names;
  for (const auto& p : one.body["properties"]) names.push_back(p["name"]);
  EXPECT_THAT(names, ElementsAre("CSQ", "channel_status", "configured_logic", "module_0.channel_0",
                                 "module_1.channel_3"));
  const json& csq = one.body["properties"][0];
  EXPECT_EQ(csq["value"], 17);
  // "updated" is the timestamp carried by the delta, not the time it arrived.
  EXPECT_EQ(csq["updated"], 1700000000123);
  EXPECT_EQ(csq["dataType"], "int32");
  EXPECT_EQ(csq["attributes"]["title"], "Quality signal");
  // Newest first, so the latest stored event (the state event) comes first; the refused event for
  // thing 42 is absent.
  EXPECT_EQ(one.body["events"][0]["name"], "state");  // newest first
}

TEST_F(GatewaySimTest, AnnouncesThingsToEveryNewStream) {
  const uint64_t id = CreateDevice();
  gateway::Update update;
  *update.add_deltas() = SimAgentClient::Delta(id, "CSQ", e2e::NumberValue(21), 9);
  api::Ack ack;
  ASSERT_TRUE(agent_->ValueUpdate(update, &ack).ok());

  // Opening a stream triggers an announcement: every thing, then its properties in name order,
  // then its Config.
  agent_->OpenStream();
  auto announced = agent_->ReadAnnouncement();
  std::vector<std::string> kinds;
  for (const auto& cmd : announced) {
    if (cmd.has_thing()) kinds.push_back("thing " + std::to_string(cmd.thing().id().thingid()));
    if (cmd.has_property()) kinds.push_back("property " + cmd.property().id().name());
    if (cmd.has_config()) kinds.push_back("config " + std::to_string(cmd.config().id().thingid()));
  }
  EXPECT_THAT(kinds, ElementsAre("thing 1", "property CSQ", "property channel_status",
                                 "property configured_logic", "property module_0.channel_0",
                                 "property module_1.channel_3", "config 1"));
  // The announced CSQ property carries the value from the update sent before the stream opened.
  EXPECT_EQ(announced[1].property().value().number_value(), 21);  // with its latest value
  // connected is polled, since it need not be set yet when the announcement has been read.
  EXPECT_TRUE(e2e::WaitUntil([&] { return Do("GET", "/api/agent").body["connected"] == true; },
                             std::chrono::seconds(5)));

  // A reconnecting agent takes over: the old stream ends, the new one gets
  // the announcement.
  SimAgentClient second(sim_->GrpcAddress(), {kAgentId, kToken});
  // Same identity on a new stream: it receives a full announcement of the same size, and the first
  // client's stream is ended.
  second.OpenStream();
  EXPECT_EQ(second.ReadAnnouncement().size(), announced.size());
  EXPECT_TRUE(e2e::WaitUntil([&] { return agent_->StreamEnded(); }, std::chrono::seconds(5)));
}

TEST_F(GatewaySimTest, WriteGoesToTheAgentAndAnswersWithItsAck) {
  const uint64_t id = CreateDevice();
  const std::string path = "/api/things/" + std::to_string(id) + "/write";
  // With no open stream the write cannot be delivered, so it is answered 503 immediately.
  EXPECT_EQ(Do("POST", path, R"({"property": "module_1.channel_3", "value": true})").status, 503);

  agent_->OpenStream();
  agent_->ReadAnnouncement();
  // The simulator forwards the write as a Write command and holds the HTTP call until the agent
  // acks.
  auto answer = DoAsync("POST", path, R"({"property": "module_1.channel_3", "value": true})");
  auto cmd = agent_->Next();
  ASSERT_TRUE(cmd && cmd->has_write());
  EXPECT_EQ(cmd->write().id().thingid(), id);
  EXPECT_EQ(cmd->write().id().name(), "module_1.channel_3");
  EXPECT_TRUE(cmd->write().value().bool_value());
  // A FAILURE ack still gives HTTP 200: the status shows the write was delivered, and the ack in
  // the body carries the agent's result and message.
  agent_->Ack(api::FAILURE, "publish-failed");
  HttpAnswer a = answer.get();
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.body, json::parse(R"({"ack": {"status": "FAILURE", "msg": "publish-failed"}})"));

  answer = DoAsync("POST", path, R"({"property": "module_1.channel_3", "value": false})");
  cmd = agent_->Next();
  ASSERT_TRUE(cmd && cmd->has_write());
  EXPECT_FALSE(cmd->write().value().bool_value());
  // With no arguments, Ack sends SUCCESS.
  agent_->Ack();
  EXPECT_EQ(answer.get().body["ack"]["status"], "SUCCESS");
}

TEST_F(GatewaySimTest, MalformedRequestsAreRefusedWithAJsonError) {
  const uint64_t id = CreateDevice();
  const std::string thing = "/api/things/" + std::to_string(id);
  struct Case {
    std::string method;
    std::string path;
    std::string body;
    std::string content_type;
    int status;
    std::string error;
  };
  const std::string js = "application/json";
  // Each case needs a JSON error body and its exact status. 123456789012345678901 has 21 digits,
  // beyond the range of uint64, and id 0 is refused. A text/plain write gets 400 rather than 503,
  // so the content type is checked before agent availability. An action with an empty JSON body
  // passes validation and reaches the 503.
  const std::vector<Case> cases = {
      {"POST", thing + "/write", R"({"property": "module_1.channel_3", "value": true})",
       "text/plain", 400, "Content-Type: application/json"},
      {"POST", thing + "/write", "{not json", js, 400, "not valid JSON"},
      {"POST", thing + "/write", "[1, 2]", js, 400, "must be a JSON object"},
      {"POST", thing + "/write", "", js, 400, "body missing"},
      {"POST", thing + "/write", R"({"property": "module_1.channel_3"})", js, 400, "value missing"},
      {"POST", thing + "/write", R"({"property": 3, "value": true})", js, 400, "property must be"},
      {"POST", thing + "/write", R"({"property": "module_1.channel_3", "value": 1, "x": 1})", js,
       400, "unknown key \"x\""},
      {"POST", thing + "/write", R"({"property": "module_0.channel_0", "value": true})", js, 400,
       "property module_0.channel_0 is read-only"},
      {"POST", thing + "/write", R"({"property": "module_1.channel_3", "value": "on"})", js, 400,
       "value \"on\" does not fit property module_1.channel_3 of type boolean"},
      {"POST", thing + "/write", R"({"property": "module_9.channel_0", "value": true})", js, 404,
       "property module_9.channel_0 not found on thing 1"},
      {"POST", "/api/things/77/write", R"({"property": "CSQ", "value": 1})", js, 404,
       "thing 77 not found"},
      {"POST", "/api/things/abc/write", "{}", js, 400, "invalid thing id \"abc\""},
      {"POST", "/api/things/0/write", "{}", js, 400, "invalid thing id \"0\""},
      {"POST", "/api/things/123456789012345678901/write", "{}", js, 400, "invalid thing id"},
      {"POST", thing + "/config", "{}", js, 400, "at least one of"},
      {"POST", thing + "/config", R"({"interval": 5})", js, 400, "interval must be"},
      {"POST", thing + "/config", R"({"interval": 1000.5})", js, 400, "interval must be"},
      {"POST", thing + "/config", R"({"auto.delivery": "yes"})", js, 400,
       "auto.delivery must be true or false"},
      {"POST", thing + "/config", R"({"identifiers": []})", js, 400, "identifiers must be"},
      {"POST", thing + "/config", R"({"identifiers": ["a/b"]})", js, 400,
       "identifier \"a/b\" is invalid"},
      {"POST", thing + "/config", R"({"identifiers": ["A", "A"]})", js, 400, "given twice"},
      {"POST", thing + "/config", R"({"modules": ["CH8_DI_M12"]})", js, 400,
       "unknown configuration key \"modules\""},
      {"POST", thing + "/properties/module_1.channel_3", R"({"attributes": {"module": "X"}})", js,
       400, "attribute module describes the hardware"},
      {"POST", thing + "/properties/module_1.channel_3", R"({"attributes": {"deadband": -1}})", js,
       400, "deadband must be"},
      {"POST", thing + "/properties/module_1.channel_3", R"({"value": 1})", js, 400,
       "unknown property key \"value\""},
      {"POST", thing + "/properties/nope", R"({"minimum": 1})", js, 404, "property nope"},
      {"POST", thing + "/actions/bad%20name", "{}", js, 400, "invalid action name"},
      {"POST", thing + "/actions/fota_update?wait=abc", "{}", js, 400, "wait must be"},
      {"POST", thing + "/actions/fota_update", R"({"inptu": 1})", js, 400, "unknown key \"inptu\""},
      {"POST", thing + "/actions/fota_update", "", "text/plain", 400, "application/json"},
      {"GET", "/api/things?values=maybe", "", js, 400, "values must be true or false"},
      {"GET", "/api/nothing", "", js, 404, "no endpoint /api/nothing"},
      {"GET", "/api/things/55", "", js, 404, "thing 55 not found"},
      {"PUT", thing, "{}", js, 405, "method PUT not allowed here (allowed: GET, DELETE)"},
      {"POST", "/api/things", "{}", js, 405, "allowed: GET"},
      {"GET", thing + "/write", "", js, 405, "allowed: POST"},
      // Well-formed, but no agent to take it.
      {"POST", thing + "/write", R"({"property": "module_1.channel_3", "value": true})", js, 503,
       "no agent connected"},
      {"POST", thing + "/actions/fota_update", "", js, 503, "no agent connected"},
  };
  // Every refusal, whatever its status, must be a JSON object with a string "error" containing the
  // expected text.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method + " " + c.path + " " + c.body);
    HttpAnswer a = Do(c.method, c.path, c.body, c.content_type);
    EXPECT_EQ(a.status, c.status);
    EXPECT_EQ(a.content_type, "application/json");
    ASSERT_TRUE(a.body.is_object() && a.body["error"].is_string()) << a.body.dump();
    EXPECT_THAT(a.body["error"].get<std::string>(), HasSubstr(c.error));
  }
}

TEST_F(GatewaySimTest, AnswersOnlyRequestsForALoopbackHost) {
  // Host headers that are not loopback are refused with 403 on any path, including "/".
  EXPECT_EQ(Do("GET", "/api/things", "", "", {{"Host", "evil.example:8080"}}).status, 403);
  EXPECT_EQ(Do("GET", "/", "", "", {{"Host", "rebind.example"}}).status, 403);
  EXPECT_EQ(Do("GET", "/api/things", "", "", {{"Host", "localhost:8080"}}).status, 200);
  EXPECT_EQ(Do("GET", "/api/things", "", "", {{"Host", "[::1]:8080"}}).status, 200);
  // IsLoopbackHost accepts any 127.x address, with or without a port.
  EXPECT_TRUE(gatewaysim::IsLoopbackHost("127.0.0.1"));
  EXPECT_TRUE(gatewaysim::IsLoopbackHost("127.1.2.3:99"));
  // A host name that only begins with a loopback address, or an empty host, is not accepted.
  EXPECT_FALSE(gatewaysim::IsLoopbackHost("127.0.0.1.evil.example"));
  EXPECT_FALSE(gatewaysim::IsLoopbackHost(""));
}

TEST_F(GatewaySimTest, ConfigurationIsKeptOnlyWhenTheAgentAcceptsIt) {
  const uint64_t id = CreateDevice();
  const std::string path = "/api/things/" + std::to_string(id);
  agent_->OpenStream();
  agent_->ReadAnnouncement();

  // The changed configuration goes to the agent as a Config command; it is stored only once the
  // agent accepts it.
  auto answer = DoAsync("POST", path + "/config", R"({"identifiers": ["C3"]})");
  auto cmd = agent_->Next();
  ASSERT_TRUE(cmd && cmd->has_config());
  EXPECT_EQ(cmd->config().value().fields().at("identifiers").list_value().values(0).string_value(),
            "C3");
  agent_->Ack(api::FAILURE, "the main identifier C3 is already used by device id 2");
  EXPECT_EQ(answer.get().body["ack"]["status"], "FAILURE");
  // After the FAILURE ack the stored identifiers are still A1 and B2.
  EXPECT_EQ(Do("GET", path).body["identifiers"], json({"A1", "B2"}));

  // The whole merged configuration is sent, so untouched keys such as firmware and modules travel
  // along with the changes.
  answer = DoAsync("POST", path + "/config", R"({"interval": 2000, "auto.delivery": false})");
  cmd = agent_->Next();
  ASSERT_TRUE(cmd && cmd->has_config());
  // The whole configuration travels, with the changes merged in.
  const auto& fields = cmd->config().value().fields();
  EXPECT_EQ(fields.at("interval").number_value(), 2000);
  EXPECT_FALSE(fields.at("auto.delivery").bool_value());
  EXPECT_EQ(fields.at("firmware").string_value(), "2.0.0");
  EXPECT_EQ(fields.at("modules").list_value().values_size(), 2);
  agent_->Ack();
  EXPECT_EQ(answer.get().status, 200);
  const json thing = Do("GET", path).body;
  // After SUCCESS the API shows the new values; "auto.delivery" is reported as autoDelivery.
  EXPECT_EQ(thing["interval"], 2000);
  EXPECT_EQ(thing["autoDelivery"], false);

  // Channel settings go out as a Property with the changed attributes.
  answer = DoAsync("POST", path + "/properties/module_1.channel_3",
                   R"({"attributes": {"channelType": "OUTPUT", "deadband": 2}, "minimum": 1})");
  // Channel settings go out as a Property command whose attributes are the stored ones merged with
  // the changes.
  cmd = agent_->Next();
  ASSERT_TRUE(cmd && cmd->has_property());
  EXPECT_EQ(cmd->property().attributes().fields().at("deadband").number_value(), 2);
  // The stored module attribute travels unchanged; the request was not allowed to set it (see the
  // 400 case for "module").
  EXPECT_EQ(cmd->property().attributes().fields().at("module").string_value(), "CH8_DO_M12");
  // "minimum" is sent as the property's own field, not as an attribute.
  EXPECT_EQ(cmd->property().minimum().number_value(), 1);
  agent_->Ack();
  EXPECT_EQ(answer.get().body["ack"]["status"], "SUCCESS");
}

TEST_F(GatewaySimTest, ActionWaitsForTheAgentsResponse) {
  const uint64_t id = CreateDevice();
  const std::string path = "/api/things/" + std::to_string(id) + "/actions/";
  agent_->OpenStream();
  agent_->ReadAnnouncement();

  // Logic list used as the action's input; the agent's response echoes it back as output.
  const std::string input = R"({"logic_list": ["module_0.channel_0-(=)-module_1.channel_3"]})";
  auto answer = DoAsync("POST", path + "logic_image", R"({"input": )" + input + "}");
  auto cmd = agent_->Next();
  ASSERT_TRUE(cmd && cmd->has_action());
  EXPECT_EQ(cmd->action().id().thingid(), id);
  EXPECT_EQ(cmd->action().id().name(), "logic_image");
  const std::string action_id = cmd->action().request().action_id();
  // The simulator assigns each action a 16-character id, which the agent must quote in its
  // response.
  EXPECT_EQ(action_id.size(), 16u);
  EXPECT_TRUE(MessageDifferencer::Equals(cmd->action().request().input(), JsonValue(input)));
  // The ack alone does not finish the HTTP call for logic_image: it waits for the ActionResponse
  // below, within action_wait.
  agent_->Ack();
  // The agent answers after acknowledging.
  gateway::ActionResponse response;
  response.mutable_id()->set_thingid(id);
  response.mutable_id()->set_name("logic_image");
  api::ActionExecuted executed;
  executed.set_action_id(action_id);
  executed.set_timestamp(77);
  executed.set_status(api::SUCCESS);
  *executed.mutable_output() = JsonValue(input);
  // The ActionExecuted message is sent as serialized bytes inside the response.
  response.set_actionexecuted(executed.SerializeAsString());
  api::Ack ack;
  ASSERT_TRUE(agent_->ActionResponse(response, &ack).ok());
  EXPECT_EQ(ack.status(), api::SUCCESS);
  // The HTTP answer combines the ack and the action result; "answered" is the agent's timestamp,
  // 77.
  HttpAnswer a = answer.get();
  EXPECT_EQ(a.body["ack"]["status"], "SUCCESS");
  EXPECT_EQ(a.body["action"]["actionId"], action_id);
  EXPECT_EQ(a.body["action"]["status"], "SUCCESS");
  EXPECT_EQ(a.body["action"]["output"], json::parse(input));
  EXPECT_EQ(a.body["action"]["answered"], 77);

  // A refused action ends with the refusal; "connect" is not waited for.
  answer = DoAsync("POST", path + "reboot", "");
  // An action refused in the ack ends with FAILURE, and the ack message becomes the action's
  // output.
  ASSERT_TRUE(agent_->Next().has_value());
  agent_->Ack(api::FAILURE, "action reboot is not supported");
  a = answer.get();
  EXPECT_EQ(a.body["action"]["status"], "FAILURE");
  EXPECT_EQ(a.body["action"]["output"], "action reboot is not supported");

  // For connect the HTTP call returns right after the ack, with the action still pending.
  answer = DoAsync("POST", path + "connect", "{}");
  ASSERT_TRUE(agent_->Next().has_value());
  agent_->Ack();
  EXPECT_EQ(answer.get().body["action"]["status"], "pending");

  auto thing = Do("GET", "/api/things/" + std::to_string(id)).body;
  // All three actions are recorded on the thing, newest first, so logic_image, the oldest, is at
  // index 2.
  ASSERT_EQ(thing["actions"].size(), 3u);
  EXPECT_EQ(thing["actions"][2]["name"], "logic_image");  // newest first
}

TEST_F(GatewaySimTest, DeleteRemovesTheThingAndTellsTheAgent) {
  const uint64_t id = CreateDevice();
  const std::string path = "/api/things/" + std::to_string(id);
  agent_->OpenStream();
  agent_->ReadAnnouncement();
  auto answer = DoAsync("DELETE", path);
  auto cmd = agent_->Next();
  // Deletion reaches the agent as a Delete command addressed by thing id with an empty name.
  ASSERT_TRUE(cmd && cmd->has_delete_());
  EXPECT_EQ(cmd->delete_().id().thingid(), id);
  EXPECT_EQ(cmd->delete_().id().name(), "");
  agent_->Ack();
  // Answered only after the agent's ack, with the ack included in the body.
  EXPECT_EQ(answer.get().body,
            json::parse(R"({"deleted": true, "ack": {"status": "SUCCESS", "msg": ""}})"));
  EXPECT_EQ(Do("GET", path).status, 404);
  // Once the thing is gone, both reading and deleting it again answer 404.
  EXPECT_EQ(Do("DELETE", path).status, 404);
}

TEST_F(GatewaySimTest, StateSurvivesARestart) {
  const uint64_t first = CreateDevice();
  // A second thing (id 2) without properties, so the saved state contains more than one thing.
  CreateThing();
  gateway::Update update;
  *update.add_deltas() = SimAgentClient::Delta(first, "CSQ", e2e::NumberValue(12), 1000);
  api::Ack ack;
  ASSERT_TRUE(agent_->ValueUpdate(update, &ack).ok());
  ASSERT_TRUE(
      agent_
          ->Event(SimAgentClient::Trigger(first, "state", JsonValue(R"({"status": "online"})"), 2),
                  &ack)
          .ok());
  // Snapshot of the API view, compared after the restart to check that values and states come back
  // unchanged.
  const json before = Do("GET", "/api/things?values=true").body;
  StopSim();

  StartSim();
  EXPECT_EQ(Do("GET", "/api/things?values=true").body, before);
  // Ids 1 and 2 were used before the restart, so the next one is 3.
  EXPECT_EQ(CreateThing(), 3u);  // ids are never reused

  // A state file that is not ours stops the start and is left alone.
  StopSim();
  // Unparseable content written over the state file.
  const std::string garbage = "{\"things\": oops";
  {
    std::ofstream out(dir_.File("state.json"));
    out << garbage;
  }
  // Only the settings needed to reach the state file; the other options keep their defaults.
  gatewaysim::GatewaySimOptions options;
  options.grpc_port = 0;
  options.http_port = 0;
  options.credentials = {kAgentId, kToken};
  options.state_file = dir_.File("state.json");
  gatewaysim::GatewaySim broken(options);
  agentkit::Error err = broken.Start();
  // Start fails, names the file and the reason, and leaves the file's bytes untouched.
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(),
            "cannot load state file " + dir_.File("state.json") + ": not valid JSON");
  EXPECT_EQ(e2e::ReadFile(dir_.File("state.json")), garbage);
}

TEST(NaturalLessTest, OrdersNumbersInNamesByValue) {
  std::vector<std::string> names = {"module_10.channel_0", "module_2.channel_10", "CSQ",
                                    "module_2.channel_9", "channel_status"};
  // Runs of digits compare by value, so module_2 sorts before module_10 and channel_9 before
  // channel_10. Uppercase CSQ comes before lowercase channel_status.
  std::sort(names.begin(), names.end(), gatewaysim::NaturalLess());
  EXPECT_THAT(names, ElementsAre("CSQ", "channel_status", "module_2.channel_9",
                                 "module_2.channel_10", "module_10.channel_0"));
}

}  // namespace
