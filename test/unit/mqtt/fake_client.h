#pragma once

// FakeClient: a scriptable mqttlink::Client for tests of the link's own logic
// (dial loop, subscriptions, fan-out) without a broker.
//
// Connect and Subscribe answer as scripted: at once with success or an
// error, or never (a token that completes only when the test completes it).
// A successful connect calls the on-connect handler on the connecting
// thread, as a client library would from its own thread. Messages, losses
// and automatic reconnections are injected by the test.

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "mqtt/client.h"
#include "mqtt/topic_filter.h"

namespace mqttlink::testing {

class FakeToken : public Token {
 public:
  bool WaitTimeout(std::chrono::milliseconds timeout) override {
    std::unique_lock<std::mutex> lock(mu_);
    return cv_.wait_for(lock, timeout, [this] { return done_; });
  }
  agentkit::Error Error() override {
    std::lock_guard<std::mutex> lock(mu_);
    return err_;
  }
  void Complete(agentkit::Error err = {}) {
    {
      std::lock_guard<std::mutex> lock(mu_);
      done_ = true;
      err_ = std::move(err);
    }
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool done_ = false;
  agentkit::Error err_;
};

// How the fake answers one operation.
struct Answer {
  enum Kind { kSucceed, kFail, kHang } kind = kSucceed;
  agentkit::Error err;  // for kFail
  static Answer Succeed() { return {}; }
  static Answer Fail(agentkit::Error e) { return {kFail, std::move(e)}; }
  static Answer Hang() { return {kHang, {}}; }
};

struct Published {
  std::string topic;
  uint8_t qos;
  bool retained;
  std::string payload;
  std::shared_ptr<FakeToken> token;
};

class FakeClient : public Client {
 public:
  // `connect_script(n)` answers the n-th connect (from 0); `subscribe_script`
  // answers a subscription by filter and its index among all subscriptions.
  using ConnectScript = std::function<Answer(int attempt)>;
  using SubscribeScript = std::function<Answer(const std::string& filter, int index)>;

  FakeClient(ClientOptions options, ConnectScript connect, SubscribeScript subscribe)
      : options_(std::move(options)),
        connect_script_(std::move(connect)),
        subscribe_script_(std::move(subscribe)) {}

  TokenPtr Connect() override {
    int attempt;
    {
      std::lock_guard<std::mutex> lock(mu_);
      attempt = connects_++;
    }
    const Answer a = connect_script_ ? connect_script_(attempt) : Answer::Succeed();
    auto token = std::make_shared<FakeToken>();
    if (a.kind == Answer::kHang) {
      std::lock_guard<std::mutex> lock(mu_);
      hung_.push_back(token);
      return token;
    }
    if (a.kind == Answer::kFail) {
      token->Complete(a.err);
      return token;
    }
    SetConnected(true, false);
    token->Complete();
    if (options_.on_connect) options_.on_connect(*this);
    return token;
  }

  void Disconnect(std::chrono::milliseconds quiesce) override {
    {
      std::lock_guard<std::mutex> lock(mu_);
      disconnects_.push_back(quiesce);
    }
    SetConnected(false, false);
  }

  bool IsConnected() const override {
    std::lock_guard<std::mutex> lock(mu_);
    return connected_ || reconnecting_;
  }
  bool IsConnectionOpen() const override {
    std::lock_guard<std::mutex> lock(mu_);
    return connected_;
  }

  TokenPtr Publish(const std::string& topic, uint8_t qos, bool retained,
                   std::string payload) override {
    auto token = std::make_shared<FakeToken>();
    std::lock_guard<std::mutex> lock(mu_);
    published_.push_back({topic, qos, retained, std::move(payload), token});
    return token;
  }

  TokenPtr Subscribe(const std::string& filter, uint8_t qos, MessageHandler handler) override {
    AddRoute(filter, handler);
    int index;
    {
      std::lock_guard<std::mutex> lock(mu_);
      index = static_cast<int>(subscriptions_.size());
      subscriptions_.push_back(filter);
      subscription_qos_.push_back(qos);
    }
    const Answer a = subscribe_script_ ? subscribe_script_(filter, index) : Answer::Succeed();
    auto token = std::make_shared<FakeToken>();
    if (a.kind == Answer::kSucceed) token->Complete();
    if (a.kind == Answer::kFail) token->Complete(a.err);
    if (a.kind == Answer::kHang) {
      std::lock_guard<std::mutex> lock(mu_);
      hung_.push_back(token);
    }
    return token;
  }

  TokenPtr Unsubscribe(const std::vector<std::string>&) override {
    auto token = std::make_shared<FakeToken>();
    token->Complete();
    return token;
  }

  void AddRoute(const std::string& filter, MessageHandler handler) override {
    std::lock_guard<std::mutex> lock(mu_);
    for (auto& r : routes_) {
      if (r.first == filter) {
        r.second = std::move(handler);
        return;
      }
    }
    routes_.emplace_back(filter, std::move(handler));
  }

  const ClientOptions& Options() const override { return options_; }

  // --- test controls ---

  // Delivers a message to every matching route, as the library's delivery
  // thread would.
  void Deliver(const std::string& topic, const std::string& payload) {
    std::vector<MessageHandler> handlers;
    {
      std::lock_guard<std::mutex> lock(mu_);
      for (auto& r : routes_) {
        if (TopicMatchesFilter(r.first, topic)) handlers.push_back(r.second);
      }
    }
    const Message m(topic, payload);
    for (auto& h : handlers) h(*this, m);
  }

  // An established connection drops; the client starts reconnecting.
  void LoseConnection(agentkit::Error err) {
    SetConnected(false, true);
    if (options_.on_connection_lost) options_.on_connection_lost(*this, err);
  }

  // An automatic reconnection succeeds.
  void Reconnect() {
    SetConnected(true, false);
    if (options_.on_connect) options_.on_connect(*this);
  }

  int connects() const {
    std::lock_guard<std::mutex> lock(mu_);
    return connects_;
  }
  std::vector<std::string> subscriptions() const {
    std::lock_guard<std::mutex> lock(mu_);
    return subscriptions_;
  }
  std::vector<uint8_t> subscription_qos() const {
    std::lock_guard<std::mutex> lock(mu_);
    return subscription_qos_;
  }
  std::vector<std::chrono::milliseconds> disconnects() const {
    std::lock_guard<std::mutex> lock(mu_);
    return disconnects_;
  }
  std::vector<Published> published() const {
    std::lock_guard<std::mutex> lock(mu_);
    return published_;
  }
  // Completes every token left hanging (so no waiter outlives the test).
  void ReleaseHung(agentkit::Error err) {
    std::vector<std::shared_ptr<FakeToken>> hung;
    {
      std::lock_guard<std::mutex> lock(mu_);
      hung.swap(hung_);
    }
    for (auto& t : hung) t->Complete(err);
  }

 private:
  void SetConnected(bool connected, bool reconnecting) {
    std::lock_guard<std::mutex> lock(mu_);
    connected_ = connected;
    reconnecting_ = reconnecting;
  }

  const ClientOptions options_;
  ConnectScript connect_script_;
  SubscribeScript subscribe_script_;

  mutable std::mutex mu_;
  bool connected_ = false;
  bool reconnecting_ = false;
  int connects_ = 0;
  std::vector<std::pair<std::string, MessageHandler>> routes_;
  std::vector<std::string> subscriptions_;
  std::vector<uint8_t> subscription_qos_;
  std::vector<std::chrono::milliseconds> disconnects_;
  std::vector<Published> published_;
  std::vector<std::shared_ptr<FakeToken>> hung_;
};

}  // namespace mqttlink::testing
