/*
 * Checks that DataType maps each code from 0 to 14 to a fixed name and byte width, and that any
 * other code reports "nil", zero bytes and invalid while still keeping its raw code. Valid names
 * must parse back to an equal DataType. The named constants and the default constructor are
 * checked against their codes, and name parsing accepts only exact matches.
 */
#include "agentkit/value/data_type.h"

#include <gtest/gtest.h>

namespace agentkit {
namespace {

TEST(DataTypeTest, CodeTable) {
  struct Case {
    int32_t code;
    const char* name;
    int bytes;
    bool valid;
  };
  const Case cases[] = {
      {-1, "nil", 0, false},        {0, "nil", 0, true},      {1, "int8", 1, true},
      {2, "int16", 2, true},        {3, "int32", 4, true},    {4, "int64", 8, true},
      {5, "uint8", 1, true},        {6, "uint16", 2, true},   {7, "uint32", 4, true},
      {8, "uint64", 8, true},       {9, "string", 0, true},   {10, "boolean", 1, true},
      {11, "float32", 4, true},     {12, "float64", 8, true}, {13, "array", 0, true},
      {14, "object", 0, true},      {15, "nil", 0, false},    {INT32_MIN, "nil", 0, false},
      {INT32_MAX, "nil", 0, false},
  };
  for (const Case& c : cases) {
    DataType t(c.code);
    EXPECT_EQ(t.String(), c.name) << c.code;
    EXPECT_EQ(t.Name(), c.name) << c.code;
    EXPECT_EQ(t.Bytes(), c.bytes) << c.code;
    EXPECT_EQ(t.IsValid(), c.valid) << c.code;
    // Int32 returns the code exactly as given, even when it is out of range, so -1, INT32_MIN and
    // INT32_MAX come back unchanged.
    EXPECT_EQ(t.Int32(), c.code);
    // Only valid codes round-trip. Invalid codes share the name "nil", and that name parses to
    // code 0 rather than back to them.
    if (c.valid) {
      auto back = DataTypeFromString(c.name);
      ASSERT_TRUE(back.has_value()) << c.name;
      EXPECT_EQ(*back, t);
    }
  }
}

TEST(DataTypeTest, NamedConstants) {
  EXPECT_EQ(DataType::kNil.Int32(), 0);
  EXPECT_EQ(DataType::kInt32.String(), "int32");
  EXPECT_EQ(DataType::kBoolean.Int32(), 10);
  EXPECT_EQ(DataType::kObject.Int32(), 14);
  // The static_assert shows that Int32 and IsValid can be used in constant expressions on the
  // named constants.
  static_assert(DataType::kFloat64.Int32() == 12 && DataType::kFloat64.IsValid());
  EXPECT_EQ(DataType(), DataType::kNil);
}

TEST(DataTypeTest, UnknownNamesHaveNoCode) {
  // Lookup is case-sensitive and whitespace-sensitive, so near misses such as "Int32", "bool" or
  // "nil " all fail.
  for (const char* name : {"", "INT32", "Int32", "int", "float", "bool", "nil "}) {
    EXPECT_FALSE(DataTypeFromString(name).has_value()) << '"' << name << '"';
  }
}

}  // namespace
}  // namespace agentkit
