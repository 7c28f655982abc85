// The dial loop, the on-connect subscriptions and the fan-out, driven through
// a fake MQTT client injected with the dialer's Factory.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <future>
#include <regex>
#include <stdexcept>
#include <thread>

#include "agentkit/context.h"
#include "mqtt/dialer.h"
#include "mqtt/link_errors.h"
#include "unit/mqtt/fake_client.h"
#include "unit/mqtt/link_recorder.h"

namespace mqttlink {
namespace {

using namespace std::chrono_literals;
using testing::Answer;
using ::testing::ElementsAre;
using testing::FakeClient;
using testing::LinkEvent;
using testing::LinkRecorder;

// Every test uses this root, so expected topics start with "/tsl4v2".
const RootTopic kRoot("/tsl4v2");

// Polls `done` until it holds; false after `timeout`.
bool Eventually(const std::function<bool()>& done, std::chrono::milliseconds timeout = 5s) {
  // The condition is re-checked every 2 ms until the deadline. That is often enough to notice
  // events from the dial thread without spinning.
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(2ms);
  }
  return true;
}

// The fixture's dialers build FakeClients through the Factory hook with the fixture's connect and
// subscribe scripts. It records every client made, and records errors and status changes in
// `rec_`. Tests steer a client afterwards through Fake(), the last one made.
class FakeDialTest : public ::testing::Test {
 protected:
  void TearDown() override {
    // No waiter may outlive the test on a token nobody completes.
    for (auto& c : Clients()) c->ReleaseHung(agentkit::Error::New("test over"));
  }

  // Short waits make the timeout and retry paths finish within a test's time. Only watch_bound
  // stays long.
  static DialTiming FastTiming() {
    DialTiming t;
    t.connect_wait = 200ms;
    t.retry_pause = 10ms;
    t.watch_poll = 5ms;
    t.watch_bound = 5s;
    t.subscribe_wait = 200ms;
    return t;
  }

  Dialer MakeDialer() {
    Dialer d = NewMQTTDialer("127.0.0.1:1883", kRoot);
    d.OnError(rec_.OnError())
        .OnStatus(rec_.OnStatus())
        .Timing(FastTiming())
        .Factory([this](const ClientOptions& o) {
          auto c = std::make_shared<FakeClient>(o, connect_script_, subscribe_script_);
          // The factory can run on the dial thread started by DialAsync while the test reads
          // Clients(), so the list is guarded by `mu_`.
          std::lock_guard<std::mutex> lock(mu_);
          clients_.push_back(c);
          return c;
        });
    return d;
  }

  std::vector<std::shared_ptr<FakeClient>> Clients() {
    std::lock_guard<std::mutex> lock(mu_);
    return clients_;
  }
  // Returns null when no client has been made yet.
  std::shared_ptr<FakeClient> Fake() {
    auto c = Clients();
    return c.empty() ? nullptr : c.back();
  }

  // Dials on another thread; the test cancels `ctx` when it has seen enough.
  std::future<DialResult> DialAsync(Dialer& dialer, agentkit::ContextPtr ctx) {
    // The dialer is captured by reference, so it must outlive the future. Every test calls get()
    // before the dialer goes out of scope.
    return std::async(std::launch::async, [&dialer, ctx] { return dialer.DialContext(ctx); });
  }

