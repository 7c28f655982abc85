// The outbound service against a real gRPC gateway on loopback.

#include "agentkit/rpc/gateway_service.h"

#include <grpcpp/create_channel.h>
#include <grpcpp/security/credentials.h>
#include <gtest/gtest.h>

#include <thread>

#include "agentkit/rpc/status_error.h"
#include "agentkit/utils/clock.h"
#include "fakes/fake_gateway.h"
#include "rpc_test_support.h"

namespace agentkit {
namespace {

using namespace std::chrono_literals;
using rpctest::RecordingAgent;

// Parses a delta or trigger payload as ValueUpdated. A parse failure is recorded as a test
// failure, and whatever was parsed is returned.
api::ValueUpdated Decode(const std::string& bytes) {
  api::ValueUpdated v;
  EXPECT_TRUE(v.ParseFromString(bytes));
  return v;
}

// client_ is bound to run_ and main_ without calling initialize(), and service_ sends its calls
// through it. TearDown cancels main_, which is run_'s parent.
class GatewayServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    channel_ = grpc::CreateChannel(gateway_.Address(), grpc::InsecureChannelCredentials());
    ASSERT_TRUE(channel_->WaitForConnected(std::chrono::system_clock::now() + 10s));
    main_ = Context::WithCancel(Context::Background());
    run_ = Context::WithCancel(main_);
    Config config;
    config.Id = "agent-1";
    config.Type = "tessil.mobile";
    config.Token = "secret";
    client_ = grpcClient::newGrpcClient(CallMetadata::FromConfig(config),
                                        std::make_shared<RecordingAgent>(), channel_, config.Token);
    client_->bind(run_, main_);
    service_->SetClient(client_);
  }

  void TearDown() override { main_->Cancel(); }

  // The status the connection's first failed call reported, if any.
  std::optional<grpc::Status> Reported() { return client_->communicationErrors()->TryTake(); }

  fakes::FakeGateway gateway_;
  std::shared_ptr<grpc::Channel> channel_;
  ContextPtr main_;
  ContextPtr run_;
  GrpcClientPtr client_;
  std::shared_ptr<gatewayService> service_ = std::make_shared<gatewayService>();
};

// With no client set, every asynchronous send returns a token that fails with "no gateway
// connection". The synchronous request returns ErrNoGatewayConnection.
TEST(GatewayServiceNoConnectionTest, EverySendFailsClearly) {
  gatewayService service;
  const std::vector<std::pair<const char*, WaitTokenPtr>> tokens = {
      {"UpdatePropertyValue", service.UpdatePropertyValue(1, {{"CSQ", 3}})},
      {"ConfirmPropertyWrite", service.ConfirmPropertyWrite(1, {{"CSQ", 3}})},
      {"TriggerEvent", service.TriggerEvent(1, "e", "v")},
      {"UpdateThingState", service.UpdateThingState(1, "online")},
      {"ResponseToAction", service.ResponseToAction(gateway::ActionResponse())},
      {"ASynchronousRequestCommand", service.ASynchronousRequestCommand({})},
  };
  for (const auto& [name, token] : tokens) {
    const api::Ack ack = token->Wait(1s);
    EXPECT_EQ(ack.status(), api::FAILURE) << name;
    EXPECT_EQ(ack.msg(), "no gateway connection") << name;
  }
  const auto sync = service.SynchronousRequestCommand({}, 1s);
  ASSERT_FALSE(sync.ok());
  EXPECT_EQ(sync.error(), ErrNoGatewayConnection);
}

TEST_F(GatewayServiceTest, UpdatesWithoutNamedDeltasAreRejectedWithoutSending) {
  // An empty name leaves no named delta, so the token is REJECTED. An empty Update and an empty
  // confirmation are treated the same way.
  const api::Ack by_name = service_->UpdatePropertyValue(1, {{"", 3}})->Wait(1s);
  EXPECT_EQ(by_name.status(), api::REJECTED);
  EXPECT_EQ(by_name.msg(), "no deltas to transmit");
  const api::Ack empty = service_->UpdateValue(gateway::Update())->Wait(1s);
  EXPECT_EQ(empty.status(), api::REJECTED);
  EXPECT_EQ(empty.msg(), "no deltas to transmit");
  EXPECT_EQ(service_->ConfirmPropertyWrite(1, {})->Wait(1s).status(), api::REJECTED);
  // None of the rejected calls reached the gateway.
  EXPECT_TRUE(gateway_.Calls().empty());
}

