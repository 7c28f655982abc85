#pragma once

// StructBuilder assembles a protobuf Struct from native values.
//
//   google::protobuf::Struct s =
//       StructBuilder().AddKeyValue("name", "CSQ").AddKeyValue("type", "int32").Get();
//
// Adding operations return the builder, so calls chain. Get() hands the
// builder's own Struct out by moving it (no copy); the builder then holds an
// empty Struct. A builder belongs to one thread at a time.

#include <google/protobuf/struct.pb.h>

#include <string>
#include <type_traits>
#include <utility>

#include "agentkit/result.h"
#include "agentkit/value/native_value.h"
#include "agentkit/value/to_value.h"

namespace agentkit {

class StructBuilder {
 public:
  StructBuilder() = default;

  // Stores ToValue(value) under `key`, replacing an earlier entry.
  StructBuilder& AddKeyValue(const std::string& key, NativeValue value);

  // Stores the list of `values` (converted as one list) under `key`.
  StructBuilder& AddKeyMultiValue(const std::string& key, NativeList values);
  template <typename... Vs>
  requires(sizeof...(Vs) != 1 || !(std::is_same_v<std::remove_cvref_t<Vs>, NativeList> && ...))
      StructBuilder& AddKeyMultiValue(const std::string& key, Vs&&... values) {
    NativeList list;
    list.reserve(sizeof...(Vs));
    (list.emplace_back(std::forward<Vs>(values)), ...);
    return AddKeyMultiValue(key, std::move(list));
  }

  // Stores every entry of a map from text to native values as AddKeyValue
  // does (std::map, std::unordered_map, a vector of pairs, ...).
  template <typename Map>
  StructBuilder& AddMap(Map&& map) {
    for (auto&& [key, value] : map) {
      if constexpr (std::is_rvalue_reference_v<Map&&>) {
        AddKeyValue(key, std::move(value));
      } else {
        AddKeyValue(key, value);
      }
    }
    return *this;
  }

  // Hands the Struct out (moved; the builder is left empty).
  google::protobuf::Struct Get() { return std::move(s_); }
  // Read access without handing it out.
  const google::protobuf::Struct& Peek() const { return s_; }

  // The Struct's protobuf encoding, or the encoder's error.
  Result<std::string> MarshalProto() const;
  // The Struct in the proto3 JSON mapping, without indentation, or the
  // encoder's error.
  Result<std::string> MarshalJson() const;

 private:
  google::protobuf::Struct s_ = NewStruct();
};

}  // namespace agentkit
