/*
 * Implements the command queue and acknowledgement matching for each agent stream, plus the single
 * current-session slot. Send puts a command on outbox_ and its promise on unanswered_ under one
 * lock. The stream's writer drains outbox_ through NextToWrite, and OnAck resolves the promises
 * oldest first. End resolves every leftover promise as not answered and cancels the stream.
 * AgentLink::SendAndWait ties these together for a caller waiting on one answer.
 */
#include "agent_link.h"

#include "agentkit/logger.h"
#include "agentkit/utils/clock.h"
#include "agentkit/value/enum_text.h"

namespace gatewaysim {

const agentkit::Error ErrNoAgent = agentkit::Error::New("no agent connected");
const agentkit::Error ErrAckTimeout = agentkit::Error::New("the agent did not answer in time");

// Only the communicationStatus kind carries detail: "communicationStatus " followed by the status
// enum's text. An unset command logs as "empty".
std::string CommandKind(const gateway::AgentCommand& command) {
  switch (command.data_case()) {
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
      return "communicationStatus " + agentkit::EnumText(command.communicationstatus().status());
    case gateway::AgentCommand::DATA_NOT_SET:
      break;
  }
  return "empty";
}

AgentSession::AgentSession(grpc::ServerContext* context, std::string peer, std::string agent_id)
    : context_(context),
      peer_(std::move(peer)),
      agent_id_(std::move(agent_id)),
      opened_(agentkit::UnixMilli()) {}

std::shared_future<AckOutcome> AgentSession::Send(gateway::AgentCommand command) {
  Pending pending;
  pending.kind = CommandKind(command);
  // The future is taken before locking so that the ended branch can resolve it at once without
  // queuing anything.
  std::shared_future<AckOutcome> future = pending.promise.get_future().share();
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (ended_) {
      pending.promise.set_value(AckOutcome{});
      return future;
    }
    // Both queues grow under the same lock, so the nth acknowledgement after the opening one
    // matches the nth command sent.
    outbox_.push_back(std::move(command));
    unanswered_.push_back(std::move(pending));
  }
  cv_.notify_all();
  return future;
}

std::optional<gateway::AgentCommand> AgentSession::NextToWrite() {
  std::unique_lock<std::mutex> lock(mu_);
  // Blocks the writer thread until a command is queued or End wakes it.
  cv_.wait(lock, [&] { return ended_ || !outbox_.empty(); });
  if (ended_) return std::nullopt;
  gateway::AgentCommand command = std::move(outbox_.front());
  outbox_.pop_front();
  return command;
}

void AgentSession::OnAck(const api::Ack& ack) {
  std::optional<Pending> answered;
  {
    std::lock_guard<std::mutex> lock(mu_);
    // The stream's first acknowledgement opens it and answers no command.
    if (!opening_acked_) {
      opening_acked_ = true;
      return;
    }
    if (!unanswered_.empty()) {
      answered.emplace(std::move(unanswered_.front()));
      unanswered_.pop_front();
    }
  }
  if (!answered) {
    // More answers than commands: nothing to match it with.
    agentkit::Log().Warn("Unexpected acknowledgement",
                         {{"status", agentkit::EnumText(ack.status())}, {"err", ack.msg()}});
    return;
  }
  if (ack.status() != api::SUCCESS) {
    agentkit::Log().Warn("Command refused by the agent",
                         {{"type", answered->kind},
                          {"status", agentkit::EnumText(ack.status())},
                          {"err", ack.msg()}});
  }
  // A refusal still resolves as answered; the caller reads the status from the Ack.
  answered->promise.set_value(AckOutcome{true, ack});
}

void AgentSession::End() {
  std::deque<Pending> orphans;
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (ended_) return;
    ended_ = true;
    // The leftover promises are resolved after mu_ is released, each as not answered.
    orphans.swap(unanswered_);
    outbox_.clear();
  }
  cv_.notify_all();
  for (auto& p : orphans) p.promise.set_value(AckOutcome{});
  // Cancelling the context ends the stream's reader. context_mu_ keeps Detach from clearing the
  // pointer during this call.
  std::lock_guard<std::mutex> lock(context_mu_);
  if (context_ != nullptr) context_->TryCancel();
}

void AgentSession::Detach() {
  End();
  std::lock_guard<std::mutex> lock(context_mu_);
  context_ = nullptr;
}

bool AgentSession::Ended() const {
  std::lock_guard<std::mutex> lock(mu_);
  return ended_;
}

bool AgentSession::opening_acknowledged() const {
  std::lock_guard<std::mutex> lock(mu_);
  return opening_acked_;
}

void AgentLink::Open(const std::shared_ptr<AgentSession>& session) {
  std::shared_ptr<AgentSession> previous;
  {
    std::lock_guard<std::mutex> lock(mu_);
    previous = std::exchange(current_, session);
  }
  // The previous session is ended outside mu_, so Current stays available while that session's
  // waiters are released.
  if (previous) previous->End();
}

void AgentLink::Close(const std::shared_ptr<AgentSession>& session) {
  std::lock_guard<std::mutex> lock(mu_);
  // A replaced session that closes late leaves its successor in place.
  if (current_ == session) current_.reset();
}

std::shared_ptr<AgentSession> AgentLink::Current() const {
  std::lock_guard<std::mutex> lock(mu_);
  return current_;
}

agentkit::Result<api::Ack> AgentLink::SendAndWait(gateway::AgentCommand command,
                                                  std::chrono::milliseconds timeout) {
  std::shared_ptr<AgentSession> session = Current();
  if (!session || session->Ended()) return ErrNoAgent;
  std::shared_future<AckOutcome> future = session->Send(std::move(command));
  // On timeout the command stays in unanswered_, so a late acknowledgement still consumes it and
  // later answers keep their order.
  if (future.wait_for(timeout) != std::future_status::ready) return ErrAckTimeout;
  const AckOutcome& outcome = future.get();
  if (!outcome.answered) {
    return agentkit::Error::Wrap("the agent disconnected before answering", ErrNoAgent);
  }
  return outcome.ack;
}

}  // namespace gatewaysim
