#pragma once

// The dialer: collects the settings of the broker link and makes the first
// connection.
//
//   auto [client, err] = mqttlink::NewMQTTDialer(url, mqttlink::RootTopic("/tsl4v2"))
//                            .TLS(settings)
//                            .OnError(on_error)
//                            .OnStatus(on_status)
//                            .DialContext(ctx);
//
// DialContext keeps trying until the link is connected with its three
// subscriptions made, or the token is cancelled. The client is returned even
// with an error; once connected it reconnects by itself.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "agentkit/context.h"
#include "agentkit/errors.h"
#include "agentkit/utils/tls_files.h"
#include "mqtt/client.h"
#include "mqtt/mqtt_client.h"
#include "mqtt/thing_client.h"
#include "mqtt/topics.h"

namespace mqttlink {

// Durations of the link. The defaults are the production values; tests
// shorten them.
struct DialTiming {
  // Dial loop: how long one connect attempt is awaited, the pause after an
  // attempt that did not connect, and the subscription watcher's poll
  // interval and bound.
  std::chrono::milliseconds connect_wait{std::chrono::seconds(30)};
  std::chrono::milliseconds retry_pause{500};
  std::chrono::milliseconds watch_poll{100};
  std::chrono::milliseconds watch_bound{std::chrono::seconds(90)};
  // Each subscription acknowledgement after a (re)connection.
  std::chrono::milliseconds subscribe_wait{std::chrono::seconds(30)};
  // MQTT client settings.
  std::chrono::milliseconds max_reconnect_interval{std::chrono::seconds(5)};
  std::chrono::milliseconds keep_alive{std::chrono::seconds(30)};
  std::chrono::milliseconds ping_timeout{std::chrono::seconds(10)};
  std::chrono::milliseconds connect_timeout{std::chrono::seconds(30)};
};

struct DialResult {
  std::shared_ptr<ThingClient> client;
  agentkit::Error error;
};

class Dialer {
 public:
  Dialer(std::string url, RootTopic topic);

  Dialer& TLS(agentkit::TLSSettings config);
  Dialer& ClientID(std::string client_id);
  Dialer& OnError(ErrorCallback callback);
  Dialer& OnStatus(StatusCallback callback);
  Dialer& Logging(bool logging);
  // An empty factory keeps the current one.
  Dialer& Factory(mqttlink::Factory factory);
  Dialer& Timing(const DialTiming& timing);

  // Connects; see the file comment. Normalises url() and fills an empty
  // client_id() first, keeping both in the dialer.
  DialResult DialContext(const agentkit::ContextPtr& ctx);

  const std::string& url() const { return url_; }
  const std::string& client_id() const { return client_id_; }
  const RootTopic& topic() const { return topic_; }
  uint8_t qos() const { return qos_; }

  // The settings the MQTT client is made from (handlers not yet set).
  ClientOptions BuildClientOptions() const;

 private:
  std::shared_ptr<MQTTClient> NewClient();
  agentkit::Error WaitForConnection(MQTTClient& client, const agentkit::ContextPtr& ctx);
  MQTTClient::SubscriptionState WatchSubscriptions(MQTTClient& client,
                                                   const agentkit::ContextPtr& ctx);

  std::string url_;
  std::string client_id_;
  RootTopic topic_;
  std::optional<agentkit::TLSSettings> config_;
  uint8_t qos_ = 0;  // no setter changes it
  bool logging_ = false;
  ErrorCallback error_sub_;
  StatusCallback status_sub_;
  mqttlink::Factory factory_;
  DialTiming timing_;
};

Dialer NewMQTTDialer(std::string url, RootTopic topic);

// Puts the scheme that fits the transport in front of `url`: "ssl://" with
// TLS, "tcp://" without. The other of the two schemes is replaced; any other
// scheme stays and gets the right one in front.
std::string NormalizeBrokerURL(const std::string& url, bool tls);

}  // namespace mqttlink
