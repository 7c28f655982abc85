#include "mqtt/dialer.h"

#include <algorithm>
#include <thread>

#include "agentkit/utils/rand_token.h"
#include "mqtt/diagnostic_log.h"
#include "mqtt/link_errors.h"
#include "mqtt/paho_client.h"

namespace mqttlink {

namespace {
using std::chrono::milliseconds;

// How often a pending connect attempt checks the dial's token.
constexpr milliseconds kCancelCheck{50};

constexpr std::string_view kTCPScheme = "tcp://";
constexpr std::string_view kSSLScheme = "ssl://";
}  // namespace

std::string NormalizeBrokerURL(const std::string& url, bool tls) {
  const std::string_view right = tls ? kSSLScheme : kTCPScheme;
  const std::string_view wrong = tls ? kTCPScheme : kSSLScheme;
  std::string out = url;
  if (out.size() >= wrong.size() && out.compare(0, wrong.size(), wrong) == 0) {
    out.replace(0, wrong.size(), right);
  } else if (out.compare(0, right.size(), right) != 0) {
    out.insert(0, right);
  }
  return out;
}

Dialer NewMQTTDialer(std::string url, RootTopic topic) {
  return Dialer(std::move(url), std::move(topic));
}

Dialer::Dialer(std::string url, RootTopic topic)
    : url_(std::move(url)), topic_(std::move(topic)), factory_(&NewPahoClient) {}

Dialer& Dialer::TLS(agentkit::TLSSettings config) {
  config_ = std::move(config);
  return *this;
}

Dialer& Dialer::ClientID(std::string client_id) {
  client_id_ = std::move(client_id);
  return *this;
}

Dialer& Dialer::OnError(ErrorCallback callback) {
  error_sub_ = std::move(callback);
  return *this;
}

Dialer& Dialer::OnStatus(StatusCallback callback) {
  status_sub_ = std::move(callback);
  return *this;
}

Dialer& Dialer::Logging(bool logging) {
  logging_ = logging;
  return *this;
}

Dialer& Dialer::Factory(mqttlink::Factory factory) {
  if (factory) factory_ = std::move(factory);
  return *this;
}

Dialer& Dialer::Timing(const DialTiming& timing) {
  timing_ = timing;
  return *this;
}

ClientOptions Dialer::BuildClientOptions() const {
  ClientOptions o;
  o.servers = {url_};
  o.client_id = client_id_;
  o.clean_session = true;
  o.order_matters = true;
  o.keep_alive = timing_.keep_alive;
  o.ping_timeout = timing_.ping_timeout;
  o.connect_timeout = timing_.connect_timeout;
  o.auto_reconnect = true;
  o.max_reconnect_interval = timing_.max_reconnect_interval;
  o.connect_retry = false;
  o.resume_subs = false;  // the on-connect work subscribes anew
  o.write_timeout = milliseconds::zero();
  o.will.reset();
  o.username.clear();
  o.password.clear();
  o.protocol_version = 0;
  o.tls = config_;
  return o;
}

DialResult Dialer::DialContext(const agentkit::ContextPtr& ctx) {
  url_ = NormalizeBrokerURL(url_, config_.has_value());
  if (client_id_.empty()) client_id_ = agentkit::RandToken(8);

  std::shared_ptr<MQTTClient> client = NewClient();
  if (!client) {
    return {nullptr, agentkit::Errorf("MQTT client factory made no client for {}", url_)};
  }
  if (error_sub_) client->SubscribeToErrorUpdates(error_sub_);
  if (status_sub_) client->SubscribeToStatusUpdates(status_sub_);
  agentkit::Error err = WaitForConnection(*client, ctx);
  return {client, err};
}

std::shared_ptr<MQTTClient> Dialer::NewClient() {
  auto client = std::make_shared<MQTTClient>(topic_, qos_, timing_.subscribe_wait);
  ClientOptions options = BuildClientOptions();
  options.on_connect = client->MakeOnConnectHandler();
  options.on_connection_lost = client->MakeConnectionLostHandler();
  std::shared_ptr<Client> mqtt_client = factory_(options);
  if (!mqtt_client) return nullptr;
  client->SetClient(std::move(mqtt_client));
  if (logging_) EnableLogger();
  return client;
}

// Each attempt first marks the subscription state "in progress"; the
// on-connect work of the connection replaces it with subscribed or failed. The
// watcher polls until the mark is gone, so it never mistakes a connection
// whose subscriptions are still being made for a finished one.
agentkit::Error Dialer::WaitForConnection(MQTTClient& client, const agentkit::ContextPtr& ctx) {
  agentkit::Error last;
  while (!client.IsConnected() && !ctx->Done()) {
    client.BroadcastStatus(kStatusConnecting);
    client.MarkConnectAttempt();
    TokenPtr token = client.Connect();
    if (!token) token = CompletedToken(agentkit::Errorf("MQTT client returned no connect token"));

    // Wait for the attempt, but no longer than the dial's token allows.
    bool completed = false;
    const auto deadline = std::chrono::steady_clock::now() + timing_.connect_wait;
    while (!ctx->Done()) {
      const auto left =
          std::chrono::duration_cast<milliseconds>(deadline - std::chrono::steady_clock::now());
      if (token->WaitTimeout(std::clamp(left, milliseconds::zero(), kCancelCheck))) {
        completed = true;
        break;
      }
      if (left <= kCancelCheck) break;
    }
    bool succeeded = false;
    if (completed) {
      const agentkit::Error err = token->Error();
      if (err) client.BroadcastError(ErrReconnecting, err);
      last = err;
      succeeded = !err;
    } else if (!ctx->Done()) {
      client.BroadcastError(ErrReconnecting, ErrTimeout);
    }

    // A connection whose subscriptions failed at once may already be closed
    // again: watch it all the same, so that the failure is not missed.
    if (client.IsConnected() || succeeded) {
      if (WatchSubscriptions(client, ctx) == MQTTClient::SubscriptionState::kFailed) {
        last = ErrSubscribing;
      }
      continue;
    }
    ctx->WaitFor(timing_.retry_pause);
  }
  if (last) return last;
  if (ctx->Done()) return ctx->Err();
  return {};
}

MQTTClient::SubscriptionState Dialer::WatchSubscriptions(MQTTClient& client,
                                                         const agentkit::ContextPtr& ctx) {
  // Bounded by the dial's own deadline too, when it has an earlier one.
  auto watch = agentkit::Context::WithTimeout(ctx, timing_.watch_bound);
  MQTTClient::SubscriptionState seen = client.subscription_state();
  for (;;) {
    seen = client.subscription_state();
    if (seen != MQTTClient::SubscriptionState::kInProgress) break;
    if (watch->WaitFor(timing_.watch_poll)) {
      seen = client.subscription_state();
      break;
    }
  }
  // Cancelled dials report nothing; the loop ends on the token itself.
  if (ctx->Done()) return MQTTClient::SubscriptionState::kNoneYet;
  return seen;
}

}  // namespace mqttlink
