#include "agentkit/rpc/grpc_client.h"

#include <grpcpp/impl/codegen/proto_utils.h>
#include <grpcpp/impl/rpc_method.h>
#include <grpcpp/support/byte_buffer.h>
#include <grpcpp/support/sync_stream.h>

#include <algorithm>
#include <condition_variable>
#include <exception>
#include <utility>
#include <vector>

#include "agentkit/logger.h"
#include "agentkit/rpc/status_error.h"
#include "agentkit/utils/multi_error.h"

namespace agentkit {

namespace {

// The command stream has no normal end: one the gateway closed with OK is
// reported as the end of input, UNKNOWN "EOF", and ends the connection like
// any other failure.
grpc::Status EofIfOk(const grpc::Status& status) {
  if (status.ok()) return grpc::Status(grpc::StatusCode::UNKNOWN, "EOF");
  return status;
}

constexpr const char* kReceiveCommandPath = "/gateway.Gateway/ReceiveCommand";
constexpr const char* kSendSyncCommandRequestPath = "/gateway.Gateway/SendSyncCommandRequest";

// Commands are read as raw bytes and decoded here: the library's typed
// reader reports an undecodable message like the end of the stream and then
// waits for a status the gateway may never send. A message that does not
// decode ends the call with this status instead.
grpc::Status DecodeCommand(grpc::ByteBuffer& bytes, gateway::AgentCommand& cmd) {
  const grpc::Status status =
      grpc::SerializationTraits<gateway::AgentCommand>::Deserialize(&bytes, &cmd);
  if (status.ok()) return status;
  return grpc::Status(grpc::StatusCode::INTERNAL,
                      "failed to decode a command from the gateway: " + status.error_message());
}

// Runs `fn` when `ctx` is done, for as long as the guard lives. The callback
// may run at once on the constructing thread.
class OnDoneGuard {
 public:
  OnDoneGuard(ContextPtr ctx, std::function<void()> fn) : ctx_(std::move(ctx)) {
    if (ctx_) id_ = ctx_->OnDone(std::move(fn));
  }
  ~OnDoneGuard() {
    if (ctx_ && id_ != 0) ctx_->RemoveOnDone(id_);
  }
  OnDoneGuard(const OnDoneGuard&) = delete;
  OnDoneGuard& operator=(const OnDoneGuard&) = delete;

 private:
  ContextPtr ctx_;
  uint64_t id_ = 0;
};

const char* PayloadName(gateway::AgentCommand::DataCase data) {
  switch (data) {
    case gateway::AgentCommand::kThing:
      return "thing";
    case gateway::AgentCommand::kProperty:
      return "property";
    case gateway::AgentCommand::kDelete:
      return "delete";
    case gateway::AgentCommand::kWrite:
      return "write";
    case gateway::AgentCommand::kWrites:
      return "writes";
    case gateway::AgentCommand::kAction:
      return "action";
    case gateway::AgentCommand::kConfig:
      return "config";
    case gateway::AgentCommand::kCommunicationStatus:
      return "communicationStatus";
    case gateway::AgentCommand::DATA_NOT_SET:
      break;
  }
  return "none";
}

// The text that names a payload in "command type not supported: ..." errors.
std::string UnsupportedPayloadText(gateway::AgentCommand::DataCase data) {
  if (data == gateway::AgentCommand::DATA_NOT_SET) return "no payload";
  return PayloadName(data);
}

}  // namespace

Error CallAgent(const char* what, const std::function<Error()>& fn) {
  try {
    return fn();
  } catch (const std::exception& e) {
    return Errorf("{} failed: {}", what, e.what());
  } catch (...) {
    return Errorf("{} failed: unknown exception", what);
  }
}

// ---------------------------------------------------------------------------
// The command stream of one connection, shared by initialize() and the
// stream thread.

struct grpcClient::StreamCall {
  grpc::ClientContext ctx;
  std::shared_ptr<grpc::ChannelInterface> channel;  // kept while the stream lives
  std::unique_ptr<grpc::ClientReaderWriter<api::Ack, grpc::ByteBuffer>> rw;
  ContextPtr run;
  uint64_t cancel_id = 0;
  bool reads_done = false;
  bool finished = false;