  FakeClient::ConnectScript connect_script_;
  FakeClient::SubscribeScript subscribe_script_;
  LinkRecorder rec_;
  std::mutex mu_;
  std::vector<std::shared_ptr<FakeClient>> clients_;
};

TEST_F(FakeDialTest, ClientSettings) {
  Dialer dialer = NewMQTTDialer("127.0.0.1:1883", kRoot);
  ClientOptions seen;
  dialer.Factory([&](const ClientOptions& o) {
    seen = o;
    return std::make_shared<FakeClient>(o, nullptr, nullptr);
  });
  auto result = dialer.DialContext(agentkit::Context::Background());
  ASSERT_FALSE(result.error) << result.error.Message();

  EXPECT_EQ(dialer.url(), "tcp://127.0.0.1:1883");  // normalised in place
  EXPECT_THAT(seen.servers, ElementsAre("tcp://127.0.0.1:1883"));
  // With no ClientID set, a random id of 16 lower-case hex digits is made. It is the same one the
  // dialer then reports.
  EXPECT_TRUE(std::regex_match(seen.client_id, std::regex("[0-9a-f]{16}"))) << seen.client_id;
  EXPECT_EQ(seen.client_id, dialer.client_id());
  EXPECT_TRUE(seen.clean_session);
  EXPECT_TRUE(seen.order_matters);
  EXPECT_EQ(seen.keep_alive, 30s);
  EXPECT_EQ(seen.ping_timeout, 10s);
  EXPECT_EQ(seen.connect_timeout, 30s);
  EXPECT_TRUE(seen.auto_reconnect);
  EXPECT_EQ(seen.max_reconnect_interval, 5s);
  EXPECT_FALSE(seen.connect_retry);
  EXPECT_FALSE(seen.resume_subs);
  EXPECT_EQ(seen.write_timeout, 0ms);
  EXPECT_FALSE(seen.will.has_value());
  EXPECT_EQ(seen.username, "");
  EXPECT_EQ(seen.password, "");
  EXPECT_EQ(seen.protocol_version, 0u);
  EXPECT_FALSE(seen.tls.has_value());
  EXPECT_TRUE(seen.on_connect);
  EXPECT_TRUE(seen.on_connection_lost);
  EXPECT_EQ(dialer.qos(), 0);

  // TLS settings switch the scheme and reach the client as they are.
  agentkit::TLSSettings tls;
  tls.ca_file = "/etc/broker-ca.pem";
  Dialer secure = NewMQTTDialer("tcp://127.0.0.1:1883", kRoot);
  secure.TLS(tls).ClientID("agent-7").Factory([&](const ClientOptions& o) {
    seen = o;
    return std::make_shared<FakeClient>(o, nullptr, nullptr);
  });
  ASSERT_FALSE(secure.DialContext(agentkit::Context::Background()).error);
  EXPECT_THAT(seen.servers, ElementsAre("ssl://127.0.0.1:1883"));
  ASSERT_TRUE(seen.tls.has_value());
  EXPECT_EQ(seen.tls->ca_file, "/etc/broker-ca.pem");
  EXPECT_EQ(seen.client_id, "agent-7");
}

// The random id is chosen once per dialer and reused on later dials, while another dialer draws
// its own.
TEST_F(FakeDialTest, RandomClientIdIsKeptAndDiffersPerDialer) {
  Dialer a = MakeDialer();
  Dialer b = MakeDialer();
  ASSERT_FALSE(a.DialContext(agentkit::Context::Background()).error);
  ASSERT_FALSE(b.DialContext(agentkit::Context::Background()).error);
  const std::string first = a.client_id();
  EXPECT_TRUE(std::regex_match(first, std::regex("[0-9a-f]{16}")));
  EXPECT_NE(first, b.client_id());
  ASSERT_FALSE(a.DialContext(agentkit::Context::Background()).error);
  EXPECT_EQ(a.client_id(), first);
  EXPECT_EQ(a.url(), "tcp://127.0.0.1:1883");  // normalising twice changes nothing
}

TEST_F(FakeDialTest, AbsentFactoryKeepsThePreviousOne) {
  Dialer dialer = MakeDialer();
  // Passing nullptr leaves the fixture's factory in place, so exactly one FakeClient is still
  // made.
  dialer.Factory(nullptr);
  ASSERT_FALSE(dialer.DialContext(agentkit::Context::Background()).error);
  EXPECT_EQ(Clients().size(), 1u);
}

TEST_F(FakeDialTest, FactoryWithoutClientIsAnError) {
  Dialer dialer = MakeDialer();
  // A factory returning no client makes the dial fail with an error and a null client, instead of
  // using it.
  dialer.Factory([](const ClientOptions&) { return std::shared_ptr<Client>(); });
  auto result = dialer.DialContext(agentkit::Context::Background());
  EXPECT_TRUE(result.error);
  EXPECT_EQ(result.client, nullptr);
}

TEST_F(FakeDialTest, DialSubscribesThreeTopicsInOrderThenReportsConnected) {
  Dialer dialer = MakeDialer();
  auto result = dialer.DialContext(agentkit::Context::Background());
  ASSERT_FALSE(result.error) << result.error.Message();
  ASSERT_TRUE(rec_.WaitFor("status", "connected"));
  EXPECT_THAT(rec_.Statuses(), ElementsAre("connecting", "connected"));
  // On connect, the three topics are subscribed in a fixed order: the per-device connection topic,
  // the one-level device wildcard, then the root itself. All three use QoS 0.
  EXPECT_THAT(Fake()->subscriptions(), ElementsAre("/tsl4v2/+/connection", "/tsl4v2/+", "/tsl4v2"));
  EXPECT_THAT(Fake()->subscription_qos(), ElementsAre(0, 0, 0));
  EXPECT_TRUE(rec_.Of("error").empty());
  EXPECT_TRUE(result.client->IsConnected());
}

TEST_F(FakeDialTest, FanOutRoutesEachKindToItsCallbacks) {
  Dialer dialer = MakeDialer();
  auto result = dialer.DialContext(agentkit::Context::Background());
  ASSERT_FALSE(result.error);
  auto fake = Fake();

  // Nobody registered yet: dropped without error.
  fake->Deliver("/tsl4v2/EARLY", "x");
  fake->Deliver("/tsl4v2", "x");
  fake->Deliver("/tsl4v2/EARLY/connection", "x");

  result.client->SubscribeToValueUpdates(rec_.OnUpdate("value1"));
  result.client->SubscribeToValueUpdates(rec_.OnUpdate("value2"));
  result.client->SubscribeToRegistrations(rec_.OnRegistration());
  result.client->SubscribeToConnectionUpdates(rec_.OnUpdate("connection"));

  // The payload is built with an explicit length so its zero byte is kept. The test checks that
  // payloads pass through as raw bytes.
  const std::string state("\x08\x00\x10", 3);
  fake->Deliver("/tsl4v2/ABC", state);
  fake->Deliver("/tsl4v2", "reg");
  fake->Deliver("/tsl4v2/ABC/connection", std::string(1, '\x01'));
  // A device topic with a level other than "connection" reaches no callback.
  fake->Deliver("/tsl4v2/ABC/config", "nobody");

  std::vector<std::string> seen;
  // Status events are skipped, so only the delivered messages are compared.
  for (const LinkEvent& e : rec_.Events()) {
    if (e.kind == "status") continue;
    seen.push_back(e.kind + "|" + e.text + "|" + e.payload);
  }
  // Value callbacks run in registration order, each with the topic and payload. Root-topic
  // messages reach the registration callback with an empty topic.
  EXPECT_THAT(seen, ElementsAre("value1|/tsl4v2/ABC|" + state, "value2|/tsl4v2/ABC|" + state,
                                "registration||reg",
                                "connection|/tsl4v2/ABC/connection|" + std::string(1, '\x01')));
}

TEST_F(FakeDialTest, RefusedSecondSubscriptionFailsTheConnection) {
  const agentkit::Error refused = agentkit::Error::New("not authorised");
  // Only the first connect succeeds, and later attempts hang. The second subscription, index 1, is
  // refused.
  connect_script_ = [](int attempt) { return attempt == 0 ? Answer::Succeed() : Answer::Hang(); };
  subscribe_script_ = [&](const std::string&, int index) {
    return index == 1 ? Answer::Fail(refused) : Answer::Succeed();
  };
  Dialer dialer = MakeDialer();
  auto ctx = agentkit::Context::WithCancel(agentkit::Context::Background());
  auto dial = DialAsync(dialer, ctx);
  // The dial loop starts a new attempt after the failed connection.
  ASSERT_TRUE(rec_.WaitFor("status", "connecting", 2));
  ctx->Cancel();
  DialResult result = dial.get();

  EXPECT_EQ(result.error, ErrSubscribing);
  auto errors = rec_.Of("error");
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0].error_kind, ErrSubscribing);
  EXPECT_EQ(errors[0].cause, refused);
  // The third subscription is never tried after the refusal. The connection is closed with no
  // quiesce time.
  EXPECT_THAT(Fake()->subscriptions(), ElementsAre("/tsl4v2/+/connection", "/tsl4v2/+"));
  EXPECT_THAT(rec_.Statuses(), ElementsAre("connecting", "connecting"));
  EXPECT_THAT(Fake()->disconnects(), ElementsAre(0ms));  // at once, no quiesce
}

