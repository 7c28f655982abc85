/*
 * Acts as the agent against the gateway simulator's gRPC service. OpenStream must run before Next,
 * Ack, ReadAnnouncement or CloseStream. It opens the bidirectional command stream and starts a
 * reader thread that queues incoming commands in received_ under mu_. The single and
 * server-streaming requests each use a fresh context carrying the same identity metadata. Static
 * builders pack values into the serialized fields those requests carry.
 */
#include "sim_agent_client.h"

#include <google/protobuf/util/json_util.h>

namespace e2e {

// channel_ is declared before stub_, so it is built first and the stub can be created from it.
SimAgentClient::SimAgentClient(const std::string& address, AgentIdentity identity)
    : identity_(std::move(identity)),
      channel_(grpc::CreateChannel(address, grpc::InsecureChannelCredentials())),
      stub_(gateway::Gateway::NewStub(channel_)) {}

SimAgentClient::~SimAgentClient() {
  // Cancelling first unblocks the reader's pending Read; joining before that could wait forever.
  // After CloseStream these members are already empty.
  if (stream_context_) stream_context_->TryCancel();
  if (reader_.joinable()) reader_.join();
  if (stream_) stream_->Finish().ok();
}

std::unique_ptr<grpc::ClientContext> SimAgentClient::Context() const {
  auto context = std::make_unique<grpc::ClientContext>();
  context->AddMetadata("protocol_version", "v2.0.0");
  context->AddMetadata("type", "vimo.dozazavuduva");
  if (!identity_.id.empty()) context->AddMetadata("id", identity_.id);
  if (!identity_.token.empty()) context->AddMetadata("token", identity_.token);
  // A 20 s deadline for single calls; OpenStream lifts it for the long-lived stream.
  context->set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(20));
  return context;
}

void SimAgentClient::OpenStream() {
  stream_context_ = Context();
  stream_context_->set_deadline(std::chrono::system_clock::time_point::max());
  stream_ = stub_->ReceiveCommand(stream_context_.get());
  Ack();
  reader_ = std::thread([this] {
    gateway::AgentCommand cmd;
    // Read returns false when the server ends the stream or the call is cancelled; ended_ then
    // lets Next stop waiting.
    while (stream_->Read(&cmd)) {
      std::lock_guard<std::mutex> lock(mu_);
      received_.push_back(cmd);
      cv_.notify_all();
    }
    std::lock_guard<std::mutex> lock(mu_);
    ended_ = true;
    cv_.notify_all();
  });
}

std::optional<gateway::AgentCommand> SimAgentClient::Next(std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> lock(mu_);
  cv_.wait_for(lock, timeout, [&] { return !received_.empty() || ended_; });
  // Commands queued before the stream ended are still handed out; only an empty queue gives
  // nothing.
  if (received_.empty()) return std::nullopt;
  gateway::AgentCommand cmd = std::move(received_.front());
  received_.pop_front();
  return cmd;
}

void SimAgentClient::Ack(api::ResponseStatus status, const std::string& msg) {
  api::Ack ack;
  ack.set_status(status);
  ack.set_msg(msg);
  stream_->Write(ack);
}

std::vector<gateway::AgentCommand> SimAgentClient::ReadAnnouncement() {
  std::vector<gateway::AgentCommand> between;
  auto first = Next();
  // The first command is consumed even when it is not INITIALIZE, and the result is then empty.
  if (!first || first->communicationstatus().status() != gateway::ComState::INITIALIZE) {
    return between;
  }
  Ack();
  // The loop also ends if no command arrives within Next's default 5 s, returning what was
  // collected without a READY.
  while (auto cmd = Next()) {
    Ack();
    if (cmd->has_communicationstatus() &&
        cmd->communicationstatus().status() == gateway::ComState::READY) {
      break;
    }
    between.push_back(*cmd);
  }
  return between;
}

grpc::Status SimAgentClient::CloseStream() {
  // Half-closing lets the server end the stream, which ends the reader's loop so the join returns.
  // Finish then gives the status, and the resets keep the destructor from finishing it again.
  stream_->WritesDone();
  if (reader_.joinable()) reader_.join();
  grpc::Status status = stream_->Finish();
  stream_.reset();
  stream_context_.reset();
  return status;
}