TEST_F(GatewayServiceTest, PropertyValuesCarryTheirTimestampsOrNow) {
  const int64_t before = UnixMilli();
  // Four deltas go in and three come out, because the unnamed one is dropped. Timestamps of 0 and
  // -3 are replaced by the send time, so they fall between before and after; 1234 is kept as
  // given.
  const api::Ack ack = service_
                           ->UpdatePropertyValue(7, {{"module_0.channel_0", 1, 0},
                                                     {"", 9, 5},
                                                     {"CSQ", 2.5, 1234},
                                                     {"module_0.channel_1", true, -3}})
                           ->Wait(10s);
  const int64_t after = UnixMilli();
  EXPECT_EQ(ack.status(), api::SUCCESS);
  const auto updates = gateway_.Updates();
  ASSERT_EQ(updates.size(), 1u);
  const auto& deltas = updates[0].deltas();
  ASSERT_EQ(deltas.size(), 3);
  EXPECT_EQ(deltas[0].id().thingid(), 7u);
  EXPECT_EQ(deltas[0].id().name(), "module_0.channel_0");
  // Property value updates are marked READ.
  EXPECT_EQ(deltas[0].type(), gateway::Delta::READ);
  const auto first = Decode(deltas[0].value());
  EXPECT_GE(first.timestamp(), before);
  EXPECT_LE(first.timestamp(), after);
  EXPECT_EQ(first.value().number_value(), 1);

  EXPECT_EQ(deltas[1].id().name(), "CSQ");
  EXPECT_EQ(Decode(deltas[1].value()).timestamp(), 1234);
  EXPECT_EQ(Decode(deltas[1].value()).value().number_value(), 2.5);

  const auto negative = Decode(deltas[2].value());
  EXPECT_GE(negative.timestamp(), before);
  EXPECT_TRUE(negative.value().bool_value());

  // ConfirmPropertyWrite goes the same way but marks its delta WROTE. It is the second update, at
  // index 1.
  ASSERT_EQ(service_->ConfirmPropertyWrite(7, {{"CSQ", 4}})->Wait(10s).status(), api::SUCCESS);
  EXPECT_EQ(gateway_.Updates().at(1).deltas(0).type(), gateway::Delta::WROTE);
}

TEST_F(GatewayServiceTest, EventsAndThingStates) {
  const int64_t before = UnixMilli();
  ASSERT_EQ(service_->TriggerEvent(3, "configuration_delivery", "sent")->Wait(10s).status(),
            api::SUCCESS);

  struct Case {
    const char* name;
    std::vector<StateOption> options;
    std::string reason;
  };
  // Every state trigger carries a struct with exactly a status and a reason. WithReason formats
  // its text. A later WithError with an empty error leaves that reason in place, while a non-empty
  // error replaces it with the error's message. With no options the reason is empty.
  const std::vector<Case> cases = {
      {"no option", {}, ""},
      {"reason, then no error",
       {WithReason("MQTT {}: {}", "link", "lost"), WithError({})},
       "MQTT link: lost"},
      {"reason, then an error",
       {WithReason("MQTT {}: {}", "link", "lost"), WithError(Error::New("broken pipe"))},
       "broken pipe"},
  };
  for (const auto& c : cases) {
    ASSERT_EQ(service_->UpdateThingState(3, "offline", c.options)->Wait(10s).status(), api::SUCCESS)
        << c.name;
  }
  const int64_t after = UnixMilli();

  const auto triggers = gateway_.Triggers();
  // One event trigger plus one state trigger for each case.
  ASSERT_EQ(triggers.size(), 1 + cases.size());
  EXPECT_EQ(triggers[0].id().thingid(), 3u);
  EXPECT_EQ(triggers[0].id().name(), "configuration_delivery");
  const auto event = Decode(triggers[0].value());
  EXPECT_EQ(event.value().string_value(), "sent");
  EXPECT_GE(event.timestamp(), before);
  EXPECT_LE(event.timestamp(), after);
  for (size_t i = 0; i < cases.size(); ++i) {
    const auto& t = triggers[1 + i];
    EXPECT_EQ(t.id().name(), "state");
    const auto state = Decode(t.value());
    EXPECT_GE(state.timestamp(), before);
    EXPECT_LE(state.timestamp(), after);
    const auto& fields = state.value().struct_value().fields();
    ASSERT_EQ(fields.size(), 2u) << cases[i].name;
    EXPECT_EQ(fields.at("status").string_value(), "offline");
    EXPECT_EQ(fields.at("reason").string_value(), cases[i].reason) << cases[i].name;
  }
}