TEST_F(FakeDialTest, UnconfirmedSubscriptionFailsWithoutCause) {
  // The first subscription never completes, so it runs into subscribe_wait. The error then has no
  // cause, and no later subscription is tried.
  connect_script_ = [](int attempt) { return attempt == 0 ? Answer::Succeed() : Answer::Hang(); };
  subscribe_script_ = [](const std::string&, int index) {
    return index == 0 ? Answer::Hang() : Answer::Succeed();
  };
  Dialer dialer = MakeDialer();
  auto ctx = agentkit::Context::WithCancel(agentkit::Context::Background());
  auto dial = DialAsync(dialer, ctx);
  ASSERT_TRUE(rec_.WaitFor("status", "connecting", 2));
  ctx->Cancel();
  EXPECT_EQ(dial.get().error, ErrSubscribing);
  auto errors = rec_.Of("error");
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0].error_kind, ErrSubscribing);
  EXPECT_FALSE(errors[0].cause);
  EXPECT_THAT(Fake()->subscriptions(), ElementsAre("/tsl4v2/+/connection"));
}

TEST_F(FakeDialTest, ConnectAttemptsThatTimeOutReportReconnectingWithTimeout) {
  // Every connect hangs, and connect_wait is cut to 50 ms. Each attempt then times out quickly and
  // is reported as ErrReconnecting caused by ErrTimeout.
  connect_script_ = [](int) { return Answer::Hang(); };
  Dialer dialer = MakeDialer();
  DialTiming t = FastTiming();
  t.connect_wait = 50ms;
  dialer.Timing(t);
  auto ctx = agentkit::Context::WithCancel(agentkit::Context::Background());
  auto dial = DialAsync(dialer, ctx);
  ASSERT_TRUE(rec_.WaitFor("error", "", 2));
  ctx->Cancel();
  DialResult result = dial.get();

  // A timeout is not an attempt's error: the dial ends with the token's.
  EXPECT_EQ(result.error, agentkit::ErrCanceled);
  for (const LinkEvent& e : rec_.Of("error")) {
    EXPECT_EQ(e.error_kind, ErrReconnecting);
    EXPECT_EQ(e.cause, ErrTimeout);
  }
  for (const std::string& s : rec_.Statuses()) EXPECT_EQ(s, "connecting");
  // A client is returned even though it never connected.
  EXPECT_FALSE(result.client->IsConnected());
}

