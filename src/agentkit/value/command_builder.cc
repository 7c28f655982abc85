#include "agentkit/value/command_builder.h"

#include <utility>

namespace agentkit {

SingleCommandBuilder& SingleCommandBuilder::CreateCommand(uint64_t id, std::string name,
                                                          gateway::CommandRequest::CommandType typ,
                                                          const google::protobuf::Struct* val) {
  gateway::CommandRequest& request = command_.emplace();
  request.set_type(typ);
  if (id != 0) {
    request.mutable_id()->set_thingid(id);
    request.mutable_id()->set_name(std::move(name));
  }
  // Encoding a well-formed Struct cannot fail; should it, the payload stays
  // empty.
  if (val != nullptr) (void)val->SerializeToString(request.mutable_payload());
  return *this;
}

}  // namespace agentkit
