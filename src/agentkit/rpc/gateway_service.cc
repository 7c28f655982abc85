/*
 * Implements the agent-facing gateway service. Each send first reads the current client under a
 * mutex, then starts an asynchronous unary call whose token the client completes later. Property
 * deltas and events are first turned into gateway Update or Trigger messages. Synchronous command
 * requests go straight to the client's blocking call. The current client is the only state shared
 * between threads.
 */
#include "agentkit/rpc/gateway_service.h"

#include <utility>

#include "agentkit/utils/clock.h"
#include "agentkit/value/to_value.h"
#include "agentkit/value/update_builder.h"
#include "common.pb.h"

namespace agentkit {

const Error ErrNoGatewayConnection = Error::New("no gateway connection");

namespace {

using AsyncStub = grpcClient::AsyncStub;

// The gateway calls, in the form grpcClient::StartUnary takes them.
void CallSendValueUpdate(AsyncStub* stub, grpc::ClientContext* ctx, const gateway::Update* req,
                         api::Ack* reply, std::function<void(grpc::Status)> done) {
  stub->SendValueUpdate(ctx, req, reply, std::move(done));
}
void CallSendActionResponse(AsyncStub* stub, grpc::ClientContext* ctx,
                            const gateway::ActionResponse* req, api::Ack* reply,
                            std::function<void(grpc::Status)> done) {
  stub->SendActionResponse(ctx, req, reply, std::move(done));
}
void CallSendEventTrigger(AsyncStub* stub, grpc::ClientContext* ctx, const gateway::Trigger* req,
                          api::Ack* reply, std::function<void(grpc::Status)> done) {
  stub->SendEventTrigger(ctx, req, reply, std::move(done));
}
void CallSendAsyncCommandRequest(AsyncStub* stub, grpc::ClientContext* ctx,
                                 const gateway::CommandRequest* req, api::Ack* reply,
                                 std::function<void(grpc::Status)> done) {
  stub->SendAsyncCommandRequest(ctx, req, reply, std::move(done));
}

}  // namespace

// Declaring `previous` before the lock guard is what makes it outlive the lock, since locals are
// destroyed in reverse order.
void gatewayService::SetClient(GrpcClientPtr client) {
  GrpcClientPtr previous;
  std::lock_guard<std::mutex> lock(mu_);
  previous.swap(gateway_client_);
  gateway_client_ = std::move(client);
  // `previous` is released after the lock: its destruction may free a
  // connection.
}

// Returns a copy of the shared pointer, so a caller keeps its connection alive even if SetClient
// replaces it meanwhile.
GrpcClientPtr gatewayService::gatewayClient() const {
  std::lock_guard<std::mutex> lock(mu_);
  return gateway_client_;
}

// Reads the client once, so a concurrent SetClient cannot change the connection mid-send. The
// token is completed later by StartUnary, from the gRPC callback or at once when the connection
// has already ended.
template <typename Request>
WaitTokenPtr gatewayService::send(Request request, grpcClient::UnaryMethod<Request> method) {
  GrpcClientPtr client = gatewayClient();
  if (!client) return FailedToken(ErrNoGatewayConnection);
  auto token = std::make_shared<Token>();
  client->StartUnary(std::move(request), method, token);
  return token;
}

// An update with no deltas, such as one built by ToUpdate from deltas that all lacked a name, gets
// a token already completed with a REJECTED ack instead of an error, and no call is made.
WaitTokenPtr gatewayService::UpdateValue(gateway::Update update) {
  if (update.deltas().empty()) {
    // Nothing to send: the gateway is not bothered with an empty update.
    api::Ack rejected;
    rejected.set_status(api::REJECTED);
    rejected.set_msg("no deltas to transmit");
    return CompletedToken(rejected);
  }
  return send(std::move(update), &CallSendValueUpdate);
}

WaitTokenPtr gatewayService::UpdatePropertyValue(uint64_t thing_id,
                                                 std::vector<PropertyDelta> deltas) {
  return UpdateValue(ToUpdate(thing_id, std::move(deltas), gateway::Delta::READ));
}

WaitTokenPtr gatewayService::ConfirmPropertyWrite(uint64_t thing_id,
                                                  std::vector<PropertyDelta> deltas) {
  return UpdateValue(ToUpdate(thing_id, std::move(deltas), gateway::Delta::WROTE));
}

WaitTokenPtr gatewayService::ResponseToAction(gateway::ActionResponse response) {
  return send(std::move(response), &CallSendActionResponse);
}

WaitTokenPtr gatewayService::TriggerEvent(uint64_t thing_id, std::string name, NativeValue value) {
  return send(toTrigger(thing_id, std::move(name), UnixMilli(), std::move(value)),
              &CallSendEventTrigger);
}

WaitTokenPtr gatewayService::UpdateThingState(uint64_t thing_id, ThingStatus status,
                                              std::vector<StateOption> options) {
  // Options run in order, so a later option overwrites what an earlier one set; null options are
  // skipped. The update's timestamp, as any option left it, becomes the trigger's timestamp.
  StateUpdate update{std::move(status), "", UnixMilli()};
  for (const StateOption& option : options) {
    if (option) option(update);
  }
  return send(toTrigger(thing_id, "state", update.Timestamp, update.ToValue()),
              &CallSendEventTrigger);
}

WaitTokenPtr gatewayService::ASynchronousRequestCommand(gateway::CommandRequest request) {
  return send(std::move(request), &CallSendAsyncCommandRequest);
}

Result<std::vector<gateway::AgentCommand>> gatewayService::SynchronousRequestCommand(
    gateway::CommandRequest request, std::chrono::milliseconds timeout) {
  GrpcClientPtr client = gatewayClient();
  if (!client) return ErrNoGatewayConnection;
  // Example: a timeout of 0 or -5 ms becomes 60000 ms, while 30 ms is kept as it is.
  if (timeout <= std::chrono::milliseconds::zero()) timeout = kDefaultSyncTimeout;
  return client->SyncRequest(request, timeout);
}

gateway::Update ToUpdate(uint64_t thing_id, std::vector<PropertyDelta> deltas,
                         gateway::Delta::DeltaType type) {
  UpdateBuilder builder;
  for (PropertyDelta& delta : deltas) {
    // Nameless deltas are dropped silently: three deltas, one with an empty name, yield an update
    // of two.
    if (delta.Name.empty()) continue;
    api::ID id;
    id.set_thingid(thing_id);
    id.set_name(std::move(delta.Name));
    // Only a positive timestamp is passed on; a zero or negative one goes through AddDelta, which
    // takes none.
    if (delta.Timestamp > 0) {
      builder.AddTimedDelta(std::move(id), delta.Timestamp, type, std::move(delta.Value));
    } else {
      builder.AddDelta(std::move(id), type, std::move(delta.Value));
    }
  }
  return builder.Get();
}

gateway::Trigger toTrigger(uint64_t thing_id, std::string name, int64_t timestamp,
                           NativeValue value) {
  api::ValueUpdated updated;
  updated.set_timestamp(timestamp);
  *updated.mutable_value() = ToValue(std::move(value));
  gateway::Trigger trigger;
  trigger.mutable_id()->set_thingid(thing_id);
  trigger.mutable_id()->set_name(std::move(name));
  // The ValueUpdated is serialized into the trigger's value bytes rather than set as a message
  // field.
  updated.SerializeToString(trigger.mutable_value());
  return trigger;
}

}  // namespace agentkit