  ~StreamCall() {
    if (run && cancel_id != 0) run->RemoveOnDone(cancel_id);
  }

  // Ends the call once and returns its status. Messages still buffered are
  // read and dropped first: the synchronous Finish waits for them otherwise.
  grpc::Status Finish(bool cancel) {
    if (finished) return grpc::Status::OK;
    finished = true;
    if (cancel) ctx.TryCancel();
    if (!reads_done) {
      grpc::ByteBuffer ignored;
      while (rw->Read(&ignored)) {
      }
      reads_done = true;
    }
    return rw->Finish();
  }
};

// Held-back actions being replayed: one queue per thing, each drained by one
// worker in order, different things in parallel.
struct grpcClient::ReplayJob : std::enable_shared_from_this<ReplayJob> {
  BaseAgentPtr agent;
  ContextPtr main;
  std::vector<ActionsQueue> queues;
  std::atomic<size_t> next{0};
  std::mutex mu;
  std::condition_variable cv;
  size_t workers_running = 0;

  bool Cancelled() const { return main && main->Done(); }

  void Work() {
    for (size_t i = next++; i < queues.size(); i = next++) {
      ActionsQueue& queue = queues[i];
      while (!Cancelled()) {
        std::optional<gateway::Action> action = queue.Shift();
        if (!action) break;
        // Replay outcomes are not reported: the actions were acknowledged
        // when they were held back.
        CallAgent("HandleAction", [&] { return agent->HandleAction(*action); });
      }
    }
    {
      std::lock_guard<std::mutex> lock(mu);
      --workers_running;
    }
    cv.notify_all();
  }

  // True when every worker finished; false when the main token ended the
  // wait first.
  bool Wait() {
    std::weak_ptr<ReplayJob> weak = weak_from_this();
    OnDoneGuard wake(main, [weak] {
      if (auto self = weak.lock()) {
        std::lock_guard<std::mutex> lock(self->mu);
        self->cv.notify_all();
      }
    });
    std::unique_lock<std::mutex> lock(mu);
    cv.wait(lock, [this] { return workers_running == 0 || Cancelled(); });
    return workers_running == 0;
  }
};

// ---------------------------------------------------------------------------

// Counts the unary calls of a connection from their start until their
// state (and so their ClientContext, which refers to the channel) is gone.
struct grpcClient::InFlight {
  std::mutex mu;
  std::condition_variable cv;
  size_t calls = 0;

