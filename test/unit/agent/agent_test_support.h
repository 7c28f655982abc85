/*
 * Gives the agent's unit tests what they would otherwise need a broker or a gateway for.
 * LogCapture swaps the process-wide logger for one that writes into a LineSink, then splits each
 * kept line back into level, message and fields, so tests can assert on exact log output.
 * ScriptedMqttClient stands in for the link's client: it records publishes and subscriptions under
 * one mutex, routes Deliver calls to the registered handlers, and completes each publish token
 * according to a PublishOutcome or later through CompletePending. The payload builders serialise
 * tessilv2 messages, CreateThingAnswer builds the commands a gateway fake returns, and WaitUntil
 * polls for asynchronous results.
 */
#pragma once

// Helpers for the device agent's unit tests: a captured log, a scriptable
// MQTT client component (no broker), device payload builders and the
// gateway's answer to CREATE_THING.

#include <google/protobuf/struct.pb.h>
#include <google/protobuf/util/json_util.h>
#include <spdlog/sinks/base_sink.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "agentkit/logger.h"
#include "device/thing_description.h"
#include "device/vocabulary.h"
#include "gateway/gateway.pb.h"
#include "mqtt/client.h"
#include "mqtt/topic_filter.h"
#include "tessilv2.pb.h"

namespace agent::testing {

// ---------------------------------------------------------------------------
// Log capture

struct LogLine {
  std::string level;
  std::string message;
  std::string fields;  // the JSON object, or empty
};

// Keeps each line in memory. base_sink locks mutex_ around sink_it_, and Lines and Clear take the
// same mutex, so a reader never sees the vector while a line is being added.
class LineSink : public spdlog::sinks::base_sink<std::mutex> {
 public:
  std::vector<std::string> Lines() {
    std::lock_guard lock(this->mutex_);
    return lines_;
  }
  void Clear() {
    std::lock_guard lock(this->mutex_);
    lines_.clear();
  }

 protected:
  // Stores the raw payload without applying a formatter, so the tab-separated layout that
  // LogCapture::Lines expects has to come from the payload itself.
  void sink_it_(const spdlog::details::log_msg& msg) override {
    lines_.emplace_back(msg.payload.data(), msg.payload.size());
  }
  // Nothing is buffered, so flushing has nothing to do.
  void flush_() override {}

 private:
  std::vector<std::string> lines_;
};

// Installs a debug-level logger that keeps every line for the test.
class LogCapture {
 public:
  // The sink is shared: the installed Logger writes into it and this object reads from it, so
  // lines stay readable for the capture's whole life.
  LogCapture() : sink_(std::make_shared<LineSink>()) {
    agentkit::SetLogger(std::make_shared<agentkit::Logger>(sink_, agentkit::LogLevel::kDebug));
  }
  // Restores a console logger at info level, not whatever logger was installed before. A nested
  // capture would therefore end the outer one's capturing when it is destroyed.
  ~LogCapture() { agentkit::SetLogger(agentkit::NewConsoleLogger(agentkit::LogLevel::kInfo)); }

  // Example: a line "date TAB info TAB Connected TAB {...}" gives level "info", message
  // "Connected" and the JSON as fields. "date TAB debug TAB msg" stops at the missing third tab
  // and leaves fields empty. Only the first three tabs split, so any tabs inside the fields stay
  // there.
  std::vector<LogLine> Lines() const {
    std::vector<LogLine> out;
    for (const std::string& raw : sink_->Lines()) {
      // date TAB level TAB message [TAB fields]
      std::vector<std::string> parts;
      size_t start = 0;
      for (int i = 0; i < 3; ++i) {
        size_t tab = raw.find('\t', start);
        if (tab == std::string::npos) {
          parts.push_back(raw.substr(start));
          // Moving start past the end marks the last part as taken, so the check after the loop
          // adds no empty fields entry.
          start = raw.size() + 1;
          break;
        }
        parts.push_back(raw.substr(start, tab - start));
        start = tab + 1;
      }
      // Everything after the third tab becomes the fields part. A line ending in that tab gives an
      // empty string here.
      if (start <= raw.size()) parts.push_back(raw.substr(start));
      LogLine line;
      // A line without any tab yields a single part, so its level and message stay empty.
      if (parts.size() > 1) line.level = parts[1];
      if (parts.size() > 2) line.message = parts[2];
      if (parts.size() > 3) line.fields = parts[3];
      out.push_back(std::move(line));
    }
    return out;
  }
  // The lines with this message.
  std::vector<LogLine> With(const std::string& message) const {
    std::vector<LogLine> out;
    // Parses the whole sink again on each call, so With and Count reflect the lines captured at
    // that moment.
    for (LogLine& line : Lines()) {
      if (line.message == message) out.push_back(std::move(line));
    }
    return out;
  }
  size_t Count(const std::string& message) const { return With(message).size(); }
  void Clear() { sink_->Clear(); }

