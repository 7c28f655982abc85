#pragma once

// Small helpers to write expected protobuf Value trees compactly.

#include <google/protobuf/struct.pb.h>
#include <google/protobuf/util/json_util.h>
#include <google/protobuf/util/message_differencer.h>

#include <string>
#include <utility>
#include <vector>

namespace agentkit::testing {

inline google::protobuf::Value Null() {
  google::protobuf::Value v;
  v.set_null_value(google::protobuf::NULL_VALUE);
  return v;
}
inline google::protobuf::Value Num(double d) {
  google::protobuf::Value v;
  v.set_number_value(d);
  return v;
}
inline google::protobuf::Value Str(std::string s) {
  google::protobuf::Value v;
  v.set_string_value(std::move(s));
  return v;
}
inline google::protobuf::Value Bool(bool b) {
  google::protobuf::Value v;
  v.set_bool_value(b);
  return v;
}
inline google::protobuf::Value List(std::vector<google::protobuf::Value> items) {
  google::protobuf::Value v;
  auto* list = v.mutable_list_value();
  for (auto& item : items) *list->add_values() = std::move(item);
  return v;
}
inline google::protobuf::Value Obj(
    std::vector<std::pair<std::string, google::protobuf::Value>> fields) {
  google::protobuf::Value v;
  auto* s = v.mutable_struct_value();
  for (auto& [k, f] : fields) (*s->mutable_fields())[k] = std::move(f);
  return v;
}

// Exact equality (numbers compared bit for bit as doubles), and the kind
// (an empty list is not null, an empty struct is not an empty list).
inline bool SameValue(const google::protobuf::Message& a, const google::protobuf::Message& b) {
  return google::protobuf::util::MessageDifferencer::Equals(a, b);
}

inline std::string Json(const google::protobuf::Message& m) {
  std::string out;
  (void)google::protobuf::util::MessageToJsonString(m, &out);
  return out;
}

}  // namespace agentkit::testing
