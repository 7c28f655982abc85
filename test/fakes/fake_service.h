#pragma once

// FakeService: an in-memory agentkit::Service for unit tests.
//
// Every call is recorded (thread-safe), so tests can assert what the code under test sent.
// Synchronous command requests are answered by a scriptable responder; the default one acts like
// a small gateway: CREATE_PROPERTY answers with one Property command built from the request's
// payload, DELETE_PROPERTY and everything else answer with no command. Asynchronous sends return a
// token that is already complete with the configured Ack (SUCCESS by default).

#include <google/protobuf/struct.pb.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "agentkit/baseagent.h"
#include "agentkit/result.h"
#include "gateway/gateway.pb.h"

namespace fakes {

// A wait token that is complete from the start.
class DoneToken : public agentkit::WaitToken {
 public:
  explicit DoneToken(api::Ack ack) : ack_(std::move(ack)) {}
  api::Ack Wait(std::chrono::milliseconds) override { return ack_; }

 private:
  api::Ack ack_;
};

class FakeService : public agentkit::Service {
 public:
  using SyncAnswer = agentkit::Result<std::vector<gateway::AgentCommand>>;
  using Responder = std::function<SyncAnswer(const gateway::CommandRequest&)>;

  struct SyncCall {
    gateway::CommandRequest request;
    std::chrono::milliseconds timeout{0};
  };
  struct DeltaCall {
    uint64_t thing_id = 0;
    std::vector<agentkit::PropertyDelta> deltas;
  };
  struct EventCall {
    uint64_t thing_id = 0;
    std::string name;
    agentkit::NativeValue value;
  };
  struct StateCall {
    uint64_t thing_id = 0;
    agentkit::StateUpdate update;
  };

  FakeService() {
    ack_.set_status(api::SUCCESS);
    responder_ = GatewayLikeResponder();
  }

  // Replaces the responder for synchronous requests.
  void SetResponder(Responder responder) {
    std::lock_guard lock(mu_);
    responder_ = std::move(responder);
  }
  // The Ack every asynchronous send completes with.
  void SetAck(api::Ack ack) {
    std::lock_guard lock(mu_);
    ack_ = std::move(ack);
  }

  // The default responder: answers CREATE_PROPERTY with the property a gateway would create from
  // the request's payload: "name" becomes the id name, "type" (a data type name) the type code,
  // every other entry an attribute.
  static Responder GatewayLikeResponder() {
    return [](const gateway::CommandRequest& req) -> SyncAnswer {
      std::vector<gateway::AgentCommand> answer;
      if (req.type() == gateway::CommandRequest::CREATE_PROPERTY) {
        answer.push_back(PropertyAnswer(req));
      }
      return answer;
    };
  }

  // The Property command a gateway answers a CREATE_PROPERTY request with.
  static gateway::AgentCommand PropertyAnswer(const gateway::CommandRequest& req) {
    google::protobuf::Struct payload;
    payload.ParseFromString(req.payload());
    gateway::AgentCommand cmd;
    gateway::Property* prop = cmd.mutable_property();
    prop->mutable_id()->set_thingid(req.id().thingid());
    prop->mutable_id()->set_name(req.id().name());
    auto fields = payload.fields();
    if (auto it = fields.find("name"); it != fields.end()) {
      prop->mutable_id()->set_name(it->second.string_value());
      fields.erase(it);
    }
    if (auto it = fields.find("type"); it != fields.end()) {
      prop->set_type(DataTypeCode(it->second.string_value()));
      fields.erase(it);
    }
    for (const auto& [key, value] : fields)
      (*prop->mutable_attributes()->mutable_fields())[key] = value;
    return cmd;
  }

  // Data type names as the gateway knows them (codes 0..14).
  static int DataTypeCode(const std::string& name) {
    static const char* const kNames[] = {"nil",     "int8",    "int16",   "int32",  "int64",
                                         "uint8",   "uint16",  "uint32",  "uint64", "string",
                                         "boolean", "float32", "float64", "array",  "object"};
    for (int i = 0; i < 15; ++i) {
      if (name == kNames[i]) return i;
    }
    return 0;
  }

