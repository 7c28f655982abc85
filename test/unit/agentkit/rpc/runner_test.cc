// The connection runner end to end: a real gRPC gateway on loopback, a
// recording agent, an injected clock and injected waits.

#include "agentkit/rpc/runner.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <future>
#include <mutex>

#include "agentkit/rpc/status_error.h"
#include "fakes/fake_gateway.h"
#include "rpc_test_support.h"

namespace agentkit::rpc {
namespace {

using namespace std::chrono_literals;
using rpctest::Gate;
using rpctest::LogCapture;
using rpctest::LogEntry;
using rpctest::ManualSignals;
using rpctest::RecordingAgent;

// The termination signals are blocked before main starts any thread, so a
// real signal sent to this process is only ever taken by a runner's sigwait
// thread (as in the agent, whose entry point blocks them first).
const bool kSignalsBlocked = [] {
  BlockTerminationSignals();
  return true;
}();

// A clock that moves only when told to (by the test or by an injected wait).
class FakeClock {
 public:
  // The time changes only through Advance. The atomic lets the runner thread read it while the
  // test or an injected wait moves it.
  std::chrono::system_clock::time_point Now() const {
    return std::chrono::system_clock::time_point(std::chrono::nanoseconds(ns_.load()));
  }
  void Advance(std::chrono::nanoseconds d) { ns_ += d.count(); }

 private:
  // Starts at a fixed large nanosecond count instead of zero.
  std::atomic<int64_t> ns_{1'700'000'000'000'000'000};
};

// A port on which nothing listens.
int ClosedPort() {
  // Binding to port 0 makes the kernel pick a free loopback port, and getsockname reads its
  // number. The socket is closed without listen, so dials to that port are refused.
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
  socklen_t len = sizeof(addr);
  getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  close(fd);
  return ntohs(addr.sin_port);
}

// log_ is declared first, so it is built before the gateway and runner and destroyed after them.
// That keeps the capture installed through their whole life.
class RunnerTest : public ::testing::Test {
 protected:
  RunnerTest() {
    config_.Id = "agent-1";
    config_.Type = "tessil.mobile";
    config_.Token = "secret";
    config_.Gateway = gateway_.Address();
  }

  // After TearDown has waited, done_.wait returns at once. Tests that keep their own future leave
  // done_ invalid, and then nothing is waited for here.
  ~RunnerTest() override {
    // Never leave a runner behind, whatever failed.
    root_->Cancel();
    if (done_.valid()) done_.wait();
  }

  // Runs its checks only for runners started through Start, because only they set done_.
  void TearDown() override {
    if (!done_.valid()) return;
    root_->Cancel();
    done_.wait();
    // Run returned only after every thread it started had ended, and its
    // last word was "Exiting".
    EXPECT_EQ(log_.Count("Agent handler still running at exit"), 0u);
    EXPECT_EQ(log_.Messages().back(), "Exiting");
  }

  // Test settings: injected signals, the captured logger, the fake clock, and
  // waits that only advance the clock (and record what was asked).
  RunnerOptions Options() {
    // create_logger is a no-op and signals come from signals_, so a test raises them by hand.
    RunnerOptions o;
    o.signals = signals_;
    o.create_logger = [](const Config&) {};
    o.now = [this] { return clock_.Now(); };
    // Each requested wait is recorded under mu_ and moves the fake clock by that amount, then
    // returns at once. A 60 s back-off takes no real time but still counts as elapsed for now().
    o.sleep = [this](const ContextPtr& ctx, std::chrono::milliseconds d) {
      {
        std::lock_guard<std::mutex> lock(mu_);
        sleeps_.push_back(d);
      }
      clock_.Advance(d);
      if (ctx->Done()) return;
    };
    return o;
  }

  void Start(RunnerOptions options) {
    runner_ = std::make_unique<client>(config_, std::move(options));
    // root_ is the run context, so root_->Cancel() ends Run. runner_ is a member and outlives the
    // async task.
    done_ = std::async(std::launch::async, [this] { runner_->Run(agent_, root_); });
  }
  void Start() { Start(Options()); }

  // True once Run has returned (bounded, so a hang fails instead of blocking).
  bool Finished(std::chrono::milliseconds timeout = 20s) {
    return done_.wait_for(timeout) == std::future_status::ready;
  }

  // The next command stream, with its opening Ack taken.
  std::shared_ptr<fakes::CommandStream> Stream() {
    auto stream = gateway_.NextStream(10s);
    if (stream == nullptr) return nullptr;
    if (!stream->NextAck(10s)) return nullptr;
    return stream;
  }

