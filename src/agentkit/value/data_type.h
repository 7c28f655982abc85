#pragma once

// DataType: the data type of a property. Its code travels in Property.type,
// its name ("int32", "boolean", ...) in property descriptions.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace agentkit {

class DataType {
 public:
  static const DataType kNil;      // 0  "nil"
  static const DataType kInt8;     // 1  "int8"
  static const DataType kInt16;    // 2  "int16"
  static const DataType kInt32;    // 3  "int32"
  static const DataType kInt64;    // 4  "int64"
  static const DataType kUint8;    // 5  "uint8"
  static const DataType kUint16;   // 6  "uint16"
  static const DataType kUint32;   // 7  "uint32"
  static const DataType kUint64;   // 8  "uint64"
  static const DataType kString;   // 9  "string"
  static const DataType kBoolean;  // 10 "boolean"
  static const DataType kFloat32;  // 11 "float32"
  static const DataType kFloat64;  // 12 "float64"
  static const DataType kArray;    // 13 "array"
  static const DataType kObject;   // 14 "object"

  constexpr DataType() = default;
  // Any code is accepted (a Property.type from the wire may hold anything);
  // IsValid tells whether it names a data type.
  constexpr explicit DataType(int32_t code) : code_(code) {}

  // The name; "nil" for every code outside 0..14.
  std::string String() const { return std::string(Name()); }
  // The same without a copy (the text is static).
  std::string_view Name() const;
  // The code.
  constexpr int32_t Int32() const { return code_; }
  // Size in bytes of a value of this type; 0 for text, lists, objects, nil
  // and codes outside 0..14.
  int Bytes() const;
  // True exactly for codes 0..14.
  constexpr bool IsValid() const { return code_ >= 0 && code_ <= 14; }

  friend constexpr bool operator==(DataType a, DataType b) { return a.code_ == b.code_; }

 private:
  int32_t code_ = 0;
};

inline constexpr DataType DataType::kNil{0};
inline constexpr DataType DataType::kInt8{1};
inline constexpr DataType DataType::kInt16{2};
inline constexpr DataType DataType::kInt32{3};
inline constexpr DataType DataType::kInt64{4};
inline constexpr DataType DataType::kUint8{5};
inline constexpr DataType DataType::kUint16{6};
inline constexpr DataType DataType::kUint32{7};
inline constexpr DataType DataType::kUint64{8};
inline constexpr DataType DataType::kString{9};
inline constexpr DataType DataType::kBoolean{10};
inline constexpr DataType DataType::kFloat32{11};
inline constexpr DataType DataType::kFloat64{12};
inline constexpr DataType DataType::kArray{13};
inline constexpr DataType DataType::kObject{14};

// The data type called exactly `name` ("int32" → 3); nothing for an unknown
// name. Note that "nil" is a known name (code 0).
std::optional<DataType> DataTypeFromString(std::string_view name);

}  // namespace agentkit