TEST_F(FakeDialTest, CancelledDialReturnsTheLastAttemptError) {
  const agentkit::Error refused = agentkit::Error::New("connection refused");
  // Every attempt is refused. After the cancel, the dial returns that refusal rather than
  // ErrCanceled.
  connect_script_ = [&](int) { return Answer::Fail(refused); };
  Dialer dialer = MakeDialer();
  auto ctx = agentkit::Context::WithCancel(agentkit::Context::Background());
  auto dial = DialAsync(dialer, ctx);
  ASSERT_TRUE(rec_.WaitFor("error", "", 2));
  ctx->Cancel();
  DialResult result = dial.get();
  EXPECT_EQ(result.error, refused);
  ASSERT_NE(result.client, nullptr);  // returned with the error
  auto errors = rec_.Of("error");
  EXPECT_EQ(errors[0].error_kind, ErrReconnecting);
  EXPECT_EQ(errors[0].cause, refused);
}

TEST_F(FakeDialTest, DialWithCancelledTokenMakesNoAttempt) {
  Dialer dialer = MakeDialer();
  auto ctx = agentkit::Context::WithCancel(agentkit::Context::Background());
  ctx->Cancel();
  // With the token already cancelled, the client is still built (Fake() is not null below), but
  // connect is never called and no event is recorded.
  DialResult result = dialer.DialContext(ctx);
  EXPECT_EQ(result.error, agentkit::ErrCanceled);
  EXPECT_EQ(Fake()->connects(), 0);
  EXPECT_TRUE(rec_.Events().empty());
}

