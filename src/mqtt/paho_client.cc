#include "mqtt/paho_client.h"

#include <mqtt/async_client.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <utility>

#include "agentkit/logger.h"
#include "mqtt/topic_filter.h"

namespace mqttlink {

namespace {

using std::chrono::milliseconds;

// Set while a Paho thread runs one of our handlers. Waiting there for a token
// would stall the very thread that completes it, and destroying the Paho
// client there would make it join itself.
thread_local int t_paho_callback_depth = 0;

class PahoCallbackScope {
 public:
  PahoCallbackScope() { ++t_paho_callback_depth; }
  ~PahoCallbackScope() { --t_paho_callback_depth; }
  PahoCallbackScope(const PahoCallbackScope&) = delete;
  PahoCallbackScope& operator=(const PahoCallbackScope&) = delete;
};

bool OnPahoThread() { return t_paho_callback_depth > 0; }

agentkit::Error FromException(const std::exception& e) { return agentkit::Error::New(e.what()); }

// Paho takes whole seconds; round up so that a short test setting never
// becomes 0 ("no keep-alive", "no time-out").
int WholeSeconds(milliseconds d) {
  if (d <= milliseconds::zero()) return 0;
  return static_cast<int>((d.count() + 999) / 1000);
}

class PahoToken : public Token {
 public:
  explicit PahoToken(mqtt::token_ptr token) : token_(std::move(token)) {}

  bool WaitTimeout(milliseconds timeout) override {
    // On Paho's own thread only the current state can be reported: the
    // acknowledgement would be read by the thread we would be blocking.
    if (OnPahoThread()) timeout = milliseconds::zero();
    try {
      return token_->wait_for(timeout);
    } catch (const mqtt::exception&) {
      return true;  // completed with an error; Error() tells which
    } catch (const std::exception&) {
      return true;
    }
  }

  agentkit::Error Error() override {
    try {
      if (!token_->try_wait()) return {};
    } catch (const std::exception& e) {
      return FromException(e);
    }
    if (token_->get_type() == mqtt::token::SUBSCRIBE) {
      // MQTT 3.1.1 refuses a subscription with the return code 0x80 inside a
      // successful SUBACK.
      try {
        const mqtt::subscribe_response response = token_->get_subscribe_response();
        for (mqtt::ReasonCode code : response.get_reason_codes()) {
          if (static_cast<int>(code) >= 0x80) {
            return agentkit::Errorf("subscription refused by the broker (code {:#04x})",
                                    static_cast<int>(code));
          }
        }
      } catch (const std::exception&) {
        // No response details: the operation itself succeeded.
      }
    }
    return {};
  }

 private:
  mqtt::token_ptr token_;
};

class CompletedTokenImpl : public Token {
 public:
  explicit CompletedTokenImpl(agentkit::Error err) : err_(std::move(err)) {}
  bool WaitTimeout(milliseconds) override { return true; }
  agentkit::Error Error() override { return err_; }