 private:
  std::shared_ptr<LineSink> sink_;
};

// ---------------------------------------------------------------------------
// MQTT client component without a broker

class ScriptedToken : public mqttlink::Token {
 public:
  // Returns true once Complete has run and false if the timeout passes first. A token that was
  // already completed returns at once, because the predicate is checked before waiting.
  bool WaitTimeout(std::chrono::milliseconds timeout) override {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, timeout, [this] { return done_; });
  }
  agentkit::Error Error() override {
    std::lock_guard lock(mu_);
    return err_;
  }
  // Only the first completion counts.
  void Complete(agentkit::Error err = {}) {
    {
      std::lock_guard lock(mu_);
      // This lets CompletePending run over tokens that already failed without turning them into
      // successes.
      if (done_) return;
      done_ = true;
      err_ = std::move(err);
    }
    // Notifies after releasing the lock, so the woken waiters can take mu_ at once.
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool done_ = false;
  agentkit::Error err_;
};

struct PublishedMessage {
  std::string topic;
  uint8_t qos = 0;
  bool retained = false;
  std::string payload;
};

// What the component does with publishes.
enum class PublishOutcome { kSucceed, kFail, kNeverComplete };

// Connects at once (calling the on-connect handler on the connecting
// thread, as the real component does from its own thread) or refuses, as
// scripted; subscriptions always succeed; publishes complete as scripted.
class ScriptedMqttClient : public mqttlink::Client {
 public:
  // options_ holds the agent's callbacks, which Connect and LoseConnection call directly.
  explicit ScriptedMqttClient(mqttlink::ClientOptions options) : options_(std::move(options)) {}

  void RefuseConnect(bool refuse) {
    std::lock_guard lock(mu_);
    refuse_connect_ = refuse;
  }
  void SetPublishOutcome(PublishOutcome outcome) {
    std::lock_guard lock(mu_);
    outcome_ = outcome;
  }
  std::vector<PublishedMessage> Published() const {
    std::lock_guard lock(mu_);
    return published_;
  }
  std::vector<std::string> Subscriptions() const {
    std::lock_guard lock(mu_);
    return subscriptions_;
  }
  int Disconnects() const {
    std::lock_guard lock(mu_);
    return disconnects_;
  }
  // Delivers a message to the handler of the matching subscription.
  void Deliver(const std::string& topic, const std::string& payload) {
    // The handler is copied under the lock and called after the lock is released, so a handler
    // that publishes or subscribes does not try to take mu_ again on the same thread. The first
    // route whose filter matches wins, in the order the routes were added. With no match the
    // message is dropped.
    mqttlink::MessageHandler handler;
    {
      std::lock_guard lock(mu_);
      for (const auto& [filter, h] : routes_) {
        if (mqttlink::TopicMatchesFilter(filter, topic)) {
          handler = h;
          break;
        }
      }
    }
    if (handler) handler(*this, mqttlink::Message(topic, payload));
  }
  // Confirms every publish still waiting.
  void CompletePending() {
    // Copies the list and completes the tokens outside mu_. pending_ keeps every token Publish
    // returned, and the tokens already completed ignore this second completion.
    std::vector<std::shared_ptr<ScriptedToken>> tokens;
    {
      std::lock_guard lock(mu_);
      tokens = pending_;
    }
    for (auto& t : tokens) t->Complete();
  }
  // Reports a lost connection as the component does.
  void LoseConnection() {
    // Only invokes the callback; connected_ is left unchanged.
    if (options_.on_connection_lost) {
      options_.on_connection_lost(*this, agentkit::Error::New("broker went away"));
    }
  }

