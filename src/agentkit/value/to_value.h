#pragma once

#include <google/protobuf/struct.pb.h>

#include "agentkit/value/native_value.h"

namespace agentkit {

// Converts a native value into a protobuf Value tree (every number becomes a
// double; records become structs keyed by their lower-cased field names).
google::protobuf::Value ToValue(const NativeValue& value);
google::protobuf::Value ToValue(NativeValue&& value);

// A new, empty Struct ready to be filled.
google::protobuf::Struct NewStruct();

}  // namespace agentkit
