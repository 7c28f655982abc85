/*
 * Decodes a message strictly. The runtime parses the bytes, then Scrub walks every set message
 * field depth-first and clears the unknown fields at each level. An unknown field whose number the
 * descriptor knows is a known field that arrived with a wrong wire type, and decoding then fails.
 * On any failure the message is cleared before the error is returned.
 */
#include "agentkit/value/proto_decode.h"

#include <google/protobuf/descriptor.h>
#include <google/protobuf/unknown_field_set.h>

#include <climits>
#include <vector>

namespace agentkit {

namespace {

using google::protobuf::FieldDescriptor;
using google::protobuf::Message;

// Drops the unknown fields of `msg` and of every message inside it. Returns
// the first known field found among them (it arrived with a wrong wire type),
// or null.
const FieldDescriptor* Scrub(Message* msg) {
  const auto* reflection = msg->GetReflection();
  const auto* descriptor = msg->GetDescriptor();
  const auto& unknown = reflection->GetUnknownFields(*msg);
  if (!unknown.empty()) {
    for (int i = 0; i < unknown.field_count(); ++i) {
      if (const auto* known = descriptor->FindFieldByNumber(unknown.field(i).number())) {
        return known;
      }
    }
    // Clearing happens only once no unknown number has matched a known field.
    reflection->MutableUnknownFields(msg)->Clear();
  }
  std::vector<const FieldDescriptor*> fields;
  // ListFields lists only fields that are set, so MutableMessage below never creates an empty
  // sub-message.
  reflection->ListFields(*msg, &fields);
  for (const FieldDescriptor* field : fields) {
    if (field->cpp_type() != FieldDescriptor::CPPTYPE_MESSAGE) continue;
    if (field->is_repeated()) {
      const int n = reflection->FieldSize(*msg, field);
      for (int i = 0; i < n; ++i) {
        if (const auto* bad = Scrub(reflection->MutableRepeatedMessage(msg, field, i))) return bad;
      }
    } else if (const auto* bad = Scrub(reflection->MutableMessage(msg, field))) {
      return bad;
    }
  }
  return nullptr;
}

}  // namespace

Error DecodeProto(std::string_view data, Message* msg) {
  msg->Clear();
  // ParseFromArray takes an int length, so input longer than INT_MAX is refused before the cast.
  if (data.size() > static_cast<size_t>(INT_MAX) ||
      !msg->ParseFromArray(data.data(), static_cast<int>(data.size()))) {
    msg->Clear();
    return Errorf("proto: cannot parse invalid wire-format data for {}",
                  msg->GetDescriptor()->full_name());
  }
  if (const FieldDescriptor* bad = Scrub(msg)) {
    msg->Clear();
    return Errorf("proto: wrong wire type for field {} of {}", bad->full_name(),
                  msg->GetDescriptor()->full_name());
  }
  return {};
}

}  // namespace agentkit
