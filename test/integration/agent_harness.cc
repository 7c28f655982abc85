/*
 * Runs the real agent under the gateway runner against a loopback broker and the fake gateway, and
 * answers the gateway's synchronous requests in Answer. Start brings up the broker, builds the
 * agent, starts the runner on its own thread and waits for the command stream. Answer runs on the
 * gateway's responder path while tests call Hold, Release and WaitHeld from theirs, so both sides
 * share mu_ and cv_ for the hold state, the thing ids and the logic value. The destructor must
 * release held requests before stopping the runner, because a request stuck in Answer would block
 * shutdown.
 */
#include "integration/agent_harness.h"

#include <google/protobuf/struct.pb.h>

#include <map>

#include "agentkit/config/agent_config.h"
#include "agentkit/rpc/runner.h"
#include "agentkit/rpc/signal_watcher.h"
#include "device/vocabulary.h"

namespace integration {

namespace {

// The runner's signal thread waits here; tests end the runner through its
// token instead of real signals.
class NoSignals : public agentkit::rpc::SignalSource {
 public:
  // Blocks the runner's signal thread until Stop; the 0 it returns is never a real signal number.
  int Wait() override {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [this] { return stopped_; });
    return 0;
  }
  // Sets the flag under the lock before notifying, so a Wait that has not started sleeping yet
  // still sees it.
  void Stop() override {
    {
      std::lock_guard lock(mu_);
      stopped_ = true;
    }
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool stopped_ = false;
};

// Builds a property command with a fixed type code and the given value, used for the static
// properties Answer attaches to every new thing.
gateway::AgentCommand StaticProperty(uint64_t thing_id, const std::string& name,
                                     const google::protobuf::Value& value) {
  gateway::AgentCommand cmd;
  gateway::Property* p = cmd.mutable_property();
  p->mutable_id()->set_thingid(thing_id);
  p->mutable_id()->set_name(name);
  p->set_type(14);
  *p->mutable_value() = value;
  return cmd;
}

// A parse failure is not checked, so unreadable bytes decode to a default, empty Value.
google::protobuf::Value Decode(const std::string& value_updated) {
  api::ValueUpdated v;
  v.ParseFromString(value_updated);
  return v.value();
}

}  // namespace

AgentHarness::AgentHarness() {
  // Installed in the constructor so that every synchronous request, even one sent during Start, is
  // answered by Answer.
  gateway_.SetSyncResponder([this](const gateway::CommandRequest& req) { return Answer(req); });
}

AgentHarness::~AgentHarness() {
  // Release comes first: a request held in Answer would otherwise keep the runner thread busy and
  // Stop's join would never return.
  Release();
  Stop();
}

agent::AgentOptions AgentHarness::DefaultOptions() {
  agent::AgentOptions options;
  options.publish_timeout = 5s;
  options.request_timeout = 20s;
  options.device_workers = 2;
  options.registration_workers = 4;
  mqttlink::DialTiming timing;
  timing.retry_pause = 50ms;
  timing.watch_poll = 10ms;
  timing.connect_wait = 10s;
  timing.subscribe_wait = 10s;
  timing.max_reconnect_interval = 500ms;
  options.dial_timing = timing;
  return options;
}

// Each step returns its error at once, leaving later members unset; Stop and the destructor check
// main_ and runner_ before using them.
agentkit::Error AgentHarness::Start(agent::AgentOptions options) {
  if (auto err = broker_.Start()) return err;
  auto config = std::make_shared<agent::MQTTConfig>();
  config->BrokerURL = broker_.Address();
  config->RootTopic = "/tsl4v2";
  config->ClientID = "agent-under-test";
  auto made = agent::NewTessilAgent(config, "token", options);
  if (!made.ok()) return made.error();
  agent_ = std::static_pointer_cast<agent::tessilAgent>(made.value());

  agentkit::Config agent_config;
  agent_config.Id = "agent-id";
  agent_config.Type = "vimo.dozazavuduva";
  agent_config.Token = "token";
  agent_config.Gateway = gateway_.Address();
  agentkit::rpc::RunnerOptions runner_options;
  runner_options.create_logger = [](const agentkit::Config&) {};
  runner_options.signals = std::make_shared<NoSignals>();
  runner_options.dial_retry_pause = 50ms;
  runner_options.initial_interval = 50ms;
  runner_options.max_interval = 200ms;
  main_ = agentkit::Context::WithCancel(agentkit::Context::Background());
  // The thread captures copies of both configs but reads agent_ and main_ through this, so the
  // harness must outlive the runner; Stop joins it.
  runner_ = std::thread([this, agent_config, runner_options] {
    agentkit::rpc::client runner(agent_config, runner_options);
    runner.Run(agent_, main_);
  });
  // The agent dials the gateway itself, so the harness learns of the stream only by waiting for it
  // here.
  stream_ = gateway_.NextStream(20s);
  if (!stream_) return agentkit::Error::New("the agent opened no command stream");
  if (!stream_->NextAck(20s)) return agentkit::Error::New("no opening Ack");
  return {};
}

void AgentHarness::Stop() {
  // Cancelling the context ends Run, which the join then waits for; both checks make a second
  // call, or one after a failed Start, harmless.
  if (main_) main_->Cancel();
  if (runner_.joinable()) runner_.join();
}

std::optional<api::Ack> AgentHarness::Push(const gateway::AgentCommand& cmd,
                                           std::chrono::milliseconds timeout) {
  // No stream, or a push the stream refuses, yields nullopt without waiting for an Ack.
  if (!stream_ || !stream_->Push(cmd)) return std::nullopt;
  return stream_->NextAck(timeout);
}

void AgentHarness::StartReady() {
  // The returned Acks are ignored, so this does not confirm that either state was accepted.
  Push(fakes::ComStateCommand(gateway::ComState::INITIALIZE));
  Push(fakes::ComStateCommand(gateway::ComState::READY));
}

void AgentHarness::Hold(gateway::CommandRequest::CommandType type) {
  std::lock_guard lock(mu_);
  hold_ = type;
  // Clears held_ so that WaitHeld waits for a fresh request of this type, not one caught by an
  // earlier hold.
  held_ = false;
}

void AgentHarness::Release() {
  {
    std::lock_guard lock(mu_);
    hold_.reset();
  }
  cv_.notify_all();
}

bool AgentHarness::WaitHeld(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, timeout, [this] { return held_; });
}

