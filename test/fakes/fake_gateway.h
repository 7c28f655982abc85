#pragma once

// FakeGateway: an in-process gRPC server of gateway.Gateway on 127.0.0.1 (a
// free port), for tests, benchmarks and simulators that need a real gateway
// on the other end of a real connection.
//
//   fakes::FakeGateway gw;                        // listening at gw.Address()
//   auto stream = gw.NextStream(5s);              // the agent opened its command stream
//   stream->NextAck(5s);                          // the opening Ack
//   stream->Push(fakes::ComStateCommand(gateway::ComState::READY));
//   stream->NextAck(5s);                          // its answer
//   gw.FailCalls(fakes::Method::kSendValueUpdate, {grpc::StatusCode::NOT_FOUND, "gone"});
//   gw.SetSyncResponder([](const gateway::CommandRequest&) { return fakes::SyncAnswer{...}; });
//   gw.WaitFor([&] { return gw.Updates().size() == 2; }, 5s);
//
// Everything is thread-safe. Every call is recorded with its metadata. Command
// streams stay open until the test ends them (End), the client cancels them,
// or the gateway shuts down; EndNewStreams makes every new stream end at
// once. Unary calls are answered with a configurable Ack, failed with a
// chosen status (FailCalls), or held unanswered until ReleaseHeld (HoldCalls).
// Synchronous command requests are answered by a scriptable responder, which
// may also keep the answer stream open for ever.

#include <grpcpp/server.h>
#include <grpcpp/support/status.h>

#include <chrono>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common.pb.h"
#include "gateway/gateway.pb.h"

namespace fakes {

using namespace std::chrono_literals;

enum class Method {
  kReceiveCommand,
  kSendValueUpdate,
  kSendActionResponse,
  kSendEventTrigger,
  kSendSyncCommandRequest,
  kSendAsyncCommandRequest,
};

// "/gateway.Gateway/<name>"
const char* MethodPath(Method method);

// One call as the gateway received it.
struct CallRecord {
  Method method = Method::kReceiveCommand;
  std::multimap<std::string, std::string> metadata;

  // The first value of `key`, or nothing.
  std::optional<std::string> Get(const std::string& key) const;
};

// The answer to one synchronous command request: the commands, in order, then
// the end of the stream with `status` (unless `keep_open`: then the stream
// stays open until the client gives up).
struct SyncAnswer {
  std::vector<gateway::AgentCommand> commands;
  grpc::Status status = grpc::Status::OK;
  bool keep_open = false;
};
using SyncResponder = std::function<SyncAnswer(const gateway::CommandRequest&)>;

namespace internal {
struct Shared;
class StreamReactor;
}  // namespace internal

// One ReceiveCommand stream opened by a client. Handles stay valid after the
// stream (and the gateway) ended.
class CommandStream {
 public:
  // Sends a command; false once the stream has ended or End was called.
  bool Push(const gateway::AgentCommand& cmd);
  // Sends arbitrary bytes as one message (garbage for the client's decoder).
  bool PushRaw(std::string bytes);
  // Ends the stream with `status` once the pushed commands are written. An OK
  // status is a normal end of the stream.
  void End(grpc::Status status = grpc::Status::OK);

  // The next Ack not yet taken by NextAck (the first is the opening Ack);
  // nothing when none arrives within `timeout`.
  std::optional<api::Ack> NextAck(std::chrono::milliseconds timeout = 5s);
  // Every Ack received so far.
  std::vector<api::Ack> Acks() const;
  // Waits until `n` Acks were received in total.
  bool WaitForAcks(size_t n, std::chrono::milliseconds timeout = 5s) const;

  // True once the call is over (ended by either side).
  bool Done() const;
  bool WaitDone(std::chrono::milliseconds timeout = 5s) const;
  // True when the client cancelled the call.
  bool Cancelled() const;

  const CallRecord& Call() const;

 private:
  friend class FakeGateway;
  explicit CommandStream(std::shared_ptr<internal::StreamReactor> reactor);
  std::shared_ptr<internal::StreamReactor> reactor_;
};

class FakeGateway {
 public:
  // Starts the server on 127.0.0.1 and a free port.
  FakeGateway();
  // Stops it: open streams and held calls are cancelled.
  ~FakeGateway();
  FakeGateway(const FakeGateway&) = delete;
  FakeGateway& operator=(const FakeGateway&) = delete;

  // "127.0.0.1:<port>"
  std::string Address() const;
  int Port() const;

  // ---- command streams ----
  // The streams in the order they were opened: each call returns the next
  // one not returned yet, waiting up to `timeout`; nullptr on timeout.
  std::shared_ptr<CommandStream> NextStream(std::chrono::milliseconds timeout = 5s);
  // Streams opened so far.
  size_t StreamCount() const;
  // With a status, every stream opened from now on is ended at once with it
  // (OK: a normal end); nothing restores open streams.
  void EndNewStreams(std::optional<grpc::Status> status);

  // ---- unary calls ----
  // The Ack a method answers with (SUCCESS by default).
  void SetAck(Method method, api::Ack ack);
  // The next `times` calls of `method` (every call when negative) fail with
  // `status`. A later FailCalls replaces an earlier one; an OK status clears.
  void FailCalls(Method method, grpc::Status status, int times = -1);
  // While on, calls of `method` are not answered until ReleaseHeld (or the
  // client cancels them, or the gateway stops).
  void HoldCalls(Method method, bool hold);
  // Answers every held call as it would have been answered.
  void ReleaseHeld();
  size_t HeldCount() const;

  // ---- synchronous command requests ----
  // Answers every request; the default answers with no command.
  void SetSyncResponder(SyncResponder responder);

  // ---- what the gateway received ----
  std::vector<gateway::Update> Updates() const;
  std::vector<gateway::Trigger> Triggers() const;
  std::vector<gateway::ActionResponse> ActionResponses() const;
  std::vector<gateway::CommandRequest> AsyncRequests() const;
  std::vector<gateway::CommandRequest> SyncRequests() const;
  std::vector<CallRecord> Calls() const;
  // Value updates received (counted also when not recorded).
  size_t UpdateCount() const;
  // Off: unary calls and value updates are no longer kept (Calls, Updates),
  // only counted (UpdateCount) - for long benchmark runs.
  void SetRecording(bool on);

  // Waits until `pred` holds, checking it after every event the gateway sees
  // (and at least every 50 ms). `pred` runs without the gateway's lock, so it
  // may use the accessors above.
  bool WaitFor(const std::function<bool()>& pred, std::chrono::milliseconds timeout = 5s) const;

 private:
  class Service;

  std::shared_ptr<internal::Shared> shared_;
  std::unique_ptr<Service> service_;
  std::unique_ptr<grpc::Server> server_;
  int port_ = 0;
  size_t next_stream_ = 0;
};

// ---- commands as the gateway sends them ----
gateway::AgentCommand ComStateCommand(gateway::ComState::ComStatus status, std::string msg = "");
gateway::AgentCommand ThingCommand(uint64_t thing_id);
gateway::AgentCommand PropertyCommand(uint64_t thing_id, std::string name);
gateway::AgentCommand DeleteCommand(uint64_t thing_id, std::string name = "");
gateway::AgentCommand WriteCommand(uint64_t thing_id, std::string name,
                                   google::protobuf::Value value);
gateway::AgentCommand WritesCommand(std::vector<gateway::Write> writes);
gateway::AgentCommand ActionCommand(uint64_t thing_id, std::string name,
                                    std::string action_id = "");
gateway::AgentCommand ConfigCommand(uint64_t thing_id,
                                    std::optional<google::protobuf::Struct> value);

}  // namespace fakes
