#pragma once

// Conversions between the protobuf dynamic values (Value, Struct, ListValue)
// that travel on the gateway link and the JSON documents of the simulator's
// HTTP API and state file.
//
// Every number in a protobuf Value is a double. Integral numbers that a double
// holds exactly are written as JSON integers ("interval": 1000, not 1000.0),
// so that the API and the state file read naturally; NaN and infinities have
// no JSON form and become null.

#include <google/protobuf/struct.pb.h>

#include <nlohmann/json.hpp>

namespace gatewaysim {

nlohmann::json ToJson(const google::protobuf::Value& value);
nlohmann::json ToJson(const google::protobuf::Struct& value);
nlohmann::json ToJson(const google::protobuf::ListValue& value);

// Any JSON value converts; numbers become doubles.
google::protobuf::Value ValueFromJson(const nlohmann::json& json);
// Only a JSON object converts; anything else gives an empty Struct.
google::protobuf::Struct StructFromJson(const nlohmann::json& json);

}  // namespace gatewaysim
