/*
 * Fills the builder's Struct through ToValueInto, and encodes it to protobuf bytes or compact JSON
 * without changing it.
 */
#include "agentkit/value/struct_builder.h"

#include <google/protobuf/util/json_util.h>

namespace agentkit {

StructBuilder& StructBuilder::AddKeyValue(const std::string& key, NativeValue value) {
  // operator[] adds the key or reuses its entry, and ToValueInto overwrites that entry, so a
  // repeated key keeps only the last value.
  ToValueInto(std::move(value), &(*s_.mutable_fields())[key]);
  return *this;
}

StructBuilder& StructBuilder::AddKeyMultiValue(const std::string& key, NativeList values) {
  ToValueInto(NativeValue(std::move(values)), &(*s_.mutable_fields())[key]);
  return *this;
}

Result<std::string> StructBuilder::MarshalProto() const {
  std::string out;
  if (!s_.SerializeToString(&out)) return Errorf("failed to encode struct");
  return out;
}

Result<std::string> StructBuilder::MarshalJson() const {
  std::string out;
  google::protobuf::util::JsonPrintOptions options;
  options.add_whitespace = false;
  auto status = google::protobuf::util::MessageToJsonString(s_, &out, options);
  if (!status.ok()) {
    // The status text is copied into a std::string for the error.
    return Error::New(std::string(status.message().data(), status.message().size()));
  }
  return out;
}

}  // namespace agentkit
