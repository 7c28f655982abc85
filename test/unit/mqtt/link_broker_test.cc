// The MQTT link against a real mosquitto on loopback: plain TCP, TLS, mutual
// TLS, broker restarts and stalls.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <future>
#include <stdexcept>
#include <thread>

#include "agentkit/context.h"
#include "agentkit/utils/tls_files.h"
#include "fakes/mosquitto_broker.h"
#include "mqtt/dialer.h"
#include "mqtt/link_errors.h"
#include "mqtt/paho_client.h"
#include "unit/mqtt/link_recorder.h"

namespace mqttlink {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using testing::LinkEvent;
using testing::LinkRecorder;

// Every dialer in these tests uses this root, and each topic published below is built under it.
const RootTopic kRoot("/tsl4v2");

// Shortened timing, so retries, polls and reconnects take tens or hundreds of milliseconds against
// the loopback broker; tests that need other values change single fields on a copy of it.
DialTiming FastTiming() {
  DialTiming t;
  t.connect_wait = 5s;
  t.retry_pause = 50ms;
  t.watch_poll = 10ms;
  t.watch_bound = 10s;
  t.subscribe_wait = 5s;
  t.max_reconnect_interval = 200ms;
  t.connect_timeout = 2s;
  return t;
}

// Each test gets a fresh broker, started in SetUp, and one recorder that collects status and error
// callbacks from every dialer made by MakeDialer. Derived fixtures pass broker options through the
// constructor.
class BrokerLinkTest : public ::testing::Test {
 protected:
  // Default options give a plain broker; the fixtures below pass either the anonymous-refusal
  // config or TLS.
  explicit BrokerLinkTest(fakes::MosquittoOptions options = {}) : broker_(options) {}

  // Start returns an error value that is false on success; on failure the broker's log is printed
  // so the cause is visible.
  void SetUp() override { ASSERT_FALSE(broker_.Start()) << broker_.Log(); }

  // Every dialer reports to the shared recorder with fast timing, so the tests read one ordered
  // stream of events.
  Dialer MakeDialer(std::string url) {
    Dialer d = NewMQTTDialer(std::move(url), kRoot);
    d.OnError(rec_.OnError()).OnStatus(rec_.OnStatus()).Timing(FastTiming());
    return d;
  }

  // DialContext runs on its own thread, so the test can cancel the context or stop and resume the
  // broker while the dial loops. The lambda holds the dialer by reference, so the dialer must
  // outlive the call to get() on the future.
  std::future<DialResult> DialAsync(Dialer& dialer, agentkit::ContextPtr ctx) {
    return std::async(std::launch::async, [&dialer, ctx] { return dialer.DialContext(ctx); });
  }

  // The message goes out through the broker fixture and not through the link, so the link only
  // receives; the topic is printed if publishing fails.
  void Publish(const std::string& topic, const std::string& payload) {
    ASSERT_FALSE(broker_.Publish(topic, payload)) << topic;
  }