 private:
  agentkit::Error err_;
};

// Diagnostic outputs, shared by every client of the process.
std::mutex g_diag_mu;
std::shared_ptr<const DiagnosticOutputs> g_diag;

void OnPahoTrace(enum MQTTASYNC_TRACE_LEVELS level, char* message) {
  std::shared_ptr<const DiagnosticOutputs> outputs;
  {
    std::lock_guard<std::mutex> lock(g_diag_mu);
    outputs = g_diag;
  }
  if (!outputs || message == nullptr) return;
  // Paho C has no warning level: its ERROR level reports conditions it
  // recovers from (a refused socket, a lost connection), SEVERE and FATAL
  // the ones it does not.
  LineWriter* writer = nullptr;
  switch (level) {
    case MQTTASYNC_TRACE_ERROR:
      writer = outputs->warn.get();
      break;
    case MQTTASYNC_TRACE_SEVERE:
      writer = outputs->error.get();
      break;
    case MQTTASYNC_TRACE_FATAL:
      writer = outputs->critical.get();
      break;
    default:
      writer = outputs->debug.get();
      break;
  }
  if (writer == nullptr) return;
  std::string_view text(message);
  // Paho's own time stamp ("YYYYMMDD HHMMSS.mmm ") is left out: the logger
  // adds the real time, and Paho's is not always filled in.
  static const std::string_view kStampShape = "00000000 000000.000 ";
  if (text.size() > kStampShape.size() &&
      std::equal(kStampShape.begin(), kStampShape.end(), text.begin(), [](char shape, char c) {
        return shape == '0' ? (c >= '0' && c <= '9') : c == shape;
      })) {
    text.remove_prefix(kStampShape.size());
  }
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ')) {
    text.remove_suffix(1);
  }
  // Exactly one line per write, whatever Paho's text holds.
  std::string line;
  line.reserve(kPahoLogTag.size() + text.size() + 1);
  line.append(kPahoLogTag);
  for (char c : text) line.push_back(c == '\n' || c == '\r' ? ' ' : c);
  line.push_back('\n');
  try {
    writer->Write(line);
  } catch (...) {
    // A diagnostic line is never worth a Paho thread.
  }
}

struct Route {
  std::string filter;
  MessageHandler handler;
};
using Routes = std::vector<Route>;

class PahoClient : public Client, public std::enable_shared_from_this<PahoClient> {
 public:
  explicit PahoClient(ClientOptions options) : options_(std::move(options)) {}
  ~PahoClient() override;

  // Builds the Paho client; separate from the constructor because the
  // handlers need weak_from_this().
  void Start();

  TokenPtr Connect() override;
  void Disconnect(milliseconds quiesce) override;
  bool IsConnected() const override {
    const State s = state_.load();
    if (s == State::kConnected || s == State::kReconnecting) return true;
    // Paho completes a connect token before it runs the connected handler:
    // a caller that saw the token complete must see the link as connected.
    return wanted_.load() && IsConnectionOpen();
  }
  bool IsConnectionOpen() const override;
  TokenPtr Publish(const std::string& topic, uint8_t qos, bool retained,
                   std::string payload) override;
  TokenPtr Subscribe(const std::string& filter, uint8_t qos, MessageHandler handler) override;
  TokenPtr Unsubscribe(const std::vector<std::string>& filters) override;
  void AddRoute(const std::string& filter, MessageHandler handler) override;
  const ClientOptions& Options() const override { return options_; }

 private:
  enum class State { kDisconnected, kConnecting, kConnected, kReconnecting };

  mqtt::connect_options BuildConnectOptions() const;
  void HandleConnected();
  void HandleConnectionLost(const std::string& cause);
  void HandleMessage(const mqtt::const_message_ptr& msg);
  void RequestReconnect();
  void ReconnectLoop();
  bool AttemptReconnect();

  const ClientOptions options_;
  std::unique_ptr<mqtt::async_client> cli_;  // null when Paho refused the settings
  agentkit::Error build_error_;
  mqtt::connect_options connect_options_;

  std::atomic<State> state_{State::kDisconnected};
  // The user asked for a connection (Connect) and has not ended it since.
  std::atomic<bool> wanted_{false};

  mutable std::mutex routes_mu_;
  std::shared_ptr<const Routes> routes_ = std::make_shared<Routes>();

