// The command stream client against a real gRPC gateway on loopback.

#include <grpcpp/create_channel.h>
#include <grpcpp/security/credentials.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <future>

#include "agentkit/rpc/grpc_client.h"
#include "agentkit/rpc/status_error.h"
#include "fakes/fake_gateway.h"
#include "rpc_test_support.h"

namespace agentkit {
namespace {

using namespace std::chrono_literals;
using rpctest::Gate;
using rpctest::LogCapture;
using rpctest::RecordingAgent;

// Each test starts with a live connection. The fixture opens a real channel to the gateway fake,
// runs initialize() on another thread, waits for the stream that call opens, and checks the first
// acknowledgement: success with an empty message.
class CommandStreamTest : public ::testing::Test {
 protected:
  void SetUp() override {
    channel_ = grpc::CreateChannel(gateway_.Address(), grpc::InsecureChannelCredentials());
    ASSERT_TRUE(channel_->WaitForConnected(std::chrono::system_clock::now() + 10s));
    // main_ is the parent context and run_ is its child. Cancelling run_ ends the connection.
    main_ = Context::WithCancel(Context::Background());
    run_ = Context::WithCancel(main_);
    // Roomy, so handler errors never hold the stream thread up in these tests.
    errors_ = RuntimeErrorQueue::New(64);
    Config config;
    config.Id = "agent-1";
    config.Token = "secret";
    client_ = grpcClient::newGrpcClient(CallMetadata::FromConfig(config), agent_, channel_,
                                        config.Token, threads_);
    // initialize() blocks for as long as the stream lives, so it runs asynchronously. The Error it
    // returns is what Ended() later reads.
    result_ = std::async(std::launch::async,
                         [this] { return client_->initialize(run_, main_, errors_); });
    stream_ = gateway_.NextStream(10s);
    ASSERT_NE(stream_, nullptr);
    const auto opening = stream_->NextAck(10s);
    ASSERT_TRUE(opening.has_value());
    EXPECT_EQ(opening->status(), api::SUCCESS);
    EXPECT_EQ(opening->msg(), "");
    EXPECT_EQ(opening->ByteSizeLong(), 2u);  // 0x08 0x01
  }

  // Ends the connection and waits for initialize() to return. It then requires every thread
  // tracked by threads_ to finish within 10 s, so that no handler thread outlives the fixture.
  void TearDown() override {
    run_->Cancel();
    if (result_.valid()) result_.wait();
    EXPECT_TRUE(threads_->WaitIdle(10s));
  }

  // Sends one command and returns the next acknowledgement. If none arrives, the test is marked
  // failed and a default Ack comes back so the test can go on.
  api::Ack Send(const gateway::AgentCommand& cmd) {
    EXPECT_TRUE(stream_->Push(cmd));
    auto ack = stream_->NextAck(10s);
    EXPECT_TRUE(ack.has_value());
    return ack.value_or(api::Ack());
  }

  // The connection's end, as initialize() reports it.
  Error Ended() {
    // Checking readiness first stops get() from blocking forever if the connection never ends.
    EXPECT_EQ(result_.wait_for(10s), std::future_status::ready);
    return result_.get();
  }