  mqttlink::TokenPtr Connect() override {
    // refuse_connect_ is read and connected_ is set under separate short locks. on_connect runs
    // with no lock held, since it may call back into this client, which locks mu_.
    bool refuse;
    {
      std::lock_guard lock(mu_);
      refuse = refuse_connect_;
    }
    // A refused connect returns a token that has already failed and leaves connected_ false.
    if (refuse) return mqttlink::CompletedToken(agentkit::Error::New("connection refused"));
    {
      std::lock_guard lock(mu_);
      connected_ = true;
    }
    if (options_.on_connect) options_.on_connect(*this);
    return mqttlink::CompletedToken();
  }
  // The timeout is ignored. Each call is counted, so tests can check how often the agent
  // disconnected.
  void Disconnect(std::chrono::milliseconds) override {
    std::lock_guard lock(mu_);
    connected_ = false;
    ++disconnects_;
  }
  bool IsConnected() const override {
    std::lock_guard lock(mu_);
    return connected_;
  }
  // There is no separate half-open state here: open means connected.
  bool IsConnectionOpen() const override { return IsConnected(); }
  mqttlink::TokenPtr Publish(const std::string& topic, uint8_t qos, bool retained,
                             std::string payload) override {
    // Every publish is recorded before its outcome is applied, so failed and unconfirmed publishes
    // also appear in Published. kNeverComplete leaves the token open until CompletePending, so the
    // agent's WaitTimeout runs out.
    std::lock_guard lock(mu_);
    published_.push_back({topic, qos, retained, payload});
    auto token = std::make_shared<ScriptedToken>();
    if (outcome_ == PublishOutcome::kSucceed) token->Complete();
    if (outcome_ == PublishOutcome::kFail) token->Complete(agentkit::Error::New("not delivered"));
    pending_.push_back(token);
    return token;
  }
  mqttlink::TokenPtr Subscribe(const std::string& filter, uint8_t,
                               mqttlink::MessageHandler handler) override {
    // AddRoute takes mu_ itself, so it is called before this lock is taken. The subscription list
    // keeps repeats, while the routes keep one handler per filter.
    AddRoute(filter, std::move(handler));
    std::lock_guard lock(mu_);
    subscriptions_.push_back(filter);
    return mqttlink::CompletedToken();
  }
  // Records nothing and leaves the routes in place.
  mqttlink::TokenPtr Unsubscribe(const std::vector<std::string>&) override {
    return mqttlink::CompletedToken();
  }
  void AddRoute(const std::string& filter, mqttlink::MessageHandler handler) override {
    std::lock_guard lock(mu_);
    // A filter added again replaces its handler in place, so it keeps its position in Deliver's
    // first-match order.
    for (auto& route : routes_) {
      if (route.first == filter) {
        route.second = std::move(handler);
        return;
      }
    }
    routes_.emplace_back(filter, std::move(handler));
  }
  const mqttlink::ClientOptions& Options() const override { return options_; }

