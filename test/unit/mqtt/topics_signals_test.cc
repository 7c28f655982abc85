/*
 * Table tests for the link's broker-free helpers: root topic and wildcard strings,
 * connection-signal payload rules, error catalogue texts, status words, MQTT topic-filter matching
 * and broker URL normalisation. No broker or client is involved. Every case is checked on its own,
 * and the failing input is printed.
 */
#include <gtest/gtest.h>

#include <string>

#include "mqtt/connection_signal.h"
#include "mqtt/dialer.h"
#include "mqtt/link_errors.h"
#include "mqtt/thing_client.h"
#include "mqtt/topic_filter.h"
#include "mqtt/topics.h"

namespace mqttlink {
namespace {

TEST(RootTopicTest, TopicOperations) {
  const RootTopic r("/tsl4v2");
  EXPECT_EQ(r.String(), "/tsl4v2");
  // Root, one level below the root, and "#": the forms the link's subscriptions and the
  // multi-level filter are built from.
  EXPECT_EQ(r.SingleLevelWildCard(), "/tsl4v2/+");
  EXPECT_EQ(r.MultiLevelWildCard(), "/tsl4v2/#");
  // "+" stands for each device id, so one filter covers every device's connection topic.
  EXPECT_EQ(r.WillConnectionTopic(), "/tsl4v2/+/connection");
}

TEST(ConnectionSignalTest, PayloadsAreComparedByLengthAndBytes) {
  struct Case {
    std::string payload;
    bool connect;
    bool disconnect;
  };
  // A payload counts as a signal only when both its length and its bytes equal one entry in the
  // signal tables.
  const Case cases[] = {
      {std::string(), false, true},                // broker's last will: empty
      {std::string(1, '\x00'), false, true},       // explicit "down"
      {std::string(1, '\x01'), true, false},       // "up"
      {"1", false, false},                         // the text "1" is not 0x01
      {std::string("\x01\x00", 2), false, false},  // longer than any signal
      {std::string(1, '\x02'), false, false},
      {std::string("\x00\x00", 2), false, false},
  };
  for (const Case& c : cases) {
    // PrintToString escapes bytes, so binary payloads show up readably in failure traces.
    SCOPED_TRACE(testing::PrintToString(c.payload));
    EXPECT_EQ(IsConnectSignal(c.payload), c.connect);
    EXPECT_EQ(IsDisconnectSignal(c.payload), c.disconnect);
  }
  // The tables hold one connect signal and two disconnect signals, with the empty payload first.
  ASSERT_EQ(ConnectedSignals.size(), 1u);
  ASSERT_EQ(DisconnectedSignals.size(), 2u);
  EXPECT_EQ(DisconnectedSignals[0].size(), 0u);
  EXPECT_EQ(DisconnectedSignals[1], std::string_view("\x00", 1));
}

TEST(LinkErrorsTest, CatalogueTexts) {
  EXPECT_EQ(ErrTimeout.Message(), "timeout");
  EXPECT_EQ(ErrConnectionLost.Message(), "connection-lost");
  EXPECT_EQ(ErrReconnecting.Message(), "reconnection-failed");
  EXPECT_EQ(ErrSubscribing.Message(), "subscription-failed");
  EXPECT_EQ(ErrPublishing.Message(), "publish-failed");
  EXPECT_EQ(ErrUndefinedSignal.Message(), "undefined connection signal");
  // Kinds are told apart by identity, not by text.
  EXPECT_FALSE(agentkit::Error::New("timeout") == ErrTimeout);
}

TEST(StatusTest, Words) {
  EXPECT_EQ(kStatusConnecting.String(), "connecting");
  EXPECT_EQ(kStatusConnected.String(), "connected");
  EXPECT_EQ(kStatusDisconnected.String(), "disconnected");
  // fmt formatting of a Status gives the same word as String().
  EXPECT_EQ(fmt::format("{}", kStatusConnected), "connected");
}

TEST(TopicFilterTest, MqttMatchingRules) {
  struct Case {
    const char* filter;
    const char* topic;
    bool match;
  };
  // Cases cover exact levels, "+" matching exactly one level (empty included), "#" matching the
  // parent level too, and "$" topics excluded from leading wildcards.
  const Case cases[] = {
      // The link's three subscriptions.
      {"/tsl4v2", "/tsl4v2", true},
      {"/tsl4v2", "/tsl4v2/ABC", false},
      {"/tsl4v2/+", "/tsl4v2/ABC", true},
      {"/tsl4v2/+", "/tsl4v2", false},
      {"/tsl4v2/+", "/tsl4v2/ABC/connection", false},
      {"/tsl4v2/+", "/tsl4v2/ABC/config", false},
      {"/tsl4v2/+", "/tsl4v2/", true},  // "+" matches an empty level
      {"/tsl4v2/+/connection", "/tsl4v2/ABC/connection", true},
      {"/tsl4v2/+/connection", "/tsl4v2/ABC/config", false},
      {"/tsl4v2/+/connection", "/tsl4v2/ABC", false},
      {"/tsl4v2/+/connection", "/tsl4v2/A/B/connection", false},
      // Multi-level wildcard.
      {"/tsl4v2/#", "/tsl4v2", true},
      {"/tsl4v2/#", "/tsl4v2/ABC/config", true},
      {"#", "a/b/c", true},
      {"a/#/c", "a/b/c", false},  // "#" only as the last level
      {"a/b", "a/bc", false},
      {"a/b", "a/b/", false},
      // "$" topics are not matched by a leading wildcard.
      {"#", "$SYS/broker", false},
      {"+/broker", "$SYS/broker", false},
      {"$SYS/#", "$SYS/broker", true},
      {"", "a", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(TopicMatchesFilter(c.filter, c.topic), c.match)
        << "filter " << c.filter << " topic " << c.topic;
  }
}

TEST(DialerTest, BrokerURLNormalisation) {
  struct Case {
    const char* url;
    bool tls;
    const char* want;
  };
  const Case cases[] = {
      {"127.0.0.1:1883", false, "tcp://127.0.0.1:1883"},
      {"127.0.0.1:1883", true, "ssl://127.0.0.1:1883"},
      {"tcp://127.0.0.1:1883", true, "ssl://127.0.0.1:1883"},
      {"ssl://127.0.0.1:8883", false, "tcp://127.0.0.1:8883"},
      {"ssl://127.0.0.1:8883", true, "ssl://127.0.0.1:8883"},
      {"tcp://127.0.0.1:1883", false, "tcp://127.0.0.1:1883"},
      {"ws://127.0.0.1:9001", false, "tcp://ws://127.0.0.1:9001"},
      {"ws://127.0.0.1:9001", true, "ssl://ws://127.0.0.1:9001"},
      {"broker", false, "tcp://broker"},
      {"", true, "ssl://"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(NormalizeBrokerURL(c.url, c.tls), c.want) << c.url << " tls=" << c.tls;
  }
}

}  // namespace
}  // namespace mqttlink
