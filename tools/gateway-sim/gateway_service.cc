/*
 * Serves the gRPC side the agent talks to, and checks the caller's id and token from call metadata
 * before each RPC does anything. The unary RPCs count the call, hand the request to ThingModel
 * with the current Unix time in milliseconds, and turn the model's error into an Ack.
 * ReceiveCommand holds the long-lived command stream: it registers an AgentSession with AgentLink,
 * queues the announcement, and then moves commands out and acknowledgements in until either side
 * ends. Execute decodes thing and property requests and dispatches them, and both the sync and
 * async request RPCs use it.
 */
#include "gateway_service.h"

#include <thread>

#include "agentkit/logger.h"
#include "agentkit/utils/clock.h"
#include "agentkit/value/enum_text.h"

namespace gatewaysim {

namespace {

using agentkit::Errorf;

// Returns an empty string when the key is absent; a metadata value is a view into gRPC's buffer,
// so it is copied out here.
std::string MetadataValue(const grpc::ServerContext* context, const std::string& key) {
  const auto& metadata = context->client_metadata();
  auto it = metadata.find(key);
  if (it == metadata.end()) return {};
  return std::string(it->second.data(), it->second.size());
}

// Compares secrets in time independent of where they differ.
bool SameSecret(const std::string& a, const std::string& b) {
  // A length mismatch marks the pair as different from the start, so padding the shorter string
  // with zero bytes below can never make "ab" equal "ab\0". With equal lengths, "abc" against
  // "abd" leaves diff = 'c' ^ 'd' = 7, which is not zero.
  unsigned char diff = a.size() == b.size() ? 0 : 1;
  // Every byte up to the longer length is visited, with no early exit.
  const size_t n = std::max(a.size(), b.size());
  for (size_t i = 0; i < n; ++i) {
    const unsigned char ca = i < a.size() ? static_cast<unsigned char>(a[i]) : 0;
    const unsigned char cb = i < b.size() ? static_cast<unsigned char>(b[i]) : 0;
    diff |= ca ^ cb;
  }
  return diff == 0;
}

// Builds a communication-status command; msg is empty unless a reason is given, as for ERROR.
gateway::AgentCommand ComStateCommand(gateway::ComState::ComStatus status, std::string msg = {}) {
  gateway::AgentCommand cmd;
  cmd.mutable_communicationstatus()->set_status(status);
  cmd.mutable_communicationstatus()->set_msg(std::move(msg));
  return cmd;
}

// An error becomes FAILURE with the error's message; no error becomes SUCCESS with no message.
api::Ack MakeAck(const agentkit::Error& err) {
  api::Ack ack;
  if (err) {
    ack.set_status(api::FAILURE);
    ack.set_msg(err.Message());
  } else {
    ack.set_status(api::SUCCESS);
  }
  return ack;
}

}  // namespace

GatewayService::GatewayService(ThingModel& model, AgentLink& link, AgentCredentials credentials)
    : model_(model), link_(link), credentials_(std::move(credentials)) {}

grpc::Status GatewayService::CheckCaller(const grpc::ServerContext* context) {
  const std::string id = MetadataValue(context, "id");
  const std::string token = MetadataValue(context, "token");
  // Both are checked every time, so a wrong id takes as long as a wrong token.
  const bool id_ok = SameSecret(id, credentials_.id);
  const bool token_ok = SameSecret(token, credentials_.token);
  if (id_ok && token_ok) return grpc::Status::OK;
  // Counts every refusal, including a wrong id with a right token, and the dashboard's /api/agent
  // shows the count.
  ++counters_.refused_calls;
  // The token itself is never logged.
  agentkit::Log().Warn("Refused call with wrong agent credentials",
                       {{"address", context->peer()}, {"id", id}});
  return grpc::Status(grpc::StatusCode::UNAUTHENTICATED, "invalid agent id or token");
}

grpc::Status GatewayService::ReceiveCommand(
    grpc::ServerContext* context,
    grpc::ServerReaderWriter<gateway::AgentCommand, api::Ack>* stream) {
  // An unauthenticated caller never gets a session, so the link and its queue are untouched.
  if (grpc::Status s = CheckCaller(context); !s.ok()) return s;
  ++counters_.streams;
  auto session =
      std::make_shared<AgentSession>(context, context->peer(), MetadataValue(context, "id"));
  agentkit::Log().Info("Agent connected", {{"address", session->peer()},
                                           {"id", session->agent_id()},
                                           {"type", MetadataValue(context, "type")},
                                           {"info", MetadataValue(context, "protocol_version")}});
  // The session must be registered before anything is queued, so that commands sent by the HTTP
  // API from now on are queued on it.
  link_.Open(session);

  // The announcement comes first in the queue, so user commands sent while
  // it is written follow it in order.
  session->Send(ComStateCommand(gateway::ComState::INITIALIZE));
  // The model's replay is every known Thing with its Properties and Config, between INITIALIZE and
  // READY.
  for (auto& cmd : model_.ReplayCommands()) session->Send(std::move(cmd));
  session->Send(ComStateCommand(gateway::ComState::READY));

  // The reader runs on its own thread because the handler thread is busy writing. When Read fails,
  // the agent has closed its side, and End makes the write loop stop too. The session is captured
  // as a shared_ptr copy so it outlives any ordering of the two loops.
  std::thread reader([session, stream] {
    api::Ack ack;
    while (stream->Read(&ack)) session->OnAck(ack);
    session->End();
  });
  // Blocks until a command is queued or the session ends; a failed Write means the stream is gone.
  while (auto command = session->NextToWrite()) {
    if (!stream->Write(*command)) break;
  }
  // Ending here also covers a failed Write, so a reader still blocked in Read learns that the
  // stream is over.
  session->End();
  // The reader must be joined before Detach and Close, because it still calls OnAck on the
  // session.
  reader.join();
  session->Detach();
  link_.Close(session);
  agentkit::Log().Info("Agent disconnected", {{"address", session->peer()}});
  // The stream always ends with OK once it has been authenticated; a broken connection is not
  // reported as a gRPC error.
  return grpc::Status::OK;
}

grpc::Status GatewayService::SendValueUpdate(grpc::ServerContext* context,
                                             const gateway::Update* request, api::Ack* response) {
  if (grpc::Status s = CheckCaller(context); !s.ok()) return s;
  ++counters_.value_updates;
  // Deltas are counted before the model sees the update, so rejected updates are counted too.
  counters_.deltas += static_cast<uint64_t>(request->deltas_size());
  *response = MakeAck(model_.ApplyUpdate(*request, agentkit::UnixMilli()));
  return grpc::Status::OK;
}

grpc::Status GatewayService::SendActionResponse(grpc::ServerContext* context,
                                                const gateway::ActionResponse* request,
                                                api::Ack* response) {
  if (grpc::Status s = CheckCaller(context); !s.ok()) return s;
  ++counters_.action_responses;
  *response = MakeAck(model_.RecordActionResponse(*request, agentkit::UnixMilli()));
  return grpc::Status::OK;
}

grpc::Status GatewayService::SendEventTrigger(grpc::ServerContext* context,
                                              const gateway::Trigger* request, api::Ack* response) {
  if (grpc::Status s = CheckCaller(context); !s.ok()) return s;
  ++counters_.events;
  // The error is kept because it is both logged and returned in the Ack.
  agentkit::Error err = model_.RecordEvent(*request, agentkit::UnixMilli());
  agentkit::Log().Debug("Event", {{"thing-id", request->id().thingid()},
                                  {"name", request->id().name()},
                                  {"err", err.Message()}});
  *response = MakeAck(err);
  return grpc::Status::OK;
}

agentkit::Result<std::vector<gateway::AgentCommand>> GatewayService::Execute(
    const gateway::CommandRequest& request) {
  ++counters_.command_requests;
  google::protobuf::Struct payload;
  // An empty payload is allowed and reads as an empty Struct; only a non-empty payload that fails
  // to decode is refused.
  if (!request.payload().empty() && !payload.ParseFromString(request.payload())) {
    return Errorf("undecodable payload");
  }
  const uint64_t id = request.id().thingid();
  const std::string& name = request.id().name();
  switch (request.type()) {
    case gateway::CommandRequest::CREATE_THING: {
      // A create needs a description, so the empty Struct from an empty payload is refused here.
      if (payload.fields().empty()) return Errorf("thing description missing");
      auto answer = model_.CreateThing(payload, agentkit::UnixMilli());
      if (answer.ok()) {
        agentkit::Log().Info("Thing created",
                             {{"thing-id", answer->front().thing().id().thingid()}});
      }
      return answer;
    }
    case gateway::CommandRequest::UPDATE_THING:
      return model_.UpdateThing(id, payload);
    case gateway::CommandRequest::DELETE_THING:
      // A delete answers with no commands; a sync caller then gets an empty stream.
      if (agentkit::Error err = model_.DeleteThing(id)) return err;
      agentkit::Log().Info("Thing deleted by the agent", {{"thing-id", id}});
      return std::vector<gateway::AgentCommand>{};
    case gateway::CommandRequest::CREATE_PROPERTY:
    case gateway::CommandRequest::UPDATE_PROPERTY: {
      auto property = request.type() == gateway::CommandRequest::CREATE_PROPERTY
                          ? model_.CreateProperty(id, name, payload)
                          : model_.UpdateProperty(id, name, payload);
      // Create and update share the answer shape: one command that carries the resulting Property.
      if (!property.ok()) return property.error();
      std::vector<gateway::AgentCommand> answer(1);
      *answer[0].mutable_property() = std::move(property).value();
      return answer;
    }
    case gateway::CommandRequest::DELETE_PROPERTY:
      if (agentkit::Error err = model_.DeleteProperty(id, name)) return err;
      return std::vector<gateway::AgentCommand>{};
    default:
      break;
  }
  // Any other request type, including ones added to the protocol later, ends up here.
  return Errorf("command type {} not supported", agentkit::EnumText(request.type()));
}

grpc::Status GatewayService::SendSyncCommandRequest(
    grpc::ServerContext* context, const gateway::CommandRequest* request,
    grpc::ServerWriter<gateway::AgentCommand>* writer) {
  if (grpc::Status s = CheckCaller(context); !s.ok()) return s;
  auto answer = Execute(*request);
  if (!answer.ok()) {
    agentkit::Log().Warn("Command request refused", {{"type", agentkit::EnumText(request->type())},
                                                     {"thing-id", request->id().thingid()},
                                                     {"property", request->id().name()},
                                                     {"err", answer.error()}});
    // The platform's way to fail a synchronous request: a communication
    // status ERROR whose message is the reason.
    writer->Write(ComStateCommand(gateway::ComState::ERROR, answer.error().Message()));
    // The request failed, but the RPC itself answers OK; the failure is carried by the ERROR
    // command.
    return grpc::Status::OK;
  }
  for (const auto& cmd : *answer) {
    // Stops at the first failed write, because the caller has gone.
    if (!writer->Write(cmd)) break;
  }
  return grpc::Status::OK;
}

grpc::Status GatewayService::SendAsyncCommandRequest(grpc::ServerContext* context,
                                                     const gateway::CommandRequest* request,
                                                     api::Ack* response) {
  if (grpc::Status s = CheckCaller(context); !s.ok()) return s;
  auto answer = Execute(*request);
  *response = MakeAck(answer.ok() ? agentkit::Error() : answer.error());
  return grpc::Status::OK;
}

}  // namespace gatewaysim
