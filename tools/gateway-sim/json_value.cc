/*
 * Converts between protobuf dynamic values and nlohmann JSON in both directions, recursing through
 * structs and lists. Numbers go through NumberToJson on the way out and always become doubles on
 * the way in. Kinds with no counterpart, such as a JSON null, a discarded value or an unset
 * protobuf kind, map to null on the other side.
 */
#include "json_value.h"

#include <cmath>
#include <cstdint>

namespace gatewaysim {

namespace {

// 2^53: every integer of smaller magnitude is exact in a double.
constexpr double kExactIntegerLimit = 9007199254740992.0;

nlohmann::json NumberToJson(double number) {
  if (!std::isfinite(number)) return nullptr;
  if (std::trunc(number) == number && std::fabs(number) < kExactIntegerLimit) {
    return static_cast<int64_t>(number);
  }
  return number;
}

}  // namespace

// Dispatches on the oneof case. Struct and list kinds recurse through the overloads below, and
// null or unset kinds fall out of the switch to a JSON null.
nlohmann::json ToJson(const google::protobuf::Value& value) {
  switch (value.kind_case()) {
    case google::protobuf::Value::kNumberValue:
      return NumberToJson(value.number_value());
    case google::protobuf::Value::kStringValue:
      return value.string_value();
    case google::protobuf::Value::kBoolValue:
      return value.bool_value();
    case google::protobuf::Value::kStructValue:
      return ToJson(value.struct_value());
    case google::protobuf::Value::kListValue:
      return ToJson(value.list_value());
    case google::protobuf::Value::kNullValue:
    case google::protobuf::Value::KIND_NOT_SET:
      break;
  }
  return nullptr;
}

// Copies each struct field into a JSON object under the same key, converting each value
// recursively.
nlohmann::json ToJson(const google::protobuf::Struct& value) {
  nlohmann::json out = nlohmann::json::object();
  for (const auto& [key, field] : value.fields()) out[key] = ToJson(field);
  return out;
}

nlohmann::json ToJson(const google::protobuf::ListValue& value) {
  nlohmann::json out = nlohmann::json::array();
  for (const auto& element : value.values()) out.push_back(ToJson(element));
  return out;
}

// Integers are widened to double, so an unsigned or signed value beyond 2^53 in magnitude is
// rounded; for example 9007199254740993 is stored as 9007199254740992.
google::protobuf::Value ValueFromJson(const nlohmann::json& json) {
  google::protobuf::Value out;
  switch (json.type()) {
    case nlohmann::json::value_t::boolean:
      out.set_bool_value(json.get<bool>());
      break;
    case nlohmann::json::value_t::number_integer:
      out.set_number_value(static_cast<double>(json.get<int64_t>()));
      break;
    case nlohmann::json::value_t::number_unsigned:
      out.set_number_value(static_cast<double>(json.get<uint64_t>()));
      break;
    case nlohmann::json::value_t::number_float:
      out.set_number_value(json.get<double>());
      break;
    case nlohmann::json::value_t::string:
      out.set_string_value(json.get<std::string>());
      break;
    case nlohmann::json::value_t::array: {
      auto* list = out.mutable_list_value();
      for (const auto& element : json) *list->add_values() = ValueFromJson(element);
      break;
    }
    case nlohmann::json::value_t::object:
      *out.mutable_struct_value() = StructFromJson(json);
      break;
    // Covers JSON null and a discarded parse result, so both arrive as an explicit protobuf null.
    default:
      out.set_null_value(google::protobuf::NULL_VALUE);
      break;
  }
  return out;
}

// A non-object gives an empty Struct rather than an error, so callers must check the JSON shape
// first when that matters.
google::protobuf::Struct StructFromJson(const nlohmann::json& json) {
  google::protobuf::Struct out;
  if (!json.is_object()) return out;
  for (const auto& [key, element] : json.items()) {
    (*out.mutable_fields())[key] = ValueFromJson(element);
  }
  return out;
}

}  // namespace gatewaysim