  LogCapture log_;
  fakes::FakeGateway gateway_;
  std::shared_ptr<grpc::Channel> channel_;
  std::shared_ptr<RecordingAgent> agent_ = std::make_shared<RecordingAgent>();
  ThreadTrackerPtr threads_ = ThreadTracker::New();
  ContextPtr main_;
  ContextPtr run_;
  RuntimeErrorQueuePtr errors_;
  GrpcClientPtr client_;
  std::future<Error> result_;
  std::shared_ptr<fakes::CommandStream> stream_;
};

// Builds a Write addressed by thing id and property name, with no value.
gateway::Write MakeWrite(uint64_t thing, const std::string& name) {
  gateway::Write w;
  w.mutable_id()->set_thingid(thing);
  w.mutable_id()->set_name(name);
  return w;
}

TEST_F(CommandStreamTest, EveryCommandIsDispatchedAndAnsweredInOrder) {
  // Only HandleProperty fails. Index 0 of the acknowledgements is the opening one and index 1
  // answers the thing command, so index 2 is the only FAILURE.
  agent_->On("HandleProperty", [](const std::string&) { return Error::New("bad property"); });
  google::protobuf::Struct config;
  (*config.mutable_fields())["interval"].set_number_value(10);

  const std::vector<gateway::AgentCommand> cmds = {
      fakes::ThingCommand(1),
      fakes::PropertyCommand(1, "CSQ"),
      fakes::DeleteCommand(1, "CSQ"),
      fakes::WriteCommand(1, "module_0.channel_1", google::protobuf::Value()),
      fakes::ConfigCommand(1, config),
      fakes::ComStateCommand(gateway::ComState::READY),
      fakes::ActionCommand(1, "connect", "a1"),
  };
  // Push everything first: the answers must still come one per command, in
  // order.
  for (const auto& cmd : cmds) ASSERT_TRUE(stream_->Push(cmd));
  // The count is 1 + cmds.size(): the opening acknowledgement plus one for each command.
  ASSERT_TRUE(stream_->WaitForAcks(1 + cmds.size(), 10s));
  const auto acks = stream_->Acks();
  ASSERT_EQ(acks.size(), 1 + cmds.size());
  for (size_t i = 1; i < acks.size(); ++i) {
    if (i == 2) {
      EXPECT_EQ(acks[i].status(), api::FAILURE);
      EXPECT_EQ(acks[i].msg(), "bad property");
    } else {
      EXPECT_EQ(acks[i].status(), api::SUCCESS) << i;
      EXPECT_EQ(acks[i].msg(), "") << i;
    }
  }
  // The agent sees the commands in the order they were pushed, one event per command.
  EXPECT_EQ(agent_->Events(),
            (std::vector<std::string>{"HandleThing 1", "HandleProperty 1 CSQ", "HandleDelete 1",
                                      "HandleWrite 1 module_0.channel_1", "HandleConfiguration 1",
                                      "HandleComState READY", "HandleAction 1 a1"}));
  // The handler's error also went to the runtime-error queue.
  const auto runtime = errors_->TryTake();
  ASSERT_TRUE(runtime.has_value());
  EXPECT_EQ(runtime->Message(), "bad property");
  // The failure is queued exactly once: a second TryTake finds nothing.
  EXPECT_FALSE(errors_->TryTake().has_value());
  // The handler start is logged once for the whole stream, not once per command.
  EXPECT_EQ(log_.Count("Gateway Handler started"), 1u);
}

TEST_F(CommandStreamTest, ActionsHeldDuringInitializeAreReplayedBeforeReadyIsAcknowledged) {
  // Thing 7's first action waits until thing 9's action ran: the two things
  // are replayed concurrently (a serial replay would time the gate out).
  Gate thing9_ran;
  std::atomic<bool> concurrent{false};
  // Gate::Wait(5s) returns whether thing 9's action opened the gate in time, so concurrent records
  // whether the two things overlapped.
  agent_->On("HandleAction", [&](const std::string& event) {
    if (event == "HandleAction 9 b1") thing9_ran.Open();
    if (event == "HandleAction 7 a1") concurrent = thing9_ran.Wait(5s);
    return Error();
  });

  EXPECT_EQ(Send(fakes::ComStateCommand(gateway::ComState::INITIALIZE)).status(), api::SUCCESS);
  for (const auto& [thing, id] :
       std::vector<std::pair<uint64_t, std::string>>{{7, "a1"}, {7, "a2"}, {9, "b1"}}) {
    const api::Ack ack = Send(fakes::ActionCommand(thing, "connect", id));
    EXPECT_EQ(ack.status(), api::SUCCESS);
    EXPECT_EQ(ack.msg(), "");
  }
  // While INITIALIZE is in force, actions are acknowledged with success but not passed to the
  // agent.
  EXPECT_EQ(agent_->Count("HandleAction"), 0u);

  const api::Ack ready = Send(fakes::ComStateCommand(gateway::ComState::READY));
  EXPECT_EQ(ready.status(), api::SUCCESS);
  // By the time READY is acknowledged every held action has run.
  const auto events = agent_->Events();
  // There are two ComState events and three actions. Only the order within thing 7 is fixed,
  // because the things are replayed in parallel.
  ASSERT_EQ(events.size(), 5u);
  EXPECT_EQ(events[0], "HandleComState INITIALIZE");
  EXPECT_EQ(events[1], "HandleComState READY");
  auto pos = [&](const std::string& e) { return std::find(events.begin(), events.end(), e); };
  ASSERT_NE(pos("HandleAction 7 a1"), events.end());
  ASSERT_NE(pos("HandleAction 7 a2"), events.end());
  ASSERT_NE(pos("HandleAction 9 b1"), events.end());
  // Actions of one thing keep the order in which they arrived.
  EXPECT_LT(pos("HandleAction 7 a1"), pos("HandleAction 7 a2"));
  EXPECT_TRUE(concurrent.load());
  // Each replay logs one start entry and one end entry.
  EXPECT_EQ(log_.Count("Processing pending actions"), 1u);
  EXPECT_EQ(log_.Count("Processed pending actions"), 1u);
}

// Every INITIALIZE starts a new hold. The second READY replays only what was held since then, so
// "first" is not run again.
TEST_F(CommandStreamTest, ASecondInitializeHoldsActionsAgain) {
  Send(fakes::ComStateCommand(gateway::ComState::INITIALIZE));
  Send(fakes::ActionCommand(3, "connect", "first"));
  Send(fakes::ComStateCommand(gateway::ComState::READY));
  EXPECT_EQ(agent_->Count("HandleAction 3 first"), 1u);

  Send(fakes::ComStateCommand(gateway::ComState::INITIALIZE));
  Send(fakes::ActionCommand(3, "connect", "second"));
  EXPECT_EQ(agent_->Count("HandleAction 3 second"), 0u);
  Send(fakes::ComStateCommand(gateway::ComState::READY));
  EXPECT_EQ(agent_->Count("HandleAction 3 second"), 1u);
  EXPECT_EQ(agent_->Count("HandleAction 3 first"), 1u);  // not replayed twice
}

TEST_F(CommandStreamTest, ActionsOutsideInitializeAreHandledAtOnce) {
  // Every action fails here, so the error must come back in the acknowledgement.
  agent_->On("HandleAction", [](const std::string&) { return Error::New("device offline"); });
  // Before any communication status: handled, and its error reported.
  const api::Ack ack = Send(fakes::ActionCommand(4, "connect", "x"));
  EXPECT_EQ(ack.status(), api::FAILURE);
  EXPECT_EQ(ack.msg(), "device offline");
  EXPECT_EQ(agent_->Count("HandleAction 4 x"), 1u);
}

TEST_F(CommandStreamTest, AnEmptyComStateIsErrorAndKeepsHeldActionsHeld) {
  Send(fakes::ComStateCommand(gateway::ComState::INITIALIZE));
  Send(fakes::ActionCommand(5, "connect", "held"));
  gateway::AgentCommand empty_state;
  // This sets the communication status payload without a status value. The client acknowledges it
  // with success and records ERROR.
  empty_state.mutable_communicationstatus();
  EXPECT_EQ(Send(empty_state).status(), api::SUCCESS);
  EXPECT_EQ(client_->communicationStatus(), gateway::ComState::ERROR);
  // Later actions are handled at once, the held one stays held ...
  Send(fakes::ActionCommand(5, "connect", "now"));
  EXPECT_EQ(agent_->Count("HandleAction 5 now"), 1u);
  EXPECT_EQ(agent_->Count("HandleAction 5 held"), 0u);
  // ... until READY.
  Send(fakes::ComStateCommand(gateway::ComState::READY));
  EXPECT_EQ(agent_->Count("HandleAction 5 held"), 1u);
  // events[0] is INITIALIZE, so events[1] shows that the empty status reached the agent as ERROR.
  EXPECT_EQ(agent_->Events()[1], "HandleComState ERROR");
}

TEST_F(CommandStreamTest, WritesAreAllTriedAndTheirFailuresAggregated) {
  // Two of the three writes fail. All three are still tried, in the order sent, as the events
  // check below confirms.
  agent_->On("HandleWrite", [](const std::string& event) {
    if (event == "HandleWrite 1 b") return Error::New("write b failed");
    if (event == "HandleWrite 1 a") return Error::New("write a failed");
    return Error();
  });
  const api::Ack ack =
      Send(fakes::WritesCommand({MakeWrite(1, "b"), MakeWrite(1, "ok"), MakeWrite(1, "a")}));
  EXPECT_EQ(ack.status(), api::FAILURE);
  // The message counts the failures and numbers them from 1. "write a" comes first even though "b"
  // was sent first.
  EXPECT_EQ(ack.msg(), "2 Errors:\n 1: write a failed\n 2: write b failed");
  EXPECT_EQ(agent_->Events(),
            (std::vector<std::string>{"HandleWrite 1 b", "HandleWrite 1 ok", "HandleWrite 1 a"}));

  // No write at all: nothing to do, success.
  const api::Ack none = Send(fakes::WritesCommand({}));
  EXPECT_EQ(none.status(), api::SUCCESS);
  EXPECT_EQ(agent_->Count("HandleWrite"), 3u);
}

TEST_F(CommandStreamTest, RefusedCommandsNeverReachTheAgent) {
  struct Case {
    const char* name;
    gateway::AgentCommand cmd;
    std::string want;
  };
  // A config with no value, a config with no fields, and a command with no payload are each
  // refused with their own text.
  const std::vector<Case> cases = {
      {"config without value", fakes::ConfigCommand(2, std::nullopt), "configuration not found"},
      {"config without fields", fakes::ConfigCommand(2, google::protobuf::Struct()),
       "empty configuration"},
      {"no payload", gateway::AgentCommand(), "command type not supported: no payload"},
  };
  for (const auto& c : cases) {
    const api::Ack ack = Send(c.cmd);
    EXPECT_EQ(ack.status(), api::FAILURE) << c.name;
    EXPECT_EQ(ack.msg(), c.want) << c.name;
  }
  // None of the refused commands reached the agent.
  EXPECT_TRUE(agent_->Events().empty());
  // Only the payload-less command logs an error entry, and its fields name the type as none.
  const auto unsupported = log_.With("Command type not supported");
  ASSERT_EQ(unsupported.size(), 1u);
  EXPECT_EQ(unsupported[0].level, "error");
  EXPECT_EQ(unsupported[0].fields, R"({"type": "none"})");
  // The stream goes on.
  EXPECT_EQ(Send(fakes::ThingCommand(2)).status(), api::SUCCESS);
}

TEST_F(CommandStreamTest, AnExceptionFromAHandlerBecomesAFailure) {
  // The thrown exception does not end the stream. It becomes a FAILURE whose message starts with
  // "HandleThing failed: ", and the next command is handled normally.
  agent_->On("HandleThing", [](const std::string&) -> Error { throw std::runtime_error("boom"); });
  const api::Ack ack = Send(fakes::ThingCommand(8));
  EXPECT_EQ(ack.status(), api::FAILURE);
  EXPECT_EQ(ack.msg(), "HandleThing failed: boom");
  EXPECT_EQ(Send(fakes::DeleteCommand(8)).status(), api::SUCCESS);
}

TEST_F(CommandStreamTest, TheGatewayEndingTheStreamIsEof) {
  // Ending with no explicit status makes initialize() return an UNKNOWN error described as EOF.
  // The handler then logs that it was cancelled.
  stream_->End();
  const Error err = Ended();
  EXPECT_EQ(err.Message(), "rpc error: code = Unknown desc = EOF");
  EXPECT_EQ(StatusCodeOf(err), grpc::StatusCode::UNKNOWN);
  EXPECT_TRUE(log_.WaitFor("Gateway Handler canceled"));
}

TEST_F(CommandStreamTest, TheGatewaysStatusEndsTheConnection) {
  // The status code and text the gateway ends with are carried into the returned error, in the
  // form "rpc error: code = ... desc = ...".
  stream_->End(grpc::Status(grpc::StatusCode::NOT_FOUND, "agent unknown"));
  const Error err = Ended();
  EXPECT_EQ(err.Message(), "rpc error: code = NotFound desc = agent unknown");
  EXPECT_EQ(StatusCodeOf(err), grpc::StatusCode::NOT_FOUND);
}

TEST_F(CommandStreamTest, GarbageFromTheGatewayEndsTheConnectionCleanly) {
  // Bytes that do not parse as a command end initialize() with an error that carries a gRPC status
  // code, and no handler is called.
  ASSERT_TRUE(stream_->PushRaw(std::string("\x0a\xff\xff\xff\xff\xff", 6)));
  const Error err = Ended();
  EXPECT_TRUE(err);
  EXPECT_TRUE(StatusCodeOf(err).has_value()) << err.Message();
  EXPECT_TRUE(agent_->Events().empty());
}

TEST_F(CommandStreamTest, TheGatewayClosingMidCommandEndsTheConnection) {
  Gate entered;
  Gate release;
  // This handler signals that it has started, then blocks until released. That keeps a command in
  // progress while the gateway closes.
  agent_->On("HandleThing", [&](const std::string&) {
    entered.Open();
    release.Wait();
    return Error();
  });
  ASSERT_TRUE(stream_->Push(fakes::ThingCommand(6)));
  ASSERT_TRUE(entered.Wait());
  stream_->End();
  // The test waits until the gateway side has finished before releasing the handler, so the close
  // really happens mid-command.
  ASSERT_TRUE(stream_->WaitDone());
  release.Open();
  const Error err = Ended();
  EXPECT_EQ(StatusCodeOf(err), grpc::StatusCode::UNKNOWN);
  // The command in progress still ran exactly once.
  EXPECT_EQ(agent_->Count("HandleThing"), 1u);
}

TEST_F(CommandStreamTest, CancellingTheRunTokenEndsTheConnectionWithoutError) {
  // Cancelling run_ is a deliberate end: initialize() returns an empty Error, and the gateway sees
  // the call as cancelled.
  run_->Cancel();
  EXPECT_FALSE(Ended());
  EXPECT_TRUE(stream_->WaitDone());
  EXPECT_TRUE(stream_->Cancelled());
}

TEST(StatusQueueTest, ReportsNeverBlockAndOnlyTheFirstThreeAreKept) {
  // Built without a channel or a thread tracker, since only the status queue is used.
  auto client = grpcClient::newGrpcClient({}, std::make_shared<RecordingAgent>(), nullptr, "");
  // ReportStatus never blocks. The first three statuses are queued and return true; the fourth is
  // refused with false.
  EXPECT_TRUE(client->ReportStatus(grpc::Status(grpc::StatusCode::UNAVAILABLE, "1")));
  EXPECT_TRUE(client->ReportStatus(grpc::Status(grpc::StatusCode::UNAVAILABLE, "2")));
  EXPECT_TRUE(client->ReportStatus(grpc::Status(grpc::StatusCode::UNAVAILABLE, "3")));
  EXPECT_FALSE(client->ReportStatus(grpc::Status(grpc::StatusCode::UNAVAILABLE, "4")));
  // The first status reported is the first one taken out.
  EXPECT_EQ(client->communicationErrors()->TryTake()->error_message(), "1");
}

}  // namespace
}  // namespace agentkit