TEST_F(GatewayServiceTest, RepliesAndMetadataOfEveryKindOfCall) {
  api::Ack accepted;
  accepted.set_status(api::SUCCESS);
  accepted.set_msg("accepted");
  // The gateway's reply to action responses now carries a message, and the token must pass it back
  // unchanged.
  gateway_.SetAck(fakes::Method::kSendActionResponse, accepted);

  gateway::ActionResponse response;
  response.mutable_id()->set_thingid(4);
  response.mutable_id()->set_name("connect");
  const api::Ack ack = service_->ResponseToAction(response)->Wait(10s);
  EXPECT_EQ(ack.status(), api::SUCCESS);
  EXPECT_EQ(ack.msg(), "accepted");
  gateway::CommandRequest request;
  request.set_type(gateway::CommandRequest::DELETE_THING);
  EXPECT_EQ(service_->ASynchronousRequestCommand(request)->Wait(10s).status(), api::SUCCESS);
  EXPECT_TRUE(service_->SynchronousRequestCommand(request, 10s).ok());
  service_->UpdatePropertyValue(4, {{"CSQ", 1}})->Wait(10s);
  service_->TriggerEvent(4, "e", 1)->Wait(10s);

  EXPECT_EQ(gateway_.ActionResponses().at(0).id().name(), "connect");
  EXPECT_EQ(gateway_.AsyncRequests().at(0).type(), gateway::CommandRequest::DELETE_THING);
  EXPECT_EQ(gateway_.SyncRequests().at(0).type(), gateway::CommandRequest::DELETE_THING);
  // The five calls are the action response, the async request, the sync request, the value update
  // and the trigger. Each must carry the metadata built from the config, with empty controller
  // fields.
  const auto calls = gateway_.Calls();
  ASSERT_EQ(calls.size(), 5u);
  for (const auto& call : calls) {
    EXPECT_EQ(call.Get("protocol_version"), "v2.0.0") << fakes::MethodPath(call.method);
    EXPECT_EQ(call.Get("type"), "tessil.mobile");
    EXPECT_EQ(call.Get("id"), "agent-1");
    EXPECT_EQ(call.Get("token"), "secret");
    EXPECT_EQ(call.Get("controller-id"), "");
    EXPECT_EQ(call.Get("controller-secret"), "");
  }
  // Successful calls report nothing on the connection's error queue.
  EXPECT_FALSE(Reported().has_value());
}

TEST_F(GatewayServiceTest, AFailedSendFailsItsTokenAndEndsTheConnection) {
  // A failing trigger call fails the state update's token with the formatted gRPC status. The same
  // status is also reported on the connection's error queue.
  gateway_.FailCalls(fakes::Method::kSendEventTrigger,
                     grpc::Status(grpc::StatusCode::FAILED_PRECONDITION, "thing is locked"));
  const api::Ack ack = service_->UpdateThingState(1, "online")->Wait(10s);
  EXPECT_EQ(ack.status(), api::FAILURE);
  EXPECT_EQ(ack.msg(), "rpc error: code = FailedPrecondition desc = thing is locked");
  const auto reported = Reported();
  ASSERT_TRUE(reported.has_value());
  EXPECT_EQ(reported->error_code(), grpc::StatusCode::FAILED_PRECONDITION);
}