  // The fields text of each entry with this message, in log order.
  std::vector<std::string> Fields(const std::string& message) const {
    std::vector<std::string> out;
    for (const LogEntry& e : log_.With(message)) out.push_back(e.fields);
    return out;
  }

  LogCapture log_;
  fakes::FakeGateway gateway_;
  Config config_;
  FakeClock clock_;
  std::shared_ptr<ManualSignals> signals_ = std::make_shared<ManualSignals>();
  std::shared_ptr<RecordingAgent> agent_ = std::make_shared<RecordingAgent>();
  ContextPtr root_ = Context::WithCancel(Context::Background());
  std::unique_ptr<client> runner_;
  std::future<void> done_;
  std::mutex mu_;
  std::vector<std::chrono::milliseconds> sleeps_;
};

// Initialize and Close alternate, starting with Initialize.
void ExpectAlternating(const std::vector<std::string>& events, size_t connections) {
  std::vector<std::string> lifecycle;
  for (const auto& e : events) {
    if (e == "Initialize" || e == "Close") lifecycle.push_back(e);
  }
  ASSERT_EQ(lifecycle.size(), 2 * connections);
  for (size_t i = 0; i < lifecycle.size(); ++i) {
    EXPECT_EQ(lifecycle[i], i % 2 == 0 ? "Initialize" : "Close") << i;
  }
}

TEST_F(RunnerTest, AGatewayThatIsNotListeningIsDialledForEver) {
  config_.Gateway = "127.0.0.1:" + std::to_string(ClosedPort());
  RunnerOptions options = Options();
  options.sleep = nullptr;  // the real half-second pause between dials
  Start(std::move(options));
  // Three failed dials show the runner keeps retrying. Finished(0ms) then confirms Run has not
  // returned.
  ASSERT_TRUE(log_.WaitFor("Gateway connection failed", 3));
  EXPECT_FALSE(Finished(0ms));
  signals_->Raise(SIGINT);
  ASSERT_TRUE(Finished());

  const auto messages = log_.Messages(/*with_debug=*/false);
  // Three Connecting/failed pairs plus "Exiting" make at least 7 non-debug messages. The loop
  // checks the pairs until it reaches "Exiting".
  ASSERT_GE(messages.size(), 7u);
  for (size_t i = 0; i + 1 < messages.size(); i += 2) {
    if (messages[i] == "Exiting") break;
    EXPECT_EQ(messages[i], "Connecting to the gateway") << i;
    EXPECT_EQ(messages[i + 1], "Gateway connection failed") << i;
  }
  EXPECT_EQ(messages.back(), "Exiting");
  EXPECT_EQ(log_.Count("Restart"), 0u);
  EXPECT_EQ(log_.Count("Agent error"), 0u);
  const auto failed = log_.With("Gateway connection failed");
  EXPECT_EQ(failed[0].level, "warn");
  EXPECT_EQ(failed[0].fields, R"({"error": "dial )" + config_.Gateway + R"(: connection failed"})");
  EXPECT_EQ(log_.With("Connecting to the gateway")[0].fields,
            R"({"address": ")" + config_.Gateway + R"("})");
  // With no connection the agent is never initialized.
  EXPECT_TRUE(agent_->Events().empty());
}

TEST_F(RunnerTest, StreamsThatEndAtOnceBackOffUntilRetriesRunOut) {
  // Every stream ends at once with an OK status, yet it is logged as an Unknown EOF error. The
  // back-off doubles from 2 and stops at 60. After retry 10, the eleventh ended connection ends
  // Run with "max retries reached": 11 connections and errors, 10 waits, and no signal needed.
  gateway_.EndNewStreams(grpc::Status::OK);
  Start();
  ASSERT_TRUE(Finished());

  EXPECT_EQ(Fields("Restart"),
            (std::vector<std::string>{
                R"({"backoff": 2, "retry": 1})", R"({"backoff": 4, "retry": 2})",
                R"({"backoff": 8, "retry": 3})", R"({"backoff": 16, "retry": 4})",
                R"({"backoff": 32, "retry": 5})", R"({"backoff": 60, "retry": 6})",
                R"({"backoff": 60, "retry": 7})", R"({"backoff": 60, "retry": 8})",
                R"({"backoff": 60, "retry": 9})", R"({"backoff": 60, "retry": 10})"}));
  EXPECT_EQ(log_.With("Restart")[0].level, "warn");
  EXPECT_EQ(Fields("Agent error"),
            (std::vector<std::string>{R"({"error": "max retries reached"})"}));
  EXPECT_EQ(log_.Messages().back(), "Exiting");
  EXPECT_EQ(log_.Count("Gateway communication error"), 11u);
  EXPECT_EQ(log_.With("Gateway communication error")[0].fields,
            R"({"error": "rpc error: code = Unknown desc = EOF"})");
  ExpectAlternating(agent_->Events(), 11);
  // The runner waited exactly the granted back-offs.
  std::lock_guard<std::mutex> lock(mu_);
  std::vector<int64_t> waited;
  for (auto d : sleeps_)
    waited.push_back(std::chrono::duration_cast<std::chrono::seconds>(d).count());
  EXPECT_EQ(waited, (std::vector<int64_t>{2, 4, 8, 16, 32, 60, 60, 60, 60, 60}));
}

// The first two streams end at once, giving back-offs 2 and 4. The third stays up while the clock
// moves 10 s, longer than the last 4 s wait. The next restart therefore starts over at backoff 1,
// retry 1, then 2, retry 2. Five connections open in all.
TEST_F(RunnerTest, AConnectionThatLastedResetsTheBackOff) {
  Start();
  for (int i = 0; i < 2; ++i) {
    auto stream = Stream();
    ASSERT_NE(stream, nullptr);
    stream->End();
  }
  auto lasting = Stream();
  ASSERT_NE(lasting, nullptr);
  clock_.Advance(10s);  // up for longer than the last wait (4 s)
  lasting->End();
  auto next = Stream();
  ASSERT_NE(next, nullptr);
  next->End();
  ASSERT_NE(Stream(), nullptr);
  signals_->Raise(SIGTERM);
  ASSERT_TRUE(Finished());
  EXPECT_EQ(
      Fields("Restart"),
      (std::vector<std::string>{R"({"backoff": 2, "retry": 1})", R"({"backoff": 4, "retry": 2})",
                                R"({"backoff": 1, "retry": 1})", R"({"backoff": 2, "retry": 2})"}));
  ExpectAlternating(agent_->Events(), 5);
}

// NOT_FOUND and FAILED_PRECONDITION end Run after one connection. Every other code listed
// reconnects once. Run gets Background, which is never cancelled, so those cases end only by the
// raised SIGTERM.
TEST_F(RunnerTest, NotFoundAndFailedPreconditionFromTheStreamEndTheRunner) {
  struct Case {
    grpc::StatusCode code;
    bool gives_up;
  };
  const std::vector<Case> cases = {
      {grpc::StatusCode::NOT_FOUND, true},           {grpc::StatusCode::FAILED_PRECONDITION, true},
      {grpc::StatusCode::UNAVAILABLE, false},        {grpc::StatusCode::PERMISSION_DENIED, false},
      {grpc::StatusCode::INTERNAL, false},           {grpc::StatusCode::UNAUTHENTICATED, false},
      {grpc::StatusCode::RESOURCE_EXHAUSTED, false}, {grpc::StatusCode::ABORTED, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(StatusCodeName(c.code));
    // A new LogCapture per case replaces the process-wide logger, so log holds only this case's
    // lines.
    LogCapture log;
    fakes::FakeGateway gateway;
    Config config = config_;
    config.Gateway = gateway.Address();
    auto agent = std::make_shared<RecordingAgent>();
    auto signals = std::make_shared<ManualSignals>();
    RunnerOptions options = Options();
    options.signals = signals;
    client runner(config, std::move(options));
    auto done = std::async(std::launch::async, [&] { runner.Run(agent, Context::Background()); });

    auto stream = gateway.NextStream(10s);
    ASSERT_NE(stream, nullptr);
    stream->End(grpc::Status(c.code, "refused"));
    const std::string error = "rpc error: code = " + StatusCodeName(c.code) + " desc = refused";
    if (c.gives_up) {
      ASSERT_EQ(done.wait_for(20s), std::future_status::ready);
      EXPECT_EQ(log.Messages(false), (std::vector<std::string>{
                                         "Connecting to the gateway", "Connected to the gateway",
                                         "Gateway communication error", "Agent error", "Exiting"}));
      EXPECT_EQ(log.With("Agent error")[0].fields, R"({"error": ")" + error + R"("})");
      EXPECT_EQ(log.With("Agent error")[0].level, "error");
      // One stream only: the runner never redialled.
      EXPECT_EQ(gateway.StreamCount(), 1u);
      ExpectAlternating(agent->Events(), 1);
    } else {
      ASSERT_NE(gateway.NextStream(10s), nullptr);  // reconnected
      signals->Raise(SIGTERM);
      ASSERT_EQ(done.wait_for(20s), std::future_status::ready);
      EXPECT_EQ(log.With("Gateway communication error")[0].fields,
                R"({"error": ")" + error + R"("})");
      EXPECT_EQ(log.Count("Restart"), 1u);
      EXPECT_EQ(log.Count("Agent error"), 0u);
      EXPECT_EQ(log.Messages().back(), "Exiting");
      ExpectAlternating(agent->Events(), 2);
    }
  }
}

TEST_F(RunnerTest, AValueUpdateRefusedWithFailedPreconditionEndsTheRunner) {
  // A failure on a unary call, not on the stream, also ends Run. Its token reports FAILURE, and
  // the same error text is logged both as a communication error and as the agent error, with no
  // restart.
  gateway_.FailCalls(fakes::Method::kSendValueUpdate,
                     grpc::Status(grpc::StatusCode::FAILED_PRECONDITION, "agent disabled"));
  Start();
  ASSERT_NE(Stream(), nullptr);
  const api::Ack ack = agent_->service()->UpdatePropertyValue(1, {{"CSQ", 20}})->Wait(10s);
  EXPECT_EQ(ack.status(), api::FAILURE);
  ASSERT_TRUE(Finished());
  const std::string error =
      R"({"error": "rpc error: code = FailedPrecondition desc = agent disabled"})";
  EXPECT_EQ(Fields("Gateway communication error"), std::vector<std::string>{error});
  EXPECT_EQ(Fields("Agent error"), std::vector<std::string>{error});
  EXPECT_EQ(log_.Count("Restart"), 0u);
  ExpectAlternating(agent_->Events(), 1);
}

TEST_F(RunnerTest, SigtermWhileStreamingClosesTheAgentOnceAndExits) {
  RunnerOptions options = Options();
  options.signals = nullptr;  // the real signals, taken with sigwait
  Start(std::move(options));
  auto stream = Stream();
  ASSERT_NE(stream, nullptr);
  // A ComState command and its Ack show the stream is live before the signal is sent.
  ASSERT_TRUE(stream->Push(fakes::ComStateCommand(gateway::ComState::READY)));
  ASSERT_TRUE(stream->NextAck(10s).has_value());

  // The signal goes to the whole process. The termination signals are blocked in every thread, so
  // only the runner's sigwait thread takes it.
  ASSERT_EQ(kill(getpid(), SIGTERM), 0);
  ASSERT_TRUE(Finished());
  ExpectAlternating(agent_->Events(), 1);
  EXPECT_TRUE(stream->WaitDone());
  EXPECT_EQ(log_.Messages().back(), "Exiting");
  EXPECT_EQ(log_.Count("Agent error"), 0u);
  EXPECT_EQ(log_.Count("Restart"), 0u);
}

TEST_F(RunnerTest, ASignalEndsARestartWaitAtOnce) {
  RunnerOptions options = Options();
  options.sleep = nullptr;  // really wait
  options.now = nullptr;
  options.signals = nullptr;
  // Real sleep and a real clock are used. Finished(20s) can only pass if SIGINT cuts the 60 s wait
  // short, and a StreamCount of 1 shows no second dial took place.
  options.initial_interval = 60s;  // the first restart waits 60 s
  Start(std::move(options));
  auto stream = Stream();
  ASSERT_NE(stream, nullptr);
  stream->End();
  ASSERT_TRUE(log_.WaitFor("Restart"));
  EXPECT_EQ(log_.With("Restart")[0].fields, R"({"backoff": 60, "retry": 1})");
  ASSERT_EQ(kill(getpid(), SIGINT), 0);
  ASSERT_TRUE(Finished(20s));
  EXPECT_EQ(gateway_.StreamCount(), 1u);
  EXPECT_EQ(log_.Messages().back(), "Exiting");
}

TEST_F(RunnerTest, AFailingInitializeClosesTheAgentAndEndsTheRunner) {
  // When Initialize fails, Close still runs. The error is logged as it came and again as the
  // runner's agent error, and no command stream is ever opened.
  agent_->On("Initialize", [](const std::string&) { return Error::New("broker unreachable"); });
  Start();
  ASSERT_TRUE(Finished());
  EXPECT_EQ(agent_->Events(), (std::vector<std::string>{"Initialize", "Close"}));
  EXPECT_EQ(Fields("Agent error"),
            (std::vector<std::string>{R"({"error": "agent initialization failed, canceling"})"}));
  EXPECT_EQ(Fields("Agent initialization failed"),
            (std::vector<std::string>{R"({"error": "broker unreachable"})"}));
  EXPECT_EQ(log_.Messages().back(), "Exiting");
  EXPECT_EQ(gateway_.StreamCount(), 0u);
}

TEST_F(RunnerTest, EveryCallCarriesTheAgentsMetadata) {
  Start();
  ASSERT_NE(Stream(), nullptr);
  ServicePtr service = agent_->service();
  service->UpdatePropertyValue(1, {{"CSQ", 1}})->Wait(10s);
  service->TriggerEvent(1, "e", "v")->Wait(10s);
  service->ResponseToAction(gateway::ActionResponse())->Wait(10s);
  service->ASynchronousRequestCommand(gateway::CommandRequest())->Wait(10s);
  ASSERT_TRUE(service->SynchronousRequestCommand(gateway::CommandRequest(), 10s).ok());
  root_->Cancel();
  ASSERT_TRUE(Finished());

  const auto calls = gateway_.Calls();
  // Six calls: the command stream plus the five service calls above.
  ASSERT_EQ(calls.size(), 6u);
  for (const auto& call : calls) {
    SCOPED_TRACE(fakes::MethodPath(call.method));
    EXPECT_EQ(call.Get("protocol_version"), "v2.0.0");
    EXPECT_EQ(call.Get("type"), "tessil.mobile");
    EXPECT_EQ(call.Get("id"), "agent-1");
    EXPECT_EQ(call.Get("token"), "secret");
    EXPECT_EQ(call.Get("controller-id"), "");
    EXPECT_EQ(call.Get("controller-secret"), "");
  }
}

TEST_F(RunnerTest, SendsDuringInitializeGoToThePreviousConnection) {
  std::vector<std::string> results;
  // The hook runs inside Initialize. The first Initialize has no earlier connection, so it gets
  // "no gateway connection". The second sends over the first connection, which has already ended,
  // and gets Canceled. No trigger reaches the gateway.
  agent_->On("Initialize", [&](const std::string&) {
    results.push_back(agent_->service()->TriggerEvent(1, "e", 1)->Wait(10s).msg());
    return Error();
  });
  Start();
  auto first = Stream();
  ASSERT_NE(first, nullptr);
  first->End();
  ASSERT_NE(Stream(), nullptr);
  root_->Cancel();
  ASSERT_TRUE(Finished());
  EXPECT_EQ(results,
            (std::vector<std::string>{"no gateway connection",
                                      "rpc error: code = Canceled desc = context canceled"}));
  EXPECT_TRUE(gateway_.Triggers().empty());
}

// Each failing handler is logged as an error-level "Runtime error", once per command, and the
// connection stays up: one Initialize/Close pair.
TEST_F(RunnerTest, HandlerErrorsAreLoggedAsRuntimeErrors) {
  agent_->On("HandleThing", [](const std::string&) { return Error::New("thing rejected"); });
  Start();
  auto stream = Stream();
  ASSERT_NE(stream, nullptr);
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(stream->Push(fakes::ThingCommand(1)));
  ASSERT_TRUE(stream->WaitForAcks(4));
  ASSERT_TRUE(log_.WaitFor("Runtime error", 3));
  EXPECT_EQ(log_.With("Runtime error")[0].fields, R"({"error": "thing rejected"})");
  EXPECT_EQ(log_.With("Runtime error")[0].level, "error");
  root_->Cancel();
  ASSERT_TRUE(Finished());
  ExpectAlternating(agent_->Events(), 1);
}

TEST_F(RunnerTest, AnExceptionInTheAgentIsACriticalErrorAndTheAgentIsStillClosed) {
  // An exception from Initialize is logged as one error-level message, "Critical error: kaboom",
  // with no fields and no "Agent error". Close still runs.
  agent_->On("Initialize", [](const std::string&) -> Error { throw std::runtime_error("kaboom"); });
  Start();
  ASSERT_TRUE(Finished());
  const auto critical = log_.With("Critical error: kaboom");
  ASSERT_EQ(critical.size(), 1u);
  EXPECT_EQ(critical[0].level, "error");
  EXPECT_EQ(critical[0].fields, "");
  EXPECT_EQ(log_.Count("Agent error"), 0u);
  EXPECT_EQ(agent_->Events(), (std::vector<std::string>{"Initialize", "Close"}));
  EXPECT_EQ(log_.Messages().back(), "Exiting");
}

TEST_F(RunnerTest, GarbageAndFailuresDuringAHandlerRestartAndCloseTheAgentOncePerConnection) {
  Gate entered;
  Gate release;
  agent_->On("HandleThing", [&](const std::string&) {
    entered.Open();
    release.Wait();
    return Error();
  });
  Start();
  auto first = Stream();
  ASSERT_NE(first, nullptr);
  // Raw bytes are pushed instead of an encoded command. The test then expects a fresh stream, so
  // this connection ends.
  ASSERT_TRUE(first->PushRaw(std::string("\x0a\xff\xff\xff\xff\xff", 6)));

  // The second connection ends (a send fails) while a handler is still
  // running: the agent is closed without waiting for the handler.
  auto second = Stream();
  ASSERT_NE(second, nullptr);
  ASSERT_TRUE(second->Push(fakes::ThingCommand(1)));
  ASSERT_TRUE(entered.Wait());
  // The count of 1 makes only the next trigger fail.
  gateway_.FailCalls(fakes::Method::kSendEventTrigger,
                     grpc::Status(grpc::StatusCode::UNAVAILABLE, "overloaded"), 1);
  EXPECT_EQ(agent_->service()->TriggerEvent(1, "e", 1)->Wait(10s).status(), api::FAILURE);
  // Close has run for the second connection while HandleThing is still blocked on release. The
  // agent is closed without waiting for its handler.
  ASSERT_TRUE(agent_->WaitFor("Close", 2));
  EXPECT_EQ(agent_->Count("HandleThing"), 1u);
  release.Open();

  auto third = Stream();
  ASSERT_NE(third, nullptr);
  // NOT_FOUND ends Run. Two restarts came from the first two connections.
  third->End(grpc::Status(grpc::StatusCode::NOT_FOUND, "gone"));
  ASSERT_TRUE(Finished());
  ExpectAlternating(agent_->Events(), 3);
  EXPECT_EQ(log_.Count("Restart"), 2u);
}

}  // namespace
}  // namespace agentkit::rpc

namespace agentkit::rpc {
namespace {

TEST_F(RunnerTest, AGatewayThatNeverAnswersAndAStuckHandlerDoNotHoldTheExitUp) {
  Gate release;
  agent_->On("HandleThing", [&](const std::string&) {
    release.Wait(20s);
    return Error();
  });
  gateway_.HoldCalls(fakes::Method::kSendValueUpdate, true);
  RunnerOptions options = Options();
  // Run waits only 100 ms for handler threads still running before it exits.
  options.thread_grace = 100ms;
  runner_ = std::make_unique<client>(config_, std::move(options));
  // A local future leaves done_ invalid, so TearDown's checks are skipped and this test makes its
  // own.
  auto done = std::async(std::launch::async, [this] { runner_->Run(agent_, root_); });

  auto stream = Stream();
  ASSERT_NE(stream, nullptr);
  ASSERT_TRUE(stream->Push(fakes::ThingCommand(1)));
  ASSERT_TRUE(agent_->WaitFor("HandleThing"));
  WaitTokenPtr token = agent_->service()->UpdatePropertyValue(1, {{"CSQ", 1}});
  ASSERT_TRUE(gateway_.WaitFor([&] { return gateway_.HeldCount() == 1; }));
  // The gateway holds the value update and never answers, so a 50 ms wait completes the token as
  // "took too long".
  EXPECT_EQ(token->Wait(50ms).msg(), "took too long");

  root_->Cancel();
  // Run returns although the handler is still blocked and the call is still held, and it logs the
  // stuck handler once.
  ASSERT_EQ(done.wait_for(20s), std::future_status::ready);
  EXPECT_EQ(log_.Count("Agent handler still running at exit"), 1u);
  EXPECT_EQ(log_.Messages().back(), "Exiting");
  ExpectAlternating(agent_->Events(), 1);
  // The unanswered call was cancelled with its connection.
  EXPECT_TRUE(gateway_.WaitFor([&] { return gateway_.HeldCount() == 0; }));
  // Let the stuck handler's thread end before the next test starts.
  release.Open();
  EXPECT_TRUE(log_.WaitFor("Gateway Handler canceled"));
}

}  // namespace
}  // namespace agentkit::rpc
