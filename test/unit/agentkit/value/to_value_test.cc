/*
 * Tests ToValue and ToValueInto, which turn a NativeValue into a google.protobuf.Value. Inputs
 * cover scalars, text, bytes, lists, maps, records, protobuf Value, Struct and ListValue, and
 * references. One table gives the expected tree for each input. Every row is converted three ways:
 * from a const reference, from an rvalue copy, and into a Value that already holds content, so all
 * three paths must agree. Further tests pin down number widening, reuse of storage on move,
 * StateUpdate conversion, NewStruct, and the process abort for a reference to a reference.
 */
#include "agentkit/value/to_value.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <spdlog/sinks/stdout_sinks.h>

#include <cstdint>
#include <limits>
#include <map>

#include "agentkit/baseagent.h"
#include "agentkit/logger.h"
#include "unit/agentkit/value/value_matchers.h"

namespace agentkit {
namespace {

using google::protobuf::Value;
using namespace agentkit::testing;  // NOLINT(build/namespaces)

// One conversion rule: a label for failure messages, the native input, and the exact expected
// Value.
struct Case {
  const char* name;
  NativeValue in;
  Value want;
};

std::vector<Case> Cases() {
  // These are static so the NativeRef entries in the returned table still point at live objects
  // after Cases returns.
  static const NativeValue kTarget = NativeList{int8_t{1}, "x"};
  static const NativeValue kInt = int32_t{7};
  // The Struct and ListValue inputs are filled by mutation before they go into the table, so they
  // are built here first.
  google::protobuf::Struct s;
  (*s.mutable_fields())["k"] = Str("v");
  google::protobuf::ListValue lv;
  *lv.add_values() = Bool(false);

  // Every number becomes a double, so int64 values beyond 2^53 round: 2^53+1 becomes
  // 9007199254740992, and uint64 max becomes 2^64. Map keys are printed as text, with the last
  // duplicate winning, while record keys are lower-cased.
  return {
      {"absent", NativeValue(), Null()},
      {"nullptr", nullptr, Null()},
      {"true", true, Bool(true)},
      {"false", false, Bool(false)},
      {"int8 -5", int8_t{-5}, Num(-5)},
      {"int16 min", std::numeric_limits<int16_t>::min(), Num(-32768)},
      {"int32 max", std::numeric_limits<int32_t>::max(), Num(2147483647)},
      {"int64 min", std::numeric_limits<int64_t>::min(), Num(-9223372036854775808.0)},
      {"int64 2^53+1 rounds", int64_t{(int64_t{1} << 53) + 1}, Num(9007199254740992.0)},
      {"long long", -3LL, Num(-3)},
      {"uint8 255", uint8_t{255}, Num(255)},
      {"uint16 max", std::numeric_limits<uint16_t>::max(), Num(65535)},
      {"uint32 max", std::numeric_limits<uint32_t>::max(), Num(4294967295.0)},
      {"uint64 max as unsigned", std::numeric_limits<uint64_t>::max(), Num(18446744073709551616.0)},
      {"unsigned long long", 42ULL, Num(42)},
      {"float 0.1 widened", 0.1f, Num(0.10000000149011612)},
      {"double", -2.5, Num(-2.5)},
      {"text", "online", Str("online")},
      {"empty text", std::string(), Str("")},
      {"utf-8 text", std::string("h\xC3\xA9llo"), Str("h\xC3\xA9llo")},
      {"list", NativeList{1, "a", NativeValue()}, List({Num(1), Str("a"), Null()})},
      {"empty list", NativeList{}, List({})},
      {"nested list", NativeList{NativeList{true}}, List({List({Bool(true)})})},
      {"bytes", Bytes{0x01, 0xFF}, List({Num(1), Num(255)})},
      {"empty bytes", Bytes{}, List({})},
      {"map with integer key", NativeMap{{1, "x"}}, Obj({{"1", Str("x")}})},
      {"map with scalar keys",
       NativeMap{{"t", 1},
                 {true, 2},
                 {int8_t{-3}, 3},
                 {uint8_t{200}, 4},
                 {1.5, 5},
                 {std::numeric_limits<uint64_t>::max(), 6}},
       Obj({{"t", Num(1)},
            {"true", Num(2)},
            {"-3", Num(3)},
            {"200", Num(4)},
            {"1.5", Num(5)},
            {"18446744073709551615", Num(6)}})},
      {"map repeated key: last wins, no merge",
       NativeMap{{"k", NativeList{1, 2}}, {"k", NativeList{3}}}, Obj({{"k", List({Num(3)})}})},
      {"empty map", NativeMap{}, Obj({})},
      {"thing status record", NativeRecord{{{"Status", "online"}, {"Reason", ""}}},
       Obj({{"status", Str("online")}, {"reason", Str("")}})},
      {"record keys lower-cased",
       NativeRecord{{{"ThingID", uint64_t{9}}, {"Tags", NativeList{"a"}}}},
       Obj({{"thingid", Num(9)}, {"tags", List({Str("a")})}})},
      {"empty record", NativeRecord{}, Obj({})},
      {"Value passed through", Str("as is"), Str("as is")},
      {"Struct", s, Obj({{"k", Str("v")}})},
      {"ListValue", lv, List({Bool(false)})},
      {"reference to int", NativeRef{&kInt}, Num(7)},
      {"reference to list", NativeRef{&kTarget}, List({Num(1), Str("x")})},
      {"null reference", NativeRef{}, Null()},
      {"list of references (one level each)", NativeList{NativeRef{&kInt}, NativeRef{&kInt}},
       List({Num(7), Num(7)})},
  };
}

TEST(ToValueTest, RuleTable) {
  for (const Case& c : Cases()) {
    Value from_const = ToValue(c.in);
    EXPECT_TRUE(SameValue(from_const, c.want))
        << c.name << ": got " << Json(from_const) << " want " << Json(c.want);
    // The kind is compared on its own so a failure message shows it directly; an empty list, an
    // empty object and null must stay distinct.
    EXPECT_EQ(from_const.kind_case(), c.want.kind_case()) << c.name;

    NativeValue copy = c.in;
    Value from_moved = ToValue(std::move(copy));
    EXPECT_TRUE(SameValue(from_moved, c.want)) << c.name << " (moved)";

    // The stale field must disappear, which shows that ToValueInto replaces the target instead of
    // merging into it.
    Value into = Obj({{"stale", Num(1)}});
    ToValueInto(c.in, &into);
    EXPECT_TRUE(SameValue(into, c.want)) << c.name << " (into)";
  }
}

TEST(ToValueTest, NumbersAreExactDoubles) {
  // The float is widened, not re-rounded to the nearest short decimal.
  EXPECT_EQ(ToValue(0.1f).number_value(), static_cast<double>(0.1f));
  // Widening 0.1f gives 0.10000000149011612, which is a different double from 0.1.
  EXPECT_NE(ToValue(0.1f).number_value(), 0.1);
  EXPECT_EQ(fmt::format("{}", ToValue(0.1f).number_value()), "0.10000000149011612");
  // uint64 max, 2^64-1, has no exact double, so it rounds up to 2^64.
  EXPECT_EQ(ToValue(std::numeric_limits<uint64_t>::max()).number_value(), 0x1p64);
}

TEST(ToValueTest, MovingKeepsTheSameStorage) {
  // Large texts and trees are handed over, not copied, when given as rvalues.
  std::string big(1000, 'x');
  NativeValue v(big);
  // This records the string buffer's address before the move. A 1000-character string is stored on
  // the heap in common standard libraries, so an equal address afterwards means the buffer was
  // handed over, not copied.
  const char* data = std::get<std::string>(v.storage()).data();
  Value out = ToValue(std::move(v));
  EXPECT_EQ(out.string_value().data(), data);
}

TEST(ToValueTest, StateUpdateBecomesStatusAndReason) {
  // The third field plays no part in the result; only status and reason are emitted.
  StateUpdate update{"offline", "no signal", 5};
  EXPECT_TRUE(
      SameValue(update.ToValue(), Obj({{"status", Str("offline")}, {"reason", Str("no signal")}})));
}

TEST(ToValueTest, NewStructIsEmpty) {
  google::protobuf::Struct s = NewStruct();
  EXPECT_EQ(s.fields_size(), 0);
  EXPECT_EQ(s.ByteSizeLong(), 0u);
}

using ToValueDeathTest = ::testing::Test;

TEST_F(ToValueDeathTest, ReferenceToReferenceIsAProgrammingError) {
  // The threadsafe style re-executes the test binary to run the death statement instead of forking
  // the current process.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  static const NativeValue kInt = 1;
  static const NativeValue kRef = NativeRef{&kInt};
  EXPECT_DEATH(
      {
        SetLogger(std::make_shared<Logger>(std::make_shared<spdlog::sinks::stderr_sink_mt>(),
                                           LogLevel::kDebug));
        ToValue(NativeRef{&kRef});
      },
      "Unknown value type: \\*agentkit::NativeRef");
}

}  // namespace
}  // namespace agentkit