  // Reconnection runs on a thread of its own, started at the first loss: it
  // waits for connect tokens, which Paho's threads must never do.
  std::mutex rc_mu_;
  std::condition_variable rc_cv_;
  bool rc_requested_ = false;
  std::atomic<bool> rc_stop_{false};
  std::thread rc_thread_;
};

void PahoClient::Start() {
  try {
    const std::string server = options_.servers.empty() ? std::string() : options_.servers.front();
    cli_ = std::make_unique<mqtt::async_client>(server, options_.client_id,
                                                mqtt::create_options(MQTTVERSION_DEFAULT),
                                                static_cast<mqtt::iclient_persistence*>(nullptr));
    connect_options_ = BuildConnectOptions();
  } catch (const std::exception& e) {
    cli_.reset();
    build_error_ = agentkit::Errorf("cannot create MQTT client: {}", e.what());
    return;
  }

  std::weak_ptr<PahoClient> weak = weak_from_this();
  // Each handler holds the client weakly, so the Paho object never keeps its
  // owner alive. The scope is declared before the strong reference: should
  // that be the last one, the destructor still sees it runs on a Paho thread.
  cli_->set_connected_handler([weak](const std::string&) {
    PahoCallbackScope scope;
    try {
      if (auto self = weak.lock()) self->HandleConnected();
    } catch (...) {
    }
  });
  cli_->set_connection_lost_handler([weak](const std::string& cause) {
    PahoCallbackScope scope;
    try {
      if (auto self = weak.lock()) self->HandleConnectionLost(cause);
    } catch (...) {
    }
  });
  cli_->set_message_callback([weak](mqtt::const_message_ptr msg) {
    PahoCallbackScope scope;
    try {
      if (auto self = weak.lock()) self->HandleMessage(msg);
    } catch (...) {
    }
  });
}

mqtt::connect_options PahoClient::BuildConnectOptions() const {
  mqtt::connect_options co;
  co.set_clean_session(options_.clean_session);
  co.set_keep_alive_interval(WholeSeconds(options_.keep_alive));
  co.set_connect_timeout(WholeSeconds(options_.connect_timeout));
  // Paho C would also retry a failed first connect on its own when its
  // automatic reconnection is on; the first connect must fail to the caller,
  // so reconnection after a loss is done here (ReconnectLoop) instead.
  co.set_automatic_reconnect(false);
  if (options_.servers.size() > 1)
    co.set_servers(mqtt::string_collection::create(options_.servers));
  if (options_.protocol_version != 0)
    co.set_mqtt_version(static_cast<int>(options_.protocol_version));
  if (!options_.username.empty()) co.set_user_name(options_.username);
  if (!options_.password.empty()) co.set_password(options_.password);
  if (options_.will) {
    co.set_will(mqtt::will_options(options_.will->topic, options_.will->payload, options_.will->qos,
                                   options_.will->retained));
  }
  if (options_.tls) {
    const agentkit::TLSSettings& tls = *options_.tls;
    mqtt::ssl_options ssl;
    // Paho hands files to OpenSSL; the settings keep the paths they were
    // loaded from for that reason.
    ssl.set_trust_store(tls.ca_file);
    if (!tls.certificates.empty()) {
      ssl.set_key_store(tls.certificates.front().cert_file);
      ssl.set_private_key(tls.certificates.front().key_file);
    }
    ssl.set_enable_server_cert_auth(true);  // the broker's chain must lead to our roots
    ssl.set_verify(true);                   // and its certificate must name the host
    // With OpenSSL 1.1 and later Paho treats the version as the minimum.
    ssl.set_ssl_version(MQTT_SSL_VERSION_TLS_1_2);
    // No OpenSSL error handler: Paho C++ 1.2 registers it with the address of
    // the ssl_options object, which is gone once the options are copied into
    // the connect options. The reasons reach the diagnostic log instead.
    co.set_ssl(std::move(ssl));
  }
  // ping_timeout, write_timeout, order_matters, resume_subs: Paho C waits one
  // keep-alive interval for a ping response, has no write time-out, always
  // delivers in order on one thread and, with a clean session, never renews
  // subscriptions by itself.
  return co;
}

PahoClient::~PahoClient() {
  wanted_.store(false);
  {
    std::lock_guard<std::mutex> lock(rc_mu_);
    rc_stop_.store(true);
  }
  rc_cv_.notify_all();
  if (rc_thread_.joinable()) {
    if (rc_thread_.get_id() == std::this_thread::get_id()) {
      rc_thread_.detach();
    } else {
      rc_thread_.join();
    }
  }
  if (!cli_) return;
  auto shutdown = [](std::unique_ptr<mqtt::async_client> cli) {
    try {
      if (cli->is_connected()) cli->disconnect(0)->wait_for(std::chrono::seconds(1));
    } catch (...) {
    }
    cli.reset();
  };
  if (OnPahoThread()) {
    // Paho cannot be destroyed from its own thread (it would join itself).
    std::thread(shutdown, std::move(cli_)).detach();
  } else {
    shutdown(std::move(cli_));
  }
}

TokenPtr PahoClient::Connect() {
  if (!cli_) return CompletedToken(build_error_);
  wanted_.store(true);
  State expected = State::kDisconnected;
  state_.compare_exchange_strong(expected, State::kConnecting);
  try {
    return std::make_shared<PahoToken>(cli_->connect(connect_options_));
  } catch (const std::exception& e) {
    return CompletedToken(FromException(e));
  }
}

void PahoClient::Disconnect(milliseconds quiesce) {
  wanted_.store(false);
  state_.store(State::kDisconnected);
  {
    // Taken so that the reconnect thread cannot miss the change between its
    // test and its wait.
    std::lock_guard<std::mutex> lock(rc_mu_);
  }
  rc_cv_.notify_all();
  if (!cli_) return;
  try {
    mqtt::token_ptr tok = cli_->disconnect(static_cast<int>(quiesce.count()));
    if (!OnPahoThread()) tok->wait_for(quiesce + std::chrono::seconds(2));
  } catch (...) {
    // Not connected: nothing to end.
  }
}

bool PahoClient::IsConnectionOpen() const {
  if (!cli_) return false;
  try {
    return cli_->is_connected();
  } catch (...) {
    return false;
  }
}

TokenPtr PahoClient::Publish(const std::string& topic, uint8_t qos, bool retained,
                             std::string payload) {
  if (!cli_) return CompletedToken(build_error_);
  try {
    auto msg = mqtt::make_message(topic, std::move(payload), qos, retained);
    return std::make_shared<PahoToken>(cli_->publish(msg));
  } catch (const std::exception& e) {
    return CompletedToken(FromException(e));
  }
}

TokenPtr PahoClient::Subscribe(const std::string& filter, uint8_t qos, MessageHandler handler) {
  AddRoute(filter, std::move(handler));
  if (!cli_) return CompletedToken(build_error_);
  try {
    return std::make_shared<PahoToken>(cli_->subscribe(filter, qos));
  } catch (const std::exception& e) {
    return CompletedToken(FromException(e));
  }
}

TokenPtr PahoClient::Unsubscribe(const std::vector<std::string>& filters) {
  if (!cli_) return CompletedToken(build_error_);
  try {
    return std::make_shared<PahoToken>(cli_->unsubscribe(mqtt::string_collection::create(filters)));
  } catch (const std::exception& e) {
    return CompletedToken(FromException(e));
  }
}

void PahoClient::AddRoute(const std::string& filter, MessageHandler handler) {
  // Copy on write: deliveries iterate a snapshot without holding the lock.
  std::lock_guard<std::mutex> lock(routes_mu_);
  auto next = std::make_shared<Routes>(*routes_);
  auto it =
      std::find_if(next->begin(), next->end(), [&](const Route& r) { return r.filter == filter; });
  if (it != next->end()) {
    it->handler = std::move(handler);
  } else {
    next->push_back(Route{filter, std::move(handler)});
  }
  routes_ = std::move(next);
}

void PahoClient::HandleConnected() {
  if (!wanted_.load()) {
    // A connect that was still running when the user disconnected.
    try {
      cli_->disconnect(0);
    } catch (...) {
    }
    return;
  }
  state_.store(State::kConnected);
  if (!options_.on_connect) return;
  try {
    options_.on_connect(*this);
  } catch (const std::exception& e) {
    agentkit::Log().Error("MQTT on-connect handler failed", {{"error", e.what()}});
  } catch (...) {
    agentkit::Log().Error("MQTT on-connect handler failed", {{"error", "unknown exception"}});
  }
}

void PahoClient::HandleConnectionLost(const std::string& cause) {
  if (!wanted_.load()) {
    state_.store(State::kDisconnected);
    return;
  }
  const bool reconnect = options_.auto_reconnect;
  state_.store(reconnect ? State::kReconnecting : State::kDisconnected);
  if (options_.on_connection_lost) {
    const agentkit::Error err =
        agentkit::Error::New(cause.empty() ? std::string("connection to the broker lost") : cause);
    try {
      options_.on_connection_lost(*this, err);
    } catch (const std::exception& e) {
      agentkit::Log().Error("MQTT connection-lost handler failed", {{"error", e.what()}});
    } catch (...) {
      agentkit::Log().Error("MQTT connection-lost handler failed",
                            {{"error", "unknown exception"}});
    }
  }
  // After the handler, so that its report of the loss comes before anything
  // the next connection reports.
  if (reconnect) RequestReconnect();
}

void PahoClient::HandleMessage(const mqtt::const_message_ptr& msg) {
  if (!msg) return;
  std::shared_ptr<const Routes> routes;
  {
    std::lock_guard<std::mutex> lock(routes_mu_);
    routes = routes_;
  }
  const Message message(msg->get_topic(), msg->get_payload());
  for (const Route& route : *routes) {
    if (!route.handler || !TopicMatchesFilter(route.filter, message.Topic())) continue;
    try {
      route.handler(*this, message);
    } catch (const std::exception& e) {
      agentkit::Log().Error("MQTT message handler failed",
                            {{"topic", message.Topic()}, {"error", e.what()}});
    } catch (...) {
      agentkit::Log().Error("MQTT message handler failed",
                            {{"topic", message.Topic()}, {"error", "unknown exception"}});
    }
  }
}

void PahoClient::RequestReconnect() {
  {
    std::lock_guard<std::mutex> lock(rc_mu_);
    if (rc_stop_.load()) return;
    rc_requested_ = true;
    if (!rc_thread_.joinable()) {
      // Runs no user code, so it never holds the last reference; the
      // destructor stops and joins it.
      rc_thread_ = std::thread([this] { ReconnectLoop(); });
    }
  }
  rc_cv_.notify_all();
}

void PahoClient::ReconnectLoop() {
  std::unique_lock<std::mutex> lock(rc_mu_);
  for (;;) {
    rc_cv_.wait(lock, [this] { return rc_stop_.load() || rc_requested_; });
    if (rc_stop_.load()) return;
    rc_requested_ = false;
    const milliseconds max_interval = std::max(options_.max_reconnect_interval, milliseconds(1));
    milliseconds delay = milliseconds::zero();  // the first attempt goes at once
    milliseconds next = std::min(milliseconds(std::chrono::seconds(1)), max_interval);
    while (!rc_stop_.load() && wanted_.load() && state_.load() == State::kReconnecting) {
      if (delay > milliseconds::zero()) {
        rc_cv_.wait_for(lock, delay, [this] { return rc_stop_.load() || !wanted_.load(); });
        if (rc_stop_.load() || !wanted_.load()) break;
      }
      lock.unlock();
      const bool ok = AttemptReconnect();
      lock.lock();
      if (ok) break;
      delay = next;
      next = std::min(next * 2, max_interval);
    }
  }
}

bool PahoClient::AttemptReconnect() {
  mqtt::token_ptr tok;
  try {
    tok = cli_->connect(connect_options_);
  } catch (const std::exception&) {
    return false;
  }
  // Paho ends the attempt itself after the connect time-out; the margin only
  // guards against a token that never completes.
  const auto deadline =
      std::chrono::steady_clock::now() + options_.connect_timeout + std::chrono::seconds(1);
  while (!rc_stop_.load() && wanted_.load()) {
    try {
      if (tok->wait_for(milliseconds(50))) return true;
    } catch (const std::exception&) {
      return false;
    }
    if (std::chrono::steady_clock::now() >= deadline) return false;
  }
  return false;
}

}  // namespace

TokenPtr CompletedToken(agentkit::Error err) {
  return std::make_shared<CompletedTokenImpl>(std::move(err));
}

std::shared_ptr<Client> NewPahoClient(const ClientOptions& options) {
  auto client = std::make_shared<PahoClient>(options);
  client->Start();
  return client;
}

void SetDiagnosticOutputs(DiagnosticOutputs outputs) {
  const bool any = outputs.debug || outputs.warn || outputs.error || outputs.critical;
  {
    std::lock_guard<std::mutex> lock(g_diag_mu);
    g_diag = any ? std::make_shared<const DiagnosticOutputs>(std::move(outputs)) : nullptr;
  }
  if (any) {
    MQTTAsync_setTraceLevel(MQTTASYNC_TRACE_PROTOCOL);
    MQTTAsync_setTraceCallback(&OnPahoTrace);
  } else {
    MQTTAsync_setTraceCallback(nullptr);
  }
}

}  // namespace mqttlink
