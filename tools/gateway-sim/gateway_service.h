#pragma once

// GatewayService: the platform's side of gateway.Gateway.
//
// Every call must carry the agent identity the simulator was started with
// (call metadata "id" and "token"); other callers are refused with
// UNAUTHENTICATED. On each command stream the platform announces its things
// (INITIALIZE, then every Thing with its Properties and Config, then READY)
// and afterwards forwards what users send through the HTTP API. Requests of
// the agent change the ThingModel.

#include <atomic>
#include <cstdint>
#include <string>

#include "agent_link.h"
#include "gateway/gateway.grpc.pb.h"
#include "thing_model.h"

namespace gatewaysim {

struct AgentCredentials {
  std::string id;
  std::string token;
};

struct GatewayCounters {
  std::atomic<uint64_t> streams{0};
  std::atomic<uint64_t> refused_calls{0};
  std::atomic<uint64_t> value_updates{0};
  std::atomic<uint64_t> deltas{0};
  std::atomic<uint64_t> events{0};
  std::atomic<uint64_t> action_responses{0};
  std::atomic<uint64_t> command_requests{0};
};

class GatewayService final : public gateway::Gateway::Service {
 public:
  GatewayService(ThingModel& model, AgentLink& link, AgentCredentials credentials);

  grpc::Status ReceiveCommand(
      grpc::ServerContext* context,
      grpc::ServerReaderWriter<gateway::AgentCommand, api::Ack>* stream) override;
  grpc::Status SendValueUpdate(grpc::ServerContext* context, const gateway::Update* request,
                               api::Ack* response) override;
  grpc::Status SendActionResponse(grpc::ServerContext* context,
                                  const gateway::ActionResponse* request,
                                  api::Ack* response) override;
  grpc::Status SendEventTrigger(grpc::ServerContext* context, const gateway::Trigger* request,
                                api::Ack* response) override;
  grpc::Status SendSyncCommandRequest(grpc::ServerContext* context,
                                      const gateway::CommandRequest* request,
                                      grpc::ServerWriter<gateway::AgentCommand>* writer) override;
  grpc::Status SendAsyncCommandRequest(grpc::ServerContext* context,
                                       const gateway::CommandRequest* request,
                                       api::Ack* response) override;

  const GatewayCounters& counters() const { return counters_; }

 private:
  // OK, or UNAUTHENTICATED when the call lacks the agent's id and token.
  grpc::Status CheckCaller(const grpc::ServerContext* context);
  // Carries out a thing or property request; the answer commands of a
  // synchronous request, or the error to report.
  agentkit::Result<std::vector<gateway::AgentCommand>> Execute(
      const gateway::CommandRequest& request);

  ThingModel& model_;
  AgentLink& link_;
  const AgentCredentials credentials_;
  GatewayCounters counters_;
};

}  // namespace gatewaysim
