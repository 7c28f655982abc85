#pragma once

// NativeValue: the agent's dynamic native value, converted into protobuf
// Value trees by ToValue (to_value.h).
//
// Alternatives: absent, boolean, signed and unsigned integers of every width,
// 32- and 64-bit floats, text, byte sequences, lists, maps (keys are text or
// scalars), records (named fields), already built protobuf Value / Struct /
// ListValue, and a reference to another NativeValue (one level is followed).

#include <google/protobuf/struct.pb.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace agentkit {

class NativeValue;

using NativeList = std::vector<NativeValue>;
using Bytes = std::vector<uint8_t>;

struct NativeMapEntry;
// Map entries in insertion order; the key is a text or scalar NativeValue.
using NativeMap = std::vector<NativeMapEntry>;

struct NativeField;
// A record: its public fields by name, in declaration order.
struct NativeRecord {
  std::vector<NativeField> fields;
};

// A reference to another value; the target must outlive the conversion.
// A null target converts to a null Value.
struct NativeRef {
  const NativeValue* target = nullptr;
};

class NativeValue {
 public:
  using Storage =
      std::variant<std::monostate, bool, int8_t, int16_t, int32_t, long, long long,  // NOLINT
                   uint8_t, uint16_t, uint32_t, unsigned long, unsigned long long,  // NOLINT
                   float, double, std::string, Bytes, NativeList, NativeMap, NativeRecord,
                   google::protobuf::Value, google::protobuf::Struct, google::protobuf::ListValue,
                   NativeRef>;

  NativeValue() = default;
  NativeValue(std::nullptr_t);  // NOLINT(runtime/explicit)
  NativeValue(bool v);          // NOLINT
  NativeValue(int8_t v);
  NativeValue(int16_t v);
  NativeValue(int32_t v);
  NativeValue(long v);       // NOLINT
  NativeValue(long long v);  // NOLINT
  NativeValue(uint8_t v);
  NativeValue(uint16_t v);
  NativeValue(uint32_t v);
  NativeValue(unsigned long v);       // NOLINT
  NativeValue(unsigned long long v);  // NOLINT
  NativeValue(float v);
  NativeValue(double v);
  NativeValue(const char* v);
  NativeValue(std::string v);
  NativeValue(std::string_view v);
  NativeValue(Bytes v);
  NativeValue(NativeList v);
  NativeValue(NativeMap v);
  NativeValue(NativeRecord v);
  NativeValue(google::protobuf::Value v);
  NativeValue(google::protobuf::Struct v);
  NativeValue(google::protobuf::ListValue v);
  NativeValue(NativeRef v);

  const Storage& storage() const { return v_; }
  Storage& storage() { return v_; }
  bool IsAbsent() const { return std::holds_alternative<std::monostate>(v_); }

 private:
  Storage v_;
};

struct NativeMapEntry {
  NativeValue key;
  NativeValue value;
};

struct NativeField {
  std::string name;
  NativeValue value;
};

// Constructors are defined here, where NativeMapEntry and NativeField are
// complete: clang instantiates the variant's destructor (and with it the
// vectors' destructors) where a constructor body appears.
inline NativeValue::NativeValue(std::nullptr_t) {}
inline NativeValue::NativeValue(bool v) : v_(v) {}
inline NativeValue::NativeValue(int8_t v) : v_(v) {}
inline NativeValue::NativeValue(int16_t v) : v_(v) {}
inline NativeValue::NativeValue(int32_t v) : v_(v) {}
inline NativeValue::NativeValue(long v) : v_(v) {}
inline NativeValue::NativeValue(long long v) : v_(v) {}
inline NativeValue::NativeValue(uint8_t v) : v_(v) {}
inline NativeValue::NativeValue(uint16_t v) : v_(v) {}
inline NativeValue::NativeValue(uint32_t v) : v_(v) {}
inline NativeValue::NativeValue(unsigned long v) : v_(v) {}
inline NativeValue::NativeValue(unsigned long long v) : v_(v) {}
inline NativeValue::NativeValue(float v) : v_(v) {}
inline NativeValue::NativeValue(double v) : v_(v) {}
inline NativeValue::NativeValue(const char* v) : v_(std::string(v)) {}
inline NativeValue::NativeValue(std::string v) : v_(std::move(v)) {}
inline NativeValue::NativeValue(std::string_view v) : v_(std::string(v)) {}
inline NativeValue::NativeValue(Bytes v) : v_(std::move(v)) {}
inline NativeValue::NativeValue(NativeList v) : v_(std::move(v)) {}
inline NativeValue::NativeValue(google::protobuf::Value v) : v_(std::move(v)) {}
inline NativeValue::NativeValue(google::protobuf::Struct v) : v_(std::move(v)) {}
inline NativeValue::NativeValue(google::protobuf::ListValue v) : v_(std::move(v)) {}
inline NativeValue::NativeValue(NativeRef v) : v_(v) {}
inline NativeValue::NativeValue(NativeMap v) : v_(std::move(v)) {}
inline NativeValue::NativeValue(NativeRecord v) : v_(std::move(v)) {}

}  // namespace agentkit