TEST_F(FakeDialTest, LostConnectionReportsThenResubscribesOnReconnect) {
  Dialer dialer = MakeDialer();
  auto result = dialer.DialContext(agentkit::Context::Background());
  ASSERT_FALSE(result.error);
  ASSERT_TRUE(rec_.WaitFor("status", "connected"));
  auto fake = Fake();

  const agentkit::Error eof = agentkit::Error::New("EOF");
  // Losing the connection reports "disconnected" first, then ErrConnectionLost with the lost
  // connection's cause. IsConnected stays true while the client reconnects on its own.
  fake->LoseConnection(eof);
  auto events = rec_.Events();
  ASSERT_GE(events.size(), 2u);
  EXPECT_EQ(events[events.size() - 2].text, "disconnected");  // status first,
  EXPECT_EQ(events.back().error_kind, ErrConnectionLost);     // then the error
  EXPECT_EQ(events.back().cause, eof);
  EXPECT_TRUE(result.client->IsConnected());  // reconnecting by itself counts

  fake->Reconnect();
  ASSERT_TRUE(rec_.WaitFor("status", "connected", 2));
  // After the reconnect, all three topics are subscribed again in the same order.
  EXPECT_THAT(fake->subscriptions(), ElementsAre("/tsl4v2/+/connection", "/tsl4v2/+", "/tsl4v2",
                                                 "/tsl4v2/+/connection", "/tsl4v2/+", "/tsl4v2"));
  EXPECT_THAT(rec_.Statuses(), ElementsAre("connecting", "connected", "disconnected", "connected"));
}

TEST_F(FakeDialTest, WorkForALostConnectionNeverEndsTheNextOne) {
  // The second connection's first subscription never completes; that
  // connection is lost, and the third one subscribes normally.
  subscribe_script_ = [](const std::string&, int index) {
    // Subscription indices count across all connections of one fake. Indices 0–2 are the first
    // connection, 3 is the second connection's first subscription, and 4–6 are the third.
    return index == 3 ? Answer::Hang() : Answer::Succeed();
  };
  Dialer dialer = MakeDialer();
  auto result = dialer.DialContext(agentkit::Context::Background());
  ASSERT_FALSE(result.error);
  auto fake = Fake();
  fake->LoseConnection(agentkit::Error::New("EOF"));
  fake->Reconnect();
  // This waits until index 3 has been tried before dropping the second connection.
  ASSERT_TRUE(Eventually([&] { return fake->subscriptions().size() == 4; }));
  fake->LoseConnection(agentkit::Error::New("EOF"));
  fake->Reconnect();
  ASSERT_TRUE(rec_.WaitFor("status", "connected", 2));
  // The hung subscription from the lost connection now fails late. It must not add an error,
  // disconnect the current connection or stop its subscriptions.
  fake->ReleaseHung(agentkit::Error::New("late refusal"));
  // Give the abandoned work the time it would need to misbehave.
  std::this_thread::sleep_for(FastTiming().subscribe_wait + 100ms);

  for (const LinkEvent& e : rec_.Of("error")) {
    EXPECT_EQ(e.error_kind, ErrConnectionLost) << e.text << ": " << e.cause.Message();
  }
  EXPECT_TRUE(fake->disconnects().empty());
  EXPECT_TRUE(result.client->IsConnected());
  EXPECT_EQ(fake->subscriptions().size(), 7u);
}

