/*
 * Converts protobuf enumeration numbers to names and back through an enum descriptor. When the
 * descriptor or the value is missing, it falls back to the decimal number or to 0, so neither
 * direction fails.
 */
#include "agentkit/value/enum_text.h"

namespace agentkit {

std::string EnumText(const google::protobuf::EnumDescriptor* descriptor, int number) {
  if (descriptor != nullptr) {
    if (const auto* value = descriptor->FindValueByNumber(number); value != nullptr) {
      return value->name();
    }
  }
  return std::to_string(number);
}

int EnumNumber(const google::protobuf::EnumDescriptor* descriptor, std::string_view name) {
  if (descriptor == nullptr) return 0;
  const auto* value = descriptor->FindValueByName(std::string(name));
  return value != nullptr ? value->number() : 0;
}

}  // namespace agentkit