TEST_F(GatewayServiceTest, AWaitThatRunsOutIgnoresTheLateReply) {
  gateway_.HoldCalls(fakes::Method::kSendValueUpdate, true);
  WaitTokenPtr token = service_->UpdatePropertyValue(1, {{"CSQ", 1}});
  ASSERT_TRUE(gateway_.WaitFor([&] { return gateway_.HeldCount() == 1; }));
  // The held reply does not arrive within 50 ms, so the wait fails with ErrTimedOut's text.
  const api::Ack timed_out = token->Wait(50ms);
  EXPECT_EQ(timed_out.status(), api::FAILURE);
  EXPECT_EQ(timed_out.msg(), "took too long");
  gateway_.ReleaseHeld();
  ASSERT_TRUE(gateway_.WaitFor([&] { return gateway_.HeldCount() == 0; }));
  // A reply that arrives after a timed-out wait does not change what the token reports.
  EXPECT_EQ(token->Wait(1s).msg(), "took too long");
  // A timed-out wait is not a connection failure.
  EXPECT_FALSE(Reported().has_value());
}

TEST_F(GatewayServiceTest, TheEndOfTheConnectionCancelsSendsInFlightAndLaterOnes) {
  gateway_.HoldCalls(fakes::Method::kSendValueUpdate, true);
  WaitTokenPtr in_flight = service_->UpdatePropertyValue(1, {{"CSQ", 1}});
  ASSERT_TRUE(gateway_.WaitFor([&] { return gateway_.HeldCount() == 1; }));
  // Cancelling run_ fails the send still in flight with a Canceled status.
  run_->Cancel();
  const api::Ack cancelled = in_flight->Wait(10s);
  EXPECT_EQ(cancelled.status(), api::FAILURE);
  EXPECT_NE(cancelled.msg().find("code = Canceled"), std::string::npos) << cancelled.msg();

  // After closeConnection, new asynchronous sends fail with a cancelled-context status, and the
  // synchronous request fails with code CANCELLED.
  client_->closeConnection();
  const api::Ack later = service_->TriggerEvent(1, "e", 1)->Wait(10s);
  EXPECT_EQ(later.status(), api::FAILURE);
  EXPECT_EQ(later.msg(), "rpc error: code = Canceled desc = context canceled");
  const auto sync = service_->SynchronousRequestCommand({}, 1s);
  ASSERT_FALSE(sync.ok());
  EXPECT_EQ(StatusCodeOf(sync.error()), grpc::StatusCode::CANCELLED);
}

// ---- synchronous requests ----

gateway::AgentCommand Status(gateway::ComState::ComStatus s, const std::string& msg = "") {
  // The message is empty by default, which gives an ERROR status no text.
  return fakes::ComStateCommand(s, msg);
}