 private:
  const mqttlink::ClientOptions options_;
  mutable std::mutex mu_;
  bool refuse_connect_ = false;
  bool connected_ = false;
  int disconnects_ = 0;
  PublishOutcome outcome_ = PublishOutcome::kSucceed;
  std::vector<PublishedMessage> published_;
  // Every token Publish returned, completed or not, for CompletePending.
  std::vector<std::shared_ptr<ScriptedToken>> pending_;
  std::vector<std::string> subscriptions_;
  std::vector<std::pair<std::string, mqttlink::MessageHandler>> routes_;
};

// ---------------------------------------------------------------------------
// Device payloads

inline std::string RegistrationPayload(const std::vector<std::string>& identifiers,
                                       const std::vector<tessilv2::ModuleType>& modules,
                                       const std::string& firmware = "1.0.0") {
  tessilv2::Registration reg;
  for (const std::string& id : identifiers) reg.add_identifiers(id);
  for (tessilv2::ModuleType m : modules) reg.add_module_types(m);
  reg.set_fw_version(firmware);
  return reg.SerializeAsString();
}

// One module of a state message: digital (one byte of channel flags) or
// analog (one value per channel).
struct ModuleStateSpec {
  std::optional<uint8_t> digital;
  std::vector<int32_t> analog;
};

inline std::string StatePayload(int32_t csq, const std::vector<ModuleStateSpec>& modules) {
  tessilv2::State state;
  state.set_csq(csq);
  for (const ModuleStateSpec& spec : modules) {
    tessilv2::State::ModuleState* ms = state.add_module_state();
    // When digital is set, the analog values are ignored. The byte becomes a one-character string,
    // so 0xA0 is sent as that single byte.
    if (spec.digital) {
      ms->mutable_digital()->set_values(std::string(1, static_cast<char>(*spec.digital)));
    } else {
      // mutable_analog is only reached inside the loop. A spec with neither digital nor analog
      // values therefore adds a module entry with no content.
      for (int32_t v : spec.analog) ms->mutable_analog()->add_values(v);
    }
  }
  return state.SerializeAsString();
}

// ---------------------------------------------------------------------------
// Gateway answers

inline google::protobuf::Value TextValue(const std::string& s) {
  google::protobuf::Value v;
  v.set_string_value(s);
  return v;
}

// The answer a gateway gives to CREATE_THING: the thing with the requested
// attributes, its static properties "channel_status" and "configured_logic"
// (when `with_logic`), and its configuration.
inline std::vector<gateway::AgentCommand> CreateThingAnswer(
    uint64_t thing_id, const google::protobuf::Struct& description,
    std::optional<google::protobuf::Value> logic = std::nullopt) {
  std::vector<gateway::AgentCommand> answer;
  gateway::AgentCommand thing;
  // The attributes are the description the agent sent, so the agent reads back what it asked for.
  thing.mutable_thing()->mutable_id()->set_thingid(thing_id);
  thing.mutable_thing()->add_type("vimo.dozazavuduva");
  *thing.mutable_thing()->mutable_attributes() = description;
  answer.push_back(thing);

  gateway::AgentCommand status;
  status.mutable_property()->mutable_id()->set_thingid(thing_id);
  status.mutable_property()->mutable_id()->set_name("channel_status");
  status.mutable_property()->set_type(14);
  *status.mutable_property()->mutable_value() = device::CreateDefaultChannelStatus();
  answer.push_back(status);

  if (logic) {
    gateway::AgentCommand cl;
    cl.mutable_property()->mutable_id()->set_thingid(thing_id);
    cl.mutable_property()->mutable_id()->set_name("configured_logic");
    cl.mutable_property()->set_type(14);
    *cl.mutable_property()->mutable_value() = *logic;
    answer.push_back(cl);
  }

  gateway::AgentCommand config;
  config.mutable_config()->mutable_id()->set_thingid(thing_id);
  config.mutable_config()->mutable_id()->set_name("configuration");
  // The config value is the description's "configuration" struct. When that field is missing, the
  // config command is still sent with an empty value. A field that is not a struct also yields an
  // empty Struct.
  auto it = description.fields().find("configuration");
  if (it != description.fields().end()) {
    *config.mutable_config()->mutable_value() = it->second.struct_value();
  }
  answer.push_back(config);
  return answer;
}

// Waits until `pred` holds (checked every 5 ms); false after `timeout`.
inline bool WaitUntil(const std::function<bool()>& pred,
                      std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
  // steady_clock keeps changes to the wall clock from shortening or stretching the wait.
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // One last check after the deadline, so a condition that became true during the final sleep
  // still counts. A zero timeout checks exactly once.
  return pred();
}

}  // namespace agent::testing
