#pragma once

// The contract between the framework and an agent built on it:
//  - BaseAgent: what the framework drives (Initialize/Close per gateway
//    connection, one handler per gateway command);
//  - Service: what the agent sends through (value updates, events, thing
//    states, action responses, command requests);
//  - PropertyDelta, WaitToken, ThingStatus and StateOption, their vocabulary.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "agentkit/context.h"
#include "agentkit/errors.h"
#include "agentkit/result.h"
#include "agentkit/value/native_value.h"
#include "common.pb.h"
#include "gateway/gateway.pb.h"

namespace agentkit {

// One property change produced by the agent.
struct PropertyDelta {
  std::string Name;
  NativeValue Value;
  int64_t Timestamp = 0;  // ms since the Unix epoch; 0 or less means "now"
};

// Handle of one asynchronous send. Wait may be called any number of times,
// also concurrently; every call returns the same result. A wait that runs out
// completes the send as FAILURE "took too long".
class WaitToken {
 public:
  virtual ~WaitToken() = default;
  virtual api::Ack Wait(std::chrono::milliseconds timeout) = 0;
};
using WaitTokenPtr = std::shared_ptr<WaitToken>;

// A thing's state word ("online", "offline", "warning", "error", ...).
using ThingStatus = std::string;

struct StateUpdate {
  ThingStatus Status;
  std::string Reason;
  int64_t Timestamp = 0;

  // The struct value {"status": Status, "reason": Reason}.
  google::protobuf::Value ToValue() const;
};

using StateOption = std::function<void(StateUpdate&)>;

// Sets the reason to the formatted text ({} placeholders, plain text forms).
template <typename... Args>
StateOption WithReason(fmt::format_string<Args...> format, Args&&... args) {
  std::string reason = fmt::format(format, std::forward<Args>(args)...);
  return [reason = std::move(reason)](StateUpdate& u) { u.Reason = reason; };
}

// Sets the reason to the error's message; no error changes nothing.
inline StateOption WithError(const Error& err) {
  return [err](StateUpdate& u) {
    if (err) u.Reason = err.Message();
  };
}

class Service {
 public:
  virtual ~Service() = default;

  virtual WaitTokenPtr ASynchronousRequestCommand(gateway::CommandRequest request) = 0;
  virtual WaitTokenPtr ConfirmPropertyWrite(uint64_t thing_id,
                                            std::vector<PropertyDelta> deltas) = 0;
  virtual WaitTokenPtr ResponseToAction(gateway::ActionResponse response) = 0;
  virtual Result<std::vector<gateway::AgentCommand>> SynchronousRequestCommand(
      gateway::CommandRequest request, std::chrono::milliseconds timeout) = 0;
  virtual WaitTokenPtr TriggerEvent(uint64_t thing_id, std::string name, NativeValue value) = 0;
  virtual WaitTokenPtr UpdatePropertyValue(uint64_t thing_id,
                                           std::vector<PropertyDelta> deltas) = 0;
  virtual WaitTokenPtr UpdateThingState(uint64_t thing_id, ThingStatus status,
                                        std::vector<StateOption> options = {}) = 0;
  virtual WaitTokenPtr UpdateValue(gateway::Update update) = 0;
};
using ServicePtr = std::shared_ptr<Service>;

class BaseAgent {
 public:
  virtual ~BaseAgent() = default;

  virtual Error Close() = 0;
  virtual Error HandleAction(const gateway::Action& action) = 0;
  virtual Error HandleComState(const gateway::ComState& state) = 0;
  virtual Error HandleConfiguration(const gateway::Config& config) = 0;
  virtual Error HandleDelete(const gateway::Delete& del) = 0;
  virtual Error HandleProperty(const gateway::Property& property) = 0;
  virtual Error HandleThing(const gateway::Thing& thing) = 0;
  virtual Error HandleWrite(const gateway::Write& write) = 0;
  virtual Error Initialize(ContextPtr ctx, ServicePtr service) = 0;
};
using BaseAgentPtr = std::shared_ptr<BaseAgent>;

}  // namespace agentkit