  LinkRecorder rec_;
  fakes::MosquittoBroker broker_;
};

TEST_F(BrokerLinkTest, ConnectsAndRoutesEachTopicToItsCallbacks) {
  Dialer dialer = MakeDialer(broker_.Address());  // no scheme: tcp:// is put in front
  DialResult link = dialer.DialContext(agentkit::Context::Background());
  ASSERT_FALSE(link.error) << link.error.Message();
  // Exactly two statuses, so the first attempt succeeded with no failed retry in between.
  EXPECT_THAT(rec_.Statuses(), ElementsAre("connecting", "connected"));
  EXPECT_TRUE(link.client->IsConnected());

  // No callback of their kind yet: dropped. Delivery is in order, so once the
  // connection message behind them has arrived, they have been handled.
  link.client->SubscribeToConnectionUpdates(rec_.OnUpdate("connection"));
  // Both messages are missing from the expected list below, which shows they were not held back
  // for callbacks registered later.
  Publish("/tsl4v2/EARLY", "early");
  Publish("/tsl4v2", "early");
  Publish("/tsl4v2/SYNC/connection", "");
  ASSERT_TRUE(rec_.WaitFor("connection", "/tsl4v2/SYNC/connection"));

  link.client->SubscribeToValueUpdates(rec_.OnUpdate("value"));
  link.client->SubscribeToRegistrations(rec_.OnRegistration());

  // The length argument keeps the embedded zero byte; the pointer-only constructor would stop
  // there.
  const std::string state("\x0a\x00\xff\x01", 4);  // binary, with a zero byte
  Publish("/tsl4v2/ABC", state);
  Publish("/tsl4v2", "registration");
  // The single byte 0x01 is the payload that IsConnectSignal treats as up.
  Publish("/tsl4v2/ABC/connection", std::string(1, '\x01'));
  // A config topic sits two levels below the root and matches none of the link's three filters, so
  // it must not appear in `seen`.
  Publish("/tsl4v2/ABC/config", "for the device only");
  // MARK is published last; given in-order delivery, its arrival means every earlier message has
  // been handled.
  Publish("/tsl4v2/MARK", "end");
  ASSERT_TRUE(rec_.WaitFor("value", "/tsl4v2/MARK"));

  // Status events are left out here; each entry joins kind, topic text and payload.
  std::vector<std::string> seen;
  for (const LinkEvent& e : rec_.Events()) {
    if (e.kind != "status") seen.push_back(e.kind + "|" + e.text + "|" + e.payload);
  }
  // The registration entry has empty text because OnRegistration records only the payload.
  EXPECT_THAT(seen, ElementsAre("connection|/tsl4v2/SYNC/connection|", "value|/tsl4v2/ABC|" + state,
                                "registration||registration",
                                "connection|/tsl4v2/ABC/connection|" + std::string(1, '\x01'),
                                "value|/tsl4v2/MARK|end"));
}

TEST_F(BrokerLinkTest, ReconnectsByItselfAfterTheBrokerComesBack) {
  Dialer dialer = MakeDialer(broker_.URL());
  DialResult link = dialer.DialContext(agentkit::Context::Background());
  ASSERT_FALSE(link.error) << link.error.Message();
  link.client->SubscribeToValueUpdates(rec_.OnUpdate("value"));

  // Stopping the broker drops the live connection, and the recorder should then see the
  // disconnected status followed by the connection-lost error.
  broker_.Stop();
  ASSERT_TRUE(rec_.WaitFor("error", "connection-lost"));
  std::vector<std::string> order;
  for (const LinkEvent& e : rec_.Events()) order.push_back(e.text);
  EXPECT_THAT(order, ElementsAre("connecting", "connected", "disconnected", "connection-lost"));
  // The error kind is compared by identity with the catalogue error, and the cause must be set.
  EXPECT_EQ(rec_.Of("error")[0].error_kind, ErrConnectionLost);
  EXPECT_TRUE(rec_.Of("error")[0].cause);
  EXPECT_TRUE(link.client->IsConnected());  // reconnecting by itself

  // The same broker object restarts; a second "connected" status (count 2) marks the automatic
  // reconnection.
  ASSERT_FALSE(broker_.Start()) << broker_.Log();
  ASSERT_TRUE(rec_.WaitFor("status", "connected", 2));
  // The broker forgot the clean session: delivery proves the renewed subscriptions.
  Publish("/tsl4v2/AFTER", "1");
  ASSERT_TRUE(rec_.WaitFor("value", "/tsl4v2/AFTER"));
  // Exactly one error: the loss itself, with nothing further reported during reconnection.
  EXPECT_EQ(rec_.Of("error").size(), 1u);
}

TEST_F(BrokerLinkTest, PublishRoundTripWithQoS1) {
  // An independent subscriber for what the link publishes to devices.
  std::promise<std::pair<std::string, std::string>> got;
  // A separate paho client plays the device, with its own client id so the broker keeps it apart
  // from the link.
  ClientOptions sub_options;
  sub_options.servers = {broker_.URL()};
  sub_options.client_id = "device-side";
  auto device = NewPahoClient(sub_options);
  ASSERT_TRUE(device->Connect()->WaitTimeout(5s));
  std::once_flag once;
  // "+" matches one device level, so "/tsl4v2/ABC/config" is received. call_once guards set_value
  // because a promise may be set only once, and a repeated QoS 1 delivery would otherwise throw.
  auto sub = device->Subscribe("/tsl4v2/+/config", 1, [&](Client&, const Message& m) {
    std::call_once(once, [&] { got.set_value({m.Topic(), m.Payload()}); });
  });
  ASSERT_TRUE(sub->WaitTimeout(5s));
  ASSERT_FALSE(sub->Error());

  Dialer dialer = MakeDialer(broker_.URL());
  DialResult link = dialer.DialContext(agentkit::Context::Background());
  ASSERT_FALSE(link.error) << link.error.Message();
  link.client->SubscribeToValueUpdates(rec_.OnUpdate("value"));

  const std::string config("\x08\x01\x12\x00\x1a", 5);
  // WaitTimeout returns true once the token completes; Error then tells whether publishing failed.
  TokenPtr token = link.client->Publish("/tsl4v2/ABC/config", config);
  ASSERT_TRUE(token->WaitTimeout(5s));
  EXPECT_FALSE(token->Error());
  auto future = got.get_future();
  ASSERT_EQ(future.wait_for(5s), std::future_status::ready);
  // The payload is compared byte for byte, including its zero byte.
  EXPECT_EQ(future.get(), std::make_pair(std::string("/tsl4v2/ABC/config"), config));
  // Two levels below the root: never delivered back to the link itself.
  EXPECT_TRUE(rec_.Of("value").empty());
  // A zero quiesce closes the device side without waiting.
  device->Disconnect(0ms);
}

TEST_F(BrokerLinkTest, CancelledDialReturnsTheLastAttemptError) {
  // The URL still names the stopped broker's port, so every connect attempt is refused.
  broker_.Stop();  // nothing listens on the port any more
  Dialer dialer = MakeDialer(broker_.URL());
  auto ctx = agentkit::Context::WithCancel(agentkit::Context::Background());
  auto dial = DialAsync(dialer, ctx);
  // Empty text matches any error; waiting for one ensures at least one attempt failed before the
  // cancel.
  ASSERT_TRUE(rec_.WaitFor("error", "", 2));
  ctx->Cancel();
  ASSERT_EQ(dial.wait_for(5s), std::future_status::ready);
  DialResult result = dial.get();

  auto errors = rec_.Of("error");
  // Every attempt is reported with the reconnection kind, never as connection-lost, since no
  // connection came up.
  for (const LinkEvent& e : errors) EXPECT_EQ(e.error_kind, ErrReconnecting);
  ASSERT_TRUE(result.error);
  // The dial returns the cause of the last reported attempt.
  EXPECT_EQ(result.error, errors.back().cause);
  EXPECT_THAT(rec_.Statuses(), ::testing::Each("connecting"));
  // A client comes back even when the dial fails, so the caller can still query it and Close it.
  ASSERT_NE(result.client, nullptr);
  EXPECT_FALSE(result.client->IsConnected());
  result.client->Close();  // not connected: nothing to do
  EXPECT_FALSE(result.client->IsConnected());
}

TEST_F(BrokerLinkTest, StalledBrokerNeverHangsTheDial) {
  broker_.Pause();
  Dialer dialer = MakeDialer(broker_.URL());
  DialTiming t = FastTiming();
  // Both waits are cut from FastTiming's 5s and 2s, so a timed-out attempt is reported sooner.
  t.connect_wait = 300ms;
  t.connect_timeout = 1s;
  dialer.Timing(t);
  auto ctx = agentkit::Context::WithCancel(agentkit::Context::Background());
  auto dial = DialAsync(dialer, ctx);
  ASSERT_TRUE(rec_.WaitFor("error", "reconnection-failed"));
  // The first failure's cause is the timeout, as opposed to a refusal.
  EXPECT_EQ(rec_.Of("error")[0].cause, ErrTimeout);

  // The broker recovers: the same dial goes on to connect.
  broker_.Resume();
  // The long bound leaves room for an attempt already in progress plus retries after Resume.
  ASSERT_EQ(dial.wait_for(20s), std::future_status::ready);
  DialResult result = dial.get();
  EXPECT_FALSE(result.error) << result.error.Message();
  EXPECT_TRUE(result.client->IsConnected());
  EXPECT_EQ(rec_.Statuses().back(), "connected");
}

TEST_F(BrokerLinkTest, CancellingAStalledAttemptReturnsTheTokenError) {
  broker_.Pause();
  Dialer dialer = MakeDialer(broker_.URL());
  auto ctx = agentkit::Context::WithCancel(agentkit::Context::Background());
  auto dial = DialAsync(dialer, ctx);
  ASSERT_TRUE(rec_.WaitFor("status", "connecting"));
  // 100ms is far below FastTiming's connect_wait of 5s, so the attempt is still pending when the
  // cancel arrives. The dial then returns ErrCanceled, and no error callback runs.
  std::this_thread::sleep_for(100ms);
  ctx->Cancel();
  ASSERT_EQ(dial.wait_for(2s), std::future_status::ready);
  EXPECT_EQ(dial.get().error, agentkit::ErrCanceled);
  EXPECT_TRUE(rec_.Of("error").empty());
}

TEST_F(BrokerLinkTest, BrokerThatStallsWhileConnectedIsDetectedAndRejoined) {
  Dialer dialer = MakeDialer(broker_.URL());
  DialTiming t = FastTiming();
  // A 1s keep-alive lets unanswered pings be noticed within the 15s waits below.
  t.keep_alive = 1s;
  dialer.Timing(t);
  DialResult link = dialer.DialContext(agentkit::Context::Background());
  ASSERT_FALSE(link.error) << link.error.Message();

  broker_.Pause();  // the socket stays open, pings go unanswered
  ASSERT_TRUE(rec_.WaitFor("error", "connection-lost", 1, 15s));
  EXPECT_EQ(rec_.Statuses().back(), "disconnected");
  broker_.Resume();
  // Count 2: the dial's own connected status plus the rejoin.
  ASSERT_TRUE(rec_.WaitFor("status", "connected", 2, 15s));
  EXPECT_TRUE(link.client->IsConnected());
}

class RefusingBrokerLinkTest : public BrokerLinkTest {
 protected:
  // The broker rejects clients without credentials; the dialer sets none, so every attempt is
  // refused.
  RefusingBrokerLinkTest() : BrokerLinkTest({.extra_config = "allow_anonymous false"}) {}
};

TEST_F(RefusingBrokerLinkTest, RefusedConnectIsReportedAndReturned) {
  Dialer dialer = MakeDialer(broker_.URL());
  auto ctx = agentkit::Context::WithCancel(agentkit::Context::Background());
  auto dial = DialAsync(dialer, ctx);
  // A refusal is reported with the same reconnection kind as an unreachable broker.
  ASSERT_TRUE(rec_.WaitFor("error", "reconnection-failed"));
  ctx->Cancel();
  ASSERT_EQ(dial.wait_for(5s), std::future_status::ready);
  DialResult result = dial.get();
  ASSERT_TRUE(result.error);
  EXPECT_EQ(result.error, rec_.Of("error").back().cause);
  EXPECT_FALSE(result.client->IsConnected());
  EXPECT_THAT(rec_.Statuses(), ::testing::Each("connecting"));
}

TEST_F(BrokerLinkTest, ThrowingCallbackDoesNotStopDelivery) {
  Dialer dialer = MakeDialer(broker_.URL());
  DialResult link = dialer.DialContext(agentkit::Context::Background());
  ASSERT_FALSE(link.error);
  // The first callback always throws; the recorder's callback registered after it must still get
  // both messages, and the link must stay connected.
  link.client->SubscribeToValueUpdates(
      [](const std::string&, const std::string&) { throw std::runtime_error("callback bug"); });
  link.client->SubscribeToValueUpdates(rec_.OnUpdate("value"));
  Publish("/tsl4v2/A", "1");
  Publish("/tsl4v2/B", "2");
  ASSERT_TRUE(rec_.WaitFor("value", "/tsl4v2/B"));
  // Exactly two values: nothing was lost or repeated because of the throw.
  EXPECT_EQ(rec_.Of("value").size(), 2u);
  EXPECT_TRUE(link.client->IsConnected());
}

TEST_F(BrokerLinkTest, CloseEndsTheLinkWithoutReportingALoss) {
  Dialer dialer = MakeDialer(broker_.URL());
  DialResult link = dialer.DialContext(agentkit::Context::Background());
  ASSERT_FALSE(link.error);
  // Close does not take the loss path: no disconnected status and no connection-lost error follow.
  link.client->Close();
  EXPECT_FALSE(link.client->IsConnected());
  link.client->Close();  // a second close does nothing
  EXPECT_THAT(rec_.Statuses(), ElementsAre("connecting", "connected"));
  EXPECT_TRUE(rec_.Of("error").empty());
}

class TLSBrokerLinkTest : public BrokerLinkTest {
 protected:
  TLSBrokerLinkTest() : BrokerLinkTest({.tls = true}) {}
};

TEST_F(TLSBrokerLinkTest, ConnectsOnlyWithTrustedCertificates) {
  // Each case gives the URL and the CA, client certificate and key files passed to LoadTLSFiles;
  // the cases named "without a client certificate" pass empty cert and key.
  struct Case {
    const char* name;
    std::string url;
    std::string ca, cert, key;
    bool connects;
  };
  const Case cases[] = {
      {"server authentication", broker_.TLSURL(), broker_.CAFile(), "", "", true},
      {"mutual TLS", broker_.MutualTLSURL(), broker_.CAFile(), broker_.ClientCertFile(),
       broker_.ClientKeyFile(), true},
      {"tcp scheme with TLS settings", "tcp://127.0.0.1:" + std::to_string(broker_.TLSPort()),
       broker_.CAFile(), "", "", true},
      {"broker signed by an unknown CA", broker_.TLSURL(), broker_.OtherCAFile(), "", "", false},
      {"mutual TLS without a client certificate", broker_.MutualTLSURL(), broker_.CAFile(), "", "",
       false},
      {"client certificate of an unknown CA", broker_.MutualTLSURL(), broker_.CAFile(),
       broker_.OtherClientCertFile(), broker_.OtherClientKeyFile(), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Loading must succeed even in the failing cases, so that any failure comes from the
    // handshake.
    auto tls = agentkit::LoadTLSFiles(c.ca, c.cert, c.key);
    ASSERT_TRUE(tls.ok()) << tls.error().Message();
    // A fresh recorder and dialer per case, so events from one case never mix with another's.
    LinkRecorder rec;
    Dialer dialer = NewMQTTDialer(c.url, kRoot);
    dialer.TLS(*tls).OnError(rec.OnError()).OnStatus(rec.OnStatus()).Timing(FastTiming());
    auto ctx = agentkit::Context::WithCancel(agentkit::Context::Background());
    auto dial = std::async(std::launch::async, [&] { return dialer.DialContext(ctx); });
    if (c.connects) {
      ASSERT_EQ(dial.wait_for(10s), std::future_status::ready);
      DialResult link = dial.get();
      ASSERT_FALSE(link.error) << link.error.Message();
      link.client->SubscribeToValueUpdates(rec.OnUpdate("value"));
      ASSERT_FALSE(broker_.Publish("/tsl4v2/TLS", "secret"));
      EXPECT_TRUE(rec.WaitFor("value", "/tsl4v2/TLS"));
      link.client->Close();
    } else {
      // A failing dial keeps retrying until cancelled, so the test waits for a reported failure
      // and then cancels.
      ASSERT_TRUE(rec.WaitFor("error", "reconnection-failed"));
      ctx->Cancel();
      ASSERT_EQ(dial.wait_for(10s), std::future_status::ready);
      DialResult link = dial.get();
      EXPECT_TRUE(link.error);
      EXPECT_THAT(rec.Statuses(), ::testing::Each("connecting"));
      EXPECT_FALSE(link.client->IsConnected());
    }
  }
}

}  // namespace
}  // namespace mqttlink