  void Add() {
    std::lock_guard<std::mutex> lock(mu);
    ++calls;
  }
  void Remove() {
    {
      std::lock_guard<std::mutex> lock(mu);
      --calls;
    }
    cv.notify_all();
  }
  bool WaitIdle(std::chrono::milliseconds timeout) {
    std::unique_lock<std::mutex> lock(mu);
    return cv.wait_for(lock, timeout, [this] { return calls == 0; });
  }
};

std::shared_ptr<grpcClient> grpcClient::newGrpcClient(CallMetadata metadata, BaseAgentPtr agent,
                                                      std::shared_ptr<grpc::ChannelInterface> conn,
                                                      std::string agent_token,
                                                      ThreadTrackerPtr threads) {
  return std::shared_ptr<grpcClient>(new grpcClient(std::move(metadata), std::move(agent),
                                                    std::move(conn), std::move(agent_token),
                                                    threads ? threads : ThreadTracker::New()));
}

grpcClient::grpcClient(CallMetadata metadata, BaseAgentPtr agent,
                       std::shared_ptr<grpc::ChannelInterface> channel, std::string agent_token,
                       ThreadTrackerPtr threads)
    : metadata_(std::move(metadata)),
      agent_(std::move(agent)),
      agent_token_(std::move(agent_token)),
      threads_(std::move(threads)),
      communication_errors_(StatusQueue::New(kStatusQueueCapacity)),
      in_flight_(std::make_shared<InFlight>()),
      channel_(std::move(channel)) {
  if (channel_) stub_ = std::make_shared<Stub>(channel_);
}

grpcClient::~grpcClient() { closeConnection(); }

void grpcClient::bind(ContextPtr run, ContextPtr main) {
  std::lock_guard<std::mutex> lock(mu_);
  run_ = std::move(run);
  main_ = std::move(main);
}

ContextPtr grpcClient::grpcCtx() const {
  std::lock_guard<std::mutex> lock(mu_);
  return run_;
}

ContextPtr grpcClient::agentCtx() const {
  std::lock_guard<std::mutex> lock(mu_);
  return main_;
}

std::shared_ptr<grpcClient::Stub> grpcClient::GatewayClient() const {
  std::lock_guard<std::mutex> lock(mu_);
  if (closing_) return nullptr;
  return stub_;
}

std::shared_ptr<grpc::ChannelInterface> grpcClient::channel(std::shared_ptr<Stub>* stub) const {
  std::lock_guard<std::mutex> lock(mu_);
  if (closing_) return nullptr;
  if (stub != nullptr) *stub = stub_;
  return channel_;
}

void grpcClient::closeConnection() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (closing_) return;
    closing_ = true;  // no call starts from now on
  }
  if (!in_flight_->WaitIdle(kCloseGrace)) {
    Log().Warn("Gateway calls still in flight at close");
  }
  std::shared_ptr<Stub> stub;
  std::shared_ptr<grpc::ChannelInterface> channel;
  {
    std::lock_guard<std::mutex> lock(mu_);
    stub.swap(stub_);
    channel.swap(channel_);
  }
  // Released here, outside the lock.
}

grpc::Status grpcClient::endedStatus() const {
  return grpc::Status(grpc::StatusCode::CANCELLED, "context canceled");
}

namespace {

// Queues a connection failure without ever waiting for room: only the first
// status ends the connection, later ones would not be read anyway.
bool Report(const StatusQueuePtr& queue, const grpc::Status& status) {
  const bool queued = queue->TryPut(status);
  if (!queued) {
    Log().Debug("Connection status dropped", {{"status", StatusCodeName(status.error_code())},
                                              {"error", status.error_message()}});
  }
  return queued;
}

}  // namespace

bool grpcClient::ReportStatus(const grpc::Status& status) {
  return Report(communication_errors_, status);
}

Error grpcClient::initialize(ContextPtr run, ContextPtr main, RuntimeErrorQueuePtr errors) {
  bind(run, main);
  {
    std::lock_guard<std::mutex> lock(mu_);
    runtime_errors_ = errors;
  }
  std::shared_ptr<grpc::ChannelInterface> conn = channel();
  if (!conn || !run) return StatusError(endedStatus());

  auto call = std::make_shared<StreamCall>();
  call->channel = conn;
  call->run = run;
  ctx(call->ctx);
  std::weak_ptr<StreamCall> weak = call;
  call->cancel_id = run->OnDone([weak] {
    if (auto c = weak.lock()) c->ctx.TryCancel();
  });
  // Default call options: the call fails at once instead of waiting when the
  // connection is not ready.
  call->rw.reset(grpc::internal::ClientReaderWriterFactory<api::Ack, grpc::ByteBuffer>::Create(
      conn.get(),
      grpc::internal::RpcMethod(kReceiveCommandPath, grpc::internal::RpcMethod::BIDI_STREAMING,
                                conn),
      &call->ctx));

  api::Ack opening;
  opening.set_status(api::SUCCESS);
  if (!call->rw->Write(opening)) {
    const grpc::Status status = call->Finish(false);
    if (run->Done()) return {};
    return StatusError(EofIfOk(status));
  }

  if (!threads_->Spawn([self = shared_from_this(), call] { self->streamLoop(call); })) {
    call->Finish(true);
    return Errorf("cannot start the command stream thread");
  }

  std::optional<grpc::Status> status = communication_errors_->Take(run);
  // A cancelled run token ends the connection without error, also when the
  // cancellation's own fallout (the stream cancelled) was reported first.
  if (!status || run->Done()) return {};
  return StatusError(*status);
}

