#pragma once

// gatewayService: the Service the runner hands to the agent at every
// connection. Each operation goes over the connection that is current when it
// runs, carrying the agent's call metadata.
//
// Asynchronous operations return a Token at once; the call is made with the
// gRPC callback API and the token is completed from its callback, so a send
// costs no thread. A failed call completes the token with FAILURE and the
// call's error, and reports its status on the connection's status queue,
// which ends that connection (the runner then reconnects, or gives up on
// NOT_FOUND and FAILED_PRECONDITION).
//
// Without a current connection (before the first connection's Initialize has
// returned) every operation fails at once with ErrNoGatewayConnection. After a
// connection has ended, and until the next one is current, operations fail at
// once with a cancellation error.
//
// SynchronousRequestCommand: the timeout bounds the whole request. When it
// passes before the gateway has ended its answer stream, the request is
// abandoned (the call is cancelled) and fails with ErrTimedOut ("took too
// long") and no commands: a partial answer is never returned as if complete.
// A timeout of zero or less means the default of 60 seconds. A timeout does
// not end the connection.

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "agentkit/baseagent.h"
#include "agentkit/rpc/grpc_client.h"

namespace agentkit {

// "no gateway connection": a send made while no connection is current.
extern const Error ErrNoGatewayConnection;

// The timeout the agent passes to every synchronous request, also used for
// a non-positive timeout.
inline constexpr std::chrono::milliseconds kDefaultSyncTimeout{60000};

class gatewayService : public Service {
 public:
  gatewayService() = default;

  // Makes `client` the current connection (the runner does it for every new
  // connection, after the agent's Initialize has returned).
  void SetClient(GrpcClientPtr client);
  // The current connection, or none.
  GrpcClientPtr gatewayClient() const;

  WaitTokenPtr ASynchronousRequestCommand(gateway::CommandRequest request) override;
  WaitTokenPtr ConfirmPropertyWrite(uint64_t thing_id, std::vector<PropertyDelta> deltas) override;
  WaitTokenPtr ResponseToAction(gateway::ActionResponse response) override;
  Result<std::vector<gateway::AgentCommand>> SynchronousRequestCommand(
      gateway::CommandRequest request, std::chrono::milliseconds timeout) override;
  WaitTokenPtr TriggerEvent(uint64_t thing_id, std::string name, NativeValue value) override;
  WaitTokenPtr UpdatePropertyValue(uint64_t thing_id, std::vector<PropertyDelta> deltas) override;
  WaitTokenPtr UpdateThingState(uint64_t thing_id, ThingStatus status,
                                std::vector<StateOption> options = {}) override;
  WaitTokenPtr UpdateValue(gateway::Update update) override;

 private:
  template <typename Request>
  WaitTokenPtr send(Request request, grpcClient::UnaryMethod<Request> method);

  mutable std::mutex mu_;
  GrpcClientPtr gateway_client_;
};

// The Update for a list of deltas of one thing: deltas without a name are
// skipped; a positive Timestamp is kept, any other is replaced by now.
gateway::Update ToUpdate(uint64_t thing_id, std::vector<PropertyDelta> deltas,
                         gateway::Delta::DeltaType type);

// The Trigger of event `name` of a thing: its value is the encoded
// ValueUpdated {timestamp, ToValue(value)}.
gateway::Trigger toTrigger(uint64_t thing_id, std::string name, int64_t timestamp,
                           NativeValue value);

}  // namespace agentkit
