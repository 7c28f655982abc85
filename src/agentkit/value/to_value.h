#pragma once

// ToValue: the single conversion of native values into protobuf Value trees.
//
//   absent                      -> null
//   Value / Struct / ListValue  -> passed through (moved from an rvalue)
//   reference                   -> the target, converted by the rules here
//                                  (one level; a null target gives null, a
//                                  reference to a reference is a programming
//                                  error: "Unknown value type: ..." and abort)
//   bool                        -> bool
//   any integer, float, double  -> number (the nearest double; unsigned stays
//                                  unsigned, floats are widened exactly)
//   text                        -> text
//   Bytes, list                 -> list of the converted elements
//   map                         -> struct; keys as text ("1", "true", ...)
//   record                      -> struct keyed by the lower-cased field names
//
// There is no integer kind in a Value: 3 arrives as 3.0, and integers beyond
// 2^53 in magnitude are rounded. Byte sequences become lists of numbers.

#include <google/protobuf/struct.pb.h>

#include "agentkit/value/native_value.h"

namespace agentkit {

// Converts a native value into a protobuf Value tree (every number becomes a
// double; records become structs keyed by their lower-cased field names).
// The rvalue form moves texts and protobuf messages instead of copying them.
google::protobuf::Value ToValue(const NativeValue& value);
google::protobuf::Value ToValue(NativeValue&& value);

// The same, written into `*out` (which is overwritten); saves a move when
// the Value lives inside another message.
void ToValueInto(const NativeValue& value, google::protobuf::Value* out);
void ToValueInto(NativeValue&& value, google::protobuf::Value* out);

// A new, empty Struct ready to be filled.
google::protobuf::Struct NewStruct();

}  // namespace agentkit
