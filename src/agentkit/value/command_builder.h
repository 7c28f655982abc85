#pragma once

// SingleCommandBuilder assembles one gateway CommandRequest.
//
//   std::optional<gateway::CommandRequest> request =
//       SingleCommandBuilder()
//           .CreateCommand(0, "", gateway::CommandRequest::CREATE_THING, &description)
//           .Get();
//
// Get() hands the builder's own request out by moving it (no copy); it is
// empty (std::nullopt) before CreateCommand and after an earlier Get(). A
// builder belongs to one thread at a time.

#include <google/protobuf/struct.pb.h>

#include <cstdint>
#include <optional>
#include <string>

#include "gateway/gateway.pb.h"

namespace agentkit {

class SingleCommandBuilder {
 public:
  SingleCommandBuilder() = default;

  // Builds a new request of type `typ`, replacing any earlier one. With a
  // thing id other than 0 the request is addressed to {id, name}; with id 0
  // it carries no ID at all (and `name` is dropped). The payload is the
  // encoding of `*val`, or empty when `val` is null.
  SingleCommandBuilder& CreateCommand(uint64_t id, std::string name,
                                      gateway::CommandRequest::CommandType typ,
                                      const google::protobuf::Struct* val = nullptr);
  SingleCommandBuilder& CreateCommand(uint64_t id, std::string name,
                                      gateway::CommandRequest::CommandType typ,
                                      const google::protobuf::Struct& val) {
    return CreateCommand(id, std::move(name), typ, &val);
  }

  // Hands the request out (moved; the builder is left without one).
  std::optional<gateway::CommandRequest> Get() {
    std::optional<gateway::CommandRequest> out = std::move(command_);
    command_.reset();
    return out;
  }

 private:
  std::optional<gateway::CommandRequest> command_;
};

}  // namespace agentkit
