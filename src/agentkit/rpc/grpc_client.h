#pragma once

// grpcClient: one gateway connection's command stream and everything that
// rides on it.
//
// It opens the bidirectional ReceiveCommand stream, reads AgentCommands on a
// stream thread of its own, dispatches each to the agent (one at a time) and
// answers each with exactly one Ack, in arrival order. Actions the gateway
// sends while it reports INITIALIZE are kept per thing and replayed once it
// reports READY, before the READY command is acknowledged.
//
// The client also owns the connection's status queue: the stream and every
// outbound call made over this connection (gatewayService) report their
// failure status there, and the first report ends the connection.

#include <grpcpp/channel.h>
#include <grpcpp/client_context.h>
#include <grpcpp/support/status.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

#include "agentkit/baseagent.h"
#include "agentkit/context.h"
#include "agentkit/errors.h"
#include "agentkit/result.h"
#include "agentkit/rpc/actions_queue.h"
#include "agentkit/rpc/bounded_queue.h"
#include "agentkit/rpc/call_metadata.h"
#include "agentkit/rpc/thread_tracker.h"
#include "agentkit/rpc/token.h"
#include "gateway/gateway.grpc.pb.h"

namespace agentkit {

// Errors returned by agent handlers, logged by the runner's watcher.
using RuntimeErrorQueue = BoundedQueue<Error>;
using RuntimeErrorQueuePtr = std::shared_ptr<RuntimeErrorQueue>;

// Failure statuses of one connection.
using StatusQueue = BoundedQueue<grpc::Status>;
using StatusQueuePtr = std::shared_ptr<StatusQueue>;

// Capacity of a connection's status queue. Only the first status is
// consumed; later reports that find it full are dropped, never waited for.
inline constexpr size_t kStatusQueueCapacity = 3;

// How long closing a connection waits for its unary calls to complete.
inline constexpr std::chrono::milliseconds kCloseGrace{10000};

// At most this many threads replay held-back actions at a time (one thing's
// actions always on one thread, in order).
inline constexpr size_t kMaxReplayThreads = 16;

class grpcClient : public std::enable_shared_from_this<grpcClient> {
 public:
  using Stub = gateway::Gateway::Stub;
  // One unary gateway call made through the stub's callback API.
  using AsyncStub = gateway::Gateway::StubInterface::async_interface;
  template <typename Request>
  using UnaryMethod = void (*)(AsyncStub* stub, grpc::ClientContext* ctx, const Request* req,
                               api::Ack* reply, std::function<void(grpc::Status)> done);

  // A client for one connection; `conn` is the connection (channel) dialled
  // by the runner. Threads it starts are counted by `threads` (a tracker of
  // its own when none is given).
  static std::shared_ptr<grpcClient> newGrpcClient(CallMetadata metadata, BaseAgentPtr agent,
                                                   std::shared_ptr<grpc::ChannelInterface> conn,
                                                   std::string agent_token,
                                                   ThreadTrackerPtr threads = nullptr);

  ~grpcClient();
  grpcClient(const grpcClient&) = delete;
  grpcClient& operator=(const grpcClient&) = delete;

  // Binds the connection's run token and the runner's main token. The runner
  // does it before the client becomes the service's current connection, so
  // that sends made before initialize() already belong to this connection.
  void bind(ContextPtr run, ContextPtr main);

  // Opens the command stream, sends the opening Ack, starts the stream thread
  // and returns when the connection ends: no error when the run token was
  // cancelled, else the first failure status reported on this connection.
  Error initialize(ContextPtr run, ContextPtr main, RuntimeErrorQueuePtr errors);

  // Dispatches one command to the agent; the error becomes the Ack.
  Error handleCommand(const gateway::AgentCommand& cmd);

  // Releases the connection: later calls fail at once. Unary calls still in
  // flight are waited for (they complete at once once the run token is
  // cancelled; at most kCloseGrace), so that the channel is always released
  // here and never by a gRPC callback thread finishing the last call (the
  // library cannot shut its callback queue down from one of its own
  // threads). Idempotent; also done on destruction.
  void closeConnection();

  // ---- used by the outbound service ----

  // Starts a unary call on this connection through the callback API and
  // completes `token` from its callback; a failure is reported on the
  // status queue. Never blocks on the network.
  template <typename Request>
  void StartUnary(Request request, UnaryMethod<Request> method, std::shared_ptr<Token> token);

  // Runs a synchronous command request (the server-streaming
  // SendSyncCommandRequest) on this connection; see gatewayService.
  Result<std::vector<gateway::AgentCommand>> SyncRequest(const gateway::CommandRequest& request,
                                                         std::chrono::milliseconds timeout);

  // Adds the call metadata to a call's context.
  void ctx(grpc::ClientContext& call) const { metadata_.AttachTo(call); }

  // Reports a failure of this connection; never blocks. False when the queue
  // was full and the report was dropped.
  bool ReportStatus(const grpc::Status& status);

  ContextPtr grpcCtx() const;
  ContextPtr agentCtx() const;
  const std::string& agentToken() const { return agent_token_; }
  const BaseAgentPtr& agent() const { return agent_; }
  gateway::ComState::ComStatus communicationStatus() const { return communication_status_.load(); }
  // The stub, or none once the connection was closed.
  std::shared_ptr<Stub> GatewayClient() const;
  const StatusQueuePtr& communicationErrors() const { return communication_errors_; }

  // The count of unary calls in flight (defined with the calls).
  struct InFlight;

 private:
  struct StreamCall;
  struct ReplayJob;

  grpcClient(CallMetadata metadata, BaseAgentPtr agent,
             std::shared_ptr<grpc::ChannelInterface> channel, std::string agent_token,
             ThreadTrackerPtr threads);

  // The connection, or none once it was closed; `stub` is set with it.
  std::shared_ptr<grpc::ChannelInterface> channel(std::shared_ptr<Stub>* stub = nullptr) const;

  void streamLoop(const std::shared_ptr<StreamCall>& call);
  Error dispatch(const gateway::AgentCommand& cmd);
  Error handleComState(const gateway::ComState& state);
  void replayPendingActions();
  // The "cancelled" failure of calls made after the connection ended.
  grpc::Status endedStatus() const;

  const CallMetadata metadata_;
  const BaseAgentPtr agent_;
  const std::string agent_token_;
  const ThreadTrackerPtr threads_;
  const StatusQueuePtr communication_errors_;

  const std::shared_ptr<InFlight> in_flight_;

  mutable std::mutex mu_;  // guards the fields below
  bool closing_ = false;
  std::shared_ptr<grpc::ChannelInterface> channel_;
  std::shared_ptr<Stub> stub_;
  ContextPtr run_;
  ContextPtr main_;
  RuntimeErrorQueuePtr runtime_errors_;

  // Touched only by the stream thread (replay workers get their own copy).
  std::unordered_map<uint64_t, ActionsQueue> pending_actions_;
  std::atomic<gateway::ComState::ComStatus> communication_status_{gateway::ComState::ERROR};
};

using GrpcClientPtr = std::shared_ptr<grpcClient>;

// Calls `fn` (an agent operation) and turns an exception escaping from it
// into an error, so that no exception leaves the agent's code on a framework
// thread.
Error CallAgent(const char* what, const std::function<Error()>& fn);

}  // namespace agentkit