bool SimAgentClient::StreamEnded() {
  std::lock_guard<std::mutex> lock(mu_);
  return ended_;
}

grpc::Status SimAgentClient::SyncRequest(const gateway::CommandRequest& request,
                                         std::vector<gateway::AgentCommand>* answer) {
  auto context = Context();
  auto reader = stub_->SendSyncCommandRequest(context.get(), request);
  gateway::AgentCommand cmd;
  while (reader->Read(&cmd)) answer->push_back(cmd);
  // Finish comes only after Read returned false, that is after every streamed answer was appended.
  return reader->Finish();
}

grpc::Status SimAgentClient::AsyncRequest(const gateway::CommandRequest& request, api::Ack* ack) {
  auto context = Context();
  return stub_->SendAsyncCommandRequest(context.get(), request, ack);
}

grpc::Status SimAgentClient::ValueUpdate(const gateway::Update& update, api::Ack* ack) {
  auto context = Context();
  return stub_->SendValueUpdate(context.get(), update, ack);
}

grpc::Status SimAgentClient::Event(const gateway::Trigger& trigger, api::Ack* ack) {
  auto context = Context();
  return stub_->SendEventTrigger(context.get(), trigger, ack);
}

grpc::Status SimAgentClient::ActionResponse(const gateway::ActionResponse& response,
                                            api::Ack* ack) {
  auto context = Context();
  return stub_->SendActionResponse(context.get(), response, ack);
}

gateway::CommandRequest SimAgentClient::Request(gateway::CommandRequest::CommandType type,
                                                uint64_t thing, const std::string& name,
                                                const google::protobuf::Struct* payload) {
  gateway::CommandRequest request;
  request.set_type(type);
  // The id is set only when a thing or a name is given, so a request without a target carries no
  // id at all.
  if (thing != 0 || !name.empty()) {
    request.mutable_id()->set_thingid(thing);
    request.mutable_id()->set_name(name);
  }
  if (payload != nullptr) request.set_payload(payload->SerializeAsString());
  return request;
}

gateway::Trigger SimAgentClient::Trigger(uint64_t thing, const std::string& name,
                                         const google::protobuf::Value& value, int64_t timestamp) {
  gateway::Trigger trigger;
  trigger.mutable_id()->set_thingid(thing);
  trigger.mutable_id()->set_name(name);
  api::ValueUpdated observed;
  observed.set_timestamp(timestamp);
  *observed.mutable_value() = value;
  // The value and its timestamp travel as a serialized api::ValueUpdated in the bytes field; Delta
  // below does the same, marked as READ.
  trigger.set_value(observed.SerializeAsString());
  return trigger;
}

gateway::Delta SimAgentClient::Delta(uint64_t thing, const std::string& name,
                                     const google::protobuf::Value& value, int64_t timestamp) {
  gateway::Delta delta;
  delta.mutable_id()->set_thingid(thing);
  delta.mutable_id()->set_name(name);
  delta.set_type(gateway::Delta::READ);
  api::ValueUpdated observed;
  observed.set_timestamp(timestamp);
  *observed.mutable_value() = value;
  delta.set_value(observed.SerializeAsString());
  return delta;
}

google::protobuf::Value NumberValue(double n) {
  google::protobuf::Value v;
  v.set_number_value(n);
  return v;
}

google::protobuf::Value TextValue(const std::string& s) {
  google::protobuf::Value v;
  v.set_string_value(s);
  return v;
}

google::protobuf::Value BoolValue(bool b) {
  google::protobuf::Value v;
  v.set_bool_value(b);
  return v;
}

google::protobuf::Struct JsonStruct(const std::string& json) {
  google::protobuf::Struct s;
  // The conversion status is discarded, so callers get the message as the parser left it.
  google::protobuf::util::JsonStringToMessage(json, &s).ok();
  return s;
}

google::protobuf::Value JsonValue(const std::string& json) {
  google::protobuf::Value v;
  google::protobuf::util::JsonStringToMessage(json, &v).ok();
  return v;
}

}  // namespace e2e