uint64_t AgentHarness::ThingOf(const std::string& identifier) const {
  std::lock_guard lock(mu_);
  auto it = things_.find(identifier);
  return it == things_.end() ? 0 : it->second;
}

void AgentHarness::SetThingLogic(std::optional<google::protobuf::Value> logic) {
  std::lock_guard lock(mu_);
  thing_logic_ = std::move(logic);
}

// The hold is checked under mu_, and the wait ends once the hold is cleared or moved to another
// type; the answer is then built outside the lock.
fakes::SyncAnswer AgentHarness::Answer(const gateway::CommandRequest& req) {
  {
    std::unique_lock lock(mu_);
    if (hold_ && *hold_ == req.type()) {
      held_ = true;
      // Wakes WaitHeld before this thread starts waiting on the same condition variable.
      cv_.notify_all();
      cv_.wait(lock, [this, &req] { return !hold_ || *hold_ != req.type(); });
    }
  }
  fakes::SyncAnswer answer;
  if (req.type() == gateway::CommandRequest::CREATE_THING) {
    google::protobuf::Struct description;
    description.ParseFromString(req.payload());
    const google::protobuf::Struct& config =
        description.fields().at("configuration").struct_value();
    // Only the first identifier keys things_, so ThingOf finds a thing by its main identifier
    // alone.
    const std::string identifier =
        config.fields().at("identifiers").list_value().values(0).string_value();
    uint64_t id;
    std::optional<google::protobuf::Value> logic;
    {
      std::lock_guard lock(mu_);
      // Ids count up from 1000 with no reuse: the first thing gets 1000 and the second 1001, so
      // ThingOf's 0 never matches a real thing.
      id = next_thing_++;
      things_[identifier] = id;
      // The logic value is copied under the lock, so a concurrent SetThingLogic affects only later
      // things.
      logic = thing_logic_;
    }
    gateway::AgentCommand thing;
    thing.mutable_thing()->mutable_id()->set_thingid(id);
    thing.mutable_thing()->add_type("vimo.dozazavuduva");
    *thing.mutable_thing()->mutable_attributes() = description;
    // The order of the commands is the thing, "channel_status", "configured_logic" when a value is
    // set, then the configuration.
    answer.commands.push_back(thing);
    answer.commands.push_back(
        StaticProperty(id, "channel_status", device::CreateDefaultChannelStatus()));
    if (logic) answer.commands.push_back(StaticProperty(id, "configured_logic", *logic));
    gateway::AgentCommand cfg;
    cfg.mutable_config()->mutable_id()->set_thingid(id);
    cfg.mutable_config()->mutable_id()->set_name("configuration");
    *cfg.mutable_config()->mutable_value() = config;
    answer.commands.push_back(cfg);
  } else if (req.type() == gateway::CommandRequest::CREATE_PROPERTY) {
    google::protobuf::Struct payload;
    payload.ParseFromString(req.payload());
    gateway::AgentCommand cmd;
    gateway::Property* p = cmd.mutable_property();
    p->mutable_id()->set_thingid(req.id().thingid());
    p->mutable_id()->set_name(payload.fields().at("name").string_value());
    const std::string type = payload.fields().at("type").string_value();
    // Only "boolean" and "int32" get their own codes; any other type name gets 0.
    p->set_type(type == "boolean" ? 10 : type == "int32" ? 3 : 0);
    // Every payload field other than name and type goes into the property's attributes unchanged.
    for (const auto& [key, value] : payload.fields()) {
      if (key != "name" && key != "type") (*p->mutable_attributes()->mutable_fields())[key] = value;
    }
    answer.commands.push_back(cmd);
  }
  return answer;
}