  // ---- recorded calls ----
  std::vector<SyncCall> SyncCalls() const {
    std::lock_guard lock(mu_);
    return sync_calls_;
  }
  std::vector<gateway::CommandRequest> AsyncRequests() const {
    std::lock_guard lock(mu_);
    return async_requests_;
  }
  std::vector<DeltaCall> PropertyUpdates() const {
    std::lock_guard lock(mu_);
    return property_updates_;
  }
  std::vector<DeltaCall> WriteConfirmations() const {
    std::lock_guard lock(mu_);
    return write_confirmations_;
  }
  std::vector<gateway::ActionResponse> ActionResponses() const {
    std::lock_guard lock(mu_);
    return action_responses_;
  }
  std::vector<EventCall> Events() const {
    std::lock_guard lock(mu_);
    return events_;
  }
  std::vector<StateCall> ThingStates() const {
    std::lock_guard lock(mu_);
    return thing_states_;
  }
  std::vector<gateway::Update> Updates() const {
    std::lock_guard lock(mu_);
    return updates_;
  }
  void Clear() {
    std::lock_guard lock(mu_);
    sync_calls_.clear();
    async_requests_.clear();
    property_updates_.clear();
    write_confirmations_.clear();
    action_responses_.clear();
    events_.clear();
    thing_states_.clear();
    updates_.clear();
  }

  // ---- agentkit::Service ----
  agentkit::WaitTokenPtr ASynchronousRequestCommand(gateway::CommandRequest request) override {
    std::lock_guard lock(mu_);
    async_requests_.push_back(std::move(request));
    return Done();
  }
  agentkit::WaitTokenPtr ConfirmPropertyWrite(
      uint64_t thing_id, std::vector<agentkit::PropertyDelta> deltas) override {
    std::lock_guard lock(mu_);
    write_confirmations_.push_back({thing_id, std::move(deltas)});
    return Done();
  }
  agentkit::WaitTokenPtr ResponseToAction(gateway::ActionResponse response) override {
    std::lock_guard lock(mu_);
    action_responses_.push_back(std::move(response));
    return Done();
  }
  SyncAnswer SynchronousRequestCommand(gateway::CommandRequest request,
                                       std::chrono::milliseconds timeout) override {
    Responder responder;
    {
      std::lock_guard lock(mu_);
      sync_calls_.push_back({request, timeout});
      responder = responder_;
    }
    // Called without our lock so a responder may inspect the recorded calls.
    return responder(request);
  }
  agentkit::WaitTokenPtr TriggerEvent(uint64_t thing_id, std::string name,
                                      agentkit::NativeValue value) override {
    std::lock_guard lock(mu_);
    events_.push_back({thing_id, std::move(name), std::move(value)});
    return Done();
  }
  agentkit::WaitTokenPtr UpdatePropertyValue(uint64_t thing_id,
                                             std::vector<agentkit::PropertyDelta> deltas) override {
    std::lock_guard lock(mu_);
    property_updates_.push_back({thing_id, std::move(deltas)});
    return Done();
  }
  agentkit::WaitTokenPtr UpdateThingState(uint64_t thing_id, agentkit::ThingStatus status,
                                          std::vector<agentkit::StateOption> options) override {
    agentkit::StateUpdate update{std::move(status), "", 0};
    for (auto& option : options) option(update);
    std::lock_guard lock(mu_);
    thing_states_.push_back({thing_id, std::move(update)});
    return Done();
  }
  agentkit::WaitTokenPtr UpdateValue(gateway::Update update) override {
    std::lock_guard lock(mu_);
    updates_.push_back(std::move(update));
    return Done();
  }

 private:
  // Caller holds mu_.
  agentkit::WaitTokenPtr Done() const { return std::make_shared<DoneToken>(ack_); }

  mutable std::mutex mu_;
  Responder responder_;
  api::Ack ack_;
  std::vector<SyncCall> sync_calls_;
  std::vector<gateway::CommandRequest> async_requests_;
  std::vector<DeltaCall> property_updates_;
  std::vector<DeltaCall> write_confirmations_;
  std::vector<gateway::ActionResponse> action_responses_;
  std::vector<EventCall> events_;
  std::vector<StateCall> thing_states_;
  std::vector<gateway::Update> updates_;
};

}  // namespace fakes