TEST_F(FakeDialTest, ThrowingCallbacksDoNotStopTheOthers) {
  Dialer dialer = MakeDialer();
  auto result = dialer.DialContext(agentkit::Context::Background());
  ASSERT_FALSE(result.error);
  // The callbacks throw a standard exception, a non-standard value (42) and a logic_error.
  // Dispatch still reaches the recording callbacks registered after them.
  result.client->SubscribeToValueUpdates(
      [](const std::string&, const std::string&) { throw std::runtime_error("boom"); });
  result.client->SubscribeToValueUpdates([](const std::string&, const std::string&) { throw 42; });
  result.client->SubscribeToValueUpdates(rec_.OnUpdate("value"));
  result.client->SubscribeToStatusUpdates([](Status) { throw std::logic_error("bad"); });
  result.client->SubscribeToStatusUpdates(rec_.OnStatus());

  Fake()->Deliver("/tsl4v2/ABC", "1");
  Fake()->LoseConnection(agentkit::Error::New("EOF"));
  EXPECT_EQ(rec_.Of("value").size(), 1u);
  EXPECT_EQ(rec_.Of("status").back().text, "disconnected");
}

TEST_F(FakeDialTest, CallbackMayRegisterAnotherCallback) {
  Dialer dialer = MakeDialer();
  auto result = dialer.DialContext(agentkit::Context::Background());
  ASSERT_FALSE(result.error);
  ThingClient* client = result.client.get();
  bool added = false;
  // The callback registers a second one only on its first call. The newcomer must see only the
  // later message, "2", not the one being dispatched.
  client->SubscribeToValueUpdates([&](const std::string&, const std::string&) {
    if (!added) client->SubscribeToValueUpdates(rec_.OnUpdate("late"));
    added = true;
  });
  Fake()->Deliver("/tsl4v2/A", "1");  // would deadlock if the lock were held
  Fake()->Deliver("/tsl4v2/A", "2");
  ASSERT_EQ(rec_.Of("late").size(), 1u);
  EXPECT_EQ(rec_.Of("late")[0].payload, "2");
}

TEST_F(FakeDialTest, PublishIsQoS1NotRetainedAndReturnsTheClientToken) {
  Dialer dialer = MakeDialer();
  auto result = dialer.DialContext(agentkit::Context::Background());
  ASSERT_FALSE(result.error);
  // Publishing uses QoS 1, not retained, and sends the payload bytes unchanged, including a zero
  // byte.
  TokenPtr token = result.client->Publish("/tsl4v2/ABC/config", std::string("\x00\x01", 2));
  auto published = Fake()->published();
  ASSERT_EQ(published.size(), 1u);
  EXPECT_EQ(published[0].topic, "/tsl4v2/ABC/config");
  EXPECT_EQ(published[0].qos, 1);
  EXPECT_FALSE(published[0].retained);
  EXPECT_EQ(published[0].payload, std::string("\x00\x01", 2));
  EXPECT_EQ(token, published[0].token);  // unchanged: the caller decides how long to wait
  // The fake's token has not completed. A 0 ms wait returns false, which shows Publish itself does
  // not wait.
  EXPECT_FALSE(token->WaitTimeout(0ms));
}

TEST_F(FakeDialTest, CloseDisconnectsOnlyAConnectedClient) {
  connect_script_ = [](int) { return Answer::Fail(agentkit::Error::New("refused")); };
  Dialer dialer = MakeDialer();
  auto ctx = agentkit::Context::WithCancel(agentkit::Context::Background());
  ctx->Cancel();
  // The dial is cancelled before any attempt, so this client never connected and Close must not
  // disconnect it.
  auto idle = dialer.DialContext(ctx);
  idle.client->Close();
  EXPECT_TRUE(Fake()->disconnects().empty());

  // Clearing the script gives the next dialer's client the default connect behaviour.
  connect_script_ = nullptr;
  Dialer other = MakeDialer();
  auto connected = other.DialContext(agentkit::Context::Background());
  ASSERT_FALSE(connected.error);
  connected.client->Close();
  // A connected client is disconnected once on Close, with no quiesce time, and then reports not
  // connected.
  EXPECT_THAT(Fake()->disconnects(), ElementsAre(0ms));
  EXPECT_FALSE(connected.client->IsConnected());
}

}  // namespace
}  // namespace mqttlink
