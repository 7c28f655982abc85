#pragma once

// Text forms of protobuf enumeration values.
//
// Enumerations are open: a message may carry a number the schema does not
// name. Such a value reads as its decimal number ("7"), and a name the schema
// does not know reads as 0, so neither direction can fail.

#include <google/protobuf/descriptor.h>
#include <google/protobuf/generated_enum_reflection.h>

#include <string>
#include <string_view>
#include <type_traits>

namespace agentkit {

// The value's name in `descriptor`, or its decimal number when it has none
// (also when `descriptor` is null).
std::string EnumText(const google::protobuf::EnumDescriptor* descriptor, int number);

// The number of the value called exactly `name` (case-sensitive), or 0 when
// `descriptor` has no such value (or is null).
int EnumNumber(const google::protobuf::EnumDescriptor* descriptor, std::string_view name);

// Convenience forms for generated enumeration types, e.g.
// EnumText(api::SUCCESS) == "SUCCESS", EnumText(static_cast<api::ResponseStatus>(9)) == "9".
template <typename E, std::enable_if_t<google::protobuf::is_proto_enum<E>::value, int> = 0>
std::string EnumText(E value) {
  return EnumText(google::protobuf::GetEnumDescriptor<E>(), static_cast<int>(value));
}

template <typename E, std::enable_if_t<google::protobuf::is_proto_enum<E>::value, int> = 0>
E EnumNumber(std::string_view name) {
  return static_cast<E>(EnumNumber(google::protobuf::GetEnumDescriptor<E>(), name));
}

}  // namespace agentkit