TEST_F(GatewayServiceTest, SynchronousAnswersAreCollectedByTheirRules) {
  gateway::AgentCommand writes;
  writes.mutable_writes();
  struct Case {
    const char* name;
    fakes::SyncAnswer answer;
    std::vector<std::string> want;  // payload kinds of the result
    std::optional<std::string> error;
  };
  // Each case shows one rule for collecting answers. Results that come before an INITIALIZE are
  // dropped, and collection goes on until READY. TERMINATED is skipped. An empty stream gives an
  // empty result. An ERROR status fails the request with its own text, even an empty one. Actions,
  // writes and payload-less commands are refused as unsupported. A gateway status becomes a
  // formatted rpc error.
  const std::vector<Case> cases = {
      {"initialize, thing, ready",
       {{Status(gateway::ComState::INITIALIZE), fakes::ThingCommand(1),
         Status(gateway::ComState::READY)}},
       {"thing"},
       {}},
      {"thing, then initialize",
       {{fakes::ThingCommand(1), Status(gateway::ComState::INITIALIZE)}},
       {},
       {}},
      {"every result kind, terminated ignored",
       {{fakes::ThingCommand(1), fakes::PropertyCommand(1, "p"), fakes::DeleteCommand(1),
         fakes::WriteCommand(1, "p", {}), fakes::ConfigCommand(1, std::nullopt),
         Status(gateway::ComState::TERMINATED)}},
       {"thing", "property", "delete", "write", "config"},
       {}},
      {"no answer", {}, {}, {}},
      {"error status",
       {{fakes::ThingCommand(1), Status(gateway::ComState::ERROR, "no quota")}},
       {},
       "no quota"},
      {"error status without text", {{Status(gateway::ComState::ERROR)}}, {}, ""},
      {"action", {{fakes::ActionCommand(1, "connect")}}, {}, "command type not supported: action"},
      {"writes", {{writes}}, {}, "command type not supported: writes"},
      {"no payload", {{gateway::AgentCommand()}}, {}, "command type not supported: no payload"},
      {"gateway status",
       {{}, grpc::Status(grpc::StatusCode::ALREADY_EXISTS, "dup")},
       {},
       "rpc error: code = AlreadyExists desc = dup"},
  };
  for (const auto& c : cases) {
    // The responder captures c by reference, and that works only because the request finishes
    // before the loop moves on to the next case.
    gateway_.SetSyncResponder([&](const gateway::CommandRequest&) { return c.answer; });
    const auto result = service_->SynchronousRequestCommand({}, 10s);
    if (c.error) {
      ASSERT_FALSE(result.ok()) << c.name;
      EXPECT_EQ(result.error().Message(), *c.error) << c.name;
      continue;
    }
    ASSERT_TRUE(result.ok()) << c.name << ": " << result.error().Message();
    std::vector<std::string> kinds;
    // The payload case number is looked up in the message descriptor to get its field name. The
    // resulting list of kinds is compared with want.
    for (const auto& cmd : *result) {
      kinds.push_back(gateway::AgentCommand::descriptor()
                          ->FindFieldByNumber(static_cast<int>(cmd.data_case()))
                          ->name());
    }
    EXPECT_EQ(kinds, c.want) << c.name;
  }
  // Refusals belong to the request: the connection goes on.
  EXPECT_FALSE(Reported().has_value());
}

TEST_F(GatewayServiceTest, ASynchronousRequestThatIsNeverAnsweredTimesOut) {
  gateway_.SetSyncResponder([](const gateway::CommandRequest&) {
    // keep_open leaves the stream open after one answer, so the 200 ms limit runs out and the
    // request returns ErrTimedOut. It is not reported as a connection failure.
    return fakes::SyncAnswer{{fakes::ThingCommand(1)}, grpc::Status::OK, /*keep_open=*/true};
  });
  const auto result = service_->SynchronousRequestCommand({}, 200ms);
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error(), ErrTimedOut);
  EXPECT_EQ(result.error().Message(), "took too long");
  EXPECT_FALSE(Reported().has_value());
}

TEST_F(GatewayServiceTest, ASynchronousRequestEndsWithItsConnection) {
  gateway_.SetSyncResponder([](const gateway::CommandRequest&) {
    return fakes::SyncAnswer{{fakes::ThingCommand(1), fakes::ThingCommand(2)},
                             grpc::Status::OK,
                             /*keep_open=*/true};
  });
  // Waits until the request has reached the gateway, allows 100 ms for the answers, then ends the
  // connection by cancelling run_.
  std::thread ender([&] {
    // Once both answers were sent, the connection ends.
    gateway_.WaitFor([&] { return gateway_.SyncRequests().size() == 1; });
    std::this_thread::sleep_for(100ms);
    run_->Cancel();
  });
  const auto result = service_->SynchronousRequestCommand({}, 30s);
  ender.join();
  // Ending the connection while the stream is open returns whatever had been read, with no error.
  // That is at most the two answers sent.
  ASSERT_TRUE(result.ok()) << result.error().Message();
  // What was read before the end is returned without error.
  EXPECT_LE(result->size(), 2u);
}

}  // namespace
}  // namespace agentkit
