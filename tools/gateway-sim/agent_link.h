#pragma once

// AgentLink: the command streams agents hold open with the platform.
//
// Every ReceiveCommand call becomes one AgentSession. The session queues the
// commands to send (written by the stream's own handler thread) and matches
// the agent's acknowledgements to them in order: the first acknowledgement of
// a stream opens it, every later one answers the oldest unanswered command.
// Commands a user sends go to the current session, the most recently opened
// one; opening a new stream ends the previous one, as an agent that
// reconnects has given up its old stream anyway.

#include <grpcpp/grpcpp.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "agentkit/result.h"
#include "common.pb.h"
#include "gateway/gateway.pb.h"

namespace gatewaysim {

// How a command ended on the stream.
struct AckOutcome {
  bool answered = false;  // false: the stream ended before the agent answered
  api::Ack ack;
};

class AgentSession {
 public:
  AgentSession(grpc::ServerContext* context, std::string peer, std::string agent_id);
  AgentSession(const AgentSession&) = delete;
  AgentSession& operator=(const AgentSession&) = delete;

  // Queues a command; the future yields its acknowledgement. After the
  // session ended it yields "not answered" at once.
  std::shared_future<AckOutcome> Send(gateway::AgentCommand command);
  // The next command to write; nothing when the session ended.
  std::optional<gateway::AgentCommand> NextToWrite();
  // One acknowledgement read from the stream.
  void OnAck(const api::Ack& ack);
  // Ends the session: pending commands are answered "not answered", the
  // writer stops, and the stream is cancelled so that its reader ends too.
  void End();
  bool Ended() const;
  // Called by the stream's handler before it returns: the server context is
  // gone afterwards, so End must no longer cancel it.
  void Detach();

  const std::string& peer() const { return peer_; }
  const std::string& agent_id() const { return agent_id_; }
  int64_t opened() const { return opened_; }
  bool opening_acknowledged() const;

 private:
  struct Pending {
    std::string kind;
    std::promise<AckOutcome> promise;
  };

  std::mutex context_mu_;
  grpc::ServerContext* context_;  // guarded by context_mu_
  const std::string peer_;
  const std::string agent_id_;
  const int64_t opened_;

  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<gateway::AgentCommand> outbox_;
  std::deque<Pending> unanswered_;  // written or queued, in order
  bool opening_acked_ = false;
  bool ended_ = false;
};

class AgentLink {
 public:
  // Makes `session` the current one and ends the previous.
  void Open(const std::shared_ptr<AgentSession>& session);
  // Forgets `session` if it is still the current one.
  void Close(const std::shared_ptr<AgentSession>& session);
  std::shared_ptr<AgentSession> Current() const;

  // Sends a command to the current agent and waits for its acknowledgement
  // until `timeout` passes. Errors: no agent connected, the stream ended
  // before the answer, no answer in time (ErrAckTimeout).
  agentkit::Result<api::Ack> SendAndWait(gateway::AgentCommand command,
                                         std::chrono::milliseconds timeout);

 private:
  mutable std::mutex mu_;
  std::shared_ptr<AgentSession> current_;
};

// Causes of SendAndWait's errors, so the HTTP API can pick its status code.
extern const agentkit::Error ErrNoAgent;     // "no agent connected"
extern const agentkit::Error ErrAckTimeout;  // "the agent did not answer in time"

// The kind of a command as a word ("thing", "write", ...), for logs.
std::string CommandKind(const gateway::AgentCommand& command);

}  // namespace gatewaysim