void grpcClient::streamLoop(const std::shared_ptr<StreamCall>& call) {
  Log().Debug("Gateway Handler started");
  RuntimeErrorQueuePtr errors;
  ContextPtr main;
  {
    std::lock_guard<std::mutex> lock(mu_);
    errors = runtime_errors_;
    main = main_;
  }
  grpc::ByteBuffer bytes;
  while (!call->run->Done()) {
    if (!call->rw->Read(&bytes)) {
      call->reads_done = true;
      ReportStatus(EofIfOk(call->Finish(false)));
      break;
    }
    gateway::AgentCommand cmd;
    if (grpc::Status decoded = DecodeCommand(bytes, cmd); !decoded.ok()) {
      ReportStatus(decoded);
      break;  // the call is cancelled below
    }
    const Error err = handleCommand(cmd);
    api::Ack ack;
    if (err) {
      ack.set_status(api::FAILURE);
      ack.set_msg(err.Message());
      if (errors) errors->Put(err, main);
    } else {
      ack.set_status(api::SUCCESS);
    }
    if (!call->rw->Write(ack)) {
      ReportStatus(EofIfOk(call->Finish(false)));
      break;
    }
  }
  call->Finish(true);
  Log().Debug("Gateway Handler canceled");
}

Error grpcClient::handleCommand(const gateway::AgentCommand& cmd) { return dispatch(cmd); }

Error grpcClient::dispatch(const gateway::AgentCommand& cmd) {
  BaseAgent& agent = *agent_;
  switch (cmd.data_case()) {
    case gateway::AgentCommand::kThing:
      return CallAgent("HandleThing", [&] { return agent.HandleThing(cmd.thing()); });
    case gateway::AgentCommand::kProperty:
      return CallAgent("HandleProperty", [&] { return agent.HandleProperty(cmd.property()); });
    case gateway::AgentCommand::kDelete:
      return CallAgent("HandleDelete", [&] { return agent.HandleDelete(cmd.delete_()); });
    case gateway::AgentCommand::kWrite:
      return CallAgent("HandleWrite", [&] { return agent.HandleWrite(cmd.write()); });
    case gateway::AgentCommand::kWrites: {
      // Every write is tried; the failures are reported together.
      MultiError failures;
      for (const gateway::Write& write : cmd.writes().writes()) {
        failures.Append(CallAgent("HandleWrite", [&] { return agent.HandleWrite(write); }));
      }
      return failures.Return();
    }
    case gateway::AgentCommand::kAction:
      if (communication_status_.load() == gateway::ComState::INITIALIZE) {
        pending_actions_[cmd.action().id().thingid()].Append(cmd.action());
        return {};
      }
      return CallAgent("HandleAction", [&] { return agent.HandleAction(cmd.action()); });
    case gateway::AgentCommand::kConfig:
      if (!cmd.config().has_value()) return ErrConfigNotFound;
      if (cmd.config().value().fields().empty()) return ErrConfigEmpty;
      return CallAgent("HandleConfiguration",
                       [&] { return agent.HandleConfiguration(cmd.config()); });
    case gateway::AgentCommand::kCommunicationStatus:
      // A set oneof member always holds its message in this protobuf
      // runtime, so a communication status without its ComState cannot
      // reach this point (ErrMissingCommunicationStatus stays unused here).
      return handleComState(cmd.communicationstatus());
    case gateway::AgentCommand::DATA_NOT_SET:
      break;
  }
  Log().Error("Command type not supported", {{"type", PayloadName(cmd.data_case())}});
  return Errorf("command type not supported: {}", UnsupportedPayloadText(cmd.data_case()));
}

Error grpcClient::handleComState(const gateway::ComState& state) {
  communication_status_.store(state.status());
  const Error err = CallAgent("HandleComState", [&] { return agent_->HandleComState(state); });
  if (state.status() == gateway::ComState::READY && !pending_actions_.empty()) {
    replayPendingActions();
  }
  return err;
}

