#pragma once

// SimAgentClient: the agent's side of gateway.Gateway, written for the tests
// of the gateway simulator: it opens the command stream, reads commands,
// answers them, and makes the agent's requests.

#include <grpcpp/grpcpp.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "gateway/gateway.grpc.pb.h"

namespace e2e {

struct AgentIdentity {
  std::string id;
  std::string token;
};

class SimAgentClient {
 public:
  SimAgentClient(const std::string& address, AgentIdentity identity);
  ~SimAgentClient();

  // Opens the command stream and sends the opening acknowledgement.
  void OpenStream();
  // The next command of the stream, or nothing when none arrives in time or
  // the stream ended.
  std::optional<gateway::AgentCommand> Next(
      std::chrono::milliseconds timeout = std::chrono::seconds(5));
  void Ack(api::ResponseStatus status = api::SUCCESS, const std::string& msg = "");
  // Reads the announcement (INITIALIZE ... READY), acknowledging every
  // command, and returns what came between the two statuses.
  std::vector<gateway::AgentCommand> ReadAnnouncement();
  // Ends the stream from our side; returns its final status.
  grpc::Status CloseStream();
  // True once the server ended the stream.
  bool StreamEnded();

  // A synchronous request: the answer commands and the call status.
  grpc::Status SyncRequest(const gateway::CommandRequest& request,
                           std::vector<gateway::AgentCommand>* answer);
  grpc::Status AsyncRequest(const gateway::CommandRequest& request, api::Ack* ack);
  grpc::Status ValueUpdate(const gateway::Update& update, api::Ack* ack);
  grpc::Status Event(const gateway::Trigger& trigger, api::Ack* ack);
  grpc::Status ActionResponse(const gateway::ActionResponse& response, api::Ack* ack);

  // Convenience builders of the agent's requests.
  static gateway::CommandRequest Request(gateway::CommandRequest::CommandType type, uint64_t thing,
                                         const std::string& name,
                                         const google::protobuf::Struct* payload);
  static gateway::Trigger Trigger(uint64_t thing, const std::string& name,
                                  const google::protobuf::Value& value, int64_t timestamp);
  static gateway::Delta Delta(uint64_t thing, const std::string& name,
                              const google::protobuf::Value& value, int64_t timestamp);

 private:
  std::unique_ptr<grpc::ClientContext> Context() const;

  const AgentIdentity identity_;
  std::shared_ptr<grpc::Channel> channel_;
  std::unique_ptr<gateway::Gateway::Stub> stub_;

  std::unique_ptr<grpc::ClientContext> stream_context_;
  std::unique_ptr<grpc::ClientReaderWriter<api::Ack, gateway::AgentCommand>> stream_;
  std::thread reader_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<gateway::AgentCommand> received_;
  bool ended_ = false;
};

// Small builders of protobuf values for the tests.
google::protobuf::Value NumberValue(double n);
google::protobuf::Value TextValue(const std::string& s);
google::protobuf::Value BoolValue(bool b);
// Parses JSON into a Struct (the test's way of writing payloads).
google::protobuf::Struct JsonStruct(const std::string& json);
google::protobuf::Value JsonValue(const std::string& json);

}  // namespace e2e