std::vector<Event> AgentHarness::Events(uint64_t thing_id, const std::string& name) const {
  std::vector<Event> out;
  // Keeps the order in which the gateway recorded the triggers.
  for (const gateway::Trigger& t : gateway_.Triggers()) {
    if (t.id().thingid() != thing_id || t.id().name() != name) continue;
    out.push_back({thing_id, name, Decode(t.value())});
  }
  return out;
}

std::vector<std::pair<std::string, std::string>> AgentHarness::States(uint64_t thing_id) const {
  std::vector<std::pair<std::string, std::string>> out;
  for (const Event& e : Events(thing_id, "state")) {
    const auto& f = e.value.struct_value().fields();
    auto status = f.find("status");
    auto reason = f.find("reason");
    // A missing "status" or "reason" field becomes an empty string instead of dropping the event.
    out.emplace_back(status == f.end() ? "" : status->second.string_value(),
                     reason == f.end() ? "" : reason->second.string_value());
  }
  return out;
}

std::vector<std::vector<DeltaValue>> AgentHarness::Updates(uint64_t thing_id) const {
  std::vector<std::vector<DeltaValue>> out;
  // Each update keeps only this thing's deltas, and an update with none is skipped: an update with
  // deltas for 1000 and 1001 gives one inner entry for 1000.
  for (const gateway::Update& u : gateway_.Updates()) {
    std::vector<DeltaValue> deltas;
    for (const gateway::Delta& d : u.deltas()) {
      if (d.id().thingid() != thing_id) continue;
      deltas.push_back({thing_id, d.id().name(), d.type(), Decode(d.value())});
    }
    if (!deltas.empty()) out.push_back(std::move(deltas));
  }
  return out;
}

std::vector<gateway::CommandRequest> AgentHarness::SyncRequests(
    gateway::CommandRequest::CommandType type) const {
  std::vector<gateway::CommandRequest> out;
  for (const gateway::CommandRequest& r : gateway_.SyncRequests()) {
    if (r.type() == type) out.push_back(r);
  }
  return out;
}

bool AgentHarness::WaitFor(const std::function<bool()>& pred,
                           std::chrono::milliseconds timeout) const {
  // The predicate runs on the gateway's waiting path, so it must take only locks that the gateway
  // does not hold there.
  return gateway_.WaitFor(pred, timeout);
}

}  // namespace integration