void grpcClient::replayPendingActions() {
  Log().Debug("Processing pending actions");
  auto job = std::make_shared<ReplayJob>();
  job->agent = agent_;
  job->main = agentCtx();
  job->queues.reserve(pending_actions_.size());
  for (auto& [thing_id, queue] : pending_actions_) job->queues.push_back(std::move(queue));
  // The table stays usable for actions of a later INITIALIZE phase.
  pending_actions_.clear();

  const size_t workers = std::min(job->queues.size(), kMaxReplayThreads);
  job->workers_running = workers;
  size_t started = 0;
  for (size_t i = 0; i < workers; ++i) {
    if (threads_->Spawn([job] { job->Work(); })) ++started;
  }
  if (started < workers) {
    // Short of threads: the workers that could not start are not waited
    // for; with none at all, this thread replays everything itself.
    std::lock_guard<std::mutex> lock(job->mu);
    job->workers_running -= workers - started;   // started ones may be done already
    if (started == 0) job->workers_running = 1;  // this thread's own Work()
  }
  if (started == 0) job->Work();
  // Workers still busy when the main token ends the wait finish on their
  // own (after the action at hand); they own everything they use.
  if (!job->Wait()) return;
  Log().Debug("Processed pending actions");
}

// ---------------------------------------------------------------------------
// Outbound calls.

namespace {

// One unary call. It holds nothing of the connection but the status queue,
// and counts as in flight until it is destroyed, ClientContext included.
template <typename Request>
struct UnaryCall {
  struct Counted {
    std::shared_ptr<grpcClient::InFlight> in_flight;
    ~Counted() { in_flight->Remove(); }
  };
  Counted counted;  // first member: destroyed last
  grpc::ClientContext ctx;
  Request request;
  api::Ack reply;
  std::shared_ptr<Token> token;
  StatusQueuePtr errors;
  ContextPtr run;
  uint64_t cancel_id = 0;
};

}  // namespace

template <typename Request>
void grpcClient::StartUnary(Request request, UnaryMethod<Request> method,
                            std::shared_ptr<Token> token) {
  std::shared_ptr<Stub> stub;
  ContextPtr run;
  {
    std::lock_guard<std::mutex> lock(mu_);
    // A connection that has ended fails the call at once.
    if (!closing_ && run_ && !run_->Done()) {
      stub = stub_;
      run = run_;
    }
    // Counted while the lock is held, so that closeConnection, once it has
    // set closing_, waits for every call that got the stub.
    if (stub && run) in_flight_->Add();
  }
  if (!stub || !run) {
    const grpc::Status status = endedStatus();
    ReportStatus(status);
    token->Done(nullptr, StatusError(status));
    return;
  }
  auto call = std::make_shared<UnaryCall<Request>>();
  call->counted.in_flight = in_flight_;
  call->request = std::move(request);
  call->token = std::move(token);
  call->errors = communication_errors_;
  call->run = run;
  ctx(call->ctx);
  std::weak_ptr<UnaryCall<Request>> weak = call;
  // Registered before the call starts: a connection that ends now cancels
  // the call before or as soon as it is started (and a connection that has
  // ended already fails it at once).
  call->cancel_id = run->OnDone([weak] {
    if (auto c = weak.lock()) c->ctx.TryCancel();
  });
  // The callback runs on a gRPC thread: it only queues the status and
  // completes the token, neither of which blocks.
  method(stub->async(), &call->ctx, &call->request, &call->reply, [call](grpc::Status status) {
    call->run->RemoveOnDone(call->cancel_id);
    if (status.ok()) {
      call->token->Done(&call->reply, {});
    } else {
      // The connection learns of the failure before the sender does.
      Report(call->errors, status);
      call->token->Done(nullptr, StatusError(status));
    }
  });
}

template void grpcClient::StartUnary<gateway::Update>(gateway::Update, UnaryMethod<gateway::Update>,
                                                      std::shared_ptr<Token>);
template void grpcClient::StartUnary<gateway::ActionResponse>(gateway::ActionResponse,
                                                              UnaryMethod<gateway::ActionResponse>,
                                                              std::shared_ptr<Token>);
template void grpcClient::StartUnary<gateway::Trigger>(gateway::Trigger,
                                                       UnaryMethod<gateway::Trigger>,
                                                       std::shared_ptr<Token>);
template void grpcClient::StartUnary<gateway::CommandRequest>(gateway::CommandRequest,
                                                              UnaryMethod<gateway::CommandRequest>,
                                                              std::shared_ptr<Token>);

Result<std::vector<gateway::AgentCommand>> grpcClient::SyncRequest(
    const gateway::CommandRequest& request, std::chrono::milliseconds timeout) {
  std::shared_ptr<grpc::ChannelInterface> conn = channel();
  ContextPtr run = grpcCtx();
  if (!conn || !run || run->Done()) {
    const grpc::Status status = endedStatus();
    ReportStatus(status);
    return StatusError(status);
  }

  // Shared with the cancellation callback, which may still be running on the
  // cancelling thread when this call returns.
  auto call = std::make_shared<grpc::ClientContext>();
  ctx(*call);
  const auto deadline = std::chrono::system_clock::now() + timeout;
  call->set_deadline(deadline);
  std::weak_ptr<grpc::ClientContext> weak = call;
  OnDoneGuard cancel_on_end(run, [weak] {
    if (auto c = weak.lock()) c->TryCancel();
  });
  std::unique_ptr<grpc::ClientReader<grpc::ByteBuffer>> reader(
      grpc::internal::ClientReaderFactory<grpc::ByteBuffer>::Create(
          conn.get(),
          grpc::internal::RpcMethod(kSendSyncCommandRequestPath,
                                    grpc::internal::RpcMethod::SERVER_STREAMING, conn),
          call.get(), request));

  std::vector<gateway::AgentCommand> collected;
  bool answered = false;  // the gateway sent at least one command
  Error refusal;          // the answer made the request fail
  grpc::ByteBuffer bytes;
  gateway::AgentCommand cmd;
  for (;;) {
    if (run->Done()) break;
    if (!reader->Read(&bytes)) {
      const grpc::Status status = reader->Finish();
      if (run->Done() || status.ok()) return collected;
      if (status.error_code() == grpc::StatusCode::DEADLINE_EXCEEDED &&
          std::chrono::system_clock::now() >= deadline) {
        return ErrTimedOut;
      }
      // A request that could not even be opened (the connection is not
      // ready) is a failure of the connection, like a failed unary send.
      if (!answered && status.error_code() == grpc::StatusCode::UNAVAILABLE) {
        ReportStatus(status);
      }
      return StatusError(status);
    }
    answered = true;
    if (grpc::Status decoded = DecodeCommand(bytes, cmd); !decoded.ok()) {
      refusal = StatusError(decoded);
      break;
    }
    switch (cmd.data_case()) {
      case gateway::AgentCommand::kThing:
      case gateway::AgentCommand::kProperty:
      case gateway::AgentCommand::kDelete:
      case gateway::AgentCommand::kWrite:
      case gateway::AgentCommand::kConfig:
        collected.push_back(std::move(cmd));
        cmd.Clear();
        continue;
      case gateway::AgentCommand::kCommunicationStatus:
        switch (cmd.communicationstatus().status()) {
          case gateway::ComState::ERROR:
            refusal = Error::New(cmd.communicationstatus().msg());
            break;
          case gateway::ComState::INITIALIZE:
            collected.clear();
            continue;
          default:  // READY, TERMINATED and unnamed values
            continue;
        }
        break;
      default:
        refusal = Errorf("command type not supported: {}", UnsupportedPayloadText(cmd.data_case()));
        break;
    }
    break;
  }
  // Leaving early: abandon the rest of the answer.
  call->TryCancel();
  grpc::ByteBuffer ignored;
  while (reader->Read(&ignored)) {
  }
  reader->Finish();
  if (refusal) return refusal;
  return collected;  // the connection ended: what was collected so far
}

}  // namespace agentkit
